#!/usr/bin/env bash
# The setup program and the ZIP, as a user gets them: cpack makes both from the
# build folder; the setup program runs silently in a fresh Wine prefix, the
# installed CLI updates two simulated controllers from the installed demo
# package, a second run of the setup program uninstalls the first install
# before it installs again, and the uninstaller leaves nothing behind: no
# files, no Start menu entry, no registry entry. The prefix and its wineserver
# go away on every path.
#
#   installer_test.sh --build-dir DIR --cmake CMAKE --cpack CPACK --version X.Y.Z \
#                     --demo-package FILE --program NAME.exe [--program NAME.exe ...]
#   --program: each program the packages must hold; those with a Start menu
#   link are named --linked-program "LINK NAME=NAME.exe".
set -euo pipefail

build="" cmake="" cpack="" version="" demo=""
programs=() links=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2" ;;
    --cmake) cmake="$2" ;;
    --cpack) cpack="$2" ;;
    --version) version="$2" ;;
    --demo-package) demo="$2" ;;
    --program) programs+=("$2") ;;
    --linked-program) links+=("$2") ;;
    *) echo "installer_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for v in build cmake cpack version demo; do
  [ -n "${!v}" ] || { echo "installer_test.sh: --${v/demo/demo-package} is missing" >&2; exit 2; }
done
[ ${#programs[@]} -gt 0 ] || { echo "installer_test.sh: no --program" >&2; exit 2; }

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

wine=/usr/lib/wine/wine64
command -v makensis >/dev/null || fail "makensis is missing (Debian: nsis)"
[ -x "$wine" ] || fail "$wine is missing (Debian: wine64)"
command -v wineserver >/dev/null || fail "wineserver is missing (Debian: wine)"
command -v file >/dev/null || fail "file is missing (Debian: file)"

base="VeltraUpdate-$version-win64"
work="$(mktemp -d "$build/installer-test.XXXXXX")"
# A prefix of its own; HOME too, so that nothing lands in the user's folders.
export WINEPREFIX="$work/prefix" HOME="$work/home"
export WINEDEBUG=-all
# No Mono or Gecko set-up in the new prefix; no Linux menu entries from the Start menu links.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
export LC_ALL=C.UTF-8  # the programs' texts in English, whatever the machine's locale
mkdir -p "$HOME"

cleanup() {
  trap '' INT TERM HUP  # a second signal must not leave the prefix behind
  if [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1 || true
    timeout 60 wineserver -w >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The files the packages hold, relative to the install folder, sorted.
expected_files() {
  { printf '%s\n' "${programs[@]}" README.txt examples/demo.dat; printf '%s' "${1:-}"; } | sed '/^$/d' | LC_ALL=C sort
}
# The files under a folder, relative to it, sorted.
files_under() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
same_list() {  # what, expected, actual
  if [ "$2" != "$3" ]; then
    echo "expected:"; echo "$2" | sed 's/^/  /'
    echo "found:"; echo "$3" | sed 's/^/  /'
    fail "$1 does not hold what it should"
  fi
}

step "cpack: the setup program and the ZIP"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
installer="$work/packages/$base.exe"
zip="$work/packages/$base.zip"
[ -f "$installer" ] || { ls "$work/packages"; fail "no $base.exe"; }
[ -f "$zip" ] || { ls "$work/packages"; fail "no $base.zip"; }
# makensis's default 32-bit setup program would not run here at all.
file "$installer" | grep -q 'PE32+ executable.*x86-64' || fail "the setup program is not 64-bit: $(file "$installer")"

step "the ZIP holds the programs, README.txt and the demo package, in one folder"
mkdir "$work/unzipped"
(cd "$work/unzipped" && "$cmake" -E tar xf "$zip")
[ "$(ls "$work/unzipped")" = "$base" ] || fail "the ZIP's top level is not the folder $base: $(ls "$work/unzipped")"
same_list "the ZIP" "$(expected_files)" "$(files_under "$work/unzipped/$base")"
cmp "$demo" "$work/unzipped/$base/examples/demo.dat" || fail "the ZIP's demo package differs from the build's"

step "a fresh Wine prefix"
"$wine" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; fail "wineboot failed"; }

instdir="$WINEPREFIX/drive_c/Program Files/Veltra Update"
winstdir='C:\Program Files\Veltra Update'
startmenu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Veltra Update"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VeltraUpdate'
vendor_key='HKLM\Software\Veltra Update'

reg_key_exists() { "$wine" reg query "$1" >/dev/null 2>&1; }
# A value in the text of reg query ("    NAME    REG_SZ    VALUE").
value_of() { sed -n "s/^ *$1 \{2,\}REG_[A-Z_]* \{2,\}//p" <<<"$2"; }

check_installed() {
  [ -d "$instdir" ] || fail "no install folder $instdir"
  same_list "the install folder" "$(expected_files Uninstall.exe)" "$(files_under "$instdir")"
  cmp "$demo" "$instdir/examples/demo.dat" || fail "the installed demo package differs from the build's"

  local expected_links=Uninstall.lnk link
  for link in "${links[@]}"; do expected_links+=$'\n'"${link%%=*}.lnk"; done
  [ -d "$startmenu" ] || fail "no Start menu folder $startmenu"
  same_list "the Start menu folder" "$(echo "$expected_links" | LC_ALL=C sort)" "$(files_under "$startmenu")"
  # A link stores its target's path; each must lead to its own program.
  for link in "${links[@]}" "Uninstall=Uninstall.exe"; do
    LC_ALL=C grep -aqiF "\\Veltra Update\\${link#*=}" "$startmenu/${link%%=*}.lnk" \
      || fail "the Start menu link ${link%%=*}.lnk does not lead to ${link#*=}"
  done

  local entry value
  entry="$("$wine" reg query "$uninstall_key" 2>/dev/null | tr -d '\r')" \
    || fail "no entry in Apps ($uninstall_key)"
  value="$(value_of DisplayName "$entry")"
  [ "$value" = "Veltra Update" ] || fail "the Apps entry's name is \"$value\""
  value="$(value_of DisplayVersion "$entry")"
  [ "$value" = "$version" ] || fail "the Apps entry's version is \"$value\""
  value="$(value_of UninstallString "$entry")"
  [ "$value" = "\"$winstdir\\Uninstall.exe\"" ] || fail "the Apps entry's uninstaller is $value"
}

step "silent install"
"$wine" "$installer" /S || fail "the setup program exited with $?"
check_installed

step "the installed CLI"
out="$("$wine" "$instdir/veltra-update-cli.exe" --version | tr -d '\r')" || fail "--version exited with $?"
# The first line names the program and its version; the lines after it, the
# keys the build trusts.
[ "$(printf '%s\n' "$out" | head -n 1)" = "veltra-update-cli $version" ] || fail "--version printed: $out"
printf '%s\n' "$out" | grep -q "trusted for simulated controllers only" || fail "--version names no test key: $out"

set +e
out="$("$wine" "$instdir/veltra-update-cli.exe" --simulate memory,packet update --all --yes \
  "$winstdir\\examples\\demo.dat" 2>&1 | tr -d '\r')"
rc=${PIPESTATUS[0]}
set -e
echo "$out" | tail -4
[ "$rc" -eq 0 ] || fail "the simulated update exited with $rc"
for n in 0 1; do
  grep -q "^/dev/sim/hidraw$n: Updated: firmware 1.30 -> " <<<"$out" || fail "/dev/sim/hidraw$n was not updated"
done
grep -qx "Updated 2 of 2 controllers." <<<"$out" || fail "no summary of two updated controllers"

step "the setup program again: it removes the earlier install first"
# A mark in the earlier install's Apps entry, which its uninstaller deletes
# whole, and a file of the user's, which no uninstaller may touch.
"$wine" reg add "$uninstall_key" /v EarlierInstall /d 1 /f >/dev/null 2>&1 || fail "reg add failed"
echo "left by the user" >"$instdir/examples/mine.txt"
"$wine" "$installer" /S || fail "the second run of the setup program exited with $?"
[ -z "$(value_of EarlierInstall "$("$wine" reg query "$uninstall_key" 2>/dev/null | tr -d '\r')")" ] \
  || fail "the earlier install was not uninstalled first"
[ -f "$instdir/examples/mine.txt" ] || fail "a file the install had not put there was removed"
rm "$instdir/examples/mine.txt"
check_installed

step "silent uninstall"
"$wine" "$instdir/Uninstall.exe" /S || fail "the uninstaller exited with $?"
# The uninstaller runs a copy of itself and returns at once: wait for all of Wine.
timeout 300 wineserver -w || fail "Wine did not finish within 300 s"
[ ! -e "$instdir" ] || { files_under "$instdir"; fail "the install folder is still there"; }
[ ! -e "$startmenu" ] || { files_under "$startmenu"; fail "the Start menu folder is still there"; }
if reg_key_exists "$uninstall_key"; then fail "the Apps entry is still there"; fi
if reg_key_exists "$vendor_key"; then fail "the registry key $vendor_key is still there"; fi

echo "PASS"
