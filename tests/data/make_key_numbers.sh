#!/bin/sh
# Writes the numbers of the tests' private keys (the scalar and the point),
# read from their key files by the openssl command: where the system under
# test cannot read key files itself (Wine's Crypt32 has no decoder of EC
# private keys), the tests take a key from its numbers instead
# (tests/support/test_keys.h). Each key is found by the base64 of its
# "EC PRIVATE KEY" block.
#   make_key_numbers.sh OUT.inc KEY.pem...
set -eu
out="$1"
mkdir -p "$(dirname "$out")"
shift

# The hexadecimal digits that follow the line "$2:" in openssl's text form
# of the key, up to the next line that does not start with a blank.
field() {
  printf '%s\n' "$1" | awk -v name="$2:" '
    $0 == name { on = 1; next }
    on && /^[ \t]/ { gsub(/[ \t:]/, ""); printf "%s", $0; next }
    on { exit }'
}
# Hexadecimal digits as a C++ initializer: {0x01,0x02,...}
bytes() { printf '%s' "$1" | sed 's/\(..\)/0x\1,/g; s/,$//; s/^/{/; s/$/}/'; }

{
  echo "// Made by tests/data/make_key_numbers.sh with $(openssl version | cut -d' ' -f1-2); do not edit."
  echo "static const testkeys::KeyNumbers kKeyNumbers[] = {"
  for key in "$@"; do
    text=$(openssl ec -in "$key" -text -noout 2>/dev/null)
    # The scalar is printed with a leading 00 when its top bit is set.
    scalar=$(field "$text" priv | tail -c 64)
    scalar=$(printf '%064s' "$scalar" | tr ' ' 0)
    point=$(field "$text" pub)
    base64=$(sed -n '/-----BEGIN EC PRIVATE KEY-----/,/-----END EC PRIVATE KEY-----/p' "$key" | sed '1d;$d' | tr -d ' \r\n')
    [ ${#point} -eq 130 ] && [ -n "$base64" ] || { echo "make_key_numbers: cannot read $key" >&2; exit 1; }
    echo "    {\"$base64\", $(bytes "$scalar"), $(bytes "$point")},"
  done
  echo "};"
} > "$out.part"
mv "$out.part" "$out"
