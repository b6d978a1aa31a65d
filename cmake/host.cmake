# Host configuration: the test suite (ILP32, like the target) and the cross build of the
# image as an external project.
include(${DORVA_ROOT}/cmake/deps.cmake)
include(ExternalProject)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_C_STANDARD 11)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Pointers, size_t and UINTN are 32-bit as on the target.
add_compile_options(-m32)
add_link_options(-m32)

option(DORVA_SANITIZE "Build the host tests with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(DORVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# The boot image and everything built for the target (test kernel, test loaders).
set(DORVA_ARM_BUILD_DIR ${CMAKE_BINARY_DIR}/arm)
ExternalProject_Add(arm_image
  SOURCE_DIR ${DORVA_ROOT}
  BINARY_DIR ${DORVA_ARM_BUILD_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${DORVA_ROOT}/cmake/arm-none-eabi.cmake
             -DDORVA_DEPS_DIR=${DORVA_DEPS_DIR} -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${DORVA_ARM_BUILD_DIR}/libdorva_image.a ${DORVA_ARM_BUILD_DIR}/make-image
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

# Host builds of the libraries, for tests that run image code on the host.
add_library(host_libfdt STATIC ${LIBFDT_SOURCES})
target_include_directories(host_libfdt SYSTEM PUBLIC ${LIBFDT_DIR})
target_compile_options(host_libfdt PRIVATE -w)

# The decoder and its driver at the optimisation the image builds them with (the host
# benchmark stands in for the target's decoder).
set(decoder_optimization -O3)
add_library(host_xz STATIC ${XZ_SOURCES})
target_include_directories(host_xz BEFORE PUBLIC ${DORVA_ROOT}/image ${XZ_DIR})
target_compile_options(host_xz PRIVATE -w ${decoder_optimization})

# The decoder as released, beside it in the same programs: every external name gets the
# prefix unpatched_ (tests/image/xz_differential.h declares them), and both share the
# driver's CRC-32 and the bump heap.
set(DORVA_XZ_ENTRY_POINTS xz_dec_init xz_dec_run xz_dec_reset xz_dec_end
  xz_dec_lzma2_create xz_dec_lzma2_reset xz_dec_lzma2_run xz_dec_lzma2_end
  xz_dec_bcj_create xz_dec_bcj_reset xz_dec_bcj_run)
set(DORVA_XZ_UNPATCHED_RENAMES)
foreach(name IN LISTS DORVA_XZ_ENTRY_POINTS)
  list(APPEND DORVA_XZ_UNPATCHED_RENAMES ${name}=unpatched_${name})
endforeach()
set(XZ_UNPATCHED_SOURCES ${XZ_SOURCES})
list(TRANSFORM XZ_UNPATCHED_SOURCES REPLACE "^${XZ_DIR}/" "${XZ_UNPATCHED_DIR}/")
add_library(host_xz_unpatched STATIC ${XZ_UNPATCHED_SOURCES})
target_include_directories(host_xz_unpatched BEFORE PRIVATE ${DORVA_ROOT}/image ${XZ_UNPATCHED_DIR})
target_compile_definitions(host_xz_unpatched PRIVATE ${DORVA_XZ_UNPATCHED_RENAMES})
target_compile_options(host_xz_unpatched PRIVATE -w ${decoder_optimization})

enable_testing()
add_subdirectory(${DORVA_ROOT}/tests ${CMAKE_BINARY_DIR}/tests)
