#!/usr/bin/env bash
# Builds every deliverable into dist/, with SHA-256 sums and a bill of materials for each:
#   tetherbridge-launcher_<version>_amd64.deb      the Linux package (release build,
#                                                  packaging/linux/make_deb.sh)
#   tetherbridge-launcher-<version>-x64.exe        the Windows exe (mingw-w64, preset windows)
#   tetherbridge-launcher-<version>-x64.msi        the per-user Windows installer (wixl): the exe and
#                                                  THIRD-PARTY-NOTICES.txt
#   <each of them>.spdx.json                       SPDX 2.3: the components it carries (version,
#                                                  licence, how it is linked), found from the build
#   SHA256SUMS
# With a certificate the exe is signed before it goes into the MSI, then the MSI is signed, and both
# signatures are verified.
#   scripts/package.sh [--cert CERT.pem --key KEY.pem [--pass-file F] [--timestamp URL] [--ca CA.pem]]
#   scripts/package.sh --test-cert     sign with a throw-away certificate made on the spot (CI): the
#                                      release path, checked on every run, including that a one-byte
#                                      change breaks the signature
#   scripts/package.sh --only linux|windows    just the .deb, or just the exe and the MSI
# The version is the CMake project's; the builds are build/release and build/windows (incremental).
# Reproducible: unsigned, the same commit gives the same bytes in any folder and at any time
# (scripts/check_reproducible.sh checks it). Times come from SOURCE_DATE_EPOCH, by default the time of
# the last commit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cert= key= pass_file= timestamp= ca= test_cert=0 only=
while (($#)); do
  case $1 in
    --cert) cert=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --pass-file) pass_file=$2; shift 2 ;;
    --timestamp) timestamp=$2; shift 2 ;;
    --ca) ca=$2; shift 2 ;;
    --test-cert) test_cert=1; shift ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: scripts/package.sh [--cert CERT --key KEY [--pass-file F] [--timestamp URL] [--ca CA]] | --test-cert" \
            "[--only linux|windows]" >&2
       exit 2 ;;
  esac
done
linux=1 windows=1
case $only in
  '') ;;
  linux) windows=0 ;;
  windows) linux=0 ;;
  *) echo "package: --only linux or --only windows" >&2; exit 2 ;;
esac
((linux)) && scripts/setup.sh dpkg-dev
((windows)) && scripts/setup.sh wixl msitools osslsigncode openssl g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 python3-olefile
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "package: no commit to take the time from: set SOURCE_DATE_EPOCH"; exit 2; }
fi
export SOURCE_DATE_EPOCH
vendor= copyright=

work=$(mktemp -d /tmp/tb-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
dist=$root/dist
rm -rf "$dist"
mkdir -p "$dist"

if ((test_cert)); then
  # A throw-away CA and a code-signing certificate issued by it, valid for a day.
  echo "=== throw-away signing certificate"
  openssl req -x509 -newkey rsa:3072 -nodes -days 1 -subj "/CN=tetherbridge test CA" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:3072 -nodes -subj "/CN=tetherbridge test signing/O=PairDesk" \
    -keyout "$work/sign.key" -out "$work/sign.csr" 2>/dev/null
  printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$work/ext"
  openssl x509 -req -in "$work/sign.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
    -extfile "$work/ext" -out "$work/sign.pem" 2>/dev/null
  cert=$work/sign.pem key=$work/sign.key ca=$work/ca.pem
fi
sign=()
if [ -n "$cert" ] && ((windows)); then
  sign=(scripts/sign.sh --cert "$cert" --key "$key")
  [ -n "$pass_file" ] && sign+=(--pass-file "$pass_file")
  [ -n "$timestamp" ] && sign+=(--timestamp "$timestamp")
fi

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# sbom SCAN FILE [--contains SCAN FILE]: FILE's bill of materials beside it in dist/.
sbom() {
  python3 packaging/components.py spdx "$@" --version "$version" --vendor "$vendor" --copyright "$copyright" \
    -o "$dist/$(basename "$2").spdx.json"
}
# A name-based GUID (SHA-1, RFC 4122 version 5) for a text.
guid() { python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.NAMESPACE_URL, sys.argv[1])).upper())' "$1"; }

version=
if ((linux)); then
  echo "=== Linux package (preset release)"
  cmake --preset release >/dev/null
  cmake --build build/release --target tetherbridge-launcher
  version=$(cache_value build/release CMAKE_PROJECT_VERSION)
  vendor=$(cache_value build/release TB_VENDOR) copyright=$(cache_value build/release TB_COPYRIGHT)
  deb=$(packaging/linux/make_deb.sh build/release "$work/deb")
  cp "$deb" "$dist/"
  sbom "$deb.components.json" "$dist/$(basename "$deb")"
fi

if ((windows)); then
  echo "=== Windows exe (preset windows)"
  cmake --preset windows >/dev/null
  cmake --build build/windows --target tetherbridge-launcher
  [ -z "$version" ] || [ "$(cache_value build/windows CMAKE_PROJECT_VERSION)" = "$version" ] ||
    { echo "package: the builds disagree on the version"; exit 1; }
  version=$(cache_value build/windows CMAKE_PROJECT_VERSION)
  vendor=$(cache_value build/windows TB_VENDOR) copyright=$(cache_value build/windows TB_COPYRIGHT)
  exe=$dist/tetherbridge-launcher-$version-x64.exe
  msi=$dist/tetherbridge-launcher-$version-x64.msi
  cp build/windows/plugins/launcher/tetherbridge-launcher.exe "$exe"
  python3 packaging/components.py scan build/windows tetherbridge-launcher -o "$work/exe.components.json"
  python3 packaging/components.py notices "$work/exe.components.json" packaging/notice.txt --crlf \
    -o "$work/THIRD-PARTY-NOTICES.txt"
  ((${#sign[@]})) && "${sign[@]}" "$exe"

  echo "=== Windows installer (wixl)"
  # The cabinet records each file's time: the commit's. The product code follows the version (a new
  # version is a new product that upgrades the old, UpgradeCode); the package code follows every byte
  # that goes into the package.
  touch -d "@$SOURCE_DATE_EPOCH" "$exe" "$work/THIRD-PARTY-NOTICES.txt"
  product_code=$(guid "tetherbridge-launcher/msi/product/$version")
  package_code=$(guid "tetherbridge-launcher/msi/package/$version/$(cat "$exe" "$work/THIRD-PARTY-NOTICES.txt" \
    packaging/windows/tetherbridge-launcher.wxs | sha256sum | cut -d' ' -f1)")
  # wixl takes the files' source paths relative to the working folder (absolute ones it cannot find).
  cp "$work/THIRD-PARTY-NOTICES.txt" "$dist/.notices.txt"
  touch -d "@$SOURCE_DATE_EPOCH" "$dist/.notices.txt"
  (cd "$dist" && wixl --arch x64 -D "Version=$version" -D "Manufacturer=$vendor" \
    -D "ProductName=$(cache_value "$root/build/windows" TB_PRODUCT_NAME)" \
    -D "Description=$(cache_value "$root/build/windows" TB_DESCRIPTION)" -D "ExePath=$(basename "$exe")" \
    -D "NoticesPath=.notices.txt" -D "ProductCode=$product_code" \
    -o "$msi" "$root/packaging/windows/tetherbridge-launcher.wxs")
  rm -f "$dist/.notices.txt"
  /usr/bin/python3 packaging/windows/msi_normalise.py "$msi" "$package_code" "$SOURCE_DATE_EPOCH"
  msi_version=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
  [ "$msi_version" = "$version" ] || { echo "package: the MSI's ProductVersion is '$msi_version', not $version"; exit 1; }
  ((${#sign[@]})) && "${sign[@]}" "$msi"
  sbom "$work/exe.components.json" "$exe"
  sbom "$work/exe.components.json" "$msi" --contains "$work/exe.components.json" "$exe"
fi

if [ -n "$cert" ] && ((windows)); then
  echo "=== signatures"
  verify=(osslsigncode verify)
  [ -n "$ca" ] && verify+=(-CAfile "$ca")
  for f in "$exe" "$msi"; do
    "${verify[@]}" -in "$f" >"$work/verify" 2>&1 || { cat "$work/verify"; echo "package: the signature of $f does not verify"; exit 1; }
    grep -q 'Signature verification: ok' "$work/verify" || { cat "$work/verify"; echo "package: no verified signature on $f"; exit 1; }
    echo "$(basename "$f"): signature verified"
    if ((test_cert)); then
      # One byte changed must break the signature: a byte of the company name, which both files carry
      # in signed content (the manifest; the MSI's string pool).
      cp "$f" "$work/tampered"
      offset=$(grep -obUaF "$(cache_value build/windows TB_VENDOR)" "$f" | head -1 | cut -d: -f1)
      [ -n "$offset" ] || { echo "package: no company name in $f"; exit 1; }
      byte=$(od -An -tu1 -j "$offset" -N1 "$f" | tr -d ' ')
      printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$work/tampered" bs=1 seek="$offset" conv=notrunc 2>/dev/null
      if "${verify[@]}" -in "$work/tampered" >/dev/null 2>&1; then
        echo "package: $(basename "$f") with one byte changed still verifies"
        exit 1
      fi
      echo "$(basename "$f") with one byte changed: verification fails, as it must"
    fi
  done
fi

(cd "$dist" && sha256sum -- * >SHA256SUMS)
echo "=== dist/"
(cd "$dist" && ls -l && cat SHA256SUMS)
