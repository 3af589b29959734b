#!/usr/bin/env bash
# Rewrites plugins/launcher/hot_text.ld, the list of the code that a hand-off runs, which the Linux
# launcher's link places ahead of the rest (see tools/bench/hot_text.py). Run it after changes that
# move much code on the hand-off's path, or after an OpenSSL upgrade, and commit the result with the
# peak RSS that tools/bench/bench_handoff.sh measures before and after.
#
#   tools/bench/order_hot_text.sh [build dir]     (default: build/bench, configured here)
#
# Profiles: one hand-off with the log off and one with it on, against the host simulator, each under
# callgrind (valgrind), which records every function that ran, however briefly.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
command -v valgrind >/dev/null || scripts/setup.sh valgrind
if [ $# -eq 0 ]; then
  cmake --preset bench >/dev/null
fi
cmake --build "$build" --target tetherbridge-launcher tb-host-sim >/dev/null
launcher=$build/plugins/launcher/tetherbridge-launcher
sim=$build/tools/host_sim/tb-host-sim
map=$launcher.map
[ -f "$map" ] || { echo "no linker map $map: the ordering needs the static launcher (TB_STATIC_LAUNCHER)"; exit 1; }

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/log-off" "$work/log-on/PairDesk/logs/debug"
"$sim" --url-file "$work/link" --connections 0 >"$work/sim-trace" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/link" ] && break; sleep 0.05; done
link=$(cat "$work/link")
for mode in log-off log-on; do
  APPDATA=$work/$mode valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$work/$mode.cg" \
    "$launcher" "$link" >/dev/null
done
# A profile is only worth ordering by if the hand-off got through: the simulator saw both calls answered.
grep -q "OnMessageResult answered" "$work/sim-trace" || { echo "the hand-off failed under valgrind"; exit 1; }
python3 tools/bench/hot_text.py plugins/launcher/hot_text.ld "$launcher" "$map" -- "$work/log-off.cg" "$work/log-on.cg"
