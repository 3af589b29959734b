#!/usr/bin/env bash
# The launcher started the way a Linux desktop starts it, and its Debian package:
#   1. `cmake --install` into a scratch prefix; the desktop entry registered as the default handler of
#      x-scheme-handler/tetherbridge (`xdg-mime default`) in a scratch XDG_DATA_HOME/XDG_CONFIG_HOME;
#   2. links opened with `xdg-open`, several at once, against one host-service simulator: each starts the
#      installed launcher, its code reaches the host byte for byte (shell metacharacters, '&', '+' and
#      percent escapes in the link), the hand-off completes and xdg-open reports success;
#      A link opened without APPDATA (as a desktop starts it) keeps the launcher's files in the user's
#      XDG state folder, not in the working folder;
#   3. the installed files removed (install_manifest.txt): nothing is left, and a link no longer starts
#      anything;
#   4. the .deb made from the same build (packaging/linux/make_deb.sh): its control data (version,
#      computed Depends, Static-Built-Using following the binary) and its contents unpacked with
#      `dpkg -x` into a scratch root; the unpacked launcher completes a hand-off.
#   scripts/test_os_start.sh [BUILD_DIR]      (default build/ci, configured with any Linux preset)
# Fails loudly on the first broken check; every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/ci}
[ -f "$build/CMakeCache.txt" ] || { echo "test_os_start: $build is not a configured build"; exit 2; }
build=$(cd "$build" && pwd)

scripts/setup.sh xdg-utils desktop-file-utils dpkg-dev
cmake --build "$build" --target tetherbridge-launcher tb-host-sim >/dev/null
sim=$build/tools/host_sim/tb-host-sim
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "test_os_start: no project version in $build/CMakeCache.txt"; exit 2; }

work=$(mktemp -d /tmp/tb-os-start.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
die() {
  echo "FAIL [os-start]: $*" >&2
  [ -f "$work/trace" ] && { echo "--- simulator trace (last 30 lines)" >&2; tail -30 "$work/trace" >&2; }
  exit 1
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds; fails after SECONDS.
wait_for() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# --- 1. install and register ---
prefix=$work/prefix
echo "=== install into $prefix and register the scheme"
cmake --install "$build" --prefix "$prefix" >/dev/null
entry=$prefix/share/applications/tetherbridge-launcher.desktop
[ -x "$prefix/bin/tetherbridge-launcher" ] || die "no launcher in $prefix/bin"
[ -f "$entry" ] || die "no desktop entry in $prefix/share/applications"
desktop-file-validate "$entry" || die "the desktop entry is not valid"
for line in "Exec=$prefix/bin/tetherbridge-launcher %u" 'MimeType=x-scheme-handler/tetherbridge;' \
            'NoDisplay=true' 'Terminal=false' 'Type=Application'; do
  grep -qxF "$line" "$entry" || die "the desktop entry lacks the line '$line'"
done

# xdg-utils on a machine without a desktop session: the generic code path, which looks the scheme up
# with xdg-mime in these folders only. It consults scheme handlers only when it believes a display
# exists (it checks the variable, it never connects), and BROWSER=false makes a missing handler a
# failure instead of a text-mode browser.
export XDG_DATA_HOME=$prefix/share XDG_CONFIG_HOME=$work/config XDG_DATA_DIRS=$work/no-system-entries
export DISPLAY=:tetherbridge-test BROWSER=false
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID WAYLAND_DISPLAY
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_DIRS"
xdg-mime default tetherbridge-launcher.desktop x-scheme-handler/tetherbridge
[ "$(xdg-mime query default x-scheme-handler/tetherbridge)" = tetherbridge-launcher.desktop ] ||
  die "xdg-mime does not name the launcher as the scheme's handler"

# --- 2. links opened through xdg-open ---
# The simulator's link ends in "&code=" (empty code): each case appends its own raw query text.
"$sim" --url-file "$work/link" --code "" --result 7 --connections 0 >"$work/trace" 2>&1 &
sim_pid=$!
wait_for 10 test -s "$work/link" || die "the simulator did not start"
base_link=$(cat "$work/link")

# raw text appended to the link | the code as the host's trace quotes it
cases=(
  'A%2Bb+c%26d%25e&x=1|A+b c&d%e'
  "\$HOME'x'*&y=;\`id\`|\$HOME'x'*"
  '%E2%82%AC+%22q%22&code=second|\xe2\x82\xac \"q\"'
  '|'
)
# The second case's last pair holds ';' and is dropped by the launcher; the third repeats code (the
# first counts); the fourth sends an empty code.
echo "=== ${#cases[@]} links opened with xdg-open at once"
pids=()
for i in "${!cases[@]}"; do
  raw=${cases[$i]%%|*}
  mkdir -p "$work/run$i/AppData/PairDesk/logs/debug"
  (
    cd "$work/run$i"
    APPDATA=$work/run$i/AppData timeout 30 xdg-open "$base_link$raw" >stdout 2>stderr
    echo $? >status
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
for i in "${!cases[@]}"; do
  code=${cases[$i]#*|}
  run=$work/run$i
  status=$(cat "$run/status")
  [ "$status" -eq 0 ] || die "case $i: xdg-open exit status $status: $(cat "$run/stderr")"
  grep -qxF "global -> executable dir:$prefix/bin" "$run/stdout" ||
    die "case $i: the installed launcher did not run (stdout: $(cat "$run/stdout"))"
  count=$(grep -cF "account command: cmd=\"code\" data=\"$code\" ctx = the state of the link" "$work/trace" || true)
  [ "$count" -eq 1 ] || die "case $i: the host saw the code ${code:-(empty)} $count times, not once"
  grep -qE ' D \[lancher\] launcher\.cpp:[0-9]+ Send code result:7$' "$run"/AppData/PairDesk/logs/*_demo_0*.log ||
    die "case $i: the launcher's log has no result line"
  echo "--- case $i: xdg-open exit 0, the host got the code ${code:-(empty)}, result logged"
done

# Without APPDATA: the state folder below HOME (XDG_STATE_HOME unset), never the working folder.
echo "=== a link opened with xdg-open without APPDATA"
home=$work/home
mkdir -p "$home/.local/state/PairDesk/logs/debug" "$work/cwd"
status=0
(cd "$work/cwd" && env -u APPDATA -u XDG_STATE_HOME HOME="$home" timeout 30 xdg-open "${base_link}no-appdata") \
  >/dev/null 2>&1 || status=$?
[ "$status" -eq 0 ] || die "no APPDATA: xdg-open exit status $status"
grep -qE ' D \[lancher\] launcher\.cpp:[0-9]+ Send code result:7$' "$home"/.local/state/PairDesk/logs/*_demo_0*.log ||
  die "no APPDATA: no log with the result in $home/.local/state/PairDesk/logs"
[ -z "$(ls -A "$work/cwd")" ] || die "no APPDATA: the launcher wrote into its working folder: $(ls -A "$work/cwd")"
echo "--- no APPDATA: log in ~/.local/state/PairDesk/logs, nothing in the working folder"
[ "$(grep -c 'account command:' "$work/trace")" -eq "$((${#cases[@]} + 1))" ] || die "the host saw other account commands"

# --- 3. uninstall ---
echo "=== remove what the install wrote"
manifest=$build/install_manifest.txt
installed=(bin/tetherbridge-launcher share/applications/tetherbridge-launcher.desktop
           share/doc/tetherbridge-launcher/changelog.gz share/doc/tetherbridge-launcher/copyright
           share/lintian/overrides/tetherbridge-launcher share/man/man1/tetherbridge-launcher.1.gz)
[ "$(sort "$manifest")" = "$(printf "$prefix/%s\n" "${installed[@]}" | sort)" ] ||
  die "the install wrote other files: $(cat "$manifest")"
xargs -d '\n' rm -f <"$manifest"
left=$(find "$prefix" -type f)
[ -z "$left" ] || die "left behind: $left"
connections_before=$(grep -c 'TLS connection [0-9]* accepted' "$work/trace")
status=0
timeout 30 xdg-open "$base_link" >"$work/after.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || die "xdg-open still succeeds after the uninstall"
sleep 1
[ "$(grep -c 'TLS connection [0-9]* accepted' "$work/trace")" -eq "$connections_before" ] ||
  die "a link started something after the uninstall"
echo "--- after the uninstall: xdg-open exit status $status, nothing reached the host"

# --- 4. the Debian package ---
echo "=== Debian package (packaging/linux/make_deb.sh)"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
packaging/linux/make_deb.sh "$build" "$work/deb" >/dev/null || die "make_deb.sh failed"
deb=$(find "$work/deb" -maxdepth 1 -name 'tetherbridge-launcher_*.deb' | head -1)
[ -n "$deb" ] || die "make_deb.sh made no .deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tetherbridge-launcher ] || die "package name $(field Package)"
[ "$(field Version)" = "$version" ] || die "package version $(field Version), the project's is $version"
depends=$(field Depends)
names() { [[ $depends == *"$1 "* || $depends == *"$1" || $depends == *"$1,"* ]]; }
names libc6 || die "Depends ($depends) does not name libc6: not computed from the binary?"
# OpenSSL and the C++ runtime are named exactly when the binary loads them (TB_STATIC_LAUNCHER links
# them in): Depends must follow the binary, not a fixed list.
needed=$(objdump -p "$build/plugins/launcher/tetherbridge-launcher" | awk '$1 == "NEEDED" {print $2}')
for pair in libssl3:libssl.so.3 libstdc++6:libstdc++.so.6; do
  pkg=${pair%%:*} soname=${pair#*:}
  if grep -qxF "$soname" <<<"$needed"; then
    names "$pkg" || die "the launcher loads $soname but Depends ($depends) does not name $pkg"
  else
    ! names "$pkg" || die "Depends ($depends) names $pkg, which the launcher does not load"
  fi
done
# Linked in instead: then Static-Built-Using names the source with the version this machine has.
static=$(field Static-Built-Using)
for pair in openssl:libssl.so.3:libssl-dev gcc-12:libstdc++.so.6:libstdc++-12-dev; do
  IFS=: read -r src soname dev <<<"$pair"
  grep -qxF "$soname" <<<"$needed" && continue
  want="$src (= $(dpkg-query -W -f '${source:Version}' "$dev"))"
  [[ $static == *"$want"* ]] || die "the launcher carries $src, but Static-Built-Using ($static) lacks '$want'"
done
debroot=$work/debroot
dpkg -x "$deb" "$debroot"
contents=$(cd "$debroot" && find . -type f | sort | tr '\n' ' ')
[ "$contents" = "$(printf './usr/%s ' "${installed[@]}")" ] || die "unexpected package contents: $contents"
grep -qxF 'Exec=/usr/bin/tetherbridge-launcher %u' "$debroot/usr/share/applications/tetherbridge-launcher.desktop" ||
  die "the packaged desktop entry does not start /usr/bin/tetherbridge-launcher"
desktop-file-validate "$debroot/usr/share/applications/tetherbridge-launcher.desktop" ||
  die "the packaged desktop entry is not valid"
mkdir -p "$work/deb-run/AppData/PairDesk/logs/debug"
status=0
(cd "$work/deb-run" && APPDATA=$work/deb-run/AppData timeout 30 "$debroot/usr/bin/tetherbridge-launcher" "${base_link}from-deb") \
  >/dev/null || status=$?
[ "$status" -eq 0 ] || die "the packaged launcher exited with $status"
grep -qF 'account command: cmd="code" data="from-deb"' "$work/trace" || die "the packaged launcher's code did not arrive"
echo "--- $(basename "$deb"): version $version, Depends: $depends, Static-Built-Using: $static"
echo "=== OS start on Linux: installed, registered, started by xdg-open, removed; package checked"
