# The kernel-mode image: driver/ and platform/ alone, linked against the
# port driver's import library and nothing else.
#
# No start files, no runtime library, no libgcc: whatever the driver calls
# must be in driver/ or in SCSIPORT.SYS, and anything else is an unresolved
# symbol that fails the link (64-bit division helpers, stack probes, a
# compiler-emitted memset the driver does not define).

# The toolchain's default Windows libraries (kernel32, user32, ...) have no
# place in a kernel-mode image.
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

find_library(SD_SCSIPORT_IMPORT_LIBRARY NAMES libscsiport.a scsiport REQUIRED
  DOC "mingw-w64's import library of SCSIPORT.SYS")

add_executable(sdminiport_sys ${SD_DRIVER_SOURCES})
set_target_properties(sdminiport_sys PROPERTIES OUTPUT_NAME sdminiport SUFFIX ".sys")
target_include_directories(sdminiport_sys PRIVATE ${CMAKE_SOURCE_DIR})
# Kernel code does not touch the floating-point or vector registers: the
# kernel does not save them for it.
target_compile_options(sdminiport_sys PRIVATE ${SD_DRIVER_FLAGS} -O2 -fno-builtin -mgeneral-regs-only)
target_compile_definitions(sdminiport_sys PRIVATE ${SD_DRIVER_DEFINITIONS})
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

enable_testing()
add_test(NAME windows_image_imports_scsiport_only
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-windows-image.sh $<TARGET_FILE:sdminiport_sys>)
