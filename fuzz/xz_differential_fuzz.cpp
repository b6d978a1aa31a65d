// The decoder we build (XZ Embedded with deps/patches/xz) against the decoder as released:
// both decode every input, and must give the same result, stop at the same positions and
// leave the same bytes in the whole output buffer.
//
// Input: byte 0 bit 0 chooses raw LZMA2 chunks (1) or a .xz stream (0); byte 1 is the
// LZMA2 dictionary property (raw only); bytes 2-3 (little-endian) times 16 the output
// buffer's size; the rest is the stream.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>

#include "xz_differential.h"

using xz_differential::decoder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    bool raw = data[0] & 1;
    uint8_t props = data[1];
    size_t out_size = (data[2] | size_t{data[3]} << 8) * 16;
    xz_differential::bytes stream(data + 4, data + size);

    auto decode = [&](decoder which) {
        return raw ? xz_differential::decode_lzma2(which, props, stream, out_size)
                   : xz_differential::decode_xz(which, stream, out_size);
    };
    xz_differential::outcome patched = decode(decoder::patched);
    xz_differential::outcome unpatched = decode(decoder::unpatched);
    std::string diff = xz_differential::difference(patched, unpatched);
    if (!diff.empty()) {
        std::fprintf(stderr, "patched and released decoders differ: %s\n", diff.c_str());
        std::abort();
    }
    return 0;
}
