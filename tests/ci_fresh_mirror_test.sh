#!/usr/bin/env bash
# scripts/ci-fresh takes the Debian mirror only from what this machine's apt
# uses: with apt naming no bookworm mirror it stops, says why and starts
# nothing (no install, no debootstrap); and no mirror's address is written
# into the script to fall back on.
#   ci_fresh_mirror_test.sh SOURCE-DIR WORK-DIR
set -euo pipefail
src="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/bin"

# An apt that knows only other suites' indexes; every other tool the script
# could reach first records that it was called.
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
if [ "$1" = indextargets ]; then
  echo "http://mirror.invalid/debian bookworm-updates main"
  echo "http://mirror.invalid/debian-security bookworm-security main"
  exit 0
fi
echo "apt-get $*" >>"$CALLS"
exit 1
FAKE
for tool in debootstrap mount chroot; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\nexit 1\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/bin/"*
export CALLS="$work/calls"

set +e
PATH="$work/bin:$PATH" bash "$src/scripts/ci-fresh" "$work" >"$work/out" 2>&1
code=$?
set -e
cat "$work/out"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$code" = 2 ] || fail "exit code $code, expected 2"
grep -q "names no mirror for bookworm main" "$work/out" || fail "no word of the missing mirror"
[ ! -e "$CALLS" ] || fail "started something before giving up: $(cat "$CALLS")"
[ -z "$(ls -A "$work" | grep veltra-fresh || true)" ] || fail "made a root"

# No mirror's address of our own in the script.
if grep -nE '(https?|ftp)://' "$src/scripts/ci-fresh"; then
  fail "scripts/ci-fresh names an address"
fi
echo "ok"
