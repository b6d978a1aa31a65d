// The test kernel's reporting, for the checks that live in files of their own: one
// "kernel.KEY=VALUE" line per fact, files through semihosting (see kernel.cpp).
#ifndef DORVA_TEST_KERNEL_IO_H
#define DORVA_TEST_KERNEL_IO_H

#include <stdint.h>

namespace kernel_io {

void report(const char* key, uint32_t value);
void report_text(const char* key, const char* value);
// Writes [address, address + length) to the host file name and reports the outcome.
void write_file(const char* name, uint32_t address, uint32_t length);
// A number in hex (0x...) or decimal; advances past it. False when no digit was read.
bool parse_number(const char*& text, uint32_t& value);

}  // namespace kernel_io

#endif
