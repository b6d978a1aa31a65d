// Levelled printing and the UTF-8 to UTF-16 console path.

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "console.h"
#include "options.h"
#include "stub_test.h"

using fake_uefi::Service;

namespace {

// Checks how stub_print turns a format with an optional level marker into console output, and how
// console_write_utf8 turns UTF-8 into the UTF-16 units passed to OutputString. The table tests run
// one text per case and compare it with what the fake firmware collected. The single tests cover
// the body limit, the split into chunks, empty text and a failing console. The level tests set the
// global console_level before they print.
class ConsoleTest : public StubTest {};

struct LevelCase {
    int32_t level;
    const char* format;
    const char* shown; // as UTF-8, CR LF for each line feed
    // Bytes of the formatted body, without marker or prefix and with a line feed counted once:
    // "ERROR: broken\n" gives 14 although CR LF is written. A hidden message gives 0.
    int result;
};

// Marker and digit are separate literals because a hex escape swallows every hex digit after it. A
// numbered message is shown when its digit is below the level, so level 7 hides marker 7 and level
// 10 shows it. Unmarked text still appears at level 0 and is hidden at -1.
const LevelCase level_cases[] = {
    {7, "\x01" "7DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", "", 0},
    {10, "\x01" "7DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
     "EFI stub: DEBUG: image addr == 0x8000, reserve_addr == 0x3000\r\n", 52},
    {4, "\x01" "4WARNING: careful\n", "", 0},
    {4, "\x01" "3ERROR: broken\n", "EFI stub: ERROR: broken\r\n", 14},
    {7, "\x01" "6", "EFI stub: ", 0},
    {7, "\x01" "6Booting\n", "EFI stub: Booting\r\n", 8},
    {6, "\x01" "6Booting\n", "", 0},
    {0, "\x01" "0panic", "", 0},
    {1, "\x01" "0panic", "EFI stub: panic", 5},
    {7, "plain", "plain", 5},
    {0, "plain", "plain", 5},
    {-1, "plain", "", 0},
    {-1, "\x01" "3ERROR: x", "", 0},
    {7, "\x01" "cmore", "more", 4},
    {-1, "\x01" "cmore", "", 0},
    // Unknown markers are not markers: nothing is dropped, U+0001 reaches the console.
    {7, "\x01" "/text", "\x01" "/text", 6},
    {7, "\x01" "8text", "\x01" "8text", 6},
    {7, "\x01" "9text", "\x01" "9text", 6},
    {7, "\x01" "xtext", "\x01" "xtext", 6},
    {7, "\x01", "\x01", 1},
};

class LevelCases : public ConsoleTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelCases, FilterPrefixAndResult)
{
    const LevelCase& c = GetParam();
    console_level = c.level;
    // Both values are passed with every format; formats without conversions ignore them.
    EXPECT_EQ(stub_print(c.format, 0x8000ul, 0x3000ul), c.result);
    EXPECT_EQ(console(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Table, LevelCases, ::testing::ValuesIn(level_cases));

TEST_F(ConsoleTest, PrefixIsWrittenBeforeTheBody)
{
    stub_print("\x01" "3ERROR: %s\n", "x");
    ASSERT_GE(fw->console_chunks().size(), 2u);
    EXPECT_EQ(fw->console_chunks()[0], u"EFI stub: ");
}

TEST_F(ConsoleTest, BodiesAreCutAt255Bytes)
{
    std::string exact(255, 'a');
    EXPECT_EQ(stub_print("%s", exact.c_str()), 255);
    EXPECT_EQ(console(), exact);

    fw->clear_console();
    std::string longer = std::string(255, 'b') + "c";
    // The prefix does not use up the limit: all 255 b's follow it, and only the 256th byte is
    // lost. A cut is reported as -1, not as a length.
    EXPECT_EQ(stub_print("\x01" "6%s", longer.c_str()), -1);
    EXPECT_EQ(console(), "EFI stub: " + std::string(255, 'b') + "[Message truncated]\r\n");

    // A cut never leaves half a character: the two-byte character at 254 is dropped whole.
    fw->clear_console();
    // 254 bytes plus two make 256, one too many; keeping 255 would leave 0xc3 without its second
    // byte.
    std::u16string wide = std::u16string(254, u'x') + u"\u00e9";
    EXPECT_EQ(stub_print("%ls", wide.c_str()), -1);
    EXPECT_EQ(console(), std::string(254, 'x') + "[Message truncated]\r\n");
}

struct Utf8Case {
    const char* label;
    std::string bytes;
    std::u16string units;
};

// sizeof counts the literal's closing NUL, hence the - 1. The expected units are listed as numbers
// so that surrogates and stray bytes can be written one by one.
#define U8(label, bytes, ...) Utf8Case{label, std::string(bytes, sizeof(bytes) - 1), std::u16string{__VA_ARGS__}}

// A byte that is not part of a well-formed sequence becomes one unit of the same value, so e2 82
// 61 gives three units, while e2 82 ac gives the single unit 20ac.
const Utf8Case utf8_cases[] = {
    U8("line feed", "a\nb", 0x61, 0x0d, 0x0a, 0x62),
    U8("carriage return kept", "\r\n", 0x0d, 0x0d, 0x0a),
    U8("two bytes", "\xc3\xa9", 0xe9),
    U8("three bytes", "\xe2\x82\xac", 0x20ac),
    U8("four bytes", "\xf0\x9f\x98\x80", 0xd83d, 0xde00),
    U8("highest", "\xf4\x8f\xbf\xbf", 0xdbff, 0xdfff),
    // Each side of every length boundary and of the surrogate range.
    U8("lowest two", "\xc2\x80", 0x80),
    U8("over-long U+007F", "\xc1\xbf", 0xc1, 0xbf),
    U8("lowest three", "\xe0\xa0\x80", 0x800),
    U8("over-long U+07FF", "\xe0\x9f\xbf", 0xe0, 0x9f, 0xbf),
    U8("U+FFFF", "\xef\xbf\xbf", 0xffff),
    U8("lowest four", "\xf0\x90\x80\x80", 0xd800, 0xdc00),
    U8("over-long U+FFFF", "\xf0\x8f\xbf\xbf", 0xf0, 0x8f, 0xbf, 0xbf),
    U8("below surrogates", "\xed\x9f\xbf", 0xd7ff),
    U8("last encoded surrogate", "\xed\xbf\xbf", 0xed, 0xbf, 0xbf),
    U8("above surrogates", "\xee\x80\x80", 0xe000),
    U8("over-long", "\xc0\x80", 0xc0, 0x80),
    U8("over-long three", "\xe0\x80\xaf", 0xe0, 0x80, 0xaf),
    U8("encoded surrogate", "\xed\xa0\x80", 0xed, 0xa0, 0x80),
    U8("above U+10FFFF", "\xf4\x90\x80\x80", 0xf4, 0x90, 0x80, 0x80),
    U8("lone continuation", "\x80" "a", 0x80, 0x61),
    U8("five-byte lead", "\xf8\x88\x80\x80\x80", 0xf8, 0x88, 0x80, 0x80, 0x80),
    U8("all ones", "\xff", 0xff),
    U8("truncated sequence", "\xe2\x82" "a", 0xe2, 0x82, 0x61),
    U8("lead then NUL", "\xe2", 0xe2),
    U8("Latin-1 controls", "\x01\x7f", 0x01, 0x7f),
};

class Utf8Cases : public ConsoleTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(Utf8Cases, BecomeTheseUnits)
{
    const Utf8Case& c = GetParam();
    // Exactly the text and its NUL on the heap: reading past the NUL is caught.
    auto text = std::make_unique<char[]>(c.bytes.size() + 1);
    memcpy(text.get(), c.bytes.c_str(), c.bytes.size() + 1);
    console_write_utf8(text.get());
    EXPECT_EQ(fw->console_text(), c.units) << c.label;
}

// Tests are named by index because the labels contain spaces and hyphens, which test names do not
// allow.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Cases, ::testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

std::vector<size_t> chunk_lengths(const fake_uefi::FakeFirmware& fw)
{
    std::vector<size_t> lengths;
    for (const auto& chunk : fw.console_chunks())
        lengths.push_back(chunk.size());
    return lengths;
}

TEST_F(ConsoleTest, TextGoesOutInChunksOfAtMost127Units)
{
    console_write_utf8(std::string(300, 'a').c_str());
    // A chunk goes out as soon as it holds more than 125 units, so 300 units leave as 126 + 126 +
    // 48.
    EXPECT_EQ(chunk_lengths(*fw), (std::vector<size_t>{126, 126, 48}));

    // Two units per line feed: the chunk is written once it holds more than 125.
    fw->clear_console();
    console_write_utf8(std::string(200, '\n').c_str());
    // 200 line feeds become 400 units: three chunks of 126 make 378, and 22 remain.
    EXPECT_EQ(chunk_lengths(*fw), (std::vector<size_t>{126, 126, 126, 22}));

    // A surrogate pair that arrives with 125 units held makes a chunk of 127.
    fw->clear_console();
    console_write_utf8((std::string(125, 'a') + "\xf0\x9f\x98\x80" + "b").c_str());
    // 125 units are not yet enough to write, so the pair is added whole and the b starts the next
    // chunk.
    EXPECT_EQ(chunk_lengths(*fw), (std::vector<size_t>{127, 1}));
    EXPECT_EQ(fw->console_text(), std::u16string(125, u'a') + u"\U0001F600b");
}

TEST_F(ConsoleTest, EmptyTextCallsNothing)
{
    console_write_utf8("");
    EXPECT_EQ(fw->call_count(Service::OutputString), 0u);
    // With no marker there is no prefix either; a marked empty body would still write the prefix.
    EXPECT_EQ(stub_print("%s", ""), 0);
    EXPECT_EQ(fw->call_count(Service::OutputString), 0u);
}

TEST_F(ConsoleTest, AFailingConsoleLosesTheTextSilently)
{
    fw->fail_calls_from(Service::OutputString, 1, EFI_DEVICE_ERROR);
    // The result is the length of "ERROR: 5\n", whether or not the console took it.
    EXPECT_EQ(stub_print("\x01" "3ERROR: %d\n", 5), 9);
    EXPECT_EQ(console(), "");
    // Prefix and body are both attempted: the first failure does not stop the second write.
    EXPECT_GE(fw->call_count(Service::OutputString), 2u);
}

} // namespace
