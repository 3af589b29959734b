#!/usr/bin/env bash
# The main job: build the launcher and run one hand-off with a demo APPDATA folder whose debug
# marker switches the log on, then show what the launcher did.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake --preset release >/dev/null
cmake --build --preset release --target tetherbridge-launcher

demo=$PWD/demo
rm -rf "$demo" && mkdir -p "$demo/PairDesk/logs/debug"
state=$(printf '%s' '{"port":1,"fp":"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=","module":"demo","token":"demo-token","logLevel":0}' |
        base64 -w0 | tr '+/' '-_' | tr -d '=')
url="tetherbridge:authcode?state=$state&code=demo-code"

echo "=== running: tetherbridge-launcher '$url'"
APPDATA=$demo build/release/plugins/launcher/tetherbridge-launcher "$url"
echo "=== exit status $?"
echo "=== files in $demo/PairDesk/logs:"
ls -l "$demo/PairDesk/logs"
for f in "$demo"/PairDesk/logs/*.log; do
  echo "--- $f"
  cat "$f"
done
