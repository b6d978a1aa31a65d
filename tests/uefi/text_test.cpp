// Character classes and the number readers of the command-line toolkit.

#include <gtest/gtest.h>

#include <string>

#include "text.h"

namespace {

TEST(CharClasses, FollowTheLatin1Table)
{
    // Ranges include both ends.
    struct Range {
        int first, last;
        uint8_t classes;
    };
    const Range ranges[] = {
        {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0},
        {0x21, 0x2f, 0x10}, {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41},
        {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10}, {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02},
        {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00}, {0xa0, 0xa0, 0xa0},
        {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
        {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
    };
    // Counts the bytes checked: a gap or an overlap in the ranges would move the sum away from
    // 256.
    int covered = 0;
    for (const Range& r : ranges)
        for (int c = r.first; c <= r.last; c++, covered++)
            EXPECT_EQ(char_class_table[c], r.classes) << std::hex << c;
    EXPECT_EQ(covered, 256);
}

TEST(SkipWhitespace, StopsAtTheFirstOtherByte)
{
    // The byte 0xa0 is skipped like the ASCII blanks, while the space after the x stays, as the
    // skipping ends at the first other byte.
    EXPECT_STREQ(skip_whitespace("\t\n\v\f\r \xa0x y"), "x y");
    EXPECT_STREQ(skip_whitespace(""), "");
    EXPECT_STREQ(skip_whitespace("\x85x"), "\x85x"); // no class in Latin-1's C1 range
}

struct NumberCase {
    const char* text;
    // Base 0 lets the prefix decide: 0x for hexadecimal, a leading 0 for octal, otherwise decimal.
    unsigned base;
    uint64_t value;
    int end; // offset of the end position
};

// With base 0 a lone "0x" is octal: the 0 is read and the x ends it at offset 1. With base 16 the
// prefix is dropped even if no digit follows, so the end is 2. In "019" the 9 is no octal digit,
// which leaves 1 and end 2. A sign is not accepted, and overflow still consumes all digits.
const NumberCase number_cases[] = {
    {"0x1f", 0, 31, 4},
    {"0X1F,", 0, 31, 4},
    {"0x", 0, 0, 1},
    {"0xg", 0, 0, 1},
    {"017", 0, 15, 3},
    {"019", 0, 1, 2},
    {"0", 0, 0, 1},
    {"123abc", 0, 123, 3},
    {"", 0, 0, 0},
    {"-5", 0, 0, 0},
    {"0x", 16, 0, 2},
    {"0xff", 16, 255, 4},
    {"ff", 16, 255, 2},
    {"FFz", 16, 255, 2},
    {"ff", 10, 0, 0},
    {"18446744073709551617", 10, 1, 20}, // 2^64 + 1 wraps
    {"777", 8, 511, 3},
    {"789", 8, 7, 1},
    {"101", 2, 5, 3},
};

class NumberCases : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberCases, ValueAndEnd)
{
    const NumberCase& c = GetParam();
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
    // The end pointer is optional and does not affect the value.
    EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value);
}

INSTANTIATE_TEST_SUITE_P(Table, NumberCases, ::testing::ValuesIn(number_cases));

TEST(SignedNumbers, NegateAndKeepTheLow32Bits)
{
    const char* end;
    EXPECT_EQ(text_to_signed("-42,", &end, 0), -42);
    EXPECT_STREQ(end, ",");
    // 4294967295 is 0xffffffff, whose 32 bits read as a signed number are -1.
    EXPECT_EQ(text_to_signed("4294967295", nullptr, 10), -1);
    EXPECT_EQ(text_to_signed("-0x10", nullptr, 0), -16);
    // A lone sign is consumed although no number follows.
    EXPECT_EQ(text_to_signed("-", &end, 0), 0);
    EXPECT_STREQ(end, "");
}

// The result tells what followed the number: 0 means no number, 1 a number alone, 2 a number and a
// comma, 3 a number and a hyphen. The comma is consumed, but the hyphen stays under the cursor.
TEST(IntegerLists, ItemsAndTheirKinds)
{
    const char* text = "1,-2-5x";
    const char* cursor = text;
    int32_t value = 99;
    EXPECT_EQ(next_list_int(&cursor, &value), 2);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(next_list_int(&cursor, &value), 3);
    EXPECT_EQ(value, -2);
    EXPECT_STREQ(cursor, "-5x");
    cursor = "7";
    EXPECT_EQ(next_list_int(&cursor, nullptr), 1);
    cursor = "-x";
    EXPECT_EQ(next_list_int(&cursor, &value), 0);
    EXPECT_EQ(value, 0); // stored although no digit followed
    // The end of the text, or no text at all, is no item and stores nothing.
    value = 99;
    cursor = "";
    EXPECT_EQ(next_list_int(&cursor, &value), 0);
    cursor = nullptr;
    EXPECT_EQ(next_list_int(&cursor, &value), 0);
    EXPECT_EQ(next_list_int(nullptr, &value), 0);
    EXPECT_EQ(value, 99);
}

TEST(IntegerLists, FillExpandsRangesWithinTheSlots)
{
    int32_t values[8] = {};
    EXPECT_STREQ(fill_int_list("1,3-5,9 rest", 8, values), " rest");
    // Slot 0 holds how many values were stored and the values start at slot 1, so n slots take n -
    // 1 values.
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(std::vector<int32_t>(values + 1, values + 6), (std::vector<int32_t>{1, 3, 4, 5, 9}));

    // A range of one value.
    int32_t single[4] = {};
    EXPECT_STREQ(fill_int_list("3-3,5", 4, single), "");
    EXPECT_EQ(std::vector<int32_t>(single, single + 3), (std::vector<int32_t>{2, 3, 5}));

    // The slots run out between items: the list ends there, the rest unread.
    int32_t three[3] = {};
    // Two values fill slots 1 and 2. The comma after the 2 is already consumed, so the returned
    // text starts at the 3.
    EXPECT_STREQ(fill_int_list("1,2,3", 3, three), "3");
    EXPECT_EQ(std::vector<int32_t>(three, three + 3), (std::vector<int32_t>{2, 1, 2}));

    // Slots run out in a range: the values stop at the last slot.
    int32_t few[4] = {};
    fill_int_list("10-20", 4, few);
    EXPECT_EQ(std::vector<int32_t>(few + 1, few + 4), (std::vector<int32_t>{10, 11, 12}));

    // Counting only.
    int32_t count[1] = {};
    // With 0 slots no value is stored, but the count still goes to slot 0, so the array needs one
    // element. The range 3-5 adds three to the 1 and the 9.
    fill_int_list("1,3-5,9", 0, count);
    EXPECT_EQ(count[0], 5);

    // A falling range ends the list.
    int32_t falling[4] = {};
    fill_int_list("1,5-3,7", 4, falling);
    // Only the 1 counts: neither the 5 nor the 7 after the range is taken.
    EXPECT_EQ(falling[0], 1);
}

TEST(SizeSuffix, MultipliesByPowersOfTwo)
{
    const char* end;
    EXPECT_EQ(size_with_suffix("4K", &end), 4096u);
    EXPECT_STREQ(end, "");
    EXPECT_EQ(size_with_suffix("2m,", &end), 2u << 20);
    EXPECT_STREQ(end, ",");
    EXPECT_EQ(size_with_suffix("1G", nullptr), 1u << 30);
    EXPECT_EQ(size_with_suffix("3t", nullptr), 3ull << 40);
    EXPECT_EQ(size_with_suffix("1P", nullptr), 1ull << 50);
    // The e is a suffix here, not an exponent.
    EXPECT_EQ(size_with_suffix("1e", nullptr), 1ull << 60);
    EXPECT_EQ(size_with_suffix("0x10k", nullptr), 16u << 10);
    // 16 is 2^4 and E multiplies by 2^60, so the product 2^64 leaves 0 in 64 bits.
    EXPECT_EQ(size_with_suffix("16E", nullptr), 0u); // wraps
    // An unknown letter is no suffix: the number stands as it is and the end stays on the letter.
    EXPECT_EQ(size_with_suffix("5x", &end), 5u);
    EXPECT_STREQ(end, "x");
}

} // namespace
