#!/bin/sh
# The PE checksum of an image: `pe-checksum.sh set FILE` writes it into the
# optional header, `pe-checksum.sh verify FILE` fails when the header's value
# is not the file's. The sum is the kernel loader's: 16-bit little-endian
# words added with the carry folded back in, the checksum field counted as
# zero, plus the file's length.
set -eu
mode=$1
file=$2
[ -f "$file" ] || { echo "no file at $file"; exit 1; }

# Unsigned little-endian value of N bytes at OFFSET.
read_le() {
  od -An -v -tu1 -j "$1" -N "$2" "$file" | awk '{ for (i = 1; i <= NF; i++) b[n++] = $i }
    END { v = 0; for (i = n - 1; i >= 0; i--) v = v * 256 + b[i]; printf "%d\n", v }'
}

new_header=$(read_le 60 4)
checksum_offset=$((new_header + 4 + 20 + 64))
size=$(wc -c < "$file")
[ "$checksum_offset" -lt "$size" ] || { echo "$file: headers too short for a checksum"; exit 1; }

computed=$(od -An -v -tu1 "$file" | awk -v skip="$checksum_offset" -v size="$size" '
  { for (i = 1; i <= NF; i++) { if (pos >= skip && pos < skip + 4) byte = 0; else byte = $i
      if (pos % 2 == 0) low = byte
      else { sum += low + byte * 256; if (sum > 65535) sum = sum % 65536 + int(sum / 65536) }
      pos++ } }
  END { if (pos % 2 == 1) { sum += low; if (sum > 65535) sum = sum % 65536 + int(sum / 65536) }
        printf "%d\n", sum + size }')

case $mode in
  set)
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((computed & 255)) $(((computed >> 8) & 255)) \
      $(((computed >> 16) & 255)) $(((computed >> 24) & 255)))" |
      dd of="$file" bs=1 seek="$checksum_offset" conv=notrunc status=none
    ;;
  verify)
    stored=$(read_le "$checksum_offset" 4)
    if [ "$stored" -ne "$computed" ]; then
      printf 'checksum 0x%08X in the header, the file sums to 0x%08X\n' "$stored" "$computed"
      exit 1
    fi
    printf 'checksum 0x%08X\n' "$computed"
    ;;
  *) echo "usage: pe-checksum.sh set|verify FILE"; exit 2 ;;
esac
