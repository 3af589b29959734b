#!/usr/bin/env bash
# The main job: sets up, builds, and runs one complete hand-off on this machine. The host-service
# simulator plays the host service; the launcher is started with the simulator's hand-off link and an
# APPDATA folder of its own whose debug marker switches the log on. Then the launcher's log file and
# the simulator's trace are shown, and where they are.
#   scripts/main_job.sh [simulator options...]    e.g. --result 7, --no-result, --wrong-cert
#                                                 (tb-host-sim --help lists them all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh

echo "=== build (release)"
cmake --preset release >/dev/null
cmake --build --preset release --target tetherbridge-launcher tb-host-sim
launcher=$root/build/release/plugins/launcher/tetherbridge-launcher
sim=$root/build/release/tools/host_sim/tb-host-sim

demo=$root/demo
app_data=$demo/AppData/Roaming
logs=$app_data/PairDesk/logs
rm -rf "$demo"
mkdir -p "$logs/debug"  # the debug marker folder: its presence switches the launcher's log on
trace=$demo/host-sim-trace.txt
link_file=$demo/handoff-link.txt

echo "=== start the host-service simulator"
"$sim" --url-file "$link_file" --connections 1 "$@" >"$trace" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$link_file" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$link_file" ]; then
  echo "the simulator did not start:"; cat "$trace"; exit 1
fi
link=$(cat "$link_file")
echo "hand-off link: $link"

echo "=== run the launcher (APPDATA=$app_data)"
start=$(date +%s%N)
status=0
(cd "$demo" && APPDATA=$app_data "$launcher" "$link") || status=$?
end=$(date +%s%N)
echo "launcher exit status $status after $(((end - start) / 1000000)) ms"

# The simulator ends after its one connection; it never needs more than a few seconds after that.
for _ in $(seq 150); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true

shopt -s nullglob
log_files=("$logs"/*.log)
echo
for f in "${log_files[@]}"; do
  echo "=== $f$([[ $f == *_panic_* ]] && echo '   (panic file: standard error of the run)')"
  cat "$f"
done
echo
echo "=== simulator trace ($trace)"
cat "$trace"
echo
echo "Files:"
echo "  launcher log folder: $logs"
echo "  simulator trace:     $trace"
echo "  hand-off link:       $link_file"
if grep -qh "Send code result:" "${log_files[@]}" /dev/null; then
  echo "=== hand-off complete: the result reached the launcher"
else
  echo "=== hand-off did not complete: see the log above"
  [ $# -gt 0 ] || exit 1  # with simulator options the failure may be the point of the run
fi
