// Option parsing and the word splitter.

#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "graphics.h"
#include "options.h"
#include "stub_test.h"

using fake_uefi::Service;

namespace {

using OptionsTest = StubTest;

// What the graphics reader made of the "video=efifb:" values.
struct VideoState {
    // Starts at the values that a command line without a readable efifb value must leave behind.
    uint32_t kind = video_request_none;
    uint32_t width = 0;
    uint32_t height = 0;
    // Becomes -1 once a plain resolution such as 800x600 is read. A later "list" changes the kind
    // only, and the sizes and the -1 stay.
    int32_t format = 0;
};

// The defaults are the state after a command line that sets nothing. The level is 7 then, 4 after
// "quiet" and 10 after "efi=debug".
struct OptionState {
    int32_t console_level = 7;
    int noinitrd = 0;
    int nochunk = 0;
    int novamap = 0;
    int pci_dma = 0;
    VideoState video;
};

struct OptionCase {
    const char* command_line;
    OptionState expected;
};

// Only the level must be given. The trailing defaults let a row stop at the last field it changes.
OptionState state(int32_t level, int noinitrd = 0, int nochunk = 0, int novamap = 0,
                  int pci_dma = 0, VideoState video = {})
{
    return {level, noinitrd, nochunk, novamap, pci_dma, std::move(video)};
}

// Words act in order, so "quiet efi=debug" ends at 10 and the reverse at 4. Each "efi=" value sets
// nochunk and novamap anew from its own list: "efi=novamap efi=nochunk" leaves novamap at 0, and
// an empty "efi=" clears both. The PCI flag outlives a later "efi=" that does not name it, but the
// "no_" item beats the plain one in either order. A bare "--" ends the parsing, while "--=x"
// carries a value and does not.
const OptionCase option_cases[] = {
    {"", state(7)},
    {"   ", state(7)},
    {"root=/dev/sda quiet", state(4)},
    {"quiet=yes", state(4)},
    {"quiet efi=debug", state(10)},
    {"efi=debug quiet", state(4)},
    {"noinitrd", state(7, 1)},
    {"nokaslr", state(7)},
    {"efi=novamap efi=nochunk", state(7, 0, 1, 0)},
    {"efi=nochunk,novamap", state(7, 0, 1, 1)},
    {"efi=novamap,nochunk efi=", state(7, 0, 0, 0)},
    {"efi=disable_early_pci_dma,no_disable_early_pci_dma", state(7, 0, 0, 0, 0)},
    {"efi=no_disable_early_pci_dma,disable_early_pci_dma", state(7, 0, 0, 0, 0)},
    {"efi=disable_early_pci_dma efi=novamap", state(7, 0, 0, 1, 1)},
    {"efi=xdebug efi=debugx efi=debug_", state(7)},
    {"efi", state(7)},
    {"efi=\"debug,novamap\"", state(10, 0, 0, 1)},
    {"\"efi=debug\"", state(10)},
    {"-- quiet", state(7)},
    {"--=x quiet", state(4)},
    {"quiet -- noinitrd", state(4)},
    {"video=efifb:auto", state(7, 0, 0, 0, 0, {video_request_auto})},
    // Each value is read in turn, into the same request.
    {"video=efifb:list video=efifb:800x600",
     state(7, 0, 0, 0, 0, {video_request_resolution, 800, 600, -1})},
    {"video=efifb:800x600 video=efifb:list",
     state(7, 0, 0, 0, 0, {video_request_list, 800, 600, -1})},
    {"video=vesafb:auto video video=efifb", state(7)},
    {"video=efifb:", state(7)},
    {"dtb=board.dtb quiet", state(4)},
    {"QUIET Quiet", state(7)},
    // 0xA0 (here inside the UTF-8 form of U+00E0) separates words.
    {"x\xc3\xa0quiet", state(4)},
    {"\tquiet\r\nnoinitrd\v", state(4, 1)},
};

class OptionCases : public OptionsTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionCases, SetTheOptionState)
{
    const OptionCase& c = GetParam();
    std::string line = c.command_line;
    ASSERT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    // The parser must do its cutting in a pool copy. The row's literal still holds the original
    // text to compare with.
    EXPECT_EQ(line, c.command_line) << "the command line itself is never changed";
    EXPECT_EQ(console_level, c.expected.console_level);
    EXPECT_EQ(noinitrd_flag, c.expected.noinitrd);
    EXPECT_EQ(nochunk_flag, c.expected.nochunk);
    EXPECT_EQ(novamap_flag, c.expected.novamap);
    EXPECT_EQ(disable_early_pci_dma_flag, c.expected.pci_dma);
    // Holds for every row, with or without the word "nokaslr", which is why OptionState has no
    // field for it.
    EXPECT_EQ(nokaslr_flag, 1);
    EXPECT_EQ(video_request.request_kind, c.expected.video.kind);
    EXPECT_EQ(video_request.mode_or_width, c.expected.video.width);
    EXPECT_EQ(video_request.requested_height, c.expected.video.height);
    EXPECT_EQ(video_request.requested_format, c.expected.video.format);
    // The copy is released.
    EXPECT_EQ(fw->live_pool_count(), 0u);
    EXPECT_TRUE(fw->violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, OptionCases, ::testing::ValuesIn(option_cases));

TEST_F(OptionsTest, AbsentCommandLineDoesNothing)
{
    // A null command line is a success and returns before a copy is allocated.
    EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw->call_count(Service::AllocatePool), 0u);
}

TEST_F(OptionsTest, NoPoolForTheCopyChangesNothing)
{
    // The copy is made before the first option is applied, so a refused allocation leaves every
    // flag at its default.
    fw->fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_boot_options("quiet noinitrd efi=debug"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_level, 7);
    EXPECT_EQ(noinitrd_flag, 0);
}

TEST_F(OptionsTest, OnlyTheFirst1023BytesAreRead)
{
    // 1017 filler bytes plus the 6 of " quiet" make exactly 1023, so the whole word is read.
    std::string line = std::string(1017, 'x') + " quiet";  // "quiet" ends at byte 1023
    EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(console_level, 4);
    ASSERT_EQ(fw->pool_blocks().size(), 0u);

    // The first parse left the level at 4, which would hide whether the second one changed it.
    reset_stub_state();
    // With 1018 filler bytes the line is 1024 long. The parser sees "quie", which matches no
    // option.
    line = std::string(1018, 'x') + " quiet"; // its last byte is cut off
    parse_boot_options(line.c_str());
    EXPECT_EQ(console_level, 7);
}

struct SplitCase {
    std::string word; // the text handed to take_next_param
    std::string param;
    // No value means a null pointer, as for "quiet". "a=" gives an empty string instead.
    std::optional<std::string> value;
    std::string rest; // where the next word starts
};

// The first equals sign past the first character splits, so "=x=y" gives "=x" and "y", and "a=b=c"
// gives "a" and "b=c". Spaces inside quotes do not end a word. A quote is dropped only where it
// opens the word or the value, or closes the word: "\"a b\"=c" keeps the quote before the equals
// sign, and an unclosed quote runs to the end of the text.
const SplitCase split_cases[] = {
    {"quiet", "quiet", std::nullopt, ""},
    {"quiet  next", "quiet", std::nullopt, "next"},
    {"a=b c", "a", "b", "c"},
    {"efi=\"debug,novamap\" x", "efi", "debug,novamap", "x"},
    {"\"efi=debug\"", "efi", "debug", ""},
    {"\"a b\"=c", "a b\"", "c", ""},
    {"=x=y", "=x", "y", ""},
    {"a=", "a", "", ""},
    {"a=b=c", "a", "b=c", ""},
    {"\" q", " q", std::nullopt, ""},
    {"\"open quote and more", "open quote and more", std::nullopt, ""},
    {"a=\"open value", "a", "open value", ""},
    {"a=\"", "a", "", ""},
    {"\"", "", std::nullopt, ""},
    {"x\"y z\"w next", "x\"y z\"w", std::nullopt, "next"},
    {"a=\"b\"c d", "a", "b\"c", "d"},
    {"k=\"v\" ", "k", "v", ""},
};

class SplitCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCases, ParameterValueAndNextWord)
{
    const SplitCase& c = GetParam();
    // The splitter takes a writable pointer, so each row's constant text is copied and given its
    // own terminating zero.
    std::vector<char> text(c.word.begin(), c.word.end());
    text.push_back(0);
    char* param = nullptr;
    // A non-null start value proves that the null of a word without a value was written by the
    // splitter.
    char* value = reinterpret_cast<char*>(1);
    char* next = take_next_param(text.data(), &param, &value);
    EXPECT_EQ(std::string(param), c.param);
    if (c.value) {
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value), *c.value);
    } else {
        EXPECT_EQ(value, nullptr);
    }
    // The size counts the terminating zero, so after the last word the result may point at that
    // zero but not beyond it.
    ASSERT_GE(next, text.data());
    ASSERT_LT(next, text.data() + text.size());
    EXPECT_EQ(std::string(next), c.rest);
}

INSTANTIATE_TEST_SUITE_P(Table, SplitCases, ::testing::ValuesIn(split_cases));

// An item matches only from comma to comma, so neither a prefix nor a suffix counts. Empty items
// are stepped over, and the empty one after "a," matches an empty name.
TEST(CommaList, MatchesWholeItemsOnly)
{
    EXPECT_EQ(comma_list_contains("debug", "debug"), 1);
    EXPECT_EQ(comma_list_contains("a,debug", "debug"), 1);
    EXPECT_EQ(comma_list_contains("debug,a", "debug"), 1);
    EXPECT_EQ(comma_list_contains("no_disable_early_pci_dma", "disable_early_pci_dma"), 0);
    EXPECT_EQ(comma_list_contains("debugger,xdebug", "debug"), 0);
    EXPECT_EQ(comma_list_contains("", "debug"), 0);
    EXPECT_EQ(comma_list_contains(",,debug", "debug"), 1);
    EXPECT_EQ(comma_list_contains("a,", ""), 1);
}

TEST_F(OptionsTest, SpareFlagIsClearedByEveryEfiOption)
{
    // Set by hand first, so that the 1 at the end can only come from the parse. Even an empty
    // value clears the flag.
    efi_spare_flag = 1;
    EXPECT_EQ(efi_spare_flag_is_clear(), 0);
    parse_boot_options("efi=");
    EXPECT_EQ(efi_spare_flag_is_clear(), 1);
}

} // namespace
