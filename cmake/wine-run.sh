#!/usr/bin/env bash
# Runs one Windows executable under Wine: the emulator that CTest puts in front of every Windows test.
#   cmake/wine-run.sh program.exe [args...]
# WINEPREFIX names the prefix (scripts/test_windows.sh makes it and keeps a wineserver running for it);
# without one a prefix in the user's home is used, made by Wine on first use. Wine's own messages are
# switched off unless WINEDEBUG is set.
set -euo pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.local/share/tetherbridge-wine}"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
exec "$wine" "$@"
