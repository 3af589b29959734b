#!/usr/bin/env bash
# The Windows program, cross-built with mingw-w64 and tested under Wine:
#   1. the Linux helpers (host-service simulator, TLS peer) in build/release (which scripts/package.sh
#      and scripts/main_job.sh use too);
#   2. the Windows build (preset "windows": static 64-bit exes, the launcher in the GUI subsystem),
#      and clang-tidy over its Windows-only sources;
#   3. one Wine prefix, made once, with a persistent wineserver for the whole run;
#   4. the Windows unit tests through CTest (each executable under Wine);
#   5. the end-to-end hand-off: the Linux simulator with the Windows launcher under Wine (result
#      logged, timeout, pin mismatch, refused answer, and 40 runs of a host that breaks the protocol
#      right after the launcher's first frame), checking the log and panic files and exit 0;
#   6. size and start-up figures;
#   7. the deliverables (scripts/package.sh with a throw-away certificate: signatures verified), then the
#      start the operating system makes: the MSI installed silently for the user, links opened through
#      the shell (start, cmd's start, url.dll's FileProtocolHandler) reaching the installed launcher byte
#      for byte, then uninstalled: keys and files gone, links start nothing.
# Installs what it needs with apt-get when missing. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# --- packages: the common ones, plus the cross compiler and Wine (whose SChannel needs GnuTLS, which
# the wine packages only recommend) ---
scripts/setup.sh googletest g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 libgnutls30 \
  wixl msitools osslsigncode openssl python3-pefile

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || wine=$(command -v wine64)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# --- builds ---
echo "=== Linux helpers (simulator, TLS peer)"
host_build=$root/build/release
cmake --preset release -B "$host_build" >/dev/null
cmake --build "$host_build" --target tb-host-sim tb_windows_tls_peer
sim=$host_build/tools/host_sim/tb-host-sim
peer=$host_build/platform/windows/tests/tb_windows_tls_peer

echo "=== Windows build (mingw-w64, preset windows)"
win_build=$root/build/windows
cmake --preset windows -DTB_WINDOWS_TLS_PEER="$peer" >/dev/null
cmake --build --preset windows
launcher=$win_build/plugins/launcher/tetherbridge-launcher.exe

echo "=== clang-tidy over the Windows-only sources"
scripts/lint.sh tidy-windows "$win_build"

# --- Wine prefix and server ---
export WINEDEBUG=-all
export WINEPREFIX=$win_build/wine-prefix
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== Wine prefix (first use: about ten seconds)"
  rm -rf "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 </dev/null
fi
# One server for the whole run, its standard streams away from ours so that nothing waits on them.
setsid "$wineserver" -p </dev/null >/dev/null 2>&1 &
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true  # warm-up: the first start loads everything
roaming=$("$wine" cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')
roaming_unix=$("$wine" winepath -u "$roaming" </dev/null 2>/dev/null | tr -d '\r')
[ -n "$roaming_unix" ] || { echo "cannot find the prefix's roaming folder"; exit 1; }

echo "=== Windows unit tests under Wine"
ctest --preset windows -j2

# --- end-to-end hand-off ---
failures=0
fail() { echo "FAIL [$scenario]: $*"; failures=$((failures + 1)); }
line_re='^[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} +[0-9]{1,} +[0-9]{1,} +[0-9]{1,} [VDIWE] \[[A-Za-z]+\] '
handoff_ms=0

# run_handoff NAME EXPECTED_LINE_REGEX [simulator options...]
run_handoff() {
  scenario=$1
  local expected=$2
  shift 2
  local work=$win_build/e2e/$scenario
  rm -rf "$work" && mkdir -p "$work"
  # The launcher's APPDATA is the prefix's roaming folder (Wine does not take it from Linux).
  local logs=$roaming_unix/PairDesk/logs
  rm -rf "$roaming_unix/PairDesk" && mkdir -p "$logs/debug"
  "$sim" --url-file "$work/link" --connections 1 "$@" >"$work/trace" 2>&1 &
  local sim_pid=$!
  for _ in $(seq 100); do [ -s "$work/link" ] && break; sleep 0.1; done
  if [ ! -s "$work/link" ]; then fail "the simulator did not start"; kill "$sim_pid" 2>/dev/null; return; fi
  local start end status=0
  start=$(date +%s%N)
  # Standard output as the caller chose (stdout_mode): a file (the default), none at all, or a full
  # pipe nobody reads. "none": started the way the shell starts it (start /unix: ShellExecuteEx), a
  # GUI-subsystem exe gets no standard handles; its Linux side's file must stay empty. (Closing
  # descriptors 0-2 beneath Wine is no such start: Wine's own first descriptors then take those
  # numbers, and some runs ended before the log started.)
  case "${stdout_mode:-file}" in
    file) timeout 60 "$wine" "$launcher" "$(cat "$work/link")" </dev/null >"$work/stdout" 2>&1 || status=$? ;;
    none)
      timeout 60 "$wine" start /wait /unix "$launcher" "$(cat "$work/link")" </dev/null >"$work/stdout" 2>&1 ||
        status=$?
      [ -s "$work/stdout" ] && fail "the exe had a standard output: $(head -c 200 "$work/stdout")"
      ;;
    full-pipe)
      # The FIFO stays open for reading (and is never read) while the launcher runs; it is filled to
      # the byte first through a non-blocking writer of its own, so the launcher's description blocks.
      mkfifo "$work/fifo"
      exec {keep}<>"$work/fifo"
      /usr/bin/python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
try:
    while True: os.write(fd, b"f")
except BlockingIOError: pass' "$work/fifo"
      timeout 60 "$wine" "$launcher" "$(cat "$work/link")" </dev/null >"$work/fifo" 2>/dev/null || status=$?
      exec {keep}<&-
      ;;
  esac
  end=$(date +%s%N)
  local ms=$(((end - start) / 1000000))
  [ "$scenario" = result ] && handoff_ms=$ms
  for _ in $(seq 100); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  cp -r "$logs" "$work/logs"
  echo "--- $scenario: exit status $status after $ms ms"

  [ "$status" -eq 0 ] || fail "exit status $status"
  shopt -s nullglob
  local log_files=("$logs"/[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]_demo_[0-9][0-9][0-9].log)
  local panic_files=("$logs"/[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]_demo_panic_[0-9][0-9][0-9].log)
  local all=("$logs"/*.log)
  shopt -u nullglob
  [ "${#log_files[@]}" -eq 1 ] || fail "expected one log file, found: ${all[*]:-none}"
  # Crash capture lasts to the end of the run: its panic file stays, empty when nothing reached stderr.
  [ "${#panic_files[@]}" -eq 1 ] || fail "expected one panic file, found: ${all[*]:-none}"
  [ "${#all[@]}" -eq 2 ] || fail "unexpected files: ${all[*]:-none}"
  ((${#panic_files[@]})) && [ -s "${panic_files[0]}" ] && fail "panic file not empty: $(cat "${panic_files[0]}")"
  ((${#log_files[@]})) || return 0
  local log=${log_files[0]}
  grep -q $'\r' "$log" && fail "carriage return in the log"
  local bad
  bad=$(grep -Evc "$line_re" "$log" || true)
  [ "$bad" -eq 0 ] || fail "$bad lines not in the line format: $(grep -Ev "$line_re" "$log" | head -3)"
  head -1 "$log" | grep -Eq ' I \[Log\] [a-z_]+\.cpp:[0-9]+ [A-Z]:\\.*\\PairDesk\\logs\\[0-9-]+_demo_[0-9]{3}\.log$' ||
    fail "first line is not the banner: $(head -1 "$log")"
  sed -n 2p "$log" | grep -Eq 'D \[Log\] [a-z_]+\.cpp:[0-9]+ Process\([0-9]+\):tetherbridge-launcher\.exe, ParentProcess\(-?[0-9]+\):' ||
    fail "second line is not the start-up line: $(sed -n 2p "$log")"
  grep -Eq "$expected" "$log" || fail "no line matching: $expected"
}

echo "=== end-to-end hand-off under Wine"
run_handoff result 'D \[lancher\] launcher\.cpp:[0-9]+ Send code result:7$' --result 7
run_handoff timeout 'W \[lancher\] launcher\.cpp:[0-9]+ Send code timeout$' --no-result
run_handoff pin-mismatch \
  'E \[lancher\] launcher\.cpp:[0-9]+ connect to tb rpc server error:fingerprint verify error: [A-Za-z0-9+/]{43}=!=[A-Za-z0-9+/]{43}=$' \
  --wrong-cert
run_handoff refused-answer \
  'E \[lancher\] launcher\.cpp:[0-9]+ connect to tb rpc server error:sid is null or resp status err$' --status '200 OK'
grep -Eq 'W \[RpcClient\] [a-z_]+\.cpp:[0-9]+ Connect to prot:[0-9]+ fail\.$' "$win_build/e2e/refused-answer/logs/"*_demo_0*.log ||
  fail "refused answer: no 'Connect to prot' warning"
# Whatever standard output the exe is given, the hand-off ends with 0 and its result logged: no
# standard handles at all, and a full pipe that nobody reads (the first line must not hold the run).
stdout_mode=none run_handoff no-standard-handles 'D \[lancher\] launcher\.cpp:[0-9]+ Send code result:7$' --result 7
stdout_mode=full-pipe run_handoff stdout-full-pipe 'D \[lancher\] launcher\.cpp:[0-9]+ Send code result:7$' --result 7
# A host that answers the tunnel and then breaks the session's protocol right after the launcher's
# CmdOpen: Connect fails within milliseconds and the run ends with no pause. A session thread still
# ending when the process ended got it killed by Wine (status 137) in about 1 run of 70, so the case
# runs many times; each run must end with 0.
for script in bad-version bad-command; do
  for i in $(seq 20); do
    run_handoff "$script-$i" \
      'E \[lancher\] launcher\.cpp:[0-9]+ connect to tb rpc server error:invalid protocol$' --hostile "$script"
  done
done

echo "=== figures"
stripped=$win_build/tetherbridge-launcher.stripped.exe
x86_64-w64-mingw32-strip -o "$stripped" "$launcher"
echo "launcher exe: $(stat -c %s "$launcher") bytes, stripped $(stat -c %s "$stripped") bytes"
dlls=$(x86_64-w64-mingw32-objdump -p "$launcher" | awk '/DLL Name/ {print $3}' | sort -u | tr '\n' ' ')
echo "imported DLLs: $dlls"
scenario=imports
echo "$dlls" | grep -Eiq 'libstdc|libgcc|libssp|winpthread|libssl|libcrypto' && fail "a runtime DLL is imported: $dlls"
headers=$(x86_64-w64-mingw32-objdump -p "$launcher")
grep -Eq 'Subsystem[[:space:]]+0*2[[:space:]]+\(Windows GUI\)' <<<"$headers" || fail "not a GUI-subsystem exe"
scenario=resources
cache() { sed -n "s/^$1:[A-Z]*=//p" "$win_build/CMakeCache.txt"; }
/usr/bin/python3 scripts/check_exe_resources.py "$launcher" "$(cache CMAKE_PROJECT_VERSION)" "$(cache TB_VENDOR)" \
  "$(cache TB_PRODUCT_NAME)" "$(cache TB_DESCRIPTION)" "$(cache TB_COPYRIGHT)" || fail "the exe's version resource or manifest"
echo "hand-off with the result under Wine: $handoff_ms ms"

# --- the deliverables, and the start the operating system makes ---
echo "=== deliverables: scripts/package.sh --test-cert"
scripts/package.sh --test-cert
scripts/test_windows_install.sh "$(ls "$root"/dist/tetherbridge-launcher-*-x64.msi)" "$sim" || {
  scenario=install
  fail "the MSI's install, start through the shell or uninstall (above)"
}

if ((failures)); then
  echo "=== Windows: $failures end-to-end checks failed"
  exit 1
fi
echo "=== Windows: unit tests and end-to-end hand-off passed"
