// Character classes, white space and number reading for the command line.

#include "text.h"

#include <stdint.h>

// Sorts bytes by a table lookup and turns leading text into integers, each reader reporting where
// it stopped so that the caller can go on from there. parse_unsigned_number does the digit work;
// the signed reader and the size reader wrap it, and the list readers reach it through
// text_to_signed. Nothing is allocated and the table is constant, so the only state is the
// caller's cursor and output slots. Text must end in a zero byte, which has neither the space nor
// a digit bit and so stops the loops.
const uint8_t char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08, // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, // 0x10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10, // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08, // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0xb0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, // 0xd0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 0xf0
};

const char* skip_whitespace(const char* text)
{
    while (is_white_space(*text))
        text++;
    return text;
}

namespace {

// Expects a byte already known to be a digit or hex letter. Setting bit 0x20 folds upper case to
// lower, so 'F' becomes 'f' and gives 15.
unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

bool is_x(char c)
{
    return c == 'x' || c == 'X';
}

} // namespace

uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base)
{
    const char* p = text;
    if (base == 0) {
        if (p[0] == '0') {
            // The && order keeps p[2] from being read past the terminator. "0x" without a hex
            // digit after it is read as octal "0", and *end is left on the 'x'.
            if (is_x(p[1]) && char_has_class(p[2], char_class_digit | char_class_hex_letter)) {
                base = 16;
                p += 2;
            } else {
                // The leading 0 is not passed over, so a lone "0" still counts as a digit read and
                // moves *end.
                base = 8;
            }
        } else {
            base = 10;
        }
    } else if (base == 16 && p[0] == '0' && is_x(p[1])) {
        p += 2;
    }

    uint64_t value = 0;
    while (char_has_class(*p, char_class_digit | char_class_hex_letter)) {
        unsigned digit = digit_value(*p);
        // The class test admits a to f in every base, so this ends the number: "08" in octal
        // yields 0 with *end on the '8'.
        if (digit >= base)
            break;
        value = value * base + digit;
        p++;
    }
    if (end)
        *end = p;
    return value;
}

int32_t text_to_signed(const char* text, const char** end, unsigned base)
{
    // Negating as unsigned avoids signed overflow: "-5" becomes 0xFFFFFFFB, which converts to -5.
    if (*text == '-')
        return static_cast<int32_t>(0 - static_cast<uint32_t>(parse_unsigned_number(text + 1, end, base)));
    return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned_number(text, end, base)));
}

int next_list_int(const char** cursor, int32_t* value)
{
    if (cursor == nullptr || *cursor == nullptr || **cursor == 0)
        return 0;
    const char* p = *cursor;
    // Where digits would begin; an end still there means none were read, so a lone "-" is no item.
    const char* digits = *p == '-' ? p + 1 : p;
    const char* end;
    int32_t number = text_to_signed(p, &end, 0);
    if (value)
        *value = number;
    if (end == digits)
        return 0;
    *cursor = end;
    if (*end == ',') {
        *cursor = end + 1;
        return 2;
    }
    if (*end == '-')
        return 3;
    return 1;
}

const char* fill_int_list(const char* text, int32_t slots, int32_t* values)
{
    const char* cursor = text;
    int64_t index = 1;
    while (index < slots || slots == 0) {
        // When only counting, values[0] serves as scratch for each value until the total replaces
        // it.
        int32_t* slot = slots == 0 ? &values[0] : &values[index];
        int kind = next_list_int(&cursor, slot);
        if (kind == 0)
            break;
        if (kind == 1) {
            index++;
            break;
        }
        if (kind == 2) {
            index++;
            continue;
        }
        // A range a-b: a, a + 1, ... up to b - 1 as far as slots remain, then b is read
        // again as the next value.
        int64_t first = *slot;
        cursor++;
        int64_t last = text_to_signed(cursor, nullptr, 0);
        for (int64_t k = 0; first + k < last && k < slots - index; k++)
            values[index + k] = static_cast<int32_t>(first + k);
        // A descending range ends the list, and its start is not counted.
        if (last < first)
            break;
        index += last - first;
    }
    values[0] = static_cast<int32_t>(index - 1);
    return cursor;
}

uint64_t size_with_suffix(const char* text, const char** end)
{
    const char* p;
    uint64_t value = parse_unsigned_number(text, &p, 0);
    unsigned shift = 0;
    switch (*p) {
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'E':
    case 'e':
        shift = 60;
        break;
    default:
        break;
    }
    // "16M" gives 16 << 20, or 16777216. Bits shifted past 64 are lost, and in "0x1E" the E has
    // already been read as a digit.
    if (shift) {
        value <<= shift;
        p++;
    }
    if (end)
        *end = p;
    return value;
}
