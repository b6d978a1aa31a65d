// The double's own output: whole lines through semihosting, and the little processor
// upkeep it needs (cache maintenance over what it wrote, the end of the run).
#include "double.h"

extern "C" uint32_t semihosting(uint32_t op, const void* arg);

namespace fwd {
namespace {

enum : uint32_t { sys_write0 = 0x04, sys_exit_extended = 0x20, stopped_application_exit = 0x20026 };

char line[512];
uint32_t used;

void put_digits(uint64_t value, int digits)
{
    for (int i = digits - 1; i >= 0; --i)
        put_char("0123456789abcdef"[(value >> (4 * i)) & 0xF]);
}

} // namespace

void put_char(char c)
{
    if (used + 2 < sizeof line)
        line[used++] = c;
}

void put(const char* text)
{
    while (*text)
        put_char(*text++);
}

void put_hex(uint64_t value)
{
    int digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0)
        ++digits;
    put("0x");
    put_digits(value, digits);
}

void put_guid(const EFI_GUID* guid)
{
    if (!guid) {
        put("null");
        return;
    }
    put_digits(guid->Data1, 8);
    put_char('-');
    put_digits(guid->Data2, 4);
    put_char('-');
    put_digits(guid->Data3, 4);
    put_char('-');
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            put_char('-');
        put_digits(guid->Data4[i], 2);
    }
}

// Printable ASCII as it is, everything else escaped, so that a line stays one line.
void put_utf16(const CHAR16* text, uint32_t max_units)
{
    if (!text) {
        put("null");
        return;
    }
    for (uint32_t i = 0; i < max_units && text[i]; ++i) {
        uint32_t c = text[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            put_char(char(c));
        } else {
            put("\\u");
            put_digits(c, 4);
        }
    }
}

void end_line()
{
    line[used++] = '\n';
    line[used] = 0;
    semihosting(sys_write0, line);
    used = 0;
}

void exit_qemu(uint32_t code)
{
    clean_dcache(&double_results, sizeof double_results);
    uint32_t block[2] = {stopped_application_exit, code};
    semihosting(sys_exit_extended, block);
    for (;;)
        asm volatile("");
}

// Data-cache lines of 32 bytes or more: stepping by 32 reaches every line.
void clean_dcache(const void* start, uint32_t length)
{
    uintptr_t p = uintptr_t(start) & ~uintptr_t(31);
    uintptr_t end = uintptr_t(start) + length;
    asm volatile("dsb" ::: "memory");
    for (; p < end; p += 32)
        asm volatile("mcr p15, 0, %0, c7, c10, 1" ::"r"(p) : "memory"); // DCCMVAC
    asm volatile("dsb" ::: "memory");
}

// What a loader does before it runs code it has written: data out to the point of
// unification, instructions and branch predictions discarded.
void sync_icache(const void* start, uint32_t length)
{
    uintptr_t p = uintptr_t(start) & ~uintptr_t(31);
    uintptr_t end = uintptr_t(start) + length;
    asm volatile("dsb" ::: "memory");
    for (; p < end; p += 32)
        asm volatile("mcr p15, 0, %0, c7, c11, 1" ::"r"(p) : "memory"); // DCCMVAU
    asm volatile("dsb\n\t"
                 "mcr p15, 0, %0, c7, c5, 0\n\t" // ICIALLU
                 "mcr p15, 0, %0, c7, c5, 6\n\t" // BPIALL
                 "dsb\n\t"
                 "isb" ::"r"(0)
                 : "memory");
}

void* copy(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

void fill(void* dst, int c, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    while (n--)
        *d++ = uint8_t(c);
}

} // namespace fwd

// The compiler may call these for structure copies and clears.
extern "C" void* memcpy(void* dst, const void* src, size_t n) { return fwd::copy(dst, src, n); }
extern "C" void* memset(void* dst, int c, size_t n)
{
    fwd::fill(dst, c, n);
    return dst;
}
