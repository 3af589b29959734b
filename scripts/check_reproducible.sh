#!/usr/bin/env bash
# Checks that the deliverables are reproducible: the tree (its tracked files as they are now) is copied
# into two folders of different names and depths, scripts/package.sh runs in each from nothing (no
# build folder is shared or reused) with the second run in another time zone, umask and locale, and the
# SHA-256 sums of everything in the two dist/ folders must be equal. Unsigned builds: a signature
# carries its own time.
#   scripts/check_reproducible.sh [linux|windows|all] [--keep DIR]
#     linux      the .deb and its bill of materials
#     windows    the exe, the MSI and their bills of materials
#     all        both (default)
#     --keep DIR copy the first build's dist/ to DIR (for lintian, say)
# On a difference it names the files that differ and, where diffoscope is installed, shows where.
set -euo pipefail
cd "$(dirname "$0")/.."
what=all keep=
while (($#)); do
  case $1 in
    linux | windows | all) what=$1; shift ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: scripts/check_reproducible.sh [linux|windows|all] [--keep DIR]" >&2; exit 2 ;;
  esac
done
only=()
[ "$what" = all ] || only=(--only "$what")

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
work=$(mktemp -d /tmp/tb-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
first=$work/a/src
second=$work/second-checkout/deeper/tetherbridge
for dir in "$first" "$second"; do
  mkdir -p "$dir"
  # (a tracked file deleted in the work tree is left out, with a warning)
  git ls-files -z --cached --others --exclude-standard | tar -c --null -T - --ignore-failed-read | tar -x -C "$dir"
done

start=$(date +%s)
echo "=== reproducible ($what): build 1 in $first"
(cd "$first" && scripts/package.sh "${only[@]}") >"$work/build1.log" 2>&1 ||
  { tail -40 "$work/build1.log"; echo "check_reproducible: build 1 failed"; exit 1; }
echo "=== reproducible ($what): build 2 in $second (other time zone, umask, locale)"
(cd "$second" && umask 0002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 scripts/package.sh "${only[@]}") \
  >"$work/build2.log" 2>&1 || { tail -40 "$work/build2.log"; echo "check_reproducible: build 2 failed"; exit 1; }

if ! diff "$first/dist/SHA256SUMS" "$second/dist/SHA256SUMS"; then
  echo "check_reproducible: the two builds differ"
  if command -v diffoscope >/dev/null; then
    while read -r _ name; do
      cmp -s "$first/dist/$name" "$second/dist/$name" && continue
      timeout 300 diffoscope --text - --max-report-size 200000 "$first/dist/$name" "$second/dist/$name" | head -150 || true
    done <"$first/dist/SHA256SUMS"
  fi
  exit 1
fi
if [ -n "$keep" ]; then
  rm -rf "$keep" && mkdir -p "$keep" && cp -a "$first/dist/." "$keep/"
fi
cat "$first/dist/SHA256SUMS"
echo "=== reproducible ($what): both builds give the same $(grep -c '' "$first/dist/SHA256SUMS") files" \
  "($(($(date +%s) - start)) s for the two builds)"
