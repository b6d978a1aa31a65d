// The test kernel's filler: bytes drawn from a small, skewed alphabet by a linear
// congruential generator, so that the kernel compresses about 2.8:1 like real code (the
// alphabet holds 0xEB, so the ARM branch converter has BL-like words to convert). The
// build (make_test_kernel.py) and the kernel produce the same sequence.
#ifndef DORVA_TEST_KERNEL_FILLER_H
#define DORVA_TEST_KERNEL_FILLER_H

#include <stdint.h>

namespace filler {

constexpr uint32_t multiplier = 1664525u;
constexpr uint32_t increment = 1013904223u;
constexpr uint8_t alphabet[8] = {0x00, 0x00, 0x00, 0x00, 0xE5, 0x9F, 0xE3, 0xEB};

inline uint8_t next(uint32_t& state)
{
    state = state * multiplier + increment;
    return alphabet[state >> 29];
}

}  // namespace filler

#endif
