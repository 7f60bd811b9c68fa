#!/bin/sh
# Checks the kernel-mode image: a 32-bit native-subsystem PE that the loader
# can relocate, that holds no writable data, that imports from SCSIPORT.SYS
# and from nothing else, that carries a correct checksum, a version resource
# and no symbol table, and whose code runs on a Pentium (no instruction of a
# later processor).
#   check-windows-image.sh IMAGE [UNSTRIPPED_IMAGE]
# SD_VERSION and SD_PRODUCT_NAME, when set, are what the version resource
# must say.
set -eu
image=$1
unstripped=${2:-}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
strings_tool=${STRINGS:-i686-w64-mingw32-strings}
here=$(dirname "$0")
[ -f "$image" ] || { echo "no image at $image"; exit 1; }
headers=$($objdump -p "$image")
echo "$headers" | grep -q 'file format pei-i386' || { echo "not a 32-bit PE image"; exit 1; }
echo "$headers" | grep -Eq '^Magic[[:space:]]+010b' || { echo "not a PE32 optional header"; exit 1; }
echo "$headers" | grep -Eq '^Subsystem[[:space:]]+0*1[[:space:]]' || { echo "subsystem is not native"; exit 1; }
if echo "$headers" | grep -q 'relocations stripped'; then
  echo "base relocations are stripped: the kernel could not relocate the image"; exit 1
fi
# The driver keeps no globals and no stateful statics: nothing writable
# besides the import table.
sections=$($objdump -h "$image" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
for section in $sections; do
  case $section in
    .data|.bss|.tls|.CRT*) echo "image has writable data in section $section (a global or a static?)"; exit 1 ;;
  esac
done
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
[ -n "$dlls" ] || { echo "image imports nothing (expected SCSIPORT.SYS)"; exit 1; }
for dll in $dlls; do
  if [ "$(echo "$dll" | tr a-z A-Z)" != "SCSIPORT.SYS" ]; then
    echo "unexpected import from $dll"; exit 1
  fi
done
echo "imports: $dlls"

sh "$here/pe-checksum.sh" verify "$image"

# The shipped image carries no symbols; the copy kept for debugging does.
$objdump -t "$image" | grep -q '^no symbols' || { echo "the image carries a symbol table"; exit 1; }
if [ -n "$unstripped" ]; then
  $objdump -t "$unstripped" | grep -q '^no symbols' && { echo "the unstripped copy has no symbols"; exit 1; }
fi

# Instructions the Pentium (i586) does not have: the P6's conditional moves,
# FCOMI and UD2, the long NOP (0F 1F) and the hint NOPs such as ENDBR32, fast
# system calls, FXSAVE, MMX and SSE registers.
later=$($objdump -d --no-show-raw-insn "$image" | awk -F '\t' 'NF >= 2 { print $2 }' |
  grep -E '^(cmov|fcmov|fcomi|fucomi|ud2|nopl|nopw|endbr|sysenter|sysexit|fxsave|fxrstor|rdpmc|movbe|popcnt|lzcnt|tzcnt)|%x?mm[0-9]' |
  sort | uniq -c || true)
[ -z "$later" ] || { echo "instructions above the i586:"; echo "$later"; exit 1; }

# The version resource (UTF-16 strings).
resource=$($strings_tool -el "$image")
for name in FileVersion ProductName OriginalFilename sdminiport.sys \
            ${SD_VERSION:+"$SD_VERSION"} ${SD_PRODUCT_NAME:+"$SD_PRODUCT_NAME"}; do
  echo "$resource" | grep -qxF -- "$name" || { echo "the version resource lacks \"$name\""; exit 1; }
done
echo "stripped, i586 code, version resource present"
