#!/usr/bin/env bash
# package sign checked by the openssl command, an oracle that shares no code
# with ours: the signature entry it writes is taken apart byte by byte, its
# key id and digest recomputed, and its r||s turned into DER and verified by
# openssl over the body's first 68 bytes. Keys as a maker makes them: SEC1
# (openssl ecparam -genkey -noout) and PKCS#8.
#   package_sign_openssl_test.sh CLI SOURCE_DIR WORK_DIR
set -euo pipefail
cli="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"; cd "$work"

fail() { echo "FAIL: $*"; exit 1; }
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# Bytes [from, from+count) of a file.
slice() { tail -c +$(($2 + 1)) "$1" | head -c "$3"; }
sha256() { openssl dgst -sha256 -r "$1" | cut -c1-64; }

# An unsigned package: the demo's bytes before its signature entry.
demo="$src/examples/demo.dat"
head -c $(($(stat -c %s "$demo") - 160)) "$demo" > unsigned.dat
"$cli" package verify unsigned.dat >/dev/null && fail "the unsigned package verifies"

openssl ecparam -name prime256v1 -genkey -noout -out sec1.pem
openssl pkcs8 -topk8 -nocrypt -in sec1.pem -out pkcs8.pem
openssl ec -in sec1.pem -pubout -out pub.pem 2>/dev/null
# The key's id: SHA-256 of its uncompressed point (the SubjectPublicKeyInfo's last 65 bytes).
openssl pkey -pubin -in pub.pem -outform DER | tail -c 65 > point.bin
key_id=$(sha256 point.bin)

# One signature entry at the end of signed (a file of $3 bytes before it),
# checked against the public key in pub.pem; covered: the bytes it signs.
check_entry() {
  local signed="$1" at="$2" covered="$3"
  slice "$signed" "$at" 28 > header.bin
  slice "$signed" $((at + 28)) 132 > body.bin
  # Size 132 and Id "SIGN" (bytes 8..15), little-endian.
  [ "$(hex header.bin | cut -c17-32)" = "840000005349474e" ] || fail "header of the entry at $at: $(hex header.bin)"
  [ "$(slice body.bin 0 4 | od -An -v -tx1 | tr -d ' \n')" = "01000000" ] || fail "format version"
  [ "$(slice body.bin 4 32 | od -An -v -tx1 | tr -d ' \n')" = "$key_id" ] || fail "key id"
  [ "$(slice body.bin 36 32 | od -An -v -tx1 | tr -d ' \n')" = "$(sha256 "$covered")" ] || fail "digest"
  head -c 68 body.bin > message.bin
  r=$(slice body.bin 68 32 | od -An -v -tx1 | tr -d ' \n')
  s=$(slice body.bin 100 32 | od -An -v -tx1 | tr -d ' \n')
  printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "$r" "$s" > sig.cnf
  openssl asn1parse -genconf sig.cnf -out sig.der -noout
  openssl dgst -sha256 -verify pub.pem -signature sig.der message.bin >/dev/null \
    || fail "openssl does not verify the signature at $at"
  # The oracle can say no: one bit of the message changed.
  printf '\x02' | dd of=message.bin bs=1 seek=0 conv=notrunc 2>/dev/null
  if openssl dgst -sha256 -verify pub.pem -signature sig.der message.bin >/dev/null 2>&1; then
    fail "openssl verifies a changed message"
  fi
}

size=$(stat -c %s unsigned.dat)
for key in sec1.pem pkcs8.pem; do
  "$cli" package sign --key "$key" unsigned.dat -o "signed-$key.dat" >/dev/null || fail "sign with $key"
  [ "$(stat -c %s "signed-$key.dat")" = $((size + 160)) ] || fail "$key: not one entry of 160 bytes longer"
  cmp -s -n "$size" unsigned.dat "signed-$key.dat" || fail "$key: the package's own bytes changed"
  check_entry "signed-$key.dat" "$size" unsigned.dat
  "$cli" package verify --key pub.pem "signed-$key.dat" >/dev/null || fail "$key: package verify --key"
done

# In place, and a second signature over the same bytes.
cp unsigned.dat inplace.dat
"$cli" package sign --key sec1.pem inplace.dat >/dev/null || fail "sign in place"
"$cli" package sign --key pkcs8.pem inplace.dat >/dev/null || fail "sign again"
[ "$(stat -c %s inplace.dat)" = $((size + 320)) ] || fail "two signatures: not two entries longer"
check_entry inplace.dat "$size" unsigned.dat
check_entry inplace.dat $((size + 160)) unsigned.dat
[ ! -e inplace.dat.part ] || fail "the part file was left behind"
echo "PASS"
