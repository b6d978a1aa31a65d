// Test kernel, command "uefi": the hand-over tree, the final memory map, the initial RAM
// disk and the firmware's configuration tables written out for the host (uefi_checks.cpp).
// argument: what follows "uefi" on the command line: empty, or "=LEN", the bytes to write of
// each vendor table that is no device tree (64 by default).
#ifndef DORVA_TEST_KERNEL_UEFI_CHECKS_H
#define DORVA_TEST_KERNEL_UEFI_CHECKS_H

#include <stdint.h>

void uefi_checks(uint32_t boot_data, const char* argument);

#endif
