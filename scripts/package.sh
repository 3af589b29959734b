#!/usr/bin/env bash
# Builds every deliverable into dist/, with SHA-256 sums:
#   tetherbridge-launcher_<version>_amd64.deb      the Linux package (CPack, release build)
#   tetherbridge-launcher-<version>-x64.exe        the Windows exe (mingw-w64, preset windows)
#   tetherbridge-launcher-<version>-x64.msi        the per-user Windows installer (wixl)
#   SHA256SUMS
# With a certificate the exe is signed before it goes into the MSI, then the MSI is signed, and both
# signatures are verified.
#   scripts/package.sh [--cert CERT.pem --key KEY.pem [--pass-file F] [--timestamp URL] [--ca CA.pem]]
#   scripts/package.sh --test-cert     sign with a throw-away certificate made on the spot (CI): the
#                                      release path, checked on every run, including that a one-byte
#                                      change breaks the signature
# The version is the CMake project's; the builds are build/release and build/windows (incremental).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cert= key= pass_file= timestamp= ca= test_cert=0
while (($#)); do
  case $1 in
    --cert) cert=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --pass-file) pass_file=$2; shift 2 ;;
    --timestamp) timestamp=$2; shift 2 ;;
    --ca) ca=$2; shift 2 ;;
    --test-cert) test_cert=1; shift ;;
    *) echo "usage: scripts/package.sh [--cert CERT --key KEY [--pass-file F] [--timestamp URL] [--ca CA]] | --test-cert" >&2
       exit 2 ;;
  esac
done
scripts/setup.sh dpkg-dev wixl msitools osslsigncode openssl g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64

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
if [ -n "$cert" ]; then
  sign=(scripts/sign.sh --cert "$cert" --key "$key")
  [ -n "$pass_file" ] && sign+=(--pass-file "$pass_file")
  [ -n "$timestamp" ] && sign+=(--timestamp "$timestamp")
fi

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

echo "=== Linux package (preset release, CPack)"
cmake --preset release >/dev/null
cmake --build build/release --target tetherbridge-launcher
version=$(cache_value build/release CMAKE_PROJECT_VERSION)
(cd build/release && cpack -G DEB -B "$work/deb" >/dev/null)
cp "$work"/deb/tetherbridge-launcher_"$version"_*.deb "$dist/"

echo "=== Windows exe (preset windows)"
cmake --preset windows >/dev/null
cmake --build build/windows --target tetherbridge-launcher
[ "$(cache_value build/windows CMAKE_PROJECT_VERSION)" = "$version" ] || { echo "package: the builds disagree on the version"; exit 1; }
exe=$dist/tetherbridge-launcher-$version-x64.exe
msi=$dist/tetherbridge-launcher-$version-x64.msi
cp build/windows/plugins/launcher/tetherbridge-launcher.exe "$exe"
((${#sign[@]})) && "${sign[@]}" "$exe"

echo "=== Windows installer (wixl)"
# wixl takes the file's source path relative to the working folder (an absolute one it cannot find).
(cd "$dist" && wixl --arch x64 -D "Version=$version" -D "Manufacturer=$(cache_value "$root/build/windows" TB_VENDOR)" \
  -D "ProductName=$(cache_value "$root/build/windows" TB_PRODUCT_NAME)" \
  -D "Description=$(cache_value "$root/build/windows" TB_DESCRIPTION)" -D "ExePath=$(basename "$exe")" \
  -o "$msi" "$root/packaging/windows/tetherbridge-launcher.wxs")
msi_version=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
[ "$msi_version" = "$version" ] || { echo "package: the MSI's ProductVersion is '$msi_version', not $version"; exit 1; }
((${#sign[@]})) && "${sign[@]}" "$msi"

if [ -n "$cert" ]; then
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
