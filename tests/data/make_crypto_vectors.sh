#!/bin/sh
# Writes test vectors for the cryptography seam (core/crypto.h), made by the
# openssl command: an oracle that shares no code with the seam's
# implementations (libcrypto here, CNG under Wine, WebCrypto in the page).
# A fresh key and fresh signatures at every build.
#   make_crypto_vectors.sh OUT.inc
set -eu
out="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# A byte string as a C++ initializer: {0x01,0x02,...}
bytes() { od -An -v -tx1 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1,/g; s/ //g; s/,$//; s/^/{/; s/$/}/'; }
# The point of a P-256 public key: the last 65 bytes of its SubjectPublicKeyInfo.
point() { openssl pkey -pubin -in "$1" -outform DER | tail -c 65 > "$2"; }
# r and s of a DER signature, 32 bytes each, as 128 hex digits.
raw_signature() {
  openssl asn1parse -inform DER -in "$1" | sed -n 's/.*INTEGER *:\([0-9A-F]*\).*/\1/p' |
    while read -r n; do printf '%064s' "$n" | tr ' A-F' '0a-f'; done
}
from_hex() { printf '%s' "$1" | sed 's/\(..\)/\\x\1/g' | xargs -0 printf > "$2"; }

openssl ecparam -name prime256v1 -genkey -noout -out key.pem
openssl pkey -in key.pem -pubout -out pub.pem
openssl pkcs8 -topk8 -nocrypt -in key.pem -out key8.pem
point pub.pem point.bin
# The key's scalar, for a system that cannot read key files (Wine): the hex
# digits after "priv:" in openssl's text form, the last 64 (a leading 00
# stands before a scalar whose top bit is set).
openssl ec -in key.pem -text -noout 2>/dev/null |
  awk '$0 == "priv:" { on = 1; next } on && /^[ \t]/ { gsub(/[ \t:]/, ""); printf "%s", $0; next } on { exit }' |
  tail -c 64 > scalar.hex
from_hex "$(printf '%064s' "$(cat scalar.hex)" | tr ' ' 0)" scalar.bin
openssl ecparam -name prime256v1 -genkey -noout -out other.pem
openssl pkey -in other.pem -pubout -out otherpub.pem
point otherpub.pem otherpoint.bin
# A key file whose point is not its scalar's: the key's ECPrivateKey (its
# point at the end) with the other key's point in its place.
openssl ec -in key.pem -outform DER -out key.der 2>/dev/null
{ head -c -65 key.der; cat otherpoint.bin; } > mismatched.der
{ echo "-----BEGIN EC PRIVATE KEY-----"; base64 -w 64 mismatched.der; echo "-----END EC PRIVATE KEY-----"; } > mismatched.pem

printf '' > m0.bin
printf 'abc' > m1.bin
head -c 68 /dev/urandom > m2.bin
head -c 100000 /dev/urandom > m3.bin

{
  echo "// Made by tests/data/make_crypto_vectors.sh with $(openssl version | cut -d' ' -f1-2); do not edit."
  echo "static const char kVectorPublicPem[] = R\"pem($(cat pub.pem))pem\";"
  echo "static const char kVectorPrivatePem[] = R\"pem($(cat key.pem))pem\";"
  echo "static const char kVectorPrivatePkcs8Pem[] = R\"pem($(cat key8.pem))pem\";"
  echo "static const char kVectorMismatchedPrivatePem[] = R\"pem($(cat mismatched.pem))pem\";"
  echo "static const uint8_t kVectorPoint[] = $(bytes point.bin);"
  echo "static const std::array<uint8_t, 32> kVectorScalar = $(bytes scalar.bin);"
  echo "static const uint8_t kVectorOtherPoint[] = $(bytes otherpoint.bin);"
  echo "struct CryptoVector { std::vector<uint8_t> message; const char* sha256; const char* signature; };"
  echo "static const std::vector<CryptoVector> kVectors = {"
  for m in m0 m1 m2 m3; do
    digest=$(openssl dgst -sha256 -binary $m.bin | od -An -v -tx1 | tr -d ' \n')
    openssl dgst -sha256 -sign key.pem -out $m.sig $m.bin
    sig=$(raw_signature $m.sig)
    # The oracle checks its own signature before it is written down.
    openssl dgst -sha256 -verify pub.pem -signature $m.sig $m.bin > /dev/null
    if [ -s $m.bin ]; then
      echo "  {$(bytes $m.bin), \"$digest\", \"$sig\"},"
    else
      echo "  {{}, \"$digest\", \"$sig\"},"
    fi
  done
  echo "};"
} > "$out.tmp"
mv "$out.tmp" "$out"
