#!/usr/bin/env bash
# Checks the layout of the code, then builds and runs every test: the release build with warnings
# as errors (and clang-tidy over its sources, the launcher installed and started through xdg-open,
# its .deb, the .deb built twice to the same bytes and checked by lintian and for its exploit
# mitigations, and the same tree built by clang with its lock-rule analysis), the ASan+UBSan and TSan
# builds, a short run of each fuzz target, and the Windows program cross-built and tested under Wine
# (with its signed MSI installed and started through the shell; then the exe and MSI built twice to the
# same bytes, and the exe checked for its mitigations).
# Fails when any test fails.
#   scripts/test.sh          everything (what CI runs)
#   scripts/test.sh linux    everything but the Windows program
#   scripts/test.sh quick    the layout check and the ci build's unit tests only: no end-to-end
#                            (label e2e), bench or fuzz tests; under a minute from a built tree
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "=== format: every C++ file as .clang-format lays it out"
scripts/lint.sh format

presets=(ci asan tsan fuzz)
[ "${1:-}" = quick ] && presets=(ci)

for preset in "${presets[@]}"; do
  echo "=== $preset: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # TSan needs a fixed memory layout on recent kernels.
  if [ "$preset" = tsan ] && command -v setarch >/dev/null; then
    setarch "$(uname -m)" -R ctest --preset "$preset" -j2
  elif [ "${1:-}" = quick ]; then
    ctest --preset "$preset" -j2 -LE 'e2e|bench|fuzz'
  else
    ctest --preset "$preset" -j2
  fi
  if [ "$preset" = ci ] && [ "${1:-}" != quick ]; then
    echo "=== tidy: clang-tidy over every source of the ci build"
    scripts/lint.sh tidy build/ci
    echo "=== OS start (Linux): installed, registered with xdg-mime, started by xdg-open; the .deb"
    scripts/test_os_start.sh build/ci
    echo "=== reproducible (Linux): the .deb built twice from nothing in two folders; lintian on it"
    scripts/check_reproducible.sh linux --keep build/reproducible-linux
    scripts/setup.sh lintian
    lintian --fail-on error,warning --tag-display-limit 0 build/reproducible-linux/*.deb
    echo "=== hardening (Linux): hardening-check on that .deb's launcher, the release build's compile lines"
    scripts/check_hardening.sh linux build/reproducible-linux/*.deb
  fi
  if [ "$preset" = ci ] && [ "${1:-}" != quick ]; then
    echo "=== clang: the whole tree built by clang, lock rules (-Wthread-safety, -Wthread-safety-beta) and warnings as errors"
    cmake --preset clang >/dev/null
    cmake --build --preset clang
  fi
done
if [ -z "${1:-}" ]; then
  echo "=== windows: cross-build, tests and hand-off under Wine"
  scripts/test_windows.sh
  echo "=== reproducible (Windows): the exe and the MSI built twice from nothing in two folders"
  scripts/check_reproducible.sh windows --keep build/reproducible-windows
  echo "=== hardening (Windows): the packaged exe's PE flags, stack protector and fortified calls"
  scripts/check_hardening.sh windows build/reproducible-windows/tetherbridge-launcher-*-x64.exe
  presets+=(windows)
fi
echo "=== all tests passed (${presets[*]})"
