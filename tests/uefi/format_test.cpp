// The bounded formatter.

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>

#include "format.h"

namespace {

using Runner = std::function<int(char*, uint32_t)>;

// Checks format_bounded in three ways: against a table of expected outputs, with single tests for
// limits and digit helpers, and against the host's snprintf on random directives. Each FormatCase
// wraps one call in run, leaving buffer and size open, so the two FormatCases tests can repeat it
// with a roomy buffer and with each smaller size down to 0. The utf16 flag selects the weaker
// check for truncated text, where whole characters may be missing. The expected text does not
// include the terminator.
struct FormatCase {
    const char* label;
    std::string expected; // the complete output, NULs included
    Runner run;
    bool utf16 = false;   // whole-character storing rule applies
};

// Takes the length from sizeof, less the literal's own terminator, so that embedded NULs count:
// BYTES("\0") is one byte, where a plain conversion would give an empty string.
#define BYTES(text) std::string(text, sizeof(text) - 1)
// The lambda captures nothing, so the arguments must be constants or objects at namespace scope.
// Their source text becomes the label.
#define CASE(expected, ...) \
    FormatCase{#__VA_ARGS__, BYTES(expected), [](char* b, uint32_t s) { return format_bounded(b, s, __VA_ARGS__); }}
// Like CASE, but sets utf16 for output that may contain characters of several bytes.
#define WIDE(expected, ...)                                                                   \
    FormatCase{#__VA_ARGS__, BYTES(expected),                                                 \
               [](char* b, uint32_t s) { return format_bounded(b, s, __VA_ARGS__); }, true}

// Spelled as code units so that unpaired surrogates can be written down too.
const char16_t e_acute[] = {0x00e9, 0};
// A surrogate pair: 0x3d << 10, plus 0x200, plus 0x10000 gives U+1F600, four bytes in UTF-8.
const char16_t smiley[] = {0xd83d, 0xde00, 0};
const char16_t lone_low[] = {0xdc00, 0};
const char16_t high_then_a[] = {0xd800, 0x0041, 0};
const char16_t a_e_acute[] = {0x0061, 0x00e9, 0};
const char16_t one_two_edge[] = {0x007f, 0x0080, 0};
const char16_t two_three_edge[] = {0x07ff, 0x0800, 0};
const char16_t around_surrogates[] = {0xd7ff, 0xe000, 0};
const char16_t last_pair[] = {0xdbff, 0xdfff, 0};
// No high unit is followed by a low one, so each of the four becomes its own replacement
// character.
const char16_t unpaired_runs[] = {0xdc00, 0xdc00, 0xdbff, 0xdbff, 0};
// Typed pointers, so the variadic call passes what "%s" and "%ls" expect to read.
const char* const null_text = nullptr;
const char16_t* const null_wide = nullptr;

// Size qualifiers cut the value first: 300 as "%hhu" is 300 - 256 = 44, and 70000 as "%hu" is
// 70000 - 65536 = 4464. Zero with precision 0 has no digits, so "%5.0d" is five spaces, though
// "%#.0o" keeps its one 0. The text for a null string is printed whole or not at all: precision 6
// keeps "(null)", 5 drops it. For "%ls" the precision counts output bytes, so 3 is too few for a
// four-byte character.
const FormatCase format_cases[] = {
    // Integers: extremes, decimal without division, octal and hexadecimal.
    CASE("-2147483648", "%d", INT_MIN),
    CASE("2147483647", "%i", INT_MAX),
    CASE("4294967295", "%u", UINT_MAX),
    CASE("-9223372036854775808", "%lld", LLONG_MIN),
    CASE("18446744073709551615", "%llu", ULLONG_MAX),
    CASE("ffffffffffffffff", "%llx", ULLONG_MAX),
    CASE("1777777777777777777777", "%llo", ULLONG_MAX),
    CASE("10000000000000000000", "%llu", 10000000000000000000ull),
    CASE("99999999999999999", "%llu", 99999999999999999ull),
    CASE("281474976710656", "%llu", 281474976710656ull),
    CASE("4294967296", "%llu", 4294967296ull),
    CASE("65536", "%u", 65536u),
    CASE("10000", "%u", 10000u),
    CASE("9999", "%u", 9999u),
    CASE("ABCDEF", "%X", 0xabcdefu),
    CASE("deadbeef", "%lx", 0xdeadbeeful),
    CASE("-5", "%ld", -5l),
    // Zero, precision and the flags.
    CASE("0", "%d", 0),
    CASE("", "%.0d", 0),
    CASE("+", "%+.0d", 0),
    CASE("     ", "%5.0d", 0),
    CASE("0x0", "%#x", 0u),
    CASE("", "%#.0x", 0u),
    CASE("0XFF", "%#X", 255u),
    CASE("0", "%#o", 0u),
    CASE("010", "%#o", 8u),
    CASE("00010", "%#.5o", 8u),
    CASE("0", "%#.0o", 0u),
    CASE("8", "%#u", 8u),
    CASE("     042", "%08.3d", 42),
    CASE("42      ", "%-08d", 42),
    CASE("+0042", "%+05d", 42),
    CASE("-0042", "%05d", -42),
    CASE("+5", "%+ d", 5),
    CASE(" 5", "% d", 5),
    CASE("5", "%+u", 5u),
    CASE("0x000000ff", "%#010x", 255u),
    CASE("  0x00ff", "%#8.4x", 255u),
    CASE("42   ", "%*d", -5, 42),
    CASE("   42", "%*d", 5, 42),
    CASE("42", "%.*d", -1, 42),
    CASE("00042", "%0*.*d", 5, -1, 42),
    CASE("00042", "%.*d", 5, 42),
    // Size qualifiers.
    CASE("44", "%hhu", 300),
    CASE("-1", "%hhd", 255),
    CASE("-1", "%hd", 65535),
    CASE("4464", "%hu", 70000),
    CASE("ff", "%hhx", 0x1ff),
    // Pointers.
    CASE("00001234", "%p", reinterpret_cast<void*>(0x1234)),
    CASE("0x00001234", "%#p", reinterpret_cast<void*>(0x1234)),
    CASE("1234", "%.2p", reinterpret_cast<void*>(0x1234)),
    CASE("00001234", "%+p", reinterpret_cast<void*>(0x1234)),
    CASE("  00001234", "%10p", reinterpret_cast<void*>(0x1234)),
    CASE("", "%.0p", static_cast<void*>(nullptr)),
    // Characters and byte strings.
    CASE("A", "%c", 0x141),
    CASE("\0", "%c", 0),
    CASE("    A", "%05c", 'A'),
    CASE("A    ", "%-5c", 'A'),
    CASE("(null)", "%s", null_text),
    CASE("(null)", "%.6s", null_text),
    CASE("", "%.5s", null_text),
    CASE("", "%.0s", null_text),
    CASE("(null)", "%ls", null_wide),
    CASE("    (null)", "%10s", null_text),
    CASE("abc", "%.3s", "abcdef"),
    CASE("ab  ", "%-4s", "ab"),
    CASE("  ab", "%4s", "ab"),
    CASE("ab", "%lls", "ab"),
    CASE("x%y", "x%%y"),
    // Unsupported conversions end the output at their "%".
    CASE("ab", "ab%zucd", size_t(5)),
    CASE("ab", "ab%fcd", 1.0),
    CASE("ab", "ab%ncd", static_cast<int*>(nullptr)),
    CASE("ab", "ab%5%cd"),
    CASE("ab", "ab%"),
    CASE("ab", "ab%hld", 5),
    CASE("1 ", "%d %q %d", 1, 2),
    // UTF-16 text to UTF-8, whole characters only.
    WIDE("\xc3\xa9", "%ls", e_acute),
    WIDE("\xf0\x9f\x98\x80", "%ls", smiley),
    WIDE("\xef\xbf\xbd", "%ls", lone_low),
    WIDE("\xef\xbf\xbd" "A", "%ls", high_then_a),
    WIDE("", "%.1ls", e_acute),
    WIDE("", "%.3ls", smiley),
    WIDE("", "%.3ls", high_then_a),
    WIDE("\xef\xbf\xbd" "A", "%.4ls", high_then_a),
    WIDE("\xe2\x82\xac", "%lc", 0x20ac),
    WIDE("\xef\xbf\xbd", "%lc", 0xd800),
    WIDE("", "%lc", 0),
    WIDE("  \xc3\xa9", "%4ls", e_acute),
    WIDE("\xc3\xa9  ", "%-4ls", e_acute),
    // The last code of each length and the first of the next; a precision that ends between
    // them keeps only the first.
    WIDE("\x7f\xc2\x80", "%ls", one_two_edge),
    WIDE("\x7f", "%.2ls", one_two_edge),
    WIDE("\xdf\xbf\xe0\xa0\x80", "%ls", two_three_edge),
    WIDE("\xdf\xbf", "%.4ls", two_three_edge),
    // Just outside the surrogates, the highest pair (U+10FFFF), and runs of lows and of
    // highs, which pair with nothing.
    WIDE("\xed\x9f\xbf\xee\x80\x80", "%ls", around_surrogates),
    WIDE("\xf4\x8f\xbf\xbf", "%ls", last_pair),
    WIDE("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "%ls", unpaired_runs),
    WIDE("a\xc3\xa9", "%ls", a_e_acute),
};

// Adds nothing to the base class; it gives both tests a common name to be instantiated under.
class FormatCases : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatCases, GivesTheCompleteOutputAndItsLength)
{
    const FormatCase& c = GetParam();
    // Must hold the longest expected output and its NUL, so a longer table row needs a larger
    // buffer here and in the next test.
    char buffer[64];
    // The filler is not 0, so a terminator that was never written can't pass unnoticed.
    memset(buffer, 0x7f, sizeof buffer);
    int result = c.run(buffer, sizeof buffer);
    EXPECT_EQ(result, static_cast<int>(c.expected.size()));
    // Built with an explicit length, because the output may contain NULs itself.
    EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected);
    EXPECT_EQ(buffer[c.expected.size()], 0);
}

// Every buffer size from 0 on: the same result, a NUL at min(result, size - 1), nothing
// stored at or beyond size, and what is stored is the output's start (for UTF-16 text, a
// character that does not fit leaves NULs instead of part of itself).
TEST_P(FormatCases, StoresOnlyWhatFitsWhateverTheSize)
{
    const FormatCase& c = GetParam();
    // Runs up to the first size at which everything fits, terminator included.
    for (uint32_t size = 0; size <= c.expected.size() + 1; size++) {
        SCOPED_TRACE(size);
        char buffer[64];
        memset(buffer, 0x7f, sizeof buffer);
        int result = c.run(buffer, size);
        // The result is the full length whatever the size, so a caller can detect truncation.
        ASSERT_EQ(result, static_cast<int>(c.expected.size()));
        for (uint32_t p = size; p < sizeof buffer; p++)
            ASSERT_EQ(buffer[p], 0x7f) << "byte " << p << " written";
        if (size == 0)
            continue;
        // An output of 5 bytes in a buffer of 3 has its NUL at min(5, 2) = 2; with a size of 10 it
        // would be at 5.
        uint32_t end = std::min<uint32_t>(result, size - 1);
        ASSERT_EQ(buffer[end], 0);
        if (!c.utf16) {
            for (uint32_t p = 0; p < end; p++)
                ASSERT_EQ(buffer[p], c.expected[p]) << "byte " << p;
        } else {
            // A character that does not fit leaves a NUL at its start: what is stored up to
            // the first NUL is the output's start, and ends between characters.
            std::string stored(buffer, strnlen(buffer, end));
            ASSERT_EQ(stored, c.expected.substr(0, stored.size()));
            size_t cut = stored.size();
            // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xc0 turns into
            // 0x80. If the first byte left out is one of those, a character was split: stopping
            // after the c3 of c3 a9 would find a9 here and fail.
            ASSERT_TRUE(cut == c.expected.size() ||
                        (static_cast<unsigned char>(c.expected[cut]) & 0xc0) != 0x80);
        }
    }
}

// Names come from the row's position, so a row inserted in the middle renames the cases after it.
INSTANTIATE_TEST_SUITE_P(Table, FormatCases, ::testing::ValuesIn(format_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Format, BoundedBySizeFiveAndZero)
{
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(format_bounded(buffer, 5, "%s", "abcdefgh"), 8);
    // Four characters and the NUL fill the five bytes, while the result still reports all 8.
    EXPECT_EQ(std::string(buffer, 5), std::string("abcd\0", 5));
    memcpy(buffer, "zzzzzzz", 8);
    EXPECT_EQ(format_bounded(buffer, 0, "%s", "abcdefgh"), 8);
    // With size 0 not even a terminator is stored.
    EXPECT_STREQ(buffer, "zzzzzzz");
}

TEST(Format, SmallBuffersNeverHoldPartOfACharacter)
{
    char buffer[4];
    memset(buffer, 0x7f, sizeof buffer);
    // After "a" and the final NUL one byte is free, but the next character needs two, so it is
    // left out entirely. The result still counts it.
    EXPECT_EQ(format_bounded(buffer, 3, "%ls", a_e_acute), 3);
    EXPECT_EQ(std::string(buffer, 3), std::string("a\0\0", 3));
    // One byte more and the character fits.
    EXPECT_EQ(format_bounded(buffer, 4, "%ls", a_e_acute), 3);
    EXPECT_EQ(std::string(buffer, 4), std::string("a\xc3\xa9\0", 4));
}

TEST(Format, HugeWidthsAreCountedNotWritten)
{
    char buffer[16];
    // The result equals the width, far beyond the 16 bytes of the buffer.
    EXPECT_EQ(format_bounded(buffer, sizeof buffer, "%2147483647d", 1), INT_MAX);
    EXPECT_EQ(std::string(buffer), std::string(15, ' '));
    // More than 4 GiB of output saturates the count instead of wrapping to a small one.
    int total = format_bounded(buffer, sizeof buffer, "%*d%*d%*d", INT_MAX, 1, INT_MAX, 1,
                               INT_MAX, 1);
    // Three fields of 2147483647 add up to 6442450941, which would wrap to 2147483645 in 32 bits.
    // The saturated count comes back through an int, hence the cast.
    EXPECT_EQ(static_cast<uint32_t>(total), UINT32_MAX);
}

TEST(Format, DecimalGroupsAreExactOverTheirWholeRange)
{
    char digits[5] = {};
    for (uint32_t r = 0; r < 10000; r++) {
        // The pointer passed is the end of the four digits, which are stored before it. digits[4]
        // stays 0, so the array can be read as a string.
        emit_dec4(digits + 4, r);
        char expected[5];
        snprintf(expected, sizeof expected, "%04u", r);
        ASSERT_STREQ(digits, expected);
    }
    // The quotient by reciprocal is monotonic, so exactness at every multiple of 10000 and
    // just below it covers all values up to the largest argument that occurs.
    constexpr uint32_t largest = 1125520955;
    // Goes one group past the largest value, so the last partial group is covered too; arguments
    // beyond the limit are skipped below. The products stay far under 2^32.
    for (uint32_t q = 0; q * 10000u <= largest + 10000u; q++) {
        for (uint32_t x : {q * 10000u, q * 10000u + 9999u}) {
            if (x > largest)
                continue;
            // Stores the low four digits and returns the rest: 123456 leaves "3456" and gives 12.
            uint32_t got = emit_dec4_carry(digits + 4, x);
            ASSERT_EQ(got, x / 10000) << x;
            ASSERT_EQ(strtoul(digits, nullptr, 10), x % 10000) << x;
        }
    }
}

TEST(Format, FieldNumbersReadDigitsOrTheArgument)
{
    // A variadic lambda is the simplest way to get a real va_list. It returns the value together
    // with the number of characters the cursor moved.
    auto scan = [](const char* text, ...) {
        va_list args;
        va_start(args, text);
        const char* cursor = text;
        int32_t value = scan_field_number(&cursor, &args);
        va_end(args);
        return std::make_pair(value, static_cast<int>(cursor - text));
    };
    EXPECT_EQ(scan("123x"), std::make_pair(123, 3));
    // A star takes the next argument, sign included, and uses up one character of the text.
    EXPECT_EQ(scan("*x", -7), std::make_pair(-7, 1));
    // Without digits the value is 0 and the cursor stays where it was.
    EXPECT_EQ(scan("x"), std::make_pair(0, 0));
    EXPECT_EQ(scan("9/"), std::make_pair(9, 1)); // the bytes either side of the digits
    EXPECT_EQ(scan("9:"), std::make_pair(9, 1));
    // 4294967297 - 2^32 = 1, and all ten digits are still consumed.
    EXPECT_EQ(scan("4294967297d"), std::make_pair(1, 10)); // modulo 2^32
}

// Against the host's own printf, over random specifications of the integer, character and
// string conversions (where the two agree by definition).
TEST(Format, AgreesWithTheHostPrintf)
{
    // A fixed seed, so a failing directive turns up again at the same step of every run.
    std::mt19937 random(20240601);
    auto pick = [&](int n) { return static_cast<int>(random() % n); };
    const char* qualifiers[] = {"", "h", "hh", "l", "ll"};
    const char conversions[] = "diouxXcs";
    const char* strings[] = {"", "a", "hello", "with space", "0123456789abcdef"};
    for (int i = 0; i < 20000; i++) {
        char conversion = conversions[pick(8)];
        bool text = conversion == 'c' || conversion == 's';
        std::string directive = "<%";
        // Each flag is added one time in four. Characters and strings get only "-", because C
        // leaves the other flags undefined for them.
        for (char flag : std::string("-+ #0"))
            if (pick(4) == 0 && !(text && flag != '-'))
                directive += flag;
        // From -20 to 20: a negative width passed through a star means left-justified.
        int width_arg = pick(41) - 20;
        bool star_width = pick(4) == 0;
        if (star_width)
            directive += '*';
        else if (pick(2))
            directive += std::to_string(pick(25));
        // From -5 to 24: a negative precision passed through a star counts as none given.
        int precision_arg = pick(30) - 5;
        bool star_precision = false;
        if (pick(2)) {
            directive += '.';
            star_precision = pick(3) == 0;
            if (star_precision)
                directive += '*';
            else if (pick(4))
                directive += std::to_string(pick(25));
        }
        const char* qualifier = text ? "" : qualifiers[pick(5)];
        directive += qualifier;
        directive += conversion;
        directive += '>';

        uint64_t bits = (uint64_t(random()) << 32) | random();
        // Makes 0, 1 and 2 frequent, since zero has rules of its own.
        if (pick(4) == 0)
            bits = pick(3);
        int shift = pick(64);
        // A random shift spreads the values over all lengths; without it nearly all would have the
        // full number of digits.
        bits >>= shift;
        std::string q = qualifier;
        // The part of the value that the conversion gets to see. 0x100 with "hh" prints as 0
        // although bits is not 0, so the test for zero below must look at this.
        uint64_t used = q == "ll" ? bits : q == "hh" ? bits & 0xff : q == "h" ? bits & 0xffff
                                                                       : bits & 0xffffffff;
        if ((conversion == 'x' || conversion == 'X') && directive.find('#') != std::string::npos &&
            used == 0)
            bits |= 1; // "%#x" of 0 is "0x0" here, "0" in C

        // Widths and precisions stay below 25, so nothing is truncated and whole outputs can be
        // compared.
        char ours[512];
        char theirs[512];
        int our_length;
        int their_length;
        // Passes identical arguments to both formatters. The type of value has to match the
        // qualifier, since a variadic call can't convert it; "h" and "hh" take an int because of
        // the default promotions.
        auto both = [&](auto value) {
            const char* f = directive.c_str();
            if (star_width && star_precision) {
                our_length = format_bounded(ours, sizeof ours, f, width_arg, precision_arg, value);
                their_length = snprintf(theirs, sizeof theirs, f, width_arg, precision_arg, value);
            } else if (star_width) {
                our_length = format_bounded(ours, sizeof ours, f, width_arg, value);
                their_length = snprintf(theirs, sizeof theirs, f, width_arg, value);
            } else if (star_precision) {
                our_length = format_bounded(ours, sizeof ours, f, precision_arg, value);
                their_length = snprintf(theirs, sizeof theirs, f, precision_arg, value);
            } else {
                our_length = format_bounded(ours, sizeof ours, f, value);
                their_length = snprintf(theirs, sizeof theirs, f, value);
            }
        };
        // Characters run from 32 to 121, so NUL, which would hide the rest of the text in a C
        // string, does not occur.
        if (conversion == 's')
            both(strings[pick(5)]);
        else if (conversion == 'c')
            both(static_cast<int>(' ' + pick(90)));
        else if (std::string(qualifier) == "ll")
            both(static_cast<long long>(bits));
        else if (std::string(qualifier) == "l")
            both(static_cast<long>(bits));
        else
            both(static_cast<int>(bits));
        // Comes first because the next line takes each string's length from these results.
        ASSERT_EQ(our_length, their_length) << directive;
        ASSERT_EQ(std::string(ours, our_length), std::string(theirs, their_length)) << directive;
    }
}

} // namespace
