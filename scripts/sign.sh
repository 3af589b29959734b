#!/usr/bin/env bash
# Signs Windows deliverables (exe, MSI) in place with Authenticode (osslsigncode), SHA-256.
#   scripts/sign.sh --cert CERT.pem --key KEY.pem [--pass-file FILE] [--timestamp URL] FILE...
# CERT holds the signing certificate followed by its intermediates (PEM); KEY its private key (PEM,
# encrypted when --pass-file names the file that holds the pass phrase). --timestamp adds an RFC 3161
# time stamp from that server, so that the signature outlives the certificate; without it the
# signature is valid only while the certificate is.
set -euo pipefail
cert= key= pass_file= timestamp=
files=()
while (($#)); do
  case $1 in
    --cert) cert=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --pass-file) pass_file=$2; shift 2 ;;
    --timestamp) timestamp=$2; shift 2 ;;
    -*) echo "sign: unknown option $1" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
[ -n "$cert" ] && [ -n "$key" ] && ((${#files[@]})) ||
  { echo "usage: scripts/sign.sh --cert CERT.pem --key KEY.pem [--pass-file FILE] [--timestamp URL] FILE..." >&2; exit 2; }
command -v osslsigncode >/dev/null || { echo "sign: osslsigncode is needed (apt-get install osslsigncode)" >&2; exit 2; }

extra=()
[ -n "$pass_file" ] && extra+=(-readpass "$pass_file")
[ -n "$timestamp" ] && extra+=(-ts "$timestamp")
for f in "${files[@]}"; do
  signed=$f.signing
  rm -f "$signed"
  osslsigncode sign -certs "$cert" -key "$key" "${extra[@]}" -h sha256 \
    -n "tetherbridge launcher" -in "$f" -out "$signed" >/dev/null ||
    { rm -f "$signed"; echo "sign: signing $f failed" >&2; exit 1; }
  mv "$signed" "$f"
  echo "signed $f"
done
