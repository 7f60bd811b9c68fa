#!/bin/sh
# Checks the kernel-mode image: a 32-bit native-subsystem PE that imports
# from SCSIPORT.SYS and from nothing else.
set -eu
image=$1
objdump=i686-w64-mingw32-objdump
headers=$($objdump -p "$image")
echo "$headers" | grep -q 'file format pei-i386' || { echo "not a 32-bit PE image"; exit 1; }
echo "$headers" | grep -Eq 'Subsystem[[:space:]]+0*1[[:space:]]' || { echo "subsystem is not native"; exit 1; }
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
[ -n "$dlls" ] || { echo "image imports nothing"; exit 1; }
for dll in $dlls; do
  if [ "$(echo "$dll" | tr a-z A-Z)" != "SCSIPORT.SYS" ]; then
    echo "unexpected import from $dll"; exit 1
  fi
done
echo "imports: $dlls"
