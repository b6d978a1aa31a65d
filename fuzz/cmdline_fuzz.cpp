// Fuzzes the conversion of load options into the command line, then parses its options.
//
// The load options are exactly the input's bytes (odd sizes, no NUL, lone surrogates and
// open quotes included). Checks against a reference conversion of the units (up to a NUL
// unit, a line feed, or a high surrogate with nothing after it; unpaired surrogates as
// U+FFFD): a line that fits is the reference (a lone high surrogate at its very end may be
// left out); a longer one is cut at the last white space outside double quotes before byte
// 1024, with one message. The line is valid UTF-8 and lies inside its pool block.

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmdline.h"
#include "fuzz_support.h"
#include "options.h"

namespace {

struct Reference {
    std::string text;
    std::vector<size_t> lone_high_ends; // where a U+FFFD for a lone high surrogate ends
};

Reference reference_line(const uint8_t* bytes, size_t units)
{
    Reference r;
    auto unit = [&](size_t i) { return uint32_t(bytes[2 * i]) | (uint32_t(bytes[2 * i + 1]) << 8); };
    for (size_t i = 0; i < units; i++) {
        uint32_t u = unit(i);
        if (u == 0 || u == '\n')
            break;
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 == units)
                break;
            uint32_t next = unit(i + 1);
            if (next >= 0xdc00 && next <= 0xdfff) {
                append_utf8(r.text, 0x10000 + ((u - 0xd800) << 10) + (next - 0xdc00));
                i++;
            } else {
                append_utf8(r.text, 0xfffd);
                r.lone_high_ends.push_back(r.text.size());
            }
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            append_utf8(r.text, 0xfffd);
        } else {
            append_utf8(r.text, u);
        }
    }
    return r;
}

bool valid_utf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        size_t n = well_formed_utf8(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                    text.size() - i, &cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool is_cut_point(char c)
{
    return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// The last white space outside quotes at or below byte 1023, or 0.
size_t expected_cut(const std::string& text)
{
    size_t cut = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size() && i < 1024; i++) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (!quoted && is_cut_point(text[i]))
            cut = i;
    }
    return cut;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 17)
        return 0;
    auto& fw = fresh_firmware();
    fw.set_load_options_bytes(data, static_cast<uint32_t>(size));

    uint32_t line_size = 0;
    char* line = load_options_to_command_line(fw.loaded_image(), &line_size);
    FUZZ_CHECK(line != nullptr);
    FUZZ_CHECK(line_size >= 1 && line_size <= 1024);
    size_t length = strnlen(line, line_size);
    FUZZ_CHECK(length < line_size);
    std::string text(line, length);
    FUZZ_CHECK(valid_utf8(text));

    Reference reference = reference_line(data, size / 2);
    std::string console = fw.console_utf8();
    size_t measured = reference.text.size();
    if (measured < 1024) {
        FUZZ_CHECK(console.empty());
    } else {
        measured = expected_cut(reference.text);
        std::string message = "EFI stub: ERROR: Command line is too long: truncated to " +
                              std::to_string(measured) + " bytes\r\n";
        FUZZ_CHECK(console == message);
    }
    FUZZ_CHECK(line_size == measured + 1);
    // A lone high surrogate measured last is not written: the text ends 3 bytes earlier.
    const auto& ends = reference.lone_high_ends;
    size_t written = std::find(ends.begin(), ends.end(), measured) != ends.end() ? measured - 3
                                                                                : measured;
    FUZZ_CHECK(text == reference.text.substr(0, written));

    // Its options, as the entry flow parses them next.
    FUZZ_CHECK(parse_boot_options(line) == EFI_SUCCESS);
    FUZZ_CHECK(fw.boot_services()->FreePool(line) == EFI_SUCCESS);
    FUZZ_CHECK(fw.live_pool_count() == 0);
    FUZZ_CHECK(fw.violations().empty());
    return 0;
}
