// The small text toolkit of the command line: character classes, white space, numbers.
//
// Of it only the character classes, skip_whitespace and parse_unsigned_number are used on
// the boot path; the signed and list readers and the size reader complete the toolkit.
#pragma once

#include <stdint.h>

// Class bits of char_class_table (Latin-1).
constexpr uint8_t char_class_upper = 0x01;
constexpr uint8_t char_class_lower = 0x02;
constexpr uint8_t char_class_digit = 0x04;
constexpr uint8_t char_class_control = 0x08;
constexpr uint8_t char_class_punctuation = 0x10;
constexpr uint8_t char_class_space = 0x20;
constexpr uint8_t char_class_hex_letter = 0x40;
constexpr uint8_t char_class_hard_space = 0x80;

extern const uint8_t char_class_table[256];

inline bool char_has_class(char c, uint8_t classes)
{
    return (char_class_table[static_cast<uint8_t>(c)] & classes) != 0;
}

// White space: TAB, LF, VT, FF, CR, space and 0xA0.
inline bool is_white_space(char c)
{
    return char_has_class(c, char_class_space);
}

// The first position at or after text that is not white space.
const char* skip_whitespace(const char* text);
inline char* skip_whitespace(char* text)
{
    return const_cast<char*>(skip_whitespace(static_cast<const char*>(text)));
}

// Reads an unsigned number. Base 0 detects it: "0x" or "0X" with a hex digit after it is
// hexadecimal, another leading "0" octal, anything else decimal; base 16 passes over a
// leading "0x". Wraps modulo 2^64. *end (when asked for) gets the first byte not read as a
// digit.
uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base);

// parse_unsigned_number after an optional '-', negated then; the low 32 bits.
int32_t text_to_signed(const char* text, const char** end, unsigned base);

// Reads the next item of an integer list at *cursor: 0 when there is none (no cursor, the
// end of the text, or no digit), 1 for a last value, 2 for a value followed by ',' (the
// cursor moved past it), 3 for the start of a range "a-b" (the cursor left on the '-').
int next_list_int(const char** cursor, int32_t* value);

// Fills values[1 .. slots - 1] from a list such as "1,3-5,9" and stores the number of
// values in values[0]; with slots 0 the values are only counted. Returns the position
// where the list ended.
const char* fill_int_list(const char* text, int32_t slots, int32_t* values);

// A number (base detected) with an optional suffix K, M, G, T, P or E (either case) that
// multiplies it by 2^10 ... 2^60.
uint64_t size_with_suffix(const char* text, const char** end);
