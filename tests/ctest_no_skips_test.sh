#!/usr/bin/env bash
# scripts/ctest-no-skips on a small suite (tests/data/no_skips): a test that did
# not run fails the run and is named, a failure keeps ctest's exit code, and a
# required label with no test fails.
#   ctest_no_skips_test.sh SOURCE_DIR WORK_DIR CMAKE CTEST GENERATOR
# The small suite is configured with the generator of the build that runs this
# test: CMake's default one (Unix Makefiles) needs make, which the project's
# set-up does not install (it builds with Ninja).
set -uo pipefail
source_dir="$1"; work="$2"; cmake="$3"; export CTEST="$4"; generator="$5"
checker="$source_dir/scripts/ctest-no-skips"

rm -rf "$work"
"$cmake" -G "$generator" -S "$source_dir/tests/data/no_skips" -B "$work" >/dev/null \
  || { echo "FAIL: the suite did not configure"; exit 1; }

failures=0
# expected exit code | text the output must hold ("" for none) | arguments
while IFS='|' read -r expected text args; do
  [ -n "$expected" ] || continue
  # shellcheck disable=SC2086 # the arguments are words
  out="$("$checker" $args --test-dir "$work" 2>&1)"
  code=$?
  if [ "$code" != "$expected" ]; then
    echo "FAIL: [$args] exited with $code, expected $expected"; echo "$out"; failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: [$args] does not say '$text'"; echo "$out"; failures=$((failures + 1))
  fi
done <<'CASES'
0||-R ^Passes$
1|SkippedByExitCode (Skipped)|-R ^(Passes|SkippedByExitCode)$
1|SkippedByGoogleTest (Skipped)|-R ^SkippedByGoogleTest$
1|Disabled (Disabled)|-R ^(Passes|Disabled)$
8|Fails (Failed)|-R ^(Fails|SkippedByExitCode)$
0||--require-label kept -R ^Passes$
1|no test with the label 'gone'|--require-label gone -R ^Passes$
CASES
[ "$failures" -eq 0 ] || exit 1
echo "ctest-no-skips: all cases behave"
