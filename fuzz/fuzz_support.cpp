#include "fuzz_support.h"

#include "cpu_state.h"
#include "firmware.h"
#include "host_cpu_regs.h"
#include "options.h"

fake_uefi::FakeFirmware& fresh_firmware()
{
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
    console_level = 7;
    nokaslr_flag = 1;
    noinitrd_flag = 0;
    nochunk_flag = 0;
    novamap_flag = 0;
    disable_early_pci_dma_flag = 0;
    efi_spare_flag = 0;
    cpu_mode_snapshot_record = nullptr;
    reset_host_cpu_regs();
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
    if (in(b, 0xc2, 0xdf) && n >= 2 && in(s[1], 0x80, 0xbf)) {
        *code_point = ((b & 0x1f) << 6) | (s[1] & 0x3f);
        return 2;
    }
    unsigned char lo = 0x80, hi = 0xbf;
    if (b == 0xe0)
        lo = 0xa0;
    if (b == 0xed)
        hi = 0x9f;
    if (in(b, 0xe0, 0xef) && n >= 3 && in(s[1], lo, hi) && in(s[2], 0x80, 0xbf)) {
        *code_point = ((b & 0x0f) << 12) | ((s[1] & 0x3f) << 6) | (s[2] & 0x3f);
        return 3;
    }
    lo = 0x80, hi = 0xbf;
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
    return 0;
}

void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}
