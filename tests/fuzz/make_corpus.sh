#!/usr/bin/env bash
# Writes the seed corpus of the reply-check fuzzer into corpus/. Each file is
# one control byte (bit 0: complement framing; bits 1-7: maximum to copy,
# 0-119 as is, 123 for 255) followed by a raw reply.
set -euo pipefail
dir="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)/corpus"
mkdir -p "$dir"

seed() {  # name, then the bytes in hex
  local name=$1 out=""
  shift
  for b in "$@"; do out+="\\x$b"; done
  printf "$out" >"$dir/$name"
}

# Complement framing, maximum 1: the alive reply, a reply without data, and
# two data bytes of which only the first is copied.
seed alive_reply 03 55 ff 00 ef 10 ef 10
seed empty_data 03 55 ff 00 00 ff
seed longer_than_max 03 55 ff 00 ef 10 01 fe f0 0f

# Complement framing, maximum 255: sixteen data bytes 00..0f.
long=(f7 55 ff 00)
for i in $(seq 0 15); do long+=("$(printf %02x "$i")" "$(printf %02x $((255 - i)))"); done
long+=(78 87)
seed sixteen_bytes "${long[@]}"

# Plain framing, maximum 2: one reply for each of the three readings.
seed plain_reading1 04 55 ff 00 ef ef
seed plain_reading2 04 55 ff 00 ef ef 33
seed plain_reading3 04 55 ff 00 ef 10 05 f4
