# Sources of the UEFI stub, compiled into the image (cmake/image.cmake) and, where a host
# test needs them, into the host test suite.
set(DORVA_UEFI_SOURCES
  ${DORVA_ROOT}/uefi/entry.cpp
  ${DORVA_ROOT}/uefi/firmware.cpp
  ${DORVA_ROOT}/uefi/format.cpp
  ${DORVA_ROOT}/uefi/console.cpp
  ${DORVA_ROOT}/uefi/text.cpp
  ${DORVA_ROOT}/uefi/options.cpp
  ${DORVA_ROOT}/uefi/cmdline.cpp
  ${DORVA_ROOT}/uefi/cpu_state.cpp
  ${DORVA_ROOT}/uefi/memory.cpp
  ${DORVA_ROOT}/uefi/config_tables.cpp
  ${DORVA_ROOT}/uefi/kernel_placement.cpp
  ${DORVA_ROOT}/uefi/handover_tree.cpp
  ${DORVA_ROOT}/uefi/leave_firmware.cpp)
# Stands in for the graphics code until it exists.
list(APPEND DORVA_UEFI_SOURCES ${DORVA_ROOT}/uefi/video_request_placeholder.cpp)
# Stands in for the graphics, TPM log, seed and PCI code until it exists.
list(APPEND DORVA_UEFI_SOURCES ${DORVA_ROOT}/uefi/periphery_placeholder.cpp)
# Stands in for the boot-volume files, initrd and Secure Boot code until it exists.
if(EXISTS ${DORVA_ROOT}/uefi/boot_files_placeholder.cpp)
  list(APPEND DORVA_UEFI_SOURCES ${DORVA_ROOT}/uefi/boot_files_placeholder.cpp)
endif()
