// Fuzzes the UTF-8 console path and the levelled print.
//
// Checks against an independent decoder (Unicode's table of well-formed sequences; every
// other byte is shown as the Latin-1 character of its value): the units that reach the
// firmware, line feeds as CR LF; chunks of 1 to 127 units; and stub_print's cut at 255
// bytes with its notice.

#include <string.h>

#include <memory>
#include <string>

#include "console.h"
#include "fuzz_support.h"
#include "options.h"

namespace {

std::u16string reference_units(const unsigned char* text, size_t length)
{
    std::u16string units;
    for (size_t i = 0; i < length;) {
        uint32_t cp;
        size_t n = well_formed_utf8(text + i, length - i, &cp);
        if (n == 0) {
            cp = text[i];
            n = 1;
        }
        if (cp == '\n')
            units += u'\r';
        if (cp >= 0x10000) {
            units += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
        } else {
            units += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return units;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& fw = fresh_firmware();
    size_t length;
    auto text = input_text(data, size, &length);

    console_write_utf8(text.get());
    for (const auto& chunk : fw.console_chunks())
        FUZZ_CHECK(!chunk.empty() && chunk.size() <= 127);
    FUZZ_CHECK(fw.console_text() ==
               reference_units(reinterpret_cast<const unsigned char*>(text.get()), length));

    // The same text through stub_print, at a level taken from the input.
    fw.clear_console();
    console_level = static_cast<int32_t>(size % 12) - 1;
    int result = stub_print("\x01" "5%s", text.get());
    if (5 >= console_level) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(fw.console_chunks().empty());
    } else if (length > 255) {
        FUZZ_CHECK(result == -1);
        std::u16string expected = u"EFI stub: " +
            reference_units(reinterpret_cast<const unsigned char*>(text.get()), 255) +
            u"[Message truncated]\r\n";
        FUZZ_CHECK(fw.console_text() == expected);
    } else {
        FUZZ_CHECK(result == static_cast<int>(length));
    }
    return 0;
}
