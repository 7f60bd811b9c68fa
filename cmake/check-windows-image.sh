#!/bin/sh
# Checks the kernel-mode image: a 32-bit native-subsystem PE that the loader
# can relocate, that holds no writable data, and that imports from
# SCSIPORT.SYS and from nothing else.
set -eu
image=$1
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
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
