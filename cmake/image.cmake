# Cross build of the boot image (arm-none-eabi, A32).
include(${DORVA_ROOT}/cmake/deps.cmake)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_C_STANDARD 11)

# Position independent, freestanding, nothing from a C or C++ run-time library.
set(image_common_flags
  -marm -mabi=aapcs -mfloat-abi=soft -fpic -ffreestanding -fno-builtin-printf
  -fno-stack-protector -fno-common -fno-unwind-tables -fno-asynchronous-unwind-tables
  -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections
  -Os -g -Wall -Wextra
  # 32-bit integers are int, as on the ILP32 host the tests run on (and as libfdt's own
  # declarations assume).
  -U__INT32_TYPE__ "-D__INT32_TYPE__=int" -U__UINT32_TYPE__ "-D__UINT32_TYPE__=unsigned int")
set(image_cxx_flags -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
# The boot-loader road runs on the oldest core of the processor table: ARMv4, no Thumb.
set(boot_road_arch -march=armv4)
# The UEFI stub runs only on cores with the long-descriptor MMU format.
set(uefi_arch -march=armv7-a)

set(image_include_dirs ${DORVA_ROOT}/include ${DORVA_ROOT}/image ${DORVA_ROOT}/image/libc/include)

# Dependencies, built with our flags and our XZ configuration header.
add_library(dorva_libfdt OBJECT ${LIBFDT_SOURCES})
target_include_directories(dorva_libfdt PRIVATE ${LIBFDT_DIR} ${DORVA_ROOT}/image/libc/include)
target_compile_options(dorva_libfdt PRIVATE ${image_common_flags} ${boot_road_arch} -w)

# The decoder is where the boot spends its time: it and its driver are built for speed
# (after the common flags, so that this -O wins); everything else stays small.
set(decoder_optimization -O3)
add_library(dorva_xz OBJECT ${XZ_SOURCES})
target_include_directories(dorva_xz BEFORE PRIVATE ${DORVA_ROOT}/image ${XZ_DIR}
  ${DORVA_ROOT}/image/libc/include)
target_compile_options(dorva_xz PRIVATE ${image_common_flags} ${boot_road_arch} -w
  ${decoder_optimization})

set(boot_road_sources
  ${DORVA_ROOT}/image/header.S
  ${DORVA_ROOT}/image/entry.S
  ${DORVA_ROOT}/image/cache_dispatch.S
  ${DORVA_ROOT}/image/cache_v4.S
  ${DORVA_ROOT}/image/cache_v7.S
  ${DORVA_ROOT}/image/boot_page_table.S
  ${DORVA_ROOT}/image/launch.S
  ${DORVA_ROOT}/image/hyp_stub.S
  ${DORVA_ROOT}/image/extension_table.S
  ${DORVA_ROOT}/image/bump_heap.cpp
  ${DORVA_ROOT}/image/xz_driver.cpp
  ${DORVA_ROOT}/image/unpack.cpp
  ${DORVA_ROOT}/image/fatal_halt.cpp
  ${DORVA_ROOT}/image/memory_start.cpp
  ${DORVA_ROOT}/image/string.cpp)
set_source_files_properties(${DORVA_ROOT}/image/xz_driver.cpp PROPERTIES
  COMPILE_OPTIONS ${decoder_optimization})
add_library(dorva_boot_road OBJECT ${boot_road_sources})
target_include_directories(dorva_boot_road PRIVATE ${image_include_dirs} ${LIBFDT_DIR} ${XZ_DIR})
target_compile_options(dorva_boot_road PRIVATE ${image_common_flags} ${boot_road_arch}
  $<$<COMPILE_LANGUAGE:CXX>:${image_cxx_flags}>)

include(${DORVA_ROOT}/uefi/sources.cmake)
add_library(dorva_uefi OBJECT ${DORVA_UEFI_SOURCES})
target_include_directories(dorva_uefi PRIVATE ${image_include_dirs} ${DORVA_ROOT}/uefi ${LIBFDT_DIR})
# The stub's globals all live in .data: bss belongs to the decompressor.
target_compile_options(dorva_uefi PRIVATE ${image_common_flags} ${uefi_arch}
  -fno-zero-initialized-in-bss -include ${DORVA_ROOT}/uefi/visibility.h
  $<$<COMPILE_LANGUAGE:CXX>:${image_cxx_flags}>)

add_library(dorva_image STATIC
  $<TARGET_OBJECTS:dorva_boot_road> $<TARGET_OBJECTS:dorva_uefi>
  $<TARGET_OBJECTS:dorva_libfdt> $<TARGET_OBJECTS:dorva_xz>)

# The decompressor's character output: none in the release image.
foreach(console none semihosting)
  add_library(dorva_console_${console} OBJECT ${DORVA_ROOT}/image/boot_console_${console}.cpp)
  target_compile_options(dorva_console_${console} PRIVATE ${image_common_flags} ${boot_road_arch}
    ${image_cxx_flags})
  target_include_directories(dorva_console_${console} PRIVATE ${DORVA_ROOT}/image)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/console_${console}.o
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:dorva_console_${console}>
            ${CMAKE_BINARY_DIR}/console_${console}.o
    DEPENDS dorva_console_${console} COMMAND_EXPAND_LISTS)
  list(APPEND console_objects ${CMAKE_BINARY_DIR}/console_${console}.o)
endforeach()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -marm -print-libgcc-file-name
  OUTPUT_VARIABLE DORVA_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

# The image-building command, with this build's paths filled in.
set(DORVA_IMAGE_LIBRARY ${CMAKE_BINARY_DIR}/libdorva_image.a)
set(DORVA_LINKER_SCRIPT ${DORVA_ROOT}/image/image.ld)
set(DORVA_BUILD_DIR ${CMAKE_BINARY_DIR})
configure_file(${DORVA_ROOT}/tools/make-image.in ${CMAKE_BINARY_DIR}/make-image @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
add_custom_target(image_tools ALL DEPENDS dorva_image ${console_objects})

add_subdirectory(${DORVA_ROOT}/tests/kernel ${CMAKE_BINARY_DIR}/tests/kernel)
add_subdirectory(${DORVA_ROOT}/tests/bench ${CMAKE_BINARY_DIR}/tests/bench)
