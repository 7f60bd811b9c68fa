# The install kit: the image, its INF, txtsetup.oem for text-mode setup and
# a README, packed by `cmake --build --preset windows --target package` into
# build/windows/sdminiport-<version>.zip. Included by windows-image.cmake,
# which sets the version and identity variables.

set(SD_KIT_DIR ${CMAKE_BINARY_DIR}/kit)
configure_file(${CMAKE_SOURCE_DIR}/cmake/kit/sdminiport.inf.in ${SD_KIT_DIR}/sdminiport.inf @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/cmake/kit/txtsetup.oem.in ${SD_KIT_DIR}/txtsetup.oem @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/cmake/kit/README.txt.in ${SD_KIT_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)

install(FILES ${SD_IMAGE} ${SD_KIT_DIR}/sdminiport.inf ${SD_KIT_DIR}/txtsetup.oem
  ${SD_KIT_DIR}/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME sdminiport)
set(CPACK_PACKAGE_VERSION ${SD_VERSION})
set(CPACK_PACKAGE_FILE_NAME sdminiport-${SD_VERSION})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)

add_test(NAME install_kit_check
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-install-kit.sh
    ${SD_KIT_DIR}/sdminiport.inf ${SD_KIT_DIR}/txtsetup.oem "${SD_HARDWARE_ID}" sdminiport.sys)
add_test(NAME install_kit_package
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-install-kit.sh --package
    ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/sdminiport-${SD_VERSION}.zip)
add_test(NAME install_kit_check_refusals
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-refusals.sh kit
    ${SD_KIT_DIR}/sdminiport.inf ${SD_KIT_DIR}/txtsetup.oem "${SD_HARDWARE_ID}" sdminiport.sys)
