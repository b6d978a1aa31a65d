// Decodes the same input with the decoder we build (XZ Embedded with deps/patches/xz
// applied) and with the decoder as released, for the tests and the fuzzer that compare
// the two: a patch is kept only when both give the same result, stop at the same input and
// output positions and leave the same bytes in the whole output buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace xz_differential {

using bytes = std::vector<uint8_t>;

enum class decoder { patched, unpatched };

struct outcome {
    int result;      // enum xz_ret
    size_t in_pos;
    size_t out_pos;
    bytes out;       // the whole output buffer and a guard byte behind it, all filled
                     // with 0xA5 before the decode
};

// One single-call decode of a .xz stream into a buffer of out_size bytes (the image's
// mode), on a fresh 64 KiB bump heap.
outcome decode_xz(decoder which, const bytes& input, size_t out_size);

// One single-call run of the LZMA2 decoder alone over raw LZMA2 chunks, the dictionary
// announced by its property byte (as a .xz block header gives it).
outcome decode_lzma2(decoder which, uint8_t dictionary_props, const bytes& input,
                     size_t out_size);

// Empty when the two outcomes are the same, otherwise what differs.
std::string difference(const outcome& patched, const outcome& unpatched);

} // namespace xz_differential
