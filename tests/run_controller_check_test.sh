#!/usr/bin/env bash
# scripts/run's question "is a real controller plugged in?", asked of stub
# terminal front ends that answer `list` as the real one does: only "none
# found" (exit 3) lets the simulated controller stand in; a controller that is
# in use or that this user may not open is said, with list's own words and
# what to do, and nothing stands in for it.
#   run_controller_check_test.sh SOURCE-DIR WORK-DIR
set -uo pipefail
src="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
. "$src/scripts/controller-check.sh"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# check NAME LIST-EXIT LIST-WORDS WANT-STATE WANT-OUT WANT-ERR
check() {
  local name="$1" code="$2" words="$3" want="$4" wantOut="$5" wantErr="$6"
  local stub="$work/$name-cli"
  printf '#!/bin/sh\n[ "$1" = list ] || exit 99\nprintf "%%s\\n" "%s"\nexit %s\n' "$words" "$code" >"$stub"
  chmod +x "$stub"
  local state=0
  controller_check "$stub" >"$work/$name.out" 2>"$work/$name.err" || state=$?
  [ "$state" = "$want" ] || fail "$name: state $state, want $want"
  if [ -n "$wantOut" ]; then
    grep -qF -- "$wantOut" "$work/$name.out" || fail "$name: standard output lacks '$wantOut': $(cat "$work/$name.out")"
  else
    [ ! -s "$work/$name.out" ] || fail "$name: printed $(cat "$work/$name.out")"
  fi
  if [ -n "$wantErr" ]; then
    grep -qF -- "$wantErr" "$work/$name.err" || fail "$name: standard error lacks '$wantErr': $(cat "$work/$name.err")"
    grep -qF -- "$words" "$work/$name.err" || fail "$name: list's own words are not shown: $(cat "$work/$name.err")"
  else
    [ ! -s "$work/$name.err" ] || fail "$name: said $(cat "$work/$name.err")"
  fi
}

check usable 0 "/dev/hidraw0  3f1a:3208  memory protocol  firmware 1.30" 0 "firmware 1.30" ""
check none 3 "No controller found." 1 "" ""
check in-use 13 "/dev/hidraw0  3f1a:3208  memory protocol  open in another program: game (pid 42)" 2 "" \
  "close the program or the other copy of this tool that holds it"
check no-access 14 "/dev/hidraw0  3f1a:3208  memory protocol  cannot be opened: Permission denied (errno 13)" 2 "" \
  "your user may not open it: run the fix above"
check crashed 134 "terminate called" 2 "" "exited with 134"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
