#!/usr/bin/env bash
# Makes the Debian package from a configured Linux build:
#   packaging/linux/make_deb.sh BUILD_DIR OUT_DIR
# writes OUT_DIR/tetherbridge-launcher_<version>_<arch>.deb and, beside it, <that name>.components.json:
# what the launcher carries from other projects, found from the build (packaging/components.py scan).
# The package holds what the install rules install under /usr (launcher stripped, desktop entry,
# manual page, changelog, copyright), with
#   Depends             from the libraries the launcher loads (dpkg-shlibdeps);
#   Static-Built-Using  the Debian source packages compiled or linked into it, at their exact versions.
# Reproducible: every file's time is SOURCE_DATE_EPOCH (required), owners root, modes normalised; the
# archive's members are sorted and dated by dpkg-deb from the same variable.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
: "${SOURCE_DATE_EPOCH:?make_deb: set SOURCE_DATE_EPOCH (scripts/package.sh takes it from the commit)}"
export SOURCE_DATE_EPOCH

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
deb=$out/tetherbridge-launcher_${version}_$arch.deb

work=$(mktemp -d /tmp/tb-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target tetherbridge-launcher >/dev/null
python3 packaging/components.py scan "$build" tetherbridge-launcher -o "$deb.components.json"
python3 packaging/components.py check-copyright "$deb.components.json" packaging/linux/copyright

# Laid out as in a Debian source tree, where dpkg-shlibdeps expects the package's files.
stage=$work/src/debian/tetherbridge-launcher
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
chmod -R u=rwX,go=rX "$stage"

# Depends: dpkg-shlibdeps reads the package's name from a source control file, and finds the package's
# root by its DEBIAN folder.
mkdir -p "$stage/DEBIAN"
printf 'Source: tetherbridge-launcher\n\nPackage: tetherbridge-launcher\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O debian/tetherbridge-launcher/usr/bin/tetherbridge-launcher |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "make_deb: dpkg-shlibdeps found no dependency"; exit 1; }
static_built_using=$(python3 packaging/components.py static-built-using "$deb.components.json")

# Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up.
size=$(find "$stage" -path "$stage/DEBIAN" -prune -o \( -type f -o -type l \) -printf '%s\n' |
  awk '{ s += int(($1 + 1023) / 1024) } END { print s }')
cat >"$stage/DEBIAN/control" <<EOF
Package: tetherbridge-launcher
Version: $version
Architecture: $arch
Maintainer: $(cache_value TB_CONTACT)
Installed-Size: $size
Depends: $depends
Static-Built-Using: $static_built_using
Section: net
Priority: optional
Description: $(cache_value TB_DESCRIPTION)
 The launcher is the program that the desktop starts for links of the
 tetherbridge scheme (tetherbridge:authcode?state=...&code=...), which a
 browser follows at the end of a PairDesk sign-in. It checks the context
 carried in the link, connects over TLS to the PairDesk host service on this
 machine (trusting only the certificate whose fingerprint the link names),
 hands over the authorization code and exits. It shows no window.
 .
 The package registers the launcher as the handler of
 x-scheme-handler/tetherbridge through its desktop entry. OpenSSL and the C++
 runtime are linked in; see tetherbridge-launcher(1) for its files and log.
EOF
(cd "$stage" && find usr -type f | LC_ALL=C sort | xargs -d '\n' md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
