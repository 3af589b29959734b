#!/usr/bin/env bash
# Rewrites plugins/launcher/hot_text.ld, the list of the code that a hand-off runs, which the Linux
# launcher's link places at the head of .text (see tools/bench/hot_text.py). Run it after changes that
# move much code on the hand-off's path, or after an OpenSSL upgrade, and commit the result with the
# peak RSS that tools/bench/bench_handoff.sh measures before and after.
#
#   tools/bench/order_hot_text.sh [preset...]     (default: release bench)
#
# Each preset's build is profiled and the lists are joined: the packaged launcher (release, -O2) and
# the benchmarked one (bench, -O3) inline differently, so each has out-of-line functions of its own.
# Profiles: one hand-off with the log off and one with it on, against the host simulator, each under
# callgrind (valgrind), which records every function that ran, however briefly.
set -euo pipefail
cd "$(dirname "$0")/../.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release bench)
command -v valgrind >/dev/null || scripts/setup.sh valgrind

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/log-off" "$work/log-on/PairDesk/logs/debug"

for preset in "${presets[@]}"; do
  build=build/$preset
  cmake --preset "$preset" >/dev/null
  cmake --build "$build" --target tetherbridge-launcher tb-host-sim >/dev/null
  launcher=$build/plugins/launcher/tetherbridge-launcher
  map=$launcher.map
  [ -f "$map" ] || { echo "no linker map $map: the ordering needs the static launcher (TB_STATIC_LAUNCHER)"; exit 1; }
  rm -f "$work/link"
  "$build/tools/host_sim/tb-host-sim" --url-file "$work/link" --connections 0 >"$work/sim-trace" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do [ -s "$work/link" ] && break; sleep 0.05; done
  link=$(cat "$work/link")
  for mode in log-off log-on; do
    APPDATA=$work/$mode valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$work/$preset-$mode.cg" \
      "$launcher" "$link" >/dev/null
  done
  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  # A profile is only worth ordering by if the hand-off got through: the simulator saw the calls answered.
  [ "$(grep -c "OnMessageResult answered" "$work/sim-trace")" -eq 2 ] ||
    { echo "$preset: the hand-off failed under valgrind"; exit 1; }
  python3 tools/bench/hot_text.py "$work/$preset.ld" "$launcher" "$map" -- "$work/$preset-log-off.cg" \
    "$work/$preset-log-on.cg"
done

out=plugins/launcher/hot_text.ld
head -2 "$work/${presets[0]}.ld" >"$out"  # the comment
cat "$work"/*.ld | grep -v '^/\*\|^   ' | sort -u >>"$out"
echo "$out: $(($(wc -l <"$out") - 2)) input sections"
