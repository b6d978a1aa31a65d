// Load options to command line.

#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>

#include "cmdline.h"
#include "stub_test.h"

using fake_uefi::Service;

namespace {

class CommandLineTest : public StubTest {
protected:
    // Converts the units (exactly these bytes as load options; size overrides the byte
    // count when given) and returns the line, checking the size the routine reports.
    std::string convert(const std::u16string& units, std::optional<uint32_t> size = {})
    {
        uint32_t bytes = size ? *size : static_cast<uint32_t>(units.size() * 2);
        std::string storage(reinterpret_cast<const char*>(units.data()), units.size() * 2);
        storage.resize(std::max<size_t>(storage.size(), bytes));
        fw->set_load_options_bytes(storage.data(), bytes);
        uint32_t line_size = 0;
        char* line = load_options_to_command_line(fw->loaded_image(), &line_size);
        EXPECT_NE(line, nullptr);
        if (line == nullptr)
            return "<none>";
        auto block = fw->pool_block(line);
        EXPECT_TRUE(block && block->type == EfiLoaderData && block->size == line_size);
        // NUL-terminated inside the block (a lone high surrogate counted at the end of the
        // measured text is not written, so the text may end before the block does).
        EXPECT_LT(strnlen(line, line_size), line_size);
        reported_size = line_size;
        std::string text(line);
        fw->boot_services()->FreePool(line);
        return text;
    }

    uint32_t reported_size = 0;
};

std::u16string repeat(const std::u16string& part, int times)
{
    std::u16string all;
    for (int i = 0; i < times; i++)
        all += part;
    return all;
}

std::string repeat_bytes(const std::string& part, int times)
{
    std::string all;
    for (int i = 0; i < times; i++)
        all += part;
    return all;
}

struct LineCase {
    const char* label;
    std::u16string units;
    std::string line;
    uint32_t size; // reported size, NUL included
    int bytes_override = -1;
};

const char16_t lone_high = 0xd800;
const char16_t lone_low = 0xdc00;

const LineCase line_cases[] = {
    {"a LF b", u"a\nb", "a", 2},
    {"NUL ends", std::u16string(u"ab\0cd", 5), "ab", 3},
    {"plain", u"root=/dev/vda quiet", "root=/dev/vda quiet", 20},
    {"two bytes", u"\u00e9", "\xc3\xa9", 3},
    {"three bytes", u"\u20ac", "\xe2\x82\xac", 4},
    {"pair", u"\U0001F600", "\xf0\x9f\x98\x80", 5},
    // Both sides of each change of UTF-8 length and of the surrogate ranges.
    {"U+007F", u"\x7f", "\x7f", 2},
    {"U+0080", u"\x80", "\xc2\x80", 3},
    {"U+07FF", u"\x7ff", "\xdf\xbf", 3},
    {"U+0800", u"\x800", "\xe0\xa0\x80", 4},
    {"U+D7FF last", u"a\xd7ff", "a\xed\x9f\xbf", 5},
    {"lowest pair", u"\U00010000", "\xf0\x90\x80\x80", 5},
    {"highest pair", u"\U0010FFFF", "\xf4\x8f\xbf\xbf", 5},
    {"high surrogate last", std::u16string(u"a") + lone_high, "a", 2},
    {"lone low surrogate", std::u16string(1, lone_low) + u"x", "\xef\xbf\xbd" "x", 5},
    {"lone low surrogate last", std::u16string(u"a") + lone_low, "a\xef\xbf\xbd", 5},
    {"high then high", std::u16string{lone_high, 0xdbff, u'x'}, "\xef\xbf\xbd\xef\xbf\xbd" "x", 8},
    {"high then U+E000", std::u16string{lone_high, 0xe000}, "\xef\xbf\xbd\xee\x80\x80", 7},
    // Counted (3 bytes) but not written: the text is 3 bytes shorter than the count.
    {"lone high before LF", std::u16string(u"a") + lone_high + u"\nz", "a", 5},
    {"lone high then text", std::u16string(1, lone_high) + u"b", "\xef\xbf\xbd" "b", 5},
    {"quotes kept", u"a=\"b c\"", "a=\"b c\"", 8},
    {"odd byte ignored", u"ab", "a", 2, 3},
    {"size one", u"ab", "", 1, 1},
    {"size zero", u"ab", "", 1, 0},
};

class LineCases : public CommandLineTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineCases, BecomeThisLine)
{
    const LineCase& c = GetParam();
    std::optional<uint32_t> bytes;
    if (c.bytes_override >= 0)
        bytes = c.bytes_override;
    EXPECT_EQ(convert(c.units, bytes), c.line) << c.label;
    EXPECT_EQ(reported_size, c.size) << c.label;
    EXPECT_EQ(console(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, LineCases, ::testing::ValuesIn(line_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(CommandLineTest, NoLoadOptionsGiveAnEmptyLine)
{
    // Firmware may report a size with no buffer: nothing is read then.
    for (uint32_t bytes : {0u, 8u}) {
        SCOPED_TRACE(bytes);
        fw->clear_load_options();
        fw->loaded_image()->LoadOptionsSize = bytes;
        uint32_t size = 0;
        char* line = load_options_to_command_line(fw->loaded_image(), &size);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(size, 1u);
        EXPECT_STREQ(line, "");
        fw->boot_services()->FreePool(line);
    }
}

struct LongCase {
    const char* label;
    std::u16string units;
    std::string line;
    bool message;
    int cut;
};

const LongCase long_cases[] = {
    {"1023 bytes", std::u16string(1023, u'x'), std::string(1023, 'x'), false, 0},
    {"1024 bytes, no white space", std::u16string(1024, u'x'), "", true, 0},
    {"words", repeat(u"abcdefghi ", 120), repeat_bytes("abcdefghi ", 120).substr(0, 1019), true,
     1019},
    {"quoted white space", u"abc \"" + repeat(u"word ", 300), "abc", true, 3},
    {"non-ASCII white space", u"ab\u3000" + std::u16string(1100, u'\u00e9'), "", true, 0},
};

TEST_F(CommandLineTest, LongLinesAreCutAtTheLastWhiteSpaceOutsideQuotes)
{
    for (const LongCase& c : long_cases) {
        SCOPED_TRACE(c.label);
        fw->clear_console();
        std::string line = convert(c.units);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(reported_size, line.size() + 1);
        std::string message = "EFI stub: ERROR: Command line is too long: truncated to " +
                              std::to_string(c.cut) + " bytes\r\n";
        EXPECT_EQ(console(), c.message ? message : "");
    }
}

TEST_F(CommandLineTest, HostileLoadOptionsStayInsideTheirBuffer)
{
    // 64 KiB of text with no NUL, no line feed and quotes left open, in a buffer of exactly
    // that size: the walk and the conversion stop within it.
    std::u16string text = u"\"" + repeat(u"\U0001F600 \u00e9\"", 64 * 1024 / 12);
    text.resize(32 * 1024);
    text.back() = lone_high;
    std::string line = convert(text);
    EXPECT_LE(line.size(), 1023u);
    EXPECT_NE(console().find("too long"), std::string::npos);

    // Unpaired surrogates everywhere: each becomes U+FFFD, except that the high surrogate
    // measured last, with exactly 3 bytes left, is not written.
    fw->clear_console();
    std::u16string surrogates;
    for (int i = 0; i < 1000; i++)
        surrogates += std::u16string{lone_low, u' ', lone_high, u' '};
    line = convert(surrogates);
    EXPECT_EQ(line, repeat_bytes("\xef\xbf\xbd ", 255));
}

TEST_F(CommandLineTest, NoPoolGivesNothingAndNoMessage)
{
    fw->set_load_options(u"quiet");
    fw->fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    uint32_t size = 77;
    EXPECT_EQ(load_options_to_command_line(fw->loaded_image(), &size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(console(), "");
}

} // namespace
