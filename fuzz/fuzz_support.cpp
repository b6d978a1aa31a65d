/*
 * Gives the fuzz targets a firmware kept for the whole process, whose console and faults are
 * cleared on each request, and text helpers that work on explicit lengths. The decoder reports
 * malformed input by returning 0, while a failed check ends the process through abort.
 */
#include "fuzz_support.h"

#include <string.h>

#include "cpu_state.h"
#include "firmware.h"
#include "host_cpu_regs.h"
#include "options.h"

fake_uefi::FakeFirmware& fresh_firmware()
{
    // Built on the first call and never deleted, so the returned reference stays valid from one
    // input to the next.
    static fake_uefi::FakeFirmware* firmware = [] {
        fake_uefi::Config config;
        config.arena_size = 1 << 20;
        config.arena_alignment = 1 << 12;
        config.keep_call_log = false;
        return new fake_uefi::FakeFirmware(config);
    }();
    firmware->clear_console();
    firmware->clear_faults();
    stored_system_table = firmware->system_table();
    reset_stub_state();
    return *firmware;
}

void fuzz_fail(const char* what)
{
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

size_t well_formed_utf8(const unsigned char* s, size_t n, uint32_t* code_point)
{
    auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
    if (n == 0)
        return 0;
    unsigned char b = s[0];
    if (b < 0x80) {
        *code_point = b;
        return 1;
    }
    // Starts at C2 because C0 and C1 could only encode values below 0x80, which already have a
    // one-byte form.
    if (in(b, 0xc2, 0xdf) && n >= 2 && in(s[1], 0x80, 0xbf)) {
        *code_point = ((b & 0x1f) << 6) | (s[1] & 0x3f);
        return 2;
    }
    unsigned char lo = 0x80, hi = 0xbf;
    // E0 needs A0 or more to exclude overlong forms; ED stops at 9F, since ED A0 80 would decode
    // to the surrogate D800.
    if (b == 0xe0)
        lo = 0xa0;
    if (b == 0xed)
        hi = 0x9f;
    if (in(b, 0xe0, 0xef) && n >= 3 && in(s[1], lo, hi) && in(s[2], 0x80, 0xbf)) {
        *code_point = ((b & 0x0f) << 12) | ((s[1] & 0x3f) << 6) | (s[2] & 0x3f);
        return 3;
    }
    lo = 0x80, hi = 0xbf;
    // F0 below 90 would be overlong, and F4 above 8F would pass 0x10FFFF.
    if (b == 0xf0)
        lo = 0x90;
    if (b == 0xf4)
        hi = 0x8f;
    if (in(b, 0xf0, 0xf4) && n >= 4 && in(s[1], lo, hi) && in(s[2], 0x80, 0xbf) &&
        in(s[3], 0x80, 0xbf)) {
        *code_point = ((b & 0x07) << 18) | ((s[1] & 0x3f) << 12) | ((s[2] & 0x3f) << 6) |
                      (s[3] & 0x3f);
        return 4;
    }
    // Stray continuation bytes and truncated sequences end here, with *code_point left unwritten.
    return 0;
}

std::unique_ptr<char[]> input_text(const uint8_t* data, size_t size, size_t* length)
{
    *length = strnlen(reinterpret_cast<const char*>(data), size);
    auto text = std::make_unique<char[]>(*length + 1);
    memcpy(text.get(), data, *length);
    text[*length] = 0;
    return text;
}
