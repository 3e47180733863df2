#!/usr/bin/env bash
# Builds the Windows installer from the build's dovan.exe and runs it under wine: a silent
# install puts the program, its Start-menu shortcut, the dovan:// handler and the uninstall
# entry in the user's own places; a silent uninstall takes them away again and keeps the
# user's data, which only /REMOVEDATA removes.
#   check_nsis.sh BUILD_DIR NSI   (run with the build's WINEPREFIX, as scripts/test --windows does)
set -euo pipefail
build=$(cd "$1" && pwd)
nsi=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

version=$(sed -n 's/.*kPcVersion = "\([^"]*\)".*/\1/p' "$(dirname "$nsi")/../../src/protocol/product.h")
makensis -V2 -DFAST -DSOURCE_DIR="$build" -DOUT_FILE="$work/dovan-setup.exe" -DVERSION="$version" "$nsi" >"$work/nsis.log" 2>&1 ||
  { cat "$work/nsis.log"; fail "makensis"; }

win() { wine cmd /c "$@" 2>/dev/null | tr -d '\r'; }
unix_of() { winepath -u "$1" 2>/dev/null; }
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
reg_default() { wine reg query "$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_[A-Z_]* *//p'; }
has_key() { wine reg query "$1" >/dev/null 2>&1; }

local=$(unix_of "$(win echo %LOCALAPPDATA%)")
roaming=$(unix_of "$(win echo %APPDATA%)")
[[ -d "$local" && -d "$roaming" ]] || fail "no user folders in the prefix ($local, $roaming)"
programs=$(unix_of "$(win echo %APPDATA%)\\Microsoft\\Windows\\Start Menu\\Programs")
inst=$local/Programs/Dovan
classes='HKCU\Software\Classes\dovan'
uninst='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Dovan'
run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# A run cut short earlier may have left its install behind.
rm -rf "$inst" "$programs/Dovan.lnk" "$roaming/Dovan"
for key in "$classes" "$uninst" 'HKCU\Software\Dovan'; do wine reg delete "$key" /f >/dev/null 2>&1 || true; done
wine reg delete "$run" /v Dovan /f >/dev/null 2>&1 || true

# Waits for the uninstaller, which runs from a copy of itself and returns at once.
wait_gone() {
  for _ in $(seq 1 100); do
    [[ ! -e "$inst" ]] && ! has_key "$uninst" && return 0
    sleep 0.2
  done
  fail "the uninstaller left $inst or its entry behind"
}

install() {
  chmod +x "$work/dovan-setup.exe"
  wine "$work/dovan-setup.exe" /S || fail "the installer exited $?"
  [[ -f "$inst/dovan.exe" ]] || fail "no $inst/dovan.exe"
  cmp -s "$inst/dovan.exe" "$build/dovan.exe" || fail "the installed program differs from the built one"
  [[ -f "$inst/uninstall.exe" ]] || fail "no uninstaller"
  [[ -f "$programs/Dovan.lnk" ]] || fail "no Start-menu shortcut in $programs"
  [[ "$(reg_value "$classes" "URL Protocol")" == "" ]] && has_key "$classes" || fail "no dovan:// class"
  local cmd; cmd=$(reg_default "$classes\\shell\\open\\command")
  [[ "$cmd" == '"C:\users\'*'\AppData\Local\Programs\Dovan\dovan.exe" "%1"' ]] || fail "dovan:// opens with: $cmd"
  [[ "$(reg_value "$uninst" DisplayVersion)" == "$version" ]] || fail "uninstall entry version"
  [[ "$(reg_value "$uninst" QuietUninstallString)" == *'uninstall.exe" /S' ]] || fail "quiet uninstall string"
}

install
# What the program itself leaves: its data and an autostart entry naming the installed program.
mkdir -p "$roaming/Dovan" && echo keep >"$roaming/Dovan/settings.ini"
wine reg add "$run" /v Dovan /d "\"$(reg_value "$uninst" InstallLocation)\\dovan.exe\" --minimized" /f >/dev/null 2>&1
[[ -n "$(reg_value "$run" Dovan)" ]] || fail "could not set up the autostart value"

wine "$inst/uninstall.exe" /S
wait_gone
[[ ! -e "$programs/Dovan.lnk" ]] || fail "the shortcut stayed"
! has_key "$classes" || fail "the dovan:// class stayed"
[[ -z "$(reg_value "$run" Dovan)" ]] || fail "the autostart value stayed"
[[ "$(cat "$roaming/Dovan/settings.ini")" == keep ]] || fail "a silent uninstall removed the user's data"

# Asked to, it removes the data too.
install
wine "$inst/uninstall.exe" /S /REMOVEDATA
wait_gone
for _ in $(seq 1 50); do [[ -e "$roaming/Dovan" ]] || break; sleep 0.2; done
[[ ! -e "$roaming/Dovan" ]] || fail "/REMOVEDATA kept $roaming/Dovan"
echo "installer: install, uninstall and uninstall with /REMOVEDATA as expected"
