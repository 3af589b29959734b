#!/usr/bin/env bash
# The Windows installer under Wine, and the launcher started the way Windows starts it:
#   1. `msiexec /i MSI /qn` as the user: the exe in %LOCALAPPDATA%\Programs\PairDesk (the very bytes
#      that the MSI was built from), the scheme's keys under HKCU\Software\Classes\tetherbridge;
#   2. links opened through the shell against the host-service simulator (`start /wait`, cmd's
#      `start`, `rundll32 url.dll,FileProtocolHandler`): each reaches the installed launcher byte for
#      byte ('&', '+', percent escapes), the hand-off completes, the exit status is 0;
#   3. `msiexec /x MSI /qn`: the keys and the files are gone and a link starts nothing.
# Wine's shell looks schemes up in the machine-wide classes only; real Windows merges the per-user keys
# into its class view. So the keys the MSI wrote are read back from HKCU and mirrored, unchanged, into
# HKLM\Software\Classes (see docs/windows.md); the command line run is still the one the MSI wrote.
#   scripts/test_windows_install.sh MSI SIMULATOR      (WINEPREFIX: the prefix to use; made when missing)
# Fails loudly on the first broken check; every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
msi=$(realpath "${1:?usage: scripts/test_windows_install.sh MSI SIMULATOR}")
sim=$(realpath "${2:?usage: scripts/test_windows_install.sh MSI SIMULATOR}")
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$PWD/build/windows/wine-prefix}
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1 </dev/null
fi

work=$(mktemp -d /tmp/tb-win-install.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  # Leave the prefix as it was found, also after a failure.
  timeout 120 "$wine" msiexec /x "$msi" /qn </dev/null >/dev/null 2>&1 || true
  "$wine" reg delete 'HKLM\Software\Classes\tetherbridge' /f </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
die() {
  echo "FAIL [windows install]: $*" >&2
  [ -f "$work/trace" ] && { echo "--- simulator trace (last 20 lines)" >&2; tail -20 "$work/trace" >&2; }
  exit 1
}
w() { timeout 120 "$wine" "$@" </dev/null 2>&1 | tr -d '\r'; }
reg_present() { timeout 60 "$wine" reg query "$1" </dev/null >/dev/null 2>&1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
accepted() { grep -c 'TLS connection [0-9]* accepted' "$work/trace" || true; }

local_app_data=$(w cmd /c echo %LOCALAPPDATA%)
local_unix=$(w winepath -u "$local_app_data")
roaming_unix=$(w winepath -u "$(w cmd /c echo %APPDATA%)")
install_dir=$local_unix/Programs/PairDesk
installed_exe_win="$local_app_data\\Programs\\PairDesk\\tetherbridge-launcher.exe"
[ -d "$local_unix" ] || die "cannot find the prefix's local application-data folder"
[ ! -e "$install_dir" ] || die "$install_dir exists before the install"
reg_present 'HKCU\Software\Classes\tetherbridge' && die "the scheme is registered before the install"
reg_present 'HKLM\Software\Classes\tetherbridge' && die "the scheme is registered machine-wide before the install"
programs_before=$([ -d "$local_unix/Programs" ] && echo yes || echo no)

# --- 1. install ---
echo "=== msiexec /i $(basename "$msi") /qn"
status=0
timeout 300 "$wine" msiexec /i "$(w winepath -w "$msi")" /qn </dev/null >"$work/msiexec.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || die "msiexec /i exit status $status: $(cat "$work/msiexec.out")"
[ -f "$install_dir/tetherbridge-launcher.exe" ] || die "no exe in $install_dir"
# The exe in the MSI is the one it was built from: compare with the copy beside the MSI.
exe_beside=${msi%.msi}.exe
[ ! -f "$exe_beside" ] || cmp -s "$exe_beside" "$install_dir/tetherbridge-launcher.exe" ||
  die "the installed exe differs from $exe_beside"
w reg query 'HKCU\Software\Classes\tetherbridge' /v 'URL Protocol' | grep -q 'URL Protocol' ||
  die "no \"URL Protocol\" value under HKCU\\Software\\Classes\\tetherbridge"
command_value=$(w reg query 'HKCU\Software\Classes\tetherbridge\shell\open\command' /ve |
                sed -n 's/^ *(Default) *REG_SZ *//p')
[ "$command_value" = "\"$installed_exe_win\" \"%1\"" ] ||
  die "the open command is [$command_value], not [\"$installed_exe_win\" \"%1\"]"
echo "--- installed: $installed_exe_win; open command $command_value"

# --- 2. links through the shell ---
"$sim" --url-file "$work/link" --code "" --result 7 --connections 0 >"$work/trace" 2>&1 &
sim_pid=$!
wait_for 10 test -s "$work/link" || die "the simulator did not start"
base_link=$(cat "$work/link")
logs=$roaming_unix/PairDesk/logs

# Does this Wine's shell see the per-user keys? (Wine 8's does not: it reads HKLM's classes only.)
before=$(accepted)
status=0
timeout 60 "$wine" start /wait "${base_link}probe" </dev/null >"$work/probe.out" 2>&1 || status=$?
sleep 1
if [ "$(accepted)" -gt "$before" ]; then
  echo "--- this Wine's shell sees the per-user keys: the mirror below changes nothing"
else
  echo "--- this Wine's shell does not see the per-user keys (start: exit $status, $(tr -d '\r\n' <"$work/probe.out"))"
fi

# Mirror exactly the keys the MSI wrote: exported from HKCU, imported under HKLM.
w reg export 'HKCU\Software\Classes\tetherbridge' "$(w winepath -w "$work/user.reg")" /y >/dev/null
[ -s "$work/user.reg" ] || die "reg export of the per-user keys failed"
iconv -f UTF-16 -t UTF-8 "$work/user.reg" | sed 's/^\[HKEY_CURRENT_USER\\/[HKEY_LOCAL_MACHINE\\/' >"$work/machine.reg"
grep -q '^\[HKEY_LOCAL_MACHINE\\Software\\Classes\\tetherbridge\\shell\\open\\command\]' "$work/machine.reg" ||
  die "the exported keys lack the open command: $(cat "$work/machine.reg")"
w reg import "$(w winepath -w "$work/machine.reg")" >/dev/null
reg_present 'HKLM\Software\Classes\tetherbridge\shell\open\command' || die "the mirror did not take"

# how | raw text appended to the link | the code as the host's trace quotes it
cases=(
  'start|A%2Bb+c%26d%25e&x=1|A+b c&d%e'
  'cmd-start|%25PATH%25+100%25&y=%|%PATH% 100%'
  'rundll32|%E2%82%AC+%22q%22&code=second|\xe2\x82\xac \"q\"'
)
for c in "${cases[@]}"; do
  how=${c%%|*}
  rest=${c#*|}
  raw=${rest%%|*}
  code=${rest#*|}
  link=$base_link$raw
  rm -rf "$roaming_unix/PairDesk" && mkdir -p "$logs/debug"
  before=$(accepted)
  status=0
  case $how in
    start) timeout 60 "$wine" start /wait "$link" </dev/null >"$work/$how.out" 2>&1 || status=$? ;;
    # cmd parses the line: the link in double quotes keeps '&' literal; an undefined %NAME% stays.
    cmd-start) timeout 60 "$wine" cmd /c "start \"\" /wait \"$link\"" </dev/null >"$work/$how.out" 2>&1 || status=$? ;;
    rundll32) timeout 60 "$wine" rundll32 url.dll,FileProtocolHandler "$link" </dev/null >"$work/$how.out" 2>&1 || status=$? ;;
  esac
  [ "$status" -eq 0 ] || die "$how: exit status $status: $(cat "$work/$how.out")"
  # rundll32 does not wait for the launcher: wait for its log's result line.
  result_logged() { grep -qsE ' D \[lancher\] launcher\.cpp:[0-9]+ Send code result:7$' "$logs"/*_demo_0*.log; }
  wait_for 30 result_logged || die "$how: no 'Send code result:7' in the launcher's log: $(cat "$logs"/*.log 2>/dev/null)"
  [ "$(accepted)" -eq $((before + 1)) ] || die "$how: $(($(accepted) - before)) connections reached the host, not 1"
  count=$(grep -cF "account command: cmd=\"code\" data=\"$code\" ctx = the state of the link" "$work/trace" || true)
  [ "$count" -eq 1 ] || die "$how: the host saw the code $code $count times, not once"
  grep -qE 'Process\([0-9]+\):tetherbridge-launcher\.exe' "$logs"/*_demo_0*.log || die "$how: no start-up line"
  panic=$(cat "$logs"/*_demo_panic_*.log 2>/dev/null || true)
  [ -z "$panic" ] || die "$how: panic file not empty: $panic"
  echo "--- $how: exit 0, the host got the code $code, result logged"
done

# --- 3. uninstall ---
echo "=== msiexec /x $(basename "$msi") /qn"
status=0
timeout 300 "$wine" msiexec /x "$(w winepath -w "$msi")" /qn </dev/null >"$work/msiexec.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || die "msiexec /x exit status $status: $(cat "$work/msiexec.out")"
[ ! -e "$install_dir" ] || die "left behind: $(find "$install_dir")"
programs_after=$([ -d "$local_unix/Programs" ] && echo yes || echo no)
[ "$programs_after" = "$programs_before" ] || die "%LOCALAPPDATA%\\Programs was $programs_before before, $programs_after after"
reg_present 'HKCU\Software\Classes\tetherbridge' && die "the scheme's per-user keys are still there"
reg_present 'HKCU\Software\PairDesk' && die "HKCU\\Software\\PairDesk is still there"
# The mirror still names the removed exe: the link must start nothing.
before=$(accepted)
status=0
timeout 60 "$wine" start /wait "${base_link}after-uninstall" </dev/null >/dev/null 2>&1 || status=$?
sleep 1
[ "$(accepted)" -eq "$before" ] || die "a link reached the host after the uninstall"
[ "$status" -ne 0 ] || die "start still succeeds after the uninstall"
# And with the mirror brought in line with the (now empty) per-user keys, the scheme is unknown.
w reg delete 'HKLM\Software\Classes\tetherbridge' /f >/dev/null
status=0
timeout 60 "$wine" start /wait "${base_link}after-uninstall" </dev/null >"$work/after.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || die "start still succeeds with no keys"
[ "$(accepted)" -eq "$before" ] || die "a link reached the host with no keys"
echo "--- after the uninstall: no files, no keys; start fails (exit $status) and nothing reaches the host"
echo "=== OS start on Windows (Wine): installed, started through the shell, removed"
