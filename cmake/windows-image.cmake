# The kernel-mode image: driver/ and platform/ alone, linked against the
# port driver's import library and nothing else.
add_executable(sdminiport_sys ${SD_DRIVER_SOURCES})
set_target_properties(sdminiport_sys PROPERTIES OUTPUT_NAME sdminiport SUFFIX ".sys")
target_include_directories(sdminiport_sys PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(sdminiport_sys PRIVATE ${SD_DRIVER_FLAGS} -O2 -fno-builtin)
target_compile_definitions(sdminiport_sys PRIVATE ${SD_DRIVER_DEFINITIONS})
target_link_options(sdminiport_sys PRIVATE
  -nostdlib -nostartfiles -shared
  -Wl,--subsystem,native
  -Wl,--entry,_DriverEntry@8
  -Wl,--image-base,0x10000
  -Wl,--file-alignment,0x200
  -Wl,--section-alignment,0x1000
  -Wl,--no-insert-timestamp)
set_target_properties(sdminiport_sys PROPERTIES LINK_LIBRARIES "")
target_link_libraries(sdminiport_sys PRIVATE scsiport)

enable_testing()
add_test(NAME windows_image_imports_scsiport_only
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-windows-image.sh $<TARGET_FILE:sdminiport_sys>)
