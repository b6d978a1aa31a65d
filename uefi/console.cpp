// Console output: level filter and prefix, UTF-8 to UTF-16 conversion in short chunks.
// Both buffers live on the stack, so allocation failures can still be reported.

#include "console.h"

#include <stdarg.h>
#include <stdint.h>

#include "firmware.h"
#include "format.h"
#include "options.h"

namespace {

constexpr uint32_t message_buffer_size = 256;
// One character adds at most two units (CR LF, or a surrogate pair): a chunk is written as
// soon as it holds more than 125 units, so it never holds more than 127 and the NUL.
constexpr uint32_t chunk_capacity = 130;
constexpr uint32_t chunk_flush_above = 125;

unsigned leading_ones(uint8_t byte)
{
    unsigned count = 0;
    while (count < 8 && (byte & (0x80u >> count)))
        count++;
    return count;
}

// Decodes the sequence led by text[0] (2 to 4 bytes); 0 when it is malformed, over-long,
// an encoded surrogate or beyond U+10FFFF. The bytes are read only while they are
// continuation bytes, so a NUL ends the reading.
uint32_t decode_sequence(const uint8_t* text, unsigned length, uint32_t* code_point)
{
    uint32_t value = text[0] & (0x7fu >> length);
    for (unsigned i = 1; i < length; i++) {
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (text[i] & 0x3f);
    }
    unsigned shortest = (value >= 0x80) + (value >= 0x800) + (value >= 0x10000);
    if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff) || shortest != length - 1)
        return 0;
    *code_point = value;
    return length;
}

} // namespace

EFI_STATUS console_write_utf16(const CHAR16* text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = stored_system_table->ConOut;
    return console->OutputString(console, text);
}

void console_write_utf8(const char* text)
{
    CHAR16 chunk[chunk_capacity];
    uint32_t units = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p) {
        uint8_t byte = *p;
        if (byte == '\n')
            chunk[units++] = u'\r';
        unsigned length = leading_ones(byte);
        uint32_t code_point = byte;
        uint32_t consumed = 1;
        if (length >= 2 && length <= 4) {
            uint32_t decoded = decode_sequence(p, length, &code_point);
            if (decoded)
                consumed = decoded;
            else
                code_point = byte;
        }
        if (code_point >= 0x10000) {
            chunk[units++] = static_cast<CHAR16>(0xd800 + ((code_point - 0x10000) >> 10));
            chunk[units++] = static_cast<CHAR16>(0xdc00 + (code_point & 0x3ff));
        } else {
            chunk[units++] = static_cast<CHAR16>(code_point);
        }
        p += consumed;
        if (units > chunk_flush_above || *p == 0) {
            chunk[units] = 0;
            console_write_utf16(chunk);
            units = 0;
        }
    }
}

int stub_print(const char* format, ...)
{
    int32_t level = console_level;
    const char* body = format;
    if (body[0] == '\x01' && body[1] >= '0' && body[1] <= '7') {
        if (body[1] - '0' >= level)
            return 0;
        console_write_utf8("EFI stub: ");
        body += 2;
    } else {
        if (level < 0)
            return 0;
        if (body[0] == '\x01' && body[1] == 'c')
            body += 2;
    }

    char message[message_buffer_size];
    va_list args;
    va_start(args, format);
    int length = format_bounded_va(message, message_buffer_size, body, args);
    va_end(args);

    console_write_utf8(message);
    if (static_cast<uint32_t>(length) > message_buffer_size - 1) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}
