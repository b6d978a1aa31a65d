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
  ${DORVA_ROOT}/uefi/boot_files.cpp
  ${DORVA_ROOT}/uefi/initrd.cpp
  ${DORVA_ROOT}/uefi/secure_boot.cpp
  ${DORVA_ROOT}/uefi/video_request.cpp
  ${DORVA_ROOT}/uefi/screen_description.cpp
  ${DORVA_ROOT}/uefi/tpm_log.cpp
  ${DORVA_ROOT}/uefi/seed.cpp
  ${DORVA_ROOT}/uefi/pci_quiesce.cpp
  ${DORVA_ROOT}/uefi/handover_tree.cpp
  ${DORVA_ROOT}/uefi/leave_firmware.cpp)
