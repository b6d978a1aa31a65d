// Test kernel: tells the host how it was entered and what it found in memory.
//
// Output is plain text through semihosting, one "kernel.KEY=VALUE" line per fact, between
// "kernel.entered" and "kernel.end"; files are written through semihosting file I/O
// (relative to the emulator's working directory) only when the command line asks:
//
//   bootdata          copy the boot data to "bootdata.bin": a device tree by its total size
//   bootdata=LEN      copy LEN bytes at r2 instead, whatever they are
//   below             copy the 16 KiB below the kernel's entry to "below.bin"
//   dump=NAME@ADDR+LEN  copy LEN bytes at ADDR to the file NAME
//   uefi[=LEN]        the UEFI road's hand-over: tree, memory map, initrd, configuration
//                     tables, LEN bytes of each (uefi_checks.cpp)
//
// (numbers in hex with 0x or decimal). The exit status says whether every byte of the
// kernel arrived: 0 yes, 1 no.
#include <stddef.h>
#include <stdint.h>

#include "filler.h"
#include "kernel_io.h"
#include "uefi_checks.h"

extern "C" uint32_t semihosting_call(uint32_t op, uint32_t arg);
// The generic timer's virtual count that entry.S read first thing, low word first.
extern "C" __attribute__((visibility("hidden"))) const uint32_t entry_cntvct[2];

namespace {

// What entry.S stored, in its register order.
struct entry_record {
    uint32_t r0, r1, r2, cpsr, base, sp, lr, hsctlr, scratch_or, sctlr, midr;
};

// Header words written by make_test_kernel.py.
struct kernel_header {
    uint32_t branch, magic, total_size, scratch_start, scratch_end, filler_seed, code_crc,
        record_offset;
};

enum : uint32_t {
    sys_open = 0x01,
    sys_close = 0x02,
    sys_write0 = 0x04,
    sys_write = 0x05,
    sys_get_cmdline = 0x15,
    sys_exit_extended = 0x20,
    open_mode_wb = 5,
    adp_stopped_application_exit = 0x20026,
    fdt_magic = 0xD00DFEED,
    max_tree_copy = 0x200000,
};

char command_line[1024];
char line_buffer[160];
size_t line_length;

uint32_t semihost(uint32_t op, const void* arg)
{
    return semihosting_call(op, reinterpret_cast<uintptr_t>(arg));
}

void put(const char* text)
{
    while (*text && line_length + 1 < sizeof line_buffer)
        line_buffer[line_length++] = *text++;
}

void put_hex(uint32_t value)
{
    char digits[11] = "0x";
    for (int i = 0; i < 8; ++i)
        digits[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
    digits[10] = 0;
    put(digits);
}

void flush_line()
{
    line_buffer[line_length++] = '\n';
    line_buffer[line_length] = 0;
    semihost(sys_write0, line_buffer);
    line_length = 0;
}

void report(const char* key, uint32_t value)
{
    put("kernel.");
    put(key);
    put("=");
    put_hex(value);
    flush_line();
}

void report_text(const char* key, const char* value)
{
    put("kernel.");
    put(key);
    put("=");
    put(value);
    flush_line();
}

// CRC-32 of the bytes with the word at skip_word taken as zero.
bool check_crc(const uint8_t* bytes, uint32_t length, uint32_t skip_word, uint32_t expected,
                   uint32_t& computed)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t b = (i >= skip_word && i < skip_word + 4) ? 0 : bytes[i];
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    computed = ~crc;
    return computed == expected;
}

// Offset of the first filler byte that differs from the sequence, or length when none does.
uint32_t check_filler(const uint8_t* bytes, uint32_t length, uint32_t seed)
{
    uint32_t state = seed;
    uint32_t i = 0;
    for (; i < length; ++i) {
        if (bytes[i] != filler::next(state))
            break;
    }
    return i;
}

bool starts_with(const char* text, const char* prefix, const char*& rest)
{
    while (*prefix) {
        if (*text++ != *prefix++)
            return false;
    }
    rest = text;
    return true;
}

// Number in hex (0x...) or decimal; advances past it. False when no digit was read.
bool parse_number(const char*& text, uint32_t& value)
{
    value = 0;
    const char* p = text;
    bool any = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (;; ++p) {
            uint32_t d;
            if (*p >= '0' && *p <= '9')
                d = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                d = *p - 'A' + 10;
            else
                break;
            value = (value << 4) | d;
            any = true;
        }
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) {
            value = (value << 3) + (value << 1) + (*p - '0');
            any = true;
        }
    }
    text = p;
    return any;
}

uint32_t read_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Writes [address, address + length) to a host file; reports the outcome.
void write_file(const char* name, uint32_t address, uint32_t length)
{
    uint32_t name_length = 0;
    while (name[name_length])
        ++name_length;
    uint32_t open_args[3];
    open_args[0] = reinterpret_cast<uintptr_t>(name);
    open_args[1] = open_mode_wb;
    open_args[2] = name_length;
    uint32_t handle = semihost(sys_open, open_args);
    put("kernel.file=");
    put(name);
    put(" ");
    put_hex(address);
    put(" ");
    put_hex(length);
    if (handle == 0xFFFFFFFF) {
        put(" open-failed");
        flush_line();
        return;
    }
    uint32_t write_args[3] = {handle, address, length};
    uint32_t left = semihost(sys_write, write_args);
    semihost(sys_close, &handle);
    put(left == 0 ? " ok" : " short");
    flush_line();
}

void copy_boot_data(uint32_t boot_data, const char* argument)
{
    uint32_t length;
    const char* rest = argument;
    if (*rest == '=') {
        ++rest;
        if (!parse_number(rest, length))
            return;
        report("bootdata_raw", length);
    } else {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(boot_data);
        if (read_be32(p) != fdt_magic) {
            report_text("bootdata", "not-a-device-tree");
            return;
        }
        length = read_be32(p + 4);
        report("bootdata_fdt", length);
        if (length > max_tree_copy)
            return;
    }
    write_file("bootdata.bin", boot_data, length);
}

// dump=NAME@ADDR+LEN
void dump_range(const char* argument)
{
    char name[64];
    size_t n = 0;
    while (*argument && *argument != '@' && n + 1 < sizeof name)
        name[n++] = *argument++;
    name[n] = 0;
    uint32_t address, length;
    if (*argument++ != '@' || !parse_number(argument, address) || *argument++ != '+' ||
        !parse_number(argument, length)) {
        report_text("bad_command", name);
        return;
    }
    write_file(name, address, length);
}

void run_commands(const entry_record& record)
{
    // Filled in field by field: an initialiser holding an address would need relocating.
    uint32_t args[2];
    args[0] = reinterpret_cast<uintptr_t>(command_line);
    args[1] = sizeof command_line - 1;
    if (semihost(sys_get_cmdline, args) != 0)
        return;
    command_line[sizeof command_line - 1] = 0;
    char* p = command_line;
    while (*p) {
        while (*p == ' ')
            ++p;
        char* word = p;
        while (*p && *p != ' ')
            ++p;
        if (*p)
            *p++ = 0;
        const char* rest;
        if (starts_with(word, "bootdata", rest) && (*rest == 0 || *rest == '='))
            copy_boot_data(record.r2, rest);
        else if (starts_with(word, "below", rest) && *rest == 0)
            write_file("below.bin", record.base - 0x4000, 0x4000);
        else if (starts_with(word, "dump=", rest))
            dump_range(rest);
        else if (starts_with(word, "uefi", rest) && (*rest == 0 || *rest == '='))
            uefi_checks(record.r2, rest);
    }
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(const entry_record* record)
{
    semihost(sys_write0, "kernel.entered\n");
    const auto* header = reinterpret_cast<const kernel_header*>(record->base);
    const auto* bytes = reinterpret_cast<const uint8_t*>(record->base);

    report("r0", record->r0);
    report("r1", record->r1);
    report("r2", record->r2);
    report("cpsr", record->cpsr);
    report("sctlr", record->sctlr);
    report("hsctlr", record->hsctlr);
    report("midr", record->midr);
    // Cores with the CPUID scheme say whether they have an MMU (which decides whether the
    // image builds a page table); older cores lack the register.
    if (((record->midr >> 16) & 0xF) == 0xF) {
        uint32_t id_mmfr0;
        asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(id_mmfr0));
        report("id_mmfr0", id_mmfr0);
    }
    // Where the core has the generic timer (entry.S asked the same), its count at entry:
    // under QEMU's -icount shift=0 the instructions run before the kernel, 16 per tick.
    if (((record->midr >> 16) & 0xF) == 0xF) {
        uint32_t id_pfr1;
        asm volatile("mrc p15, 0, %0, c0, c1, 1" : "=r"(id_pfr1));
        if ((id_pfr1 >> 16) & 0xF) {
            report("cntvct_lo", entry_cntvct[0]);
            report("cntvct_hi", entry_cntvct[1]);
        }
    }
    report("entry", record->base);
    report("size", header->total_size);

    uint32_t computed;
    bool code_ok = check_crc(bytes, header->scratch_start, 0x18, header->code_crc, computed);
    report("code_crc", computed);
    bool scratch_ok = record->scratch_or == 0;
    uint32_t filler_length = header->total_size - header->scratch_end;
    uint32_t filler_good =
        check_filler(bytes + header->scratch_end, filler_length, header->filler_seed);
    bool filler_ok = filler_good == filler_length;
    if (!filler_ok)
        report("filler_bad_at", header->scratch_end + filler_good);
    report_text("code", code_ok ? "ok" : "corrupt");
    report_text("scratch", scratch_ok ? "ok" : "dirty");
    report_text("filler", filler_ok ? "ok" : "corrupt");
    bool intact = code_ok && scratch_ok && filler_ok;
    report_text("bytes", intact ? "intact" : "corrupt");

    run_commands(*record);

    semihost(sys_write0, "kernel.end\n");
    uint32_t exit_args[2] = {adp_stopped_application_exit, intact ? 0u : 1u};
    semihost(sys_exit_extended, exit_args);
    for (;;)
        asm volatile("");
}

// The compiler may call these for block moves and clears.
extern "C" void* memset(void* dst, int c, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dst);
    while (n--)
        *d++ = static_cast<uint8_t>(c);
    return dst;
}

extern "C" void* memcpy(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

void kernel_io::report(const char* key, uint32_t value)
{
    ::report(key, value);
}

void kernel_io::report_text(const char* key, const char* value)
{
    ::report_text(key, value);
}

void kernel_io::write_file(const char* name, uint32_t address, uint32_t length)
{
    ::write_file(name, address, length);
}

bool kernel_io::parse_number(const char*& text, uint32_t& value)
{
    return ::parse_number(text, value);
}
