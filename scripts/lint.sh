#!/usr/bin/env bash
# Keeps the code as .clang-format and .clang-tidy want it. Fails on any difference or finding.
#   scripts/lint.sh format        layout only (no build needed)
#   scripts/lint.sh tidy BUILD    clang-tidy over every project source compiled in BUILD (its
#                                 compile_commands.json); the Windows-only sources are not in it
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  format)
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
    ;;
  tidy)
    build=${2:?usage: scripts/lint.sh tidy BUILD_DIR}
    # The project's own sources as the build compiled them (not third-party code under the build).
    sources=$(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
for entry in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if f.startswith(root) and not f.startswith(root + "build/"):
        print(f)
' "$build/compile_commands.json" | sort -u)
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    status=0
    echo "$sources" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$log" 2>&1 ||
      status=$?
    # clang-tidy counts what it suppressed in system headers on every file; show only findings.
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^[0-9]+ warnings? treated as errors?$' "$log" || true
    echo "clang-tidy: $(echo "$sources" | wc -l) files, $([ $status -eq 0 ] && echo clean || echo findings above)"
    exit $status
    ;;
  *)
    echo "usage: scripts/lint.sh format | tidy BUILD_DIR" >&2
    exit 2
    ;;
esac
