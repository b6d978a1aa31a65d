// Shared pieces of the fuzz targets: the fake firmware behind the stub, reset between
// inputs, and independent reference conversions used as oracles.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "fake_firmware/fake_firmware.h"

// The process's one fake firmware (created on first use), with the stub's globals put back
// to their values at load and the console emptied.
fake_uefi::FakeFirmware& fresh_firmware();

// The input up to its first NUL byte (or whole), as a NUL-terminated string in a block of
// exactly that size, so that reads past its end are caught; *length receives its length.
std::unique_ptr<char[]> input_text(const uint8_t* data, size_t size, size_t* length);

// Stops the run with a message: libFuzzer keeps the input that got here.
[[noreturn]] void fuzz_fail(const char* what);

#define FUZZ_CHECK(condition)                                                        \
    do {                                                                            \
        if (!(condition))                                                           \
            fuzz_fail(__FILE__ ":" FUZZ_STRINGIFY(__LINE__) ": " #condition);      \
    } while (0)
#define FUZZ_STRINGIFY(x) FUZZ_STRINGIFY_(x)
#define FUZZ_STRINGIFY_(x) #x

// Length of the well-formed UTF-8 sequence at text[0] (Unicode's table of well-formed byte
// sequences), and its code point; 0 when the bytes there are not one.
size_t well_formed_utf8(const unsigned char* text, size_t available, uint32_t* code_point);

// The UTF-8 form of a code point, as the fake firmware writes it.
using fake_uefi::append_utf8;
