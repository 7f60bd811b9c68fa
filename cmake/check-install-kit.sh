#!/bin/sh
# Checks the install kit.
#   check-install-kit.sh INF TXTSETUP HARDWARE_ID IMAGE_NAME
#     the INF is ASCII or UTF-16 with its byte-order mark; every section the
#     INF and txtsetup.oem name exists, every string they use is defined, and
#     the hardware ID and the file names are the build's.
#   check-install-kit.sh --package BUILD_DIR ZIP
#     builds the package and checks that the zip holds the kit's four files.
set -eu

fail() { echo "install kit: $*"; exit 1; }

if [ "$1" = "--package" ]; then
  build_dir=$2
  zip=$3
  rm -f "$zip"
  cmake --build "$build_dir" --target package > /dev/null || fail "the package target failed"
  [ -f "$zip" ] || fail "no package at $zip"
  listing=$(cmake -E tar tf "$zip" | sed 's|^\./||' | sort | tr '\n' ' ')
  [ "$listing" = "README.txt sdminiport.inf sdminiport.sys txtsetup.oem " ] ||
    fail "$zip holds: $listing"
  echo "package: $listing"
  exit 0
fi

inf=$1
oem=$2
hardware_id=$3
image=$4
inf_name=$(basename "$inf")

# Windows reads an INF as ASCII (the system code page) or as UTF-16 with a
# byte-order mark; UTF-8 is misread.
bom=$(od -An -tx1 -N2 "$inf" | tr -d ' ')
if [ "$bom" = "fffe" ]; then
  text=$(iconv -f UTF-16 -t ASCII "$inf") || fail "$inf_name: UTF-16 that is not plain text"
else
  [ "$(LC_ALL=C tr -d '\000-\177' < "$inf" | wc -c)" -eq 0 ] ||
    fail "$inf_name: neither ASCII nor UTF-16 with a byte-order mark"
  text=$(cat "$inf")
fi

# Both files as "section<TAB>key<TAB>value" lines: comments and blanks
# dropped, names as written, keys and values trimmed.
flatten() {
  tr -d '\r' | awk -v comments="$1" '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    {
      line = $0; out = ""; quoted = 0
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\"") quoted = !quoted
        if (!quoted && index(comments, c)) break
        out = out c
      }
      line = trim(out)
      if (line == "") next
      if (line ~ /^\[.*\]$/) { section = substr(line, 2, length(line) - 2); print section "\t\t"; next }
      eq = index(line, "=")
      if (eq) print section "\t" trim(substr(line, 1, eq - 1)) "\t" trim(substr(line, eq + 1))
      else print section "\t\t" line
    }'
}
inf_lines=$(printf '%s\n' "$text" | flatten ';')
oem_lines=$(flatten '#;' < "$oem")

# The INF's findings, one line each; the script fails on any.
problems=$(printf '%s\n' "$inf_lines" | awk -F '\t' -v id="$hardware_id" -v image="$image" '
  function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
  function unquote(s) { s = trim(s); gsub(/"/, "", s); return s }
  function need(name, why) { name = tolower(trim(name)); if (name != "") wanted[name] = why }
  {
    section = tolower($1); key = $2; value = $3
    if (key == "" && value == "") { defined[section] = 1; next }
    if (section == "strings") { strings[tolower(key)] = 1; next }
    rest = key " " value
    while (match(rest, /%[^%]*%/)) {
      name = substr(rest, RSTART + 1, RLENGTH - 2)
      if (name != "" && name !~ /^[0-9]+$/) used[tolower(name)] = 1
      rest = substr(rest, RSTART + RLENGTH)
    }
    n = split(value, field, ",")
    lkey = tolower(key)
    if (section == "version") version[lkey] = unquote(value)
    if (section == "manufacturer") {
      need(field[1], "a manufacturer'"'"'s models")
      for (i = 2; i <= n; i++) need(trim(field[1]) "." trim(field[i]), "decorated models")
      models[tolower(trim(field[1]))] = 1
    }
    if (section == "destinationdirs" && lkey != "defaultdestdir") need(key, "DestinationDirs")
    if (section == "sourcedisksfiles") source_files[tolower(key)] = 1
    if (lkey == "copyfiles" || lkey == "addreg" || lkey == "delreg" || lkey == "delfiles" || lkey == "renfiles")
      for (i = 1; i <= n; i++) if (trim(field[i]) !~ /^@/) { need(field[i], key); if (lkey == "copyfiles") copy_sections[tolower(trim(field[i]))] = 1 }
    if (lkey == "addservice") { need(field[3], "AddService"); if (n >= 4) need(field[4], "AddService") ; service_binary_needed = 1 }
    if (lkey == "servicebinary") binary = value
    if (lkey == "loadordergroup") group = value
    if (lkey == "servicetype") service_type = value
    if (index(tolower(value), "parameters\\pnpinterface") && value ~ /"5"/) pnp = 1
    lines[NR] = section "\t" key "\t" value
  }
  END {
    for (l in lines) {
      split(lines[l], f, "\t")
      if (f[1] in models) {
        n = split(f[3], field, ",")
        need(field[1], "a model")
        install[tolower(trim(field[1]))] = 1
        for (i = 2; i <= n; i++) if (trim(field[i]) == id) found_id = 1
      }
      if ((f[1] in copy_sections) && f[2] == "") { split(f[3], g, ","); copied[tolower(trim(g[1]))] = 1 }
    }
    for (s in install) need(s ".Services", "an install section'"'"'s services")
    for (s in wanted) if (!(s in defined)) print "section [" s "] is named (" wanted[s] ") but missing"
    for (s in used) if (!(s in strings)) print "string %" s "% is used but not in [Strings]"
    if (version["signature"] != "$Windows NT$") print "[Version] Signature is not $Windows NT$"
    if (tolower(version["class"]) != "scsiadapter") print "[Version] Class is not SCSIAdapter"
    if (toupper(version["classguid"]) != "{4D36E97B-E325-11CE-BFC1-08002BE10318}") print "[Version] ClassGUID is not the SCSI adapter class"
    if (version["driverver"] !~ /^[0-9][0-9]\/[0-9][0-9]\/[0-9][0-9][0-9][0-9],[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/) print "[Version] DriverVer is not mm/dd/yyyy,w.x.y.z"
    if (!found_id) print "no model for the hardware ID " id
    if (!(tolower(image) in source_files)) print image " is not in [SourceDisksFiles]"
    for (c in copied) if (!(c in source_files)) print c " is copied but not in [SourceDisksFiles]"
    if (!(tolower(image) in copied)) print image " is not copied"
    if (tolower(binary) !~ ("\\\\" tolower(image) "$")) print "ServiceBinary " binary " is not " image
    if (service_type != "1") print "the service is not a kernel driver (ServiceType 1)"
    if (tolower(group) != "scsi miniport") print "the service is not in the SCSI miniport load-order group"
    if (!pnp) print "no Parameters\\PnpInterface value for the PCI bus"
  }')
[ -z "$problems" ] || fail "$inf_name: $problems"

problems=$(printf '%s\n' "$oem_lines" | awk -F '\t' -v id="$hardware_id" -v image="$image" -v inf="$inf_name" '
  function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
  function unquote(s) { s = trim(s); gsub(/"/, "", s); return s }
  {
    section = tolower($1); key = tolower($2); value = $3
    if (key == "" && value == "") { defined[section] = 1; next }
    n = split(value, field, ",")
    if (section == "disks") disks[key] = 1
    if (section == "defaults" && key == "scsi") default = tolower(trim(value))
    if (section == "scsi") components[key] = 1
    if (section ~ /^files\.scsi\./) {
      if (!(tolower(trim(field[1])) in disks)) print "file " trim(field[2]) " on an undefined disk " trim(field[1])
      if (key == "driver") { driver[section] = tolower(trim(field[2])); if (n >= 3) config["config." tolower(trim(field[3]))] = 1 }
      if (key == "inf") infs[tolower(trim(field[2]))] = 1
    }
    if (section ~ /^hardwareids\.scsi\./ && key == "id" && unquote(field[1]) == id) ids[section] = 1
  }
  END {
    if (default == "") print "[Defaults] names no scsi component"
    else if (!(default in components)) print "the default component " default " is not in [scsi]"
    for (c in components) {
      if (!(("files.scsi." c) in defined)) print "section [Files.scsi." c "] is missing"
      if (!(("hardwareids.scsi." c) in defined)) print "section [HardwareIds.scsi." c "] is missing"
      else if (!(("hardwareids.scsi." c) in ids)) print "[HardwareIds.scsi." c "] does not name " id
      if (driver["files.scsi." c] != tolower(image)) print "[Files.scsi." c "] does not install " image
    }
    for (s in config) if (!(s in defined)) print "section [" s "] is missing"
    if (!(tolower(inf) in infs)) print "no inf line names " inf
  }')
[ -z "$problems" ] || fail "txtsetup.oem: $problems"
echo "install kit: $inf_name and txtsetup.oem name $hardware_id and $image, every section they use exists"
