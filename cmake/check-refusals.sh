#!/bin/sh
# Shows that the image check and the install-kit check catch what they are
# there to catch: each case spoils a copy of a good file in one way and
# expects the check to fail with a message naming the fault.
#   check-refusals.sh image IMAGE UNSTRIPPED
#   check-refusals.sh kit INF TXTSETUP HARDWARE_ID IMAGE_NAME
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect_refusal NAME EXPECTED_TEXT COMMAND...
expect_refusal() {
  name=$1; expected=$2; shift 2
  if output=$("$@" 2>&1); then
    echo "FAIL $name: the check passed"; failures=$((failures + 1))
  elif ! echo "$output" | grep -qF -- "$expected"; then
    echo "FAIL $name: expected \"$expected\", got: $output"; failures=$((failures + 1))
  else
    echo "ok   $name: $(echo "$output" | tail -n 3 | tr '\n' ' ')"
  fi
}

# put_bytes FILE OFFSET OCTAL_ESCAPES
put_bytes() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

case $1 in
  image)
    image=$2; unstripped=$3
    check() { sh "$here/check-windows-image.sh" "$@"; }
    objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
    # the file offset of the code (objdump -h: Idx Name Size VMA LMA File-off Algn)
    text_offset=$(printf '%d' "0x$($objdump -h "$image" | awk '$2 == ".text" { print $6 }')")

    cp "$image" "$work/checksum.sys"
    put_bytes "$work/checksum.sys" "$((text_offset + 1))" '\220'
    expect_refusal "a byte changed after the checksum was set" "the file sums to" check "$work/checksum.sys"

    cp "$unstripped" "$work/symbols.sys"
    sh "$here/pe-checksum.sh" set "$work/symbols.sys"
    expect_refusal "the unstripped image shipped" "symbol table" check "$work/symbols.sys"

    # cmove %eax,%eax at the start of the code, the checksum set again
    cp "$image" "$work/cmov.sys"
    put_bytes "$work/cmov.sys" "$text_offset" '\017\104\300'
    sh "$here/pe-checksum.sh" set "$work/cmov.sys"
    expect_refusal "a conditional move in the code" "instructions above the i586" check "$work/cmov.sys"

    # the long NOP (0F 1F 00: nopl (%eax))
    cp "$image" "$work/nopl.sys"
    put_bytes "$work/nopl.sys" "$text_offset" '\017\037\000'
    sh "$here/pe-checksum.sh" set "$work/nopl.sys"
    expect_refusal "a long NOP in the code" "instructions above the i586" check "$work/nopl.sys"
    ;;
  kit)
    inf=$2; oem=$3; id=$4; image_name=$5
    check() { sh "$here/check-install-kit.sh" "$1" "$2" "$id" "$image_name"; }
    # spoil NAME EXPECTED FILE(inf|oem) SED_SCRIPT
    spoil() {
      name=$1; expected=$2; which=$3; script=$4
      mkdir -p "$work/$name"
      cp "$inf" "$work/$name/sdminiport.inf"; cp "$oem" "$work/$name/txtsetup.oem"
      target="$work/$name/sdminiport.inf"; [ "$which" = oem ] && target="$work/$name/txtsetup.oem"
      sed -i "$script" "$target"
      expect_refusal "$name" "$expected" check "$work/$name/sdminiport.inf" "$work/$name/txtsetup.oem"
    }
    spoil inf-service-section-missing "[sdminiport.service] is named" inf 's/^\[SdMiniport\.Service\]/[SdMiniport.Servic]/'
    spoil inf-services-section-missing "[sdminiport.install.services] is named" inf 's/^\[SdMiniport\.Install\.Services\]/[Other]/'
    spoil inf-string-missing "string %diskname% is used" inf '/^DiskName =/d'
    spoil inf-other-hardware-id "no model for the hardware ID" inf 's/DEV_[0-9A-F]*/DEV_FFFF/'
    spoil inf-other-image "is not in [SourceDisksFiles]" inf 's/^sdminiport\.sys = 1/other.sys = 1/'
    spoil inf-not-kernel-driver "ServiceType 1" inf 's/^ServiceType = 1/ServiceType = 16/'
    spoil inf-no-pnp-interface "PnpInterface" inf '/PnpInterface", "5"/d'
    spoil inf-utf8 "neither ASCII nor UTF-16" inf 's/^; sdminiport\.inf:/; sdminiport.inf \xc2\xb7/'
    spoil oem-files-section-missing "[Files.scsi.sdminiport] is missing" oem 's/^\[Files\.scsi\.sdminiport\]/[Files.scsi.other]/'
    spoil oem-other-hardware-id "does not name" oem 's/DEV_[0-9A-F]*/DEV_FFFF/'
    spoil oem-undefined-disk "undefined disk" oem 's/^driver = d1/driver = d2/'
    spoil oem-config-missing "[config.sdminiport] is missing" oem 's/^\[Config\.sdminiport\]/[Config.other]/'
    spoil oem-other-inf "no inf line names" oem 's/^inf = d1, sdminiport\.inf/inf = d1, other.inf/'

    # A UTF-16 INF with its byte-order mark is accepted.
    mkdir -p "$work/utf16"
    { printf '\377\376'; iconv -f ASCII -t UTF-16LE "$inf"; } > "$work/utf16/sdminiport.inf"
    if check "$work/utf16/sdminiport.inf" "$oem" > /dev/null; then echo "ok   utf16-inf accepted"
    else echo "FAIL utf16-inf: refused"; failures=$((failures + 1)); fi
    ;;
  *) echo "usage: check-refusals.sh image|kit ..."; exit 2 ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
