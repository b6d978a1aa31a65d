// The standard memory and string functions, for the image's own code and both libraries.
// Built for the oldest core the image runs on; word-wide where both pointers allow it.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

// The OR has its low two bits clear only if both addresses do: 0x1000 with 0x1002 leaves 2, so the
// pair is refused.
constexpr bool word_aligned(const void* a, const void* b)
{
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3) == 0;
}

} // namespace

extern "C" {

void* memcpy(void* dest, const void* src, size_t n)
{
    auto* d = static_cast<unsigned char*>(dest);
    auto* s = static_cast<const unsigned char*>(src);
    // An aligned copy of 23 bytes takes one 16-byte block, one word and 3 single bytes. If either
    // pointer is unaligned, the byte loop below copies everything.
    if (word_aligned(d, s)) {
        for (; n >= 16; n -= 16, d += 16, s += 16) {
            auto* dw = reinterpret_cast<uint32_t*>(d);
            auto* sw = reinterpret_cast<const uint32_t*>(s);
            dw[0] = sw[0];
            dw[1] = sw[1];
            dw[2] = sw[2];
            dw[3] = sw[3];
        }
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *reinterpret_cast<uint32_t*>(d) = *reinterpret_cast<const uint32_t*>(s);
    }
    while (n--)
        *d++ = *s++;
    return dest;
}

void* memmove(void* dest, const void* src, size_t n)
{
    auto* d = static_cast<unsigned char*>(dest);
    auto* s = static_cast<const unsigned char*>(src);
    // This relies on memcpy copying upward: with dest below src, each write lands on bytes already
    // read, even when the regions overlap. A memcpy that ran in another order would break this
    // path.
    if (d <= s || d >= s + n)
        return memcpy(dest, src, n);
    // Here dest starts inside the source, so copying runs from the end down and reads the tail
    // before it is overwritten.
    d += n;
    s += n;
    while (n--)
        *--d = *--s;
    return dest;
}

void* memset(void* dest, int c, size_t n)
{
    auto* d = static_cast<unsigned char*>(dest);
    auto byte = static_cast<unsigned char>(c);
    if ((reinterpret_cast<uintptr_t>(d) & 3) == 0) {
        // Repeats the byte in all four positions: 0xAB becomes 0xABABABAB.
        uint32_t word = byte * 0x01010101u;
        for (; n >= 4; n -= 4, d += 4)
            *reinterpret_cast<uint32_t*>(d) = word;
    }
    while (n--)
        *d++ = byte;
    return dest;
}

int memcmp(const void* a, const void* b, size_t n)
{
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    // Bytes compare as unsigned, so 0x80 ranks above 0x7F. A count of 0 compares equal.
    for (; n; --n, ++x, ++y)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

void* memchr(const void* s, int c, size_t n)
{
    auto* p = static_cast<const unsigned char*>(s);
    for (; n; --n, ++p)
        if (*p == static_cast<unsigned char>(c))
            return const_cast<unsigned char*>(p);
    return nullptr;
}

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        ++p;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is never read.
    while (n < max && s[n])
        ++n;
    return n;
}

int strcmp(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        auto x = static_cast<unsigned char>(*a);
        auto y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        // Both bytes are equal here, so one zero test covers the end of both strings.
        if (!x)
            return 0;
    }
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        auto x = static_cast<unsigned char>(*a);
        auto y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
    // Reached when n runs out with no difference found, including n of 0.
    return 0;
}

char* strchr(const char* s, int c)
{
    for (;; ++s) {
        // The match is tested before the terminator, which lets a search for 0 succeed.
        if (*s == static_cast<char>(c))
            return const_cast<char*>(s);
        if (!*s)
            return nullptr;
    }
}

char* strrchr(const char* s, int c)
{
    const char* found = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            found = s;
        if (!*s)
            return const_cast<char*>(found);
    }
}

char* strstr(const char* haystack, const char* needle)
{
    size_t len = strlen(needle);
    if (!len)
        return const_cast<char*>(haystack);
    // strncmp stops at the haystack's terminator, so a needle longer than what remains fails
    // without reading past it. The first-character test just saves calls.
    for (; *haystack; ++haystack)
        if (*haystack == *needle && strncmp(haystack, needle, len) == 0)
            return const_cast<char*>(haystack);
    return nullptr;
}

} // extern "C"
