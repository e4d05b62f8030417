#!/usr/bin/env bash
# Usage: check-kel-type-section.sh <path/to/libHwQor.so> <names-program>
# Checks with readelf that the library carries section .kel.type, writable and allocated,
# holding exactly the type names that <names-program> prints (one per line: the names the
# code builds the section from, in its order), each NUL-terminated, with nothing else: no
# header, no count, no padding. What the names must be is tests/qor/RegistrationElfTest.cpp's.
set -euo pipefail

lib=${1:?usage: $0 <shared library> <names program>}
names=${2:?usage: $0 <shared library> <names program>}
readelf=${READELF:-readelf}
section=.kel.type
mapfile -t want_names < <("$names")
[[ ${#want_names[@]} -gt 0 ]] || { echo "FAIL: $names printed no names" >&2; exit 1; }
want_size=0
for n in "${want_names[@]}"; do
    [[ -n $n ]] || { echo "FAIL: $names printed an empty name" >&2; exit 1; }
    want_size=$((want_size + ${#n} + 1))
done

fail() {
    echo "FAIL: $*" >&2
    echo "--- readelf -S -W $lib (matching lines)" >&2
    "$readelf" -S -W "$lib" | grep -F -e "$section" -e '[Nr]' >&2 || true
    echo "--- readelf -p $section" >&2
    "$readelf" -p "$section" "$lib" >&2 2>&1 || true
    exit 1
}

[[ -f $lib ]] || fail "no such file: $lib"

# Section header line, e.g.
#  [23] .kel.type  PROGBITS  0000000000004010 003010 0000d5 00  WA  0   0 16
# The "[ n]" prefix may contain a space, so strip it before splitting.
line=$("$readelf" -S -W "$lib" | sed -n "s/^ *\[ *[0-9]*\] *//p" | awk -v s="$section" '$1 == s' || true)
[[ -n $line ]] || fail "section $section not found"
[[ $(wc -l <<<"$line") -eq 1 ]] || fail "section $section appears more than once"

read -r name type addr off size es flags _ <<<"$line"
size_dec=$((16#$size))
[[ $size_dec -eq $want_size ]] ||
    fail "section $section is $size_dec bytes (0x$size), expected $want_size (0x$(printf %x $want_size))"
[[ $flags == *W* ]] || fail "section $section flags '$flags' lack W (writable)"
[[ $flags == *A* ]] || fail "section $section flags '$flags' lack A (alloc)"

# Contents: hex dump lines look like
#   0x00000000 48617264 77617265 3a3a516f 723a3a41 Hardware::Qor::A
# The hex area is the 35 characters after the address.
got_hex=$("$readelf" -x "$section" "$lib" |
    awk '/^ *0x[0-9a-fA-F]+ / { sub(/^ *0x[0-9a-fA-F]+ /, ""); print substr($0, 1, 35) }' |
    tr -d ' \n' | tr 'A-F' 'a-f')
want_hex=$(printf '%s\0' "${want_names[@]}" | od -An -v -tx1 | tr -d ' \n')

if [[ $got_hex != "$want_hex" ]]; then
    echo "expected names:" >&2
    printf '  %s\n' "${want_names[@]}" >&2
    echo "expected hex: $want_hex" >&2
    echo "actual   hex: $got_hex" >&2
    fail "section $section contents differ"
fi

echo "OK: $section in $lib: $size_dec bytes, flags $flags, ${#want_names[@]} names in order"
