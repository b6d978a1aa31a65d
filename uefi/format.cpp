// Bounded formatting without division: decimal digits come from multiplications by
// reciprocals over 16-bit parts of the value, octal and hexadecimal digits from shifts.

#include "format.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "uefi/types.h"

namespace {

// Where the output goes. Every byte of the complete output advances the position; only
// those that fall inside the buffer are stored. The position saturates instead of
// wrapping, so that more than 4 GiB of output can never look like a short one.
struct format_output {
    char* buffer;
    uint32_t size;
    uint32_t position;
};

void advance(format_output& out, uint64_t count)
{
    uint64_t next = out.position + count;
    out.position = next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
}

void put(format_output& out, char c)
{
    if (out.position < out.size)
        out.buffer[out.position] = c;
    advance(out, 1);
}

void put_repeated(format_output& out, char c, int64_t count)
{
    while (count > 0 && out.position < out.size) {
        put(out, c);
        count--;
    }
    if (count > 0)
        advance(out, static_cast<uint64_t>(count));
}

struct field_format {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int64_t width = 0;      // never negative once read
    int32_t precision = -1; // negative: none
    char qualifier = 0;     // 0, 'h', 'H' (hh), 'l' or 'L' (ll)
};

constexpr char digit_table[] = "0123456789ABCDEF";
constexpr int digit_area_size = 22; // a 64-bit value in octal

// Lays out one field: spaces to the width, sign, prefix, zeros, then the body.
void put_field(format_output& out, const field_format& field, char sign, const char* prefix,
               int prefix_length, int64_t zeros, const char* body, uint32_t body_length)
{
    int64_t rest = field.width - (sign ? 1 : 0) - prefix_length - zeros - body_length;
    if (!field.left)
        put_repeated(out, ' ', rest);
    if (sign)
        put(out, sign);
    for (int i = 0; i < prefix_length; i++)
        put(out, prefix[i]);
    put_repeated(out, '0', zeros);
    for (uint32_t i = 0; i < body_length; i++)
        put(out, body[i]);
    if (field.left)
        put_repeated(out, ' ', rest);
}

// Writes the 20 decimal digits of a non-zero value before end; returns the first digit
// that is not a leading zero.
char* decimal_digits(char* end, uint64_t value)
{
    // 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296 and
    // 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656: each base-10000 digit is a sum of
    // small products of the 16-bit parts, plus the carry of the group below.
    uint32_t d0 = static_cast<uint32_t>(value) & 0xffff;
    uint32_t d1 = static_cast<uint32_t>(value >> 16) & 0xffff;
    uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    uint32_t d3 = static_cast<uint32_t>(value >> 48);
    char* p = end;
    uint32_t carry = emit_dec4_carry(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    p -= 4;
    carry = emit_dec4_carry(p, 6 * d1 + 9496 * d2 + 7671 * d3 + carry);
    p -= 4;
    carry = emit_dec4_carry(p, 42 * d2 + 4749 * d3 + carry);
    p -= 4;
    carry = emit_dec4_carry(p, 281 * d3 + carry);
    p -= 4;
    emit_dec4(p, carry);
    p -= 4;
    while (*p == '0')
        p++;
    return p;
}

void format_integer(format_output& out, field_format field, char conversion, va_list* args)
{
    unsigned base = 16;
    bool is_signed = false;
    char lower = 0x20;
    switch (conversion) {
    case 'd':
    case 'i':
        is_signed = true;
        [[fallthrough]];
    case 'u':
        base = 10;
        field.alternate = false;
        break;
    case 'o':
        base = 8;
        break;
    case 'X':
        lower = 0;
        break;
    default: // 'x', 'p'
        break;
    }

    uint64_t magnitude;
    char sign = 0;
    if (conversion == 'p') {
        magnitude = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*args, void*)));
        if (field.precision < 0)
            field.precision = 8;
    } else if (is_signed) {
        int64_t value;
        switch (field.qualifier) {
        case 'L':
            value = va_arg(*args, long long);
            break;
        case 'l':
            value = va_arg(*args, long);
            break;
        case 'h':
            value = static_cast<int16_t>(va_arg(*args, int));
            break;
        case 'H':
            value = static_cast<int8_t>(va_arg(*args, int));
            break;
        default:
            value = va_arg(*args, int);
            break;
        }
        if (value < 0) {
            sign = '-';
            magnitude = 0 - static_cast<uint64_t>(value);
        } else {
            magnitude = static_cast<uint64_t>(value);
            sign = field.plus ? '+' : field.space ? ' ' : 0;
        }
    } else {
        switch (field.qualifier) {
        case 'L':
            magnitude = va_arg(*args, unsigned long long);
            break;
        case 'l':
            magnitude = va_arg(*args, unsigned long);
            break;
        case 'h':
            magnitude = va_arg(*args, unsigned int) & 0xffff;
            break;
        case 'H':
            magnitude = va_arg(*args, unsigned int) & 0xff;
            break;
        default:
            magnitude = va_arg(*args, unsigned int);
            break;
        }
    }

    char area[digit_area_size];
    char* end = area + digit_area_size;
    char* digits = end;
    if (magnitude != 0) {
        if (base == 10) {
            digits = decimal_digits(end, magnitude);
        } else if (base == 16) {
            for (uint64_t v = magnitude; v != 0; v >>= 4)
                *--digits = static_cast<char>(digit_table[v & 15] | lower);
        } else {
            for (uint64_t v = magnitude; v != 0; v >>= 3)
                *--digits = digit_table[v & 7];
        }
    }
    int64_t digit_count = end - digits;

    int64_t wanted = field.precision >= 0 ? field.precision : 1;
    if (digit_count > wanted)
        wanted = digit_count;

    char prefix[2] = {'0', static_cast<char>('X' | lower)};
    int prefix_length = 0;
    if (field.alternate) {
        if (base == 8) {
            if (wanted == digit_count)
                wanted++;
        } else if (base == 16 && wanted > 0) {
            prefix_length = 2;
        }
    }
    if (field.zero) {
        int64_t room = field.width - (sign ? 1 : 0) - prefix_length;
        if (room > wanted)
            wanted = room;
    }
    put_field(out, field, sign, prefix, prefix_length, wanted - digit_count, digits,
              static_cast<uint32_t>(digit_count));
}

// UTF-16 units are read bytewise: load options and file names need not be aligned.
CHAR16 unit_at(const CHAR16* text, uint32_t index)
{
    CHAR16 unit;
    __builtin_memcpy(&unit, reinterpret_cast<const char*>(text) + 2 * static_cast<size_t>(index),
                     sizeof unit);
    return unit;
}

bool is_high_surrogate(uint32_t unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(uint32_t unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// Bytes of the UTF-8 form of the text, whole characters only, at most limit bytes.
uint32_t measure_utf16(const CHAR16* text, uint32_t limit)
{
    uint32_t length = 0;
    for (uint32_t i = 0; length < limit;) {
        uint32_t unit = unit_at(text, i);
        if (unit == 0)
            break;
        uint32_t need;
        uint32_t units = 1;
        if (unit <= 0x7f) {
            need = 1;
        } else if (unit <= 0x7ff) {
            need = 2;
        } else if (is_high_surrogate(unit)) {
            // Taken only with at least four bytes left, whether or not a pair follows.
            if (!(length + 3 < limit))
                break;
            if (is_low_surrogate(unit_at(text, i + 1))) {
                need = 4;
                units = 2;
            } else {
                need = 3;
            }
        } else {
            need = 3;
        }
        if (need > limit - length)
            break;
        length += need;
        i += units;
    }
    return length;
}

// Writes the characters that measure_utf16 counted (length bytes). A character of more
// than one byte is stored only when it fits in front of the buffer's last byte; otherwise a
// NUL is left at its start, so the buffer never holds part of a character.
void write_utf16(format_output& out, const CHAR16* text, uint32_t length)
{
    uint32_t i = 0;
    for (uint32_t written = 0; written < length;) {
        uint32_t unit = unit_at(text, i);
        uint32_t code_point;
        uint32_t size;
        if (unit <= 0x7f) {
            put(out, static_cast<char>(unit));
            i++;
            written++;
            continue;
        }
        if (is_high_surrogate(unit) && is_low_surrogate(unit_at(text, i + 1))) {
            code_point = 0x10000 + ((unit - 0xd800) << 10) + (unit_at(text, i + 1) - 0xdc00);
            size = 4;
            i += 2;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            code_point = 0xfffd;
            size = 3;
            i++;
        } else {
            code_point = unit;
            size = unit <= 0x7ff ? 2 : 3;
            i++;
        }
        if (out.position < out.size) {
            out.buffer[out.position] = 0;
            if (out.size - out.position > size) {
                char* p = out.buffer + out.position;
                static constexpr unsigned char lead_bits[5] = {0, 0, 0xc0, 0xe0, 0xf0};
                p[0] = static_cast<char>(lead_bits[size] | (code_point >> (6 * (size - 1))));
                for (uint32_t k = 1; k < size; k++)
                    p[k] = static_cast<char>(0x80 | ((code_point >> (6 * (size - 1 - k))) & 0x3f));
            }
        }
        advance(out, size);
        written += size;
    }
}

void format_utf16_string(format_output& out, const field_format& field, const CHAR16* text)
{
    uint32_t limit = field.precision >= 0 ? static_cast<uint32_t>(field.precision) : 0x7fffffff;
    uint32_t length = measure_utf16(text, limit);
    int64_t rest = field.width - length;
    if (!field.left)
        put_repeated(out, ' ', rest);
    write_utf16(out, text, length);
    if (field.left)
        put_repeated(out, ' ', rest);
}

void format_string(format_output& out, const field_format& field, va_list* args)
{
    const void* pointer = va_arg(*args, const void*);
    if (pointer == nullptr) {
        // Replaced by a byte string, even for "ls".
        bool shown = field.precision < 0 || field.precision >= 6;
        put_field(out, field, 0, nullptr, 0, 0, "(null)", shown ? 6 : 0);
        return;
    }
    if (field.qualifier == 'l') {
        format_utf16_string(out, field, static_cast<const CHAR16*>(pointer));
        return;
    }
    uint32_t limit = field.precision >= 0 ? static_cast<uint32_t>(field.precision) : 0x7fffffff;
    const char* text = static_cast<const char*>(pointer);
    put_field(out, field, 0, nullptr, 0, 0, text, static_cast<uint32_t>(strnlen(text, limit)));
}

void format_character(format_output& out, const field_format& field, va_list* args)
{
    int value = va_arg(*args, int);
    if (field.qualifier == 'l') {
        CHAR16 text[2] = {static_cast<CHAR16>(value & 0xffff), 0};
        field_format unlimited = field;
        unlimited.precision = -1;
        format_utf16_string(out, unlimited, text);
        return;
    }
    char byte = static_cast<char>(value & 0xff);
    put_field(out, field, 0, nullptr, 0, 0, &byte, 1);
}

// Reads one conversion (flags, width, precision, qualifier, letter) after its "%" and
// formats it. Returns false, with nothing output, when the letter is not a supported one.
bool format_conversion(format_output& out, const char** cursor, va_list* args)
{
    const char* p = *cursor;
    field_format field;
    for (;; p++) {
        if (*p == '-')
            field.left = true;
        else if (*p == '+')
            field.plus = true;
        else if (*p == ' ')
            field.space = true;
        else if (*p == '#')
            field.alternate = true;
        else if (*p == '0')
            field.zero = true;
        else
            break;
    }

    int32_t width = scan_field_number(&p, args);
    if (width < 0) {
        field.left = true;
        field.width = -static_cast<int64_t>(width);
    } else {
        field.width = width;
    }
    if (field.left)
        field.zero = false;

    if (*p == '.') {
        p++;
        int32_t precision = scan_field_number(&p, args);
        if (precision >= 0) {
            field.precision = precision;
            field.zero = false;
        }
    }

    if (*p == 'h' || *p == 'l') {
        field.qualifier = *p++;
        if (*p == field.qualifier) {
            field.qualifier = field.qualifier == 'h' ? 'H' : 'L';
            p++;
        }
    }

    char conversion = *p;
    switch (conversion) {
    case 'c':
        format_character(out, field, args);
        break;
    case 's':
        format_string(out, field, args);
        break;
    case 'd':
    case 'i':
    case 'o':
    case 'p':
    case 'u':
    case 'x':
    case 'X':
        format_integer(out, field, conversion, args);
        break;
    default:
        return false;
    }
    *cursor = p + 1;
    return true;
}

} // namespace

int32_t scan_field_number(const char** cursor, va_list* args)
{
    const char* p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*args, int);
    }
    // Accumulated modulo 2^32, as a run of digits too long for 32 bits gives.
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + static_cast<uint32_t>(*p++ - '0');
    *cursor = p;
    return static_cast<int32_t>(value);
}

void emit_dec4(char* end, uint32_t value)
{
    for (int i = 0; i < 3; i++) {
        uint32_t quotient = (value * 0xccd) >> 15; // value / 10 for value < 16389
        *--end = static_cast<char>('0' + (value - 10 * quotient));
        value = quotient;
    }
    *--end = static_cast<char>('0' + value);
}

uint32_t emit_dec4_carry(char* end, uint32_t value)
{
    // value / 10000 for value < 1,128,869,999.
    uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346dc5d7) >> 43);
    emit_dec4(end, value - 10000 * quotient);
    return quotient;
}

int format_bounded_va(char* buffer, uint32_t size, const char* format, va_list args)
{
    va_list cursor_args;
    va_copy(cursor_args, args);
    format_output out{buffer, size, 0};
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            put(out, *p++);
            continue;
        }
        p++;
        if (*p == '%') {
            put(out, '%');
            p++;
            continue;
        }
        if (!format_conversion(out, &p, &cursor_args))
            break;
    }
    va_end(cursor_args);
    if (size > 0)
        buffer[out.position < size - 1 ? out.position : size - 1] = 0;
    return static_cast<int>(out.position);
}

int format_bounded(char* buffer, uint32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = format_bounded_va(buffer, size, format, args);
    va_end(args);
    return length;
}
