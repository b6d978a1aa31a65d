# Sources of the UEFI stub, compiled into the image (cmake/image.cmake) and, where a host
# test needs them, into the host test suite.
set(DORVA_UEFI_SOURCES
  ${DORVA_ROOT}/uefi/entry.cpp)
