// Drives the embedded XZ decoder over the payload: one single-call decode straight into
// the kernel's place, answered by one message per failure. The output never grows past the
// size the caller gives: a stream that would write more cannot be the kernel the image
// was built around, and stopping it there keeps whatever lies behind the kernel intact.

#include "decompress.h"

extern "C" {
#include "xz.h"
}

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320;

void fill_crc32_table()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ crc32_polynomial : c >> 1;
        crc32_byte_table[i] = c;
    }
}

const char* message_for(enum xz_ret result)
{
    switch (result) {
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return "XZ-compressed data is corrupt";
    default:
        return "Bug in the XZ decompressor";
    }
}

// One table step: the CRC of the low byte of crc folded into the rest.
inline uint32_t crc32_step(uint32_t crc)
{
    return crc32_byte_table[crc & 0xFF] ^ (crc >> 8);
}

} // namespace

// The decoder's integrity check reads the table that run_xz_decoder fills. It runs over
// the whole kernel, so the aligned middle goes a word at a time: one load and one
// exclusive-or per four bytes instead of a load per byte (the image's cores have no
// unaligned access, so the ends go byte by byte).
extern "C" uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "a word's first byte must be its low byte");
    using word = uint32_t __attribute__((may_alias));
    crc = ~crc;
    for (; size && (reinterpret_cast<uintptr_t>(buf) & 3); --size)
        crc = crc32_step(crc ^ *buf++);
    for (; size >= 4; size -= 4, buf += 4) {
        crc ^= *reinterpret_cast<const word*>(buf);
        crc = crc32_step(crc);
        crc = crc32_step(crc);
        crc = crc32_step(crc);
        crc = crc32_step(crc);
    }
    for (; size; --size)
        crc = crc32_step(crc ^ *buf++);
    return ~crc;
}

int run_xz_decoder(const uint8_t* input, int32_t length, uint8_t* output,
                   uint32_t output_size, xz_error_callback callback)
{
    fill_crc32_table();

    struct xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0);
    if (!decoder) {
        callback("XZ decompressor ran out of memory");
        return -1;
    }

    struct xz_buf buffers = {};
    buffers.in = input;
    buffers.in_pos = 0;
    buffers.in_size = static_cast<size_t>(length);
    buffers.out = output;
    buffers.out_pos = 0;
    // In single-call mode the decoder answers a stream that needs more room than this
    // with XZ_BUF_ERROR, having written exactly output_size bytes.
    buffers.out_size = output_size;

    enum xz_ret result = xz_dec_run(decoder, &buffers);
    xz_dec_end(decoder);

    if (result == XZ_STREAM_END)
        return 0;
    callback(message_for(result));
    return -1;
}
