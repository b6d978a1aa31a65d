// Fuzzes the formatter with arbitrary format strings and arguments of the kinds the
// format asks for.
//
// Input: one byte choosing the buffer size, the format up to a NUL, then the bytes the
// arguments are taken from. Argument lists are built as the i386 calling convention lays
// them out (4-byte slots, 64-bit values in two), which is what va_list walks on this host.
//
// Checks: nothing is read or written outside its buffer (AddressSanitizer), the result does
// not depend on the buffer size, the buffer is terminated where it should be, and what a
// small buffer holds is the start of what a large one holds.

#include <stdarg.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "format.h"
#include "fuzz_support.h"

static_assert(sizeof(va_list) == sizeof(char*), "i386 va_list: a pointer to the slots");

namespace {

struct ArgumentSource {
    const uint8_t* data;
    size_t size;
    size_t used = 0;

    uint8_t byte()
    {
        return used < size ? data[used++] : 0;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++)
            w |= uint32_t(byte()) << (8 * i);
        return w;
    }
};

struct ArgumentList {
    std::vector<uint32_t> slots;
    std::vector<std::unique_ptr<char[]>> strings;
    std::vector<std::unique_ptr<char16_t[]>> wide_strings;
    bool has_utf16 = false;
};

// Reads the format as the formatter does and adds an argument of the right kind for each
// "*" and conversion. Small values are favoured for widths, so outputs stay short mostly.
ArgumentList build_arguments(const char* format, ArgumentSource& source)
{
    ArgumentList list;
    const char* p = format;
    while (*p) {
        if (*p++ != '%')
            continue;
        if (*p == '%') {
            p++;
            continue;
        }
        while (*p && strchr("-+ #0", *p))
            p++;
        auto field = [&] {
            if (*p == '*') {
                p++;
                int32_t value = static_cast<int8_t>(source.byte());
                if (source.byte() == 0xff)
                    value = static_cast<int32_t>(source.word());
                list.slots.push_back(static_cast<uint32_t>(value));
            } else {
                while (*p >= '0' && *p <= '9')
                    p++;
            }
        };
        field();
        if (*p == '.') {
            p++;
            field();
        }
        char qualifier = 0;
        if (*p == 'h' || *p == 'l') {
            qualifier = *p++;
            if (*p == qualifier) {
                qualifier = qualifier == 'h' ? 'H' : 'L';
                p++;
            }
        }
        char conversion = *p;
        if (conversion == 0 || !strchr("cdiopsuxX", conversion))
            break; // the formatter stops here too
        p++;
        if (conversion == 's') {
            uint8_t choice = source.byte();
            if (choice % 8 == 0) {
                list.slots.push_back(0); // NULL
            } else if (qualifier == 'l') {
                size_t length = source.byte() % 24;
                auto text = std::make_unique<char16_t[]>(length + 1);
                for (size_t i = 0; i < length; i++) {
                    uint16_t unit = source.byte() | (source.byte() << 8);
                    text[i] = unit ? unit : 0xd800; // keep the length
                }
                text[length] = 0;
                list.slots.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text.get())));
                list.wide_strings.push_back(std::move(text));
                list.has_utf16 = true;
            } else {
                size_t length = source.byte() % 40;
                auto text = std::make_unique<char[]>(length + 1);
                for (size_t i = 0; i < length; i++)
                    text[i] = static_cast<char>(source.byte() | 1);
                text[length] = 0;
                list.slots.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text.get())));
                list.strings.push_back(std::move(text));
            }
        } else if (qualifier == 'L' && conversion != 'c' && conversion != 'p') {
            list.slots.push_back(source.word());
            list.slots.push_back(source.word());
        } else {
            list.slots.push_back(source.word());
            if (conversion == 'c' && qualifier == 'l')
                list.has_utf16 = true;
        }
    }
    // Spare slots, so that a disagreement between this reader and the formatter reads
    // harmless zeros (and shows up in the checks) rather than the stack.
    for (int i = 0; i < 8; i++)
        list.slots.push_back(0);
    return list;
}

int run(char* buffer, uint32_t size, const char* format, ArgumentList& list)
{
    va_list args;
    char* slots = reinterpret_cast<char*>(list.slots.data());
    memcpy(&args, &slots, sizeof slots);
    return format_bounded_va(buffer, size, format, args);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t buffer_size = data[0];
    data++;
    size--;
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t format_length = end ? static_cast<size_t>(end - data) : size;
    std::string format(reinterpret_cast<const char*>(data), format_length);
    ArgumentSource source{data + format_length, size - format_length};
    if (end)
        source.used = 1;
    ArgumentList list = build_arguments(format.c_str(), source);

    auto small = std::make_unique<char[]>(buffer_size); // exactly the size: overruns are caught
    int result = run(small.get(), buffer_size, format.c_str(), list);
    uint32_t length = static_cast<uint32_t>(result);
    if (buffer_size > 0)
        FUZZ_CHECK(small[length < buffer_size - 1 ? length : buffer_size - 1] == 0);

    if (length < (1u << 16)) {
        auto large = std::make_unique<char[]>(length + 1);
        FUZZ_CHECK(run(large.get(), length + 1, format.c_str(), list) == result);
        FUZZ_CHECK(large[length] == 0);
        if (buffer_size > 0) {
            uint32_t stored = length < buffer_size - 1 ? length : buffer_size - 1;
            if (list.has_utf16) {
                // Up to its first NUL the small buffer holds the large one's start.
                size_t text = strnlen(small.get(), stored);
                FUZZ_CHECK(memcmp(small.get(), large.get(), text) == 0);
            } else {
                FUZZ_CHECK(memcmp(small.get(), large.get(), stored) == 0);
            }
        }
    }
    return 0;
}
