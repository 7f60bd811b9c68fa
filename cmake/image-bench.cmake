# The image bench: the Windows image, exactly as the windows preset builds it
# and ships it, loaded into a 32-bit build of the bench, with the test
# programs that drive the driver only through DriverEntry and its callbacks.
# Tests that call driver routines directly stay in the host presets.
#
# The preset compiles everything with -m32 and -mstackrealign: the image
# keeps only 4-byte stack alignment, and every bench routine it calls must
# realign for itself.

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "the image bench is a 32-bit build (configure it with the image preset)")
endif()

# The image comes from the windows preset's own build directory, so what the
# tests load is the file that is packaged and shipped.
set(SD_IMAGE_DIR ${CMAKE_SOURCE_DIR}/build/windows)
set(SD_IMAGE_FILE ${SD_IMAGE_DIR}/sdminiport.sys)
add_custom_target(windows_image ALL
  COMMAND ${CMAKE_COMMAND} --preset windows
  COMMAND ${CMAKE_COMMAND} --build --preset windows
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  BYPRODUCTS ${SD_IMAGE_FILE}
  COMMENT "Building the Windows image (windows preset)"
  USES_TERMINAL)

# Can this machine run 32-bit programs? If not, every test program runs
# under qemu-i386 (qemu-user).
set(SD_PROBE_SOURCE ${CMAKE_BINARY_DIR}/probe32/probe.cpp)
file(WRITE ${SD_PROBE_SOURCE} "int main() { return 0; }\n")
try_run(SD_PROBE_RUN SD_PROBE_COMPILES ${CMAKE_BINARY_DIR}/probe32 ${SD_PROBE_SOURCE})
if(NOT SD_PROBE_COMPILES)
  message(FATAL_ERROR "cannot build a 32-bit program (is g++-multilib installed?)")
endif()
if(SD_PROBE_RUN STREQUAL "0")
  message(STATUS "32-bit programs run natively")
else()
  find_program(SD_QEMU_I386 qemu-i386 REQUIRED)
  message(STATUS "this kernel runs no 32-bit programs: the tests run under ${SD_QEMU_I386}")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SD_QEMU_I386})
endif()

# GoogleTest for -m32, from the sources Debian ships.
set(SD_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# SYSTEM: its headers' warnings are not ours.
add_subdirectory(${SD_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

file(GLOB SD_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
list(REMOVE_ITEM SD_SIM_SOURCES ${CMAKE_SOURCE_DIR}/sim/linked_driver.cpp)
file(GLOB SD_IMAGE_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/image/*.cpp)
add_library(sdsim_image OBJECT ${SD_SIM_SOURCES} ${SD_IMAGE_SIM_SOURCES})
target_include_directories(sdsim_image PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(sdsim_image PRIVATE ${SD_HOST_WARNINGS})
target_compile_definitions(sdsim_image PRIVATE SD_IMAGE_PATH="${SD_IMAGE_FILE}")
add_dependencies(sdsim_image windows_image)

# Deliberately broken images for the loader's tests, built like the real one.
find_program(SD_MINGW_CXX i686-w64-mingw32-g++ REQUIRED)
set(SD_TEST_IMAGE_DIR ${CMAKE_BINARY_DIR}/test_images)
set(SD_TEST_IMAGES)
foreach(fault CONVENTION REGISTER)
  string(TOLOWER ${fault} fault_name)
  set(output ${SD_TEST_IMAGE_DIR}/broken_${fault_name}.sys)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SD_TEST_IMAGE_DIR}
    COMMAND ${SD_MINGW_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}
      -DBROKEN_${fault} -ffreestanding -fno-exceptions -fno-rtti -fno-builtin -march=i586
      -nostdlib -nostartfiles -nodefaultlibs -Wl,--no-undefined -Wl,--subsystem,native
      -Wl,--entry,_DriverEntry@8 -Wl,--dynamicbase -Wl,--image-base,0x10000
      -Wl,--section-alignment,0x1000 -Wl,--file-alignment,0x200 -Wl,--no-insert-timestamp
      -o ${output} ${CMAKE_SOURCE_DIR}/tests/image/fixtures/broken_driver.cpp -lscsiport
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/pe-checksum.sh set ${output}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/image/fixtures/broken_driver.cpp
    COMMENT "Building the broken test image broken_${fault_name}.sys")
  list(APPEND SD_TEST_IMAGES ${output})
endforeach()
add_custom_target(test_images ALL DEPENDS ${SD_TEST_IMAGES})

# The scenario tests that reach the driver only through the port driver, and
# the image bench's own tests.
set(SD_IMAGE_TESTS blocks_test scsi_test transfer_test integrity_test vendor_fuzz_test adapter_power_test
  context_dump_test)
set(SD_IMAGE_TEST_SOURCES)
foreach(test_name ${SD_IMAGE_TESTS})
  list(APPEND SD_IMAGE_TEST_SOURCES ${CMAKE_SOURCE_DIR}/tests/${test_name}.cpp)
endforeach()
file(GLOB SD_IMAGE_OWN_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/image/*_test.cpp)
list(APPEND SD_IMAGE_TEST_SOURCES ${SD_IMAGE_OWN_TESTS})

enable_testing()
include(GoogleTest)
foreach(test_source ${SD_IMAGE_TEST_SOURCES})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_compile_options(${test_name} PRIVATE ${SD_TEST_WARNINGS})
  target_compile_definitions(${test_name} PRIVATE
    SD_IMAGE_PATH="${SD_IMAGE_FILE}"
    SD_TEST_IMAGE_DIR="${SD_TEST_IMAGE_DIR}")
  target_link_libraries(${test_name} PRIVATE sdsim_image gtest_main)
  add_dependencies(${test_name} test_images)
  if(test_name STREQUAL context_dump_test)
    target_sources(${test_name} PRIVATE ${CMAKE_SOURCE_DIR}/tools/sdctl/context_dump.cpp)
  endif()
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 300)
endforeach()
