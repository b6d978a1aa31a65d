// The stub's bounded formatter: conversions c, s, d, i, u, o, x, X, p and %%, with flags,
// width, precision and the size qualifiers h, hh, l, ll; "ls" and "lc" take UTF-16 text
// and write it as UTF-8. No state, no allocation and no division.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Formats into buffer (size bytes). Returns the length of the complete output without the
// NUL, whether or not it fitted; output up to an unsupported conversion only, when the
// format holds one. When size > 0 the buffer ends with a NUL at min(result, size - 1).
int format_bounded_va(char* buffer, uint32_t size, const char* format, va_list args);
int format_bounded(char* buffer, uint32_t size, const char* format, ...);

// The engine's steps, exposed for the tests.

// Reads a width or precision at *cursor: decimal digits (cursor moved past them), or "*"
// (skipped, and the next int argument taken); anything else gives 0.
int32_t scan_field_number(const char** cursor, va_list* args);
// Writes the four decimal digits of value (< 10000) into the four bytes before end.
void emit_dec4(char* end, uint32_t value);
// Writes value mod 10000 as four digits before end and returns value / 10000; exact for
// every value below 1,128,869,999.
uint32_t emit_dec4_carry(char* end, uint32_t value);
