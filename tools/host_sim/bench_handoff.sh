#!/usr/bin/env bash
# Hand-off benchmark: the launcher's wall time from start to exit (less its fixed 100 ms pause) and
# its peak resident memory, side by side in one run with a bare client of the same TLS library that
# dials, pins, does the tunnel handshake and one SendMessage round trip against the same simulator.
# Goals: launcher <= 1.3x the bare client; launcher peak RSS <= 10 MB.
#   tools/host_sim/bench_handoff.sh [build dir]     (default: build/release, configured here)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
if [ $# -eq 0 ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build" --target tetherbridge-launcher tb-host-sim tb-bare-client >/dev/null
launcher=$build/plugins/launcher/tetherbridge-launcher
sim=$build/tools/host_sim/tb-host-sim
bare=$build/tools/host_sim/tb-bare-client
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)"; exit 1; }

work=$(mktemp -d)
trap 'kill $sim_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/AppData/PairDesk/logs/debug"  # the log is on, as in a debugging session
"$sim" --url-file "$work/link" --connections 0 >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/link" ] && break; sleep 0.05; done
link=$(cat "$work/link")

export APPDATA=$work/AppData
hyperfine -N --warmup 5 --runs "${RUNS:-40}" --export-json "$work/times.json" \
  -n launcher "$launcher $link" -n bare-client "$bare $link"

peak_kb() {  # the largest peak RSS over 10 runs
  local max=0 kb
  for _ in $(seq 10); do
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
    kb=$(tail -1 "$work/rss")
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$max"
}
launcher_kb=$(peak_kb "$launcher" "$link")
bare_kb=$(peak_kb "$bare" "$link")

python3 - "$work/times.json" "$launcher_kb" "$bare_kb" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
pause = 0.100
launcher, bare = runs["launcher"], runs["bare-client"]
handoff = launcher["median"] - pause
print(f"launcher:    median {launcher['median']*1000:7.1f} ms, less the 100 ms pause {handoff*1000:6.1f} ms")
print(f"bare client: median {bare['median']*1000:7.1f} ms")
ratio = handoff / bare["median"]
print(f"ratio launcher/bare: {ratio:.2f}  (goal <= 1.3)")
lk, bk = int(sys.argv[2]), int(sys.argv[3])
print(f"peak RSS: launcher {lk/1024:.1f} MiB, bare client {bk/1024:.1f} MiB  (goal <= 10 MB for the launcher)")
PY
