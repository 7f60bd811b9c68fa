# The kernel-mode image: driver/ and platform/ alone, linked against the
# port driver's import library and nothing else.
#
# No start files, no runtime library, no libgcc: whatever the driver calls
# must be in driver/ or in SCSIPORT.SYS, and anything else is an unresolved
# symbol that fails the link (64-bit division helpers, stack probes, a
# compiler-emitted memset the driver does not define).

# The driver's version: the image's version resource, the INF's DriverVer
# and the name of the install kit. Raise both together.
set(SD_VERSION "1.0.0.0")
set(SD_DRIVER_DATE "12/13/2026")  # month/day/year, as DriverVer writes it
string(REPLACE "." "," SD_VERSION_COMMAS "${SD_VERSION}")
set(SD_COMPANY_NAME "Kestrel")
set(SD_PRODUCT_NAME "Kestrel SD card reader")
set(SD_FILE_DESCRIPTION "SCSI miniport driver for the Kestrel PCI SD card reader")
# The controller's hardware ID, as Plug and Play names it.
string(REGEX REPLACE "^0[xX]" "" SD_VENDOR_HEX "${SD_VENDOR_ID}")
string(REGEX REPLACE "^0[xX]" "" SD_DEVICE_HEX "${SD_DEVICE_ID}")
string(TOUPPER "${SD_VENDOR_HEX}" SD_VENDOR_HEX)
string(TOUPPER "${SD_DEVICE_HEX}" SD_DEVICE_HEX)
set(SD_HARDWARE_ID "PCI\\VEN_${SD_VENDOR_HEX}&DEV_${SD_DEVICE_HEX}")

enable_language(RC)

# The toolchain's default Windows libraries (kernel32, user32, ...) have no
# place in a kernel-mode image.
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

find_library(SD_SCSIPORT_IMPORT_LIBRARY NAMES libscsiport.a scsiport REQUIRED
  DOC "mingw-w64's import library of SCSIPORT.SYS")

configure_file(${CMAKE_SOURCE_DIR}/cmake/sdminiport.rc.in ${CMAKE_BINARY_DIR}/sdminiport.rc @ONLY)

# The linked image keeps its symbol table (sdminiport-unstripped.sys, for
# debugging); what ships is its stripped copy with the PE checksum set.
add_executable(sdminiport_sys ${SD_DRIVER_SOURCES} ${CMAKE_BINARY_DIR}/sdminiport.rc)
set_target_properties(sdminiport_sys PROPERTIES OUTPUT_NAME sdminiport-unstripped SUFFIX ".sys")
target_include_directories(sdminiport_sys PRIVATE ${CMAKE_SOURCE_DIR})
# Kernel code does not touch the floating-point or vector registers: the
# kernel does not save them for it.
# -march=i586: every processor Windows 2000 and XP run on (the toolchain's
# default would use cmov and other P6 instructions).
# -Wstack-usage: the kernel stack is 12 KB and is shared with the I/O
# manager, the file system, the class and port drivers and any interrupt
# that arrives on it. The driver's deepest call chain is about eight
# frames; 384 bytes a frame keeps the driver within 3 KB, a quarter of the
# stack (its largest frame is 144 bytes today).
set(SD_STACK_USAGE_LIMIT 384)
target_compile_options(sdminiport_sys PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${SD_DRIVER_FLAGS} -O2 -fno-builtin -mgeneral-regs-only
    -march=i586 -Wstack-usage=${SD_STACK_USAGE_LIMIT}>)
target_compile_definitions(sdminiport_sys PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${SD_DRIVER_DEFINITIONS}>)
target_link_options(sdminiport_sys PRIVATE
  -nostdlib -nostartfiles -nodefaultlibs
  -Wl,--no-undefined
  -Wl,--subsystem,native
  -Wl,--entry,_DriverEntry@8
  -Wl,--exclude-all-symbols
  # The kernel loads drivers wherever it likes: keep the base relocations.
  -Wl,--dynamicbase
  -Wl,--nxcompat
  -Wl,--image-base,0x10000
  -Wl,--file-alignment,0x200
  -Wl,--section-alignment,0x1000
  -Wl,--no-insert-timestamp)
target_link_libraries(sdminiport_sys PRIVATE ${SD_SCSIPORT_IMPORT_LIBRARY})

set(SD_IMAGE ${CMAKE_BINARY_DIR}/sdminiport.sys)
add_custom_command(TARGET sdminiport_sys POST_BUILD
  COMMAND ${CMAKE_STRIP} --strip-all -o ${SD_IMAGE} $<TARGET_FILE:sdminiport_sys>
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/pe-checksum.sh set ${SD_IMAGE}
  BYPRODUCTS ${SD_IMAGE}
  COMMENT "Stripping sdminiport.sys and setting its checksum")

include(${CMAKE_SOURCE_DIR}/cmake/install-kit.cmake)

enable_testing()
add_test(NAME windows_image_check
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-windows-image.sh ${SD_IMAGE} $<TARGET_FILE:sdminiport_sys>)
set_tests_properties(windows_image_check PROPERTIES
  ENVIRONMENT "SD_VERSION=${SD_VERSION};SD_PRODUCT_NAME=${SD_PRODUCT_NAME}")
add_test(NAME windows_image_check_refusals
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-refusals.sh image ${SD_IMAGE} $<TARGET_FILE:sdminiport_sys>)
