#!/usr/bin/env bash
# Hand-off benchmark: the launcher's wall time from start to exit (less its fixed final pause), its
# peak resident memory and its threads, beside the plain-C client (tools/bench/c_client.c), which does
# the same exchange byte for byte on OpenSSL alone, dynamically linked (the baseline) and statically
# linked (the floor on this machine). All against one host simulator, in one session.
#
#   tools/bench/bench_handoff.sh [build dir]     (default: build/bench, configured here)
#   ROUNDS=12 RUNS=4 tools/bench/bench_handoff.sh    rounds of RUNS runs of each command
#
# Timing: the commands alternate round by round (hyperfine runs the commands of one invocation in
# blocks, so each round is a short invocation of its own), which spreads the shared machine's noise
# over all of them; the figures are medians over every run and the ratios compare medians of the same
# session. The launcher runs with its log off (no debug marker folder) and on (the folder exists, the
# log goes to files).
#
# The final pause: the launcher sleeps 100 ms before it exits. The pause is measured, not assumed:
# strace -T reports how long the launcher's one 100 ms clock_nanosleep really took over a few runs,
# and that mean is subtracted from the launcher's medians (without strace, the nominal 100 ms).
#
# Goals (printed beside the figures): hand-off <= 1.05x the dynamic C client (stretch: <= 1.2x the
# static one), peak RSS <= 7 MiB, at most 6 threads in all.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
rounds=${ROUNDS:-12}
runs=${RUNS:-4}

# hyperfine and GNU time are only needed here, not on the test path.
command -v hyperfine >/dev/null && [ -x /usr/bin/time ] || scripts/setup.sh hyperfine time
if [ $# -eq 0 ]; then
  cmake --preset bench >/dev/null
fi
targets=(tetherbridge-launcher tb-host-sim tb-c-client)
cmake --build "$build" --target tb-c-client-static >/dev/null 2>&1 && targets+=(tb-c-client-static)
cmake --build "$build" --target "${targets[@]}" >/dev/null
launcher=$build/plugins/launcher/tetherbridge-launcher
sim=$build/tools/host_sim/tb-host-sim
c_dynamic=$build/tools/bench/tb-c-client
c_static=$build/tools/bench/tb-c-client-static
[ -x "$c_static" ] || c_static=""

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/log-off" "$work/log-on/PairDesk/logs/debug"
# The simulator serves one connection at a time; its trace goes to a file (an unread pipe would block it).
"$sim" --url-file "$work/link" --connections 0 >"$work/sim-trace" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/link" ] && break; sleep 0.05; done
link=$(cat "$work/link")

# Every command must complete the exchange before it is timed.
APPDATA=$work/log-off "$launcher" "$link"
"$c_dynamic" "$link" || { echo "the C client failed against the simulator"; exit 1; }
[ -z "$c_static" ] || "$c_static" "$link" || { echo "the static C client failed"; exit 1; }

echo "load before: $(uptime)"
for r in $(seq "$rounds"); do
  cmds=(-n launcher "$launcher $link" -n c-dynamic "$c_dynamic $link")
  [ -z "$c_static" ] || cmds+=(-n c-static "$c_static $link")
  APPDATA=$work/log-off hyperfine -N --style none --warmup 1 --runs "$runs" \
    --export-json "$work/off-$r.json" "${cmds[@]}" >/dev/null 2>>"$work/hyperfine.log"
  APPDATA=$work/log-on hyperfine -N --style none --warmup 1 --runs "$runs" \
    --export-json "$work/on-$r.json" -n launcher-log "$launcher $link" >/dev/null 2>>"$work/hyperfine.log"
done
echo "load after:  $(uptime)"

peak_kb() {  # the largest peak RSS over 10 runs
  local max=0 kb
  for _ in $(seq 10); do
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
    kb=$(tail -1 "$work/rss")
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$max"
}
rss_off=$(APPDATA=$work/log-off peak_kb "$launcher" "$link")
rss_on=$(APPDATA=$work/log-on peak_kb "$launcher" "$link")
rss_dyn=$(peak_kb "$c_dynamic" "$link")
rss_static=0
[ -z "$c_static" ] || rss_static=$(peak_kb "$c_static" "$link")

# Threads and the pause, from strace (skipped when strace is missing).
traces=()
if command -v strace >/dev/null; then
  for k in 1 2 3; do
    APPDATA=$work/log-off strace -f -T -e trace=clone,clone3,clock_nanosleep,nanosleep -o "$work/strace-off-$k" \
      "$launcher" "$link" >/dev/null 2>&1
    APPDATA=$work/log-on strace -f -T -e trace=clone,clone3,clock_nanosleep,nanosleep -o "$work/strace-on-$k" \
      "$launcher" "$link" >/dev/null 2>&1
    traces+=("$work/strace-off-$k" "$work/strace-on-$k")
  done
  strace -f -e trace=clone,clone3 -o "$work/strace-c-dynamic" "$c_dynamic" "$link" >/dev/null 2>&1
  traces+=("$work/strace-c-dynamic")
  if [ -n "$c_static" ]; then
    strace -f -e trace=clone,clone3 -o "$work/strace-c-static" "$c_static" "$link" >/dev/null 2>&1
    traces+=("$work/strace-c-static")
  fi
fi

python3 - "$work" "$rounds" "$rss_off" "$rss_on" "$rss_dyn" "$rss_static" "${traces[@]}" <<'PY'
import glob, json, re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
rss = dict(zip(["launcher", "launcher-log", "c-dynamic", "c-static"], map(int, sys.argv[3:7])))
traces = sys.argv[7:]

times = {}
for path in glob.glob(f"{work}/off-*.json") + glob.glob(f"{work}/on-*.json"):
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])

def strace_facts(path):
    """Threads started, most alive at once (main excluded), and how long each 100 ms sleep took."""
    lines = open(path).read().splitlines()
    main = lines[0].split()[0] if lines else ""
    started = alive = most = 0
    sleeps, pending = [], {}
    for line in lines:
        pid = line.split()[0]
        if "CLONE_THREAD" in line:  # the flags show on the call's first line only
            started += 1; alive += 1; most = max(most, alive)
        elif "+++ exited with" in line and pid != main:
            alive -= 1
        hundred = "tv_sec=0, tv_nsec=100000000" in line
        took = re.search(r"<(\d+\.\d+)>$", line)
        if hundred and line.endswith("<unfinished ...>"):
            pending[pid] = True
        elif took and (hundred or ("nanosleep resumed>" in line and pending.pop(pid, False))):
            sleeps.append(float(took.group(1)))
    return started, most, sleeps

pause, pause_note = 0.100, "nominal 100 ms (strace missing)"
threads = {}
if traces:
    sleeps = []
    for path in traces:
        kind = path.rsplit("strace-", 1)[1]
        kind = kind if kind.startswith("c-") else ("launcher-log" if kind.startswith("on-") else "launcher")
        s, m, sl = strace_facts(path)
        sleeps += sl
        old = threads.get(kind, (0, 0))
        threads[kind] = (max(old[0], s), max(old[1], m))
    if sleeps:
        pause = statistics.mean(sleeps)
        pause_note = f"measured: mean of {len(sleeps)} clock_nanosleep(100 ms) calls under strace -T"

med = {k: statistics.median(v) for k, v in times.items()}
print(f"\n{rounds} alternating rounds, {len(times['launcher'])} runs per command; final pause {pause*1000:.2f} ms ({pause_note})")
print(f"{'command':<14}{'median ms':>10}{'less pause':>11}{'min ms':>8}{'peak RSS MiB':>14}{'threads (main included)':>26}")
for name in ["launcher", "launcher-log", "c-dynamic", "c-static"]:
    if name not in med: continue
    less = med[name] - pause if name.startswith("launcher") else med[name]
    th = threads.get(name)
    th_text = f"{th[0] + 1} in all, {th[1] + 1} at once" if th else "-"
    print(f"{name:<14}{med[name]*1000:>10.2f}{less*1000:>11.2f}{min(times[name])*1000:>8.2f}"
          f"{rss[name]/1024:>14.2f}{th_text:>26}")

def ratio(a, b):
    return (med[a] - pause) / med[b]
print()
for name in ["launcher", "launcher-log"]:
    print(f"{name}/c-dynamic: {ratio(name, 'c-dynamic'):5.2f}x  (goal <= 1.05)")
    if "c-static" in med:
        print(f"{name}/c-static:  {ratio(name, 'c-static'):5.2f}x  (stretch goal <= 1.2)")
for name in ["launcher", "launcher-log"]:
    print(f"{name} peak RSS {rss[name]/1024:.2f} MiB (goal <= 7 MiB)", end="")
    if name in threads:
        print(f"; threads: {threads[name][0] + 1} in all, at most {threads[name][1] + 1} at once (goal <= 6)")
    else:
        print()
PY
