#!/usr/bin/env bash
# Keeps the code as .clang-format and .clang-tidy want it. Fails on any difference or finding.
#   scripts/lint.sh format        layout only (no build needed)
#   scripts/lint.sh tidy BUILD    clang-tidy over every project source compiled in BUILD (its
#                                 compile_commands.json)
#   scripts/lint.sh tidy-windows BUILD
#                                 the same for the Windows-only sources of the mingw-w64 build
#                                 (the portable ones are checked by the Linux build)
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  format)
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
    ;;
  tidy | tidy-windows)
    build=${2:?usage: scripts/lint.sh tidy|tidy-windows BUILD_DIR}
    only='.'
    # The compile commands are GCC's: clang does not know some of its warning options.
    extra=(--extra-arg=-Wno-unknown-warning-option)
    # The project's headers, in this checkout only (not a copy under the build folder).
    extra+=("--header-filter=^$(pwd)/(base|common|platform|framework|plugins|tools)/")
    if [ "$1" = tidy-windows ]; then
      only='(/windows/|_windows\.cpp$)'
      # clang reads mingw-w64's C++ and Windows headers; its own intrinsics replace GCC's.
      extra+=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
      while read -r dir; do
        case "$dir" in */include | */include-fixed) continue ;; esac
        extra+=("--extra-arg=-isystem$dir")
      done < <(echo | x86_64-w64-mingw32-g++-posix -xc++ -E -v - 2>&1 |
               sed -n '/#include <...> search starts here/,/End of search/{//!p}' | sed 's/^ *//')
    fi
    # The project's own sources as the build compiled them (not third-party code under the build).
    sources=$(python3 -c '
import json, os, re, sys
root = os.getcwd() + "/"
for entry in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if f.startswith(root) and not f.startswith(root + "build/") and re.search(sys.argv[2], f):
        print(f)
' "$build/compile_commands.json" "$only" | sort -u)
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    status=0
    echo "$sources" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${extra[@]}" \
      >"$log" 2>&1 || status=$?
    # clang-tidy counts what it suppressed in system headers on every file; show only findings.
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^[0-9]+ warnings? treated as errors?$' "$log" || true
    echo "clang-tidy: $(echo "$sources" | wc -l) files, $([ $status -eq 0 ] && echo clean || echo findings above)"
    exit $status
    ;;
  *)
    echo "usage: scripts/lint.sh format | tidy BUILD_DIR | tidy-windows BUILD_DIR" >&2
    exit 2
    ;;
esac
