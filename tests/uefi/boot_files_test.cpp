// Files named in the load options, read from the boot volume into one block of pages.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "boot_files.h"
#include "memory.h"
#include "stub_test.h"

using fake_uefi::FakeFile;
using fake_uefi::Service;

namespace {

// The value both outputs hold before a call. A failed load must leave it in place, which is how
// run() and the direct calls see that nothing was written.
constexpr uint32_t untouched = 0x5a5a5a5a;
// The highest 32-bit address, used for both limits unless a test sets its own. Equal limits lead
// to a single allocation attempt per block, and the exact call counts in the tests below depend on
// that.
constexpr uint32_t no_limit = 0xffffffffu;

std::vector<uint8_t> bytes_of(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Data that shows where each byte came from.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> data(size);
    // i * 7 alone repeats every 256 bytes, so i >> 8 shifts each run of 256 by one more. With seed
    // 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1, which is 2 after truncation, so data moved by
    // 256 bytes does not compare equal.
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return data;
}

std::u16string repeat(char16_t unit, size_t count)
{
    return std::u16string(count, unit);
}

// Fixture for load_files_from_options against the fake firmware in fw. A test first adds files and
// load options, then calls load() or run(), and afterwards reads the firmware's call counts and
// logs and the console text. The order matters, because the files must be on the volume before the
// search opens them.
class BootFilesTest : public StubTest {
protected:
    BootFilesTest() { fw->add_boot_volume(); }

    // Whatever happened, nothing stays open and the firmware saw no misuse.
    void TearDown() override
    {
        // Pages are not counted here, since a successful load rightly leaves its block allocated;
        // run() checks those. GoogleTest calls TearDown after a fatal assertion in the body too,
        // so these checks also cover tests that stopped early.
        EXPECT_EQ(fw->open_file_count(), 0u);
        EXPECT_EQ(fw->live_pool_count(), 0u);
        for (const auto& v : fw->violations())
            ADD_FAILURE() << "firmware violation: " << v;
    }

    struct Result {
        EFI_STATUS status;
        uint32_t address;
        uint32_t size;
        // A copy of the block's bytes; stays empty after a failure or when the size is 0.
        std::vector<uint8_t> contents;
    };

    // Runs the search over exactly these units (no terminator added) and checks what is
    // left allocated: the block alone on success, nothing on failure (with the outputs
    // unwritten).
    Result load(const std::u16string& options, uint32_t soft = no_limit, uint32_t hard = no_limit)
    {
        fw->set_load_options(options, false);
        return run(soft, hard);
    }

    // Kept apart from load() for tests that set up the load options themselves: none at all, an
    // odd byte count or an odd address.
    Result run(uint32_t soft = no_limit, uint32_t hard = no_limit)
    {
        Result r{0, untouched, untouched, {}};
        // The prefix size is in bytes, not units: "dtb=" is four UTF-16 units of two bytes, hence
        // 8.
        r.status = load_files_from_options(fw->loaded_image(), u"dtb=", 8, soft, hard,
                                           &r.address, &r.size);
        if (r.status != EFI_SUCCESS) {
            EXPECT_EQ(r.address, untouched);
            EXPECT_EQ(r.size, untouched);
            EXPECT_EQ(fw->allocated_pages(), 0u) << "pages left after a failure";
            return r;
        }
        // No names, or only empty files, is a success without a block: the outputs are written as
        // 0 and no page stays allocated.
        if (r.size == 0) {
            EXPECT_EQ(r.address, 0u);
            EXPECT_EQ(fw->allocated_pages(), 0u);
        } else {
            // Whatever is allocated is one run of pages from the address, holding the files.
            uint64_t pages = fw->allocated_pages();
            // Only a lower bound, because the page count comes from the firmware's total;
            // BlockCases fixes the exact count.
            EXPECT_GE(pages * EFI_PAGE_SIZE, r.size);
            EXPECT_EQ(r.address & EFI_PAGE_MASK, 0u);
            // The run is tested with the total number of allocated pages, so a leftover block
            // elsewhere makes it fail as surely as a wrong address does.
            EXPECT_TRUE(fw->pages_allocated(r.address, pages, EfiLoaderData));
            const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.address));
            r.contents.assign(p, p + r.size);
        }
        return r;
    }

    // Gives every name a file whose contents are the name's UTF-8 form.
    void add_files_named(const std::vector<std::u16string>& names)
    {
        // As the contents spell the name, the concatenated block shows which files were read and
        // in what order. A name listed twice is added twice with the same contents, and the empty
        // name gets an empty file.
        for (const auto& name : names)
            fw->add_file(name, bytes_of(fake_uefi::to_utf8(name)));
    }
};

// --- Where names are found ---------------------------------------------------------------

TEST_F(BootFilesTest, NoPrefixTouchesNoFileSystem)
{
    for (const std::u16string& options :
         {std::u16string(), std::u16string(u"root=/dev/vda quiet")}) {
        Result r = load(options);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.address, 0u);
        EXPECT_EQ(r.size, 0u);
    }
    // The third variant: no load options at all, as opposed to the empty string above.
    fw->clear_load_options();
    Result r = run();
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 0u);
    // Without the prefix, even the lookup of the file system protocol must not happen, so an image
    // started from a device without one still loads.
    EXPECT_EQ(fw->call_count(Service::HandleProtocol), 0u);
    EXPECT_EQ(fw->call_count(Service::OpenVolume), 0u);
    EXPECT_EQ(fw->call_count(Service::AllocatePages), 0u);
    EXPECT_EQ(console(), "");
}

struct SearchCase {
    const char* label;
    std::u16string options;
    // Names as the volume receives them: leading separators dropped and each remaining '/' turned
    // into a backslash.
    std::vector<std::u16string> names; // handed to Open, in order
};

// Strings with a NUL inside carry their length, since a bare literal would end at the first NUL:
// "quiet", NUL and "dtb=a.dtb" make 5 + 1 + 9 = 15 units. Note the edge at the end of the options:
// "dtb=" with no unit after it opens nothing, while "dtb=/" or "dtb= quiet" has one and opens the
// empty name. Only space, LF and NUL end a name.
const SearchCase search_cases[] = {
    {"alone", u"dtb=a.dtb", {u"a.dtb"}},
    {"among words", u"root=/dev/vda dtb=a.dtb quiet", {u"a.dtb"}},
    {"one unit after the prefix", u"dtb=a", {u"a"}},
    {"prefix at the very end", u"quiet dtb=", {}},
    {"prefix alone", u"dtb=", {}},
    {"prefix cut short", u"quiet dtb", {}},
    {"after LF", u"quiet\ndtb=a.dtb", {u"a.dtb"}},
    {"after NUL", std::u16string(u"quiet\0dtb=a.dtb", 15), {u"a.dtb"}},
    {"after a terminating NUL", std::u16string(u"quiet\0\0\0dtb=b", 13), {u"b"}},
    {"beyond where the command line is cut", std::u16string(1100, u'x') + u" dtb=far", {u"far"}},
    {"inside a word", u"xdtb=a.dtb", {u"a.dtb"}},
    {"inside quotes", u"x=\"dtb=q.dtb\"", {u"q.dtb\""}},
    {"after a partial prefix", u"dtbdtb=a", {u"a"}},
    {"capitals", u"DTB=a.dtb Dtb=b", {}},
    {"slash separators", u"dtb=/boot/dtbs/a.dtb quiet", {u"boot\\dtbs\\a.dtb"}},
    {"mixed leading separators", u"dtb=\\/\\a/b", {u"a\\b"}},
    {"TAB, CR and quotes kept", u"dtb=a\tb\"c\r quiet", {u"a\tb\"c\r"}},
    {"LF ends a name", u"dtb=a\ndtb=b", {u"a", u"b"}},
    {"NUL ends a name", std::u16string(u"dtb=a\0dtb=b", 11), {u"a", u"b"}},
    {"space consumed, next search after it", u"dtb=a dtb=b", {u"a", u"b"}},
    {"a prefix inside a name is part of it", u"dtb=adtb=b", {u"adtb=b"}},
    {"the prefix as a name", u"dtb=dtb=a", {u"dtb=a"}},
    {"empty name before a space", u"dtb= quiet", {u""}},
    {"empty name before LF", u"dtb=\nx", {u""}},
    {"separator at the end", u"dtb=/", {u""}},
    {"separators to the end", u"dtb=//\\", {u""}},
    {"same name twice", u"dtb=a dtb=a", {u"a", u"a"}},
    {"non-ASCII name", u"dtb=\u00e9t\u00e9.dtb", {u"\u00e9t\u00e9.dtb"}},
};

// BootFilesTest already brings in the GoogleTest base class, so the parameter comes through
// WithParamInterface; TestWithParam would add that base a second time.
class SearchCases : public BootFilesTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchCases, OpenTheseNamesAndConcatenateThem)
{
    const SearchCase& c = GetParam();
    // Must come before load(), or the opens would fail with the file not found.
    add_files_named(c.names);
    Result r = load(c.options);
    ASSERT_EQ(r.status, EFI_SUCCESS) << c.label << ": " << console();
    EXPECT_EQ(fw->opened_names(), c.names) << c.label;
    std::string expected;
    for (const auto& name : c.names)
        expected += fake_uefi::to_utf8(name);
    EXPECT_EQ(std::string(r.contents.begin(), r.contents.end()), expected) << c.label;
    // The volume is opened once, on the first name, and only then.
    EXPECT_EQ(fw->call_count(Service::OpenVolume), c.names.empty() ? 0u : 1u) << c.label;
    EXPECT_EQ(console(), "") << c.label;
}

// Cases are named by index because the labels contain spaces, which GoogleTest does not accept in
// test names; the label is printed with a failure instead. A row inserted in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Table, SearchCases, ::testing::ValuesIn(search_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(BootFilesTest, LongNameIsCutAndItsRestSearched)
{
    // 300 units of name: the first 255 are opened, the other 45 hold a further name.
    std::u16string name = repeat(u'a', 260) + u"dtb=z" + repeat(u'b', 35);
    ASSERT_EQ(name.size(), 300u);
    // The cut after 255 units leaves five more 'a', then "dtb=z" and 35 'b'. The search finds the
    // prefix in that rest and takes "z" with the 35 'b' as a second name of 36 units.
    std::vector<std::u16string> names = {repeat(u'a', 255), u"z" + repeat(u'b', 35)};
    add_files_named(names);
    Result r = load(u"dtb=" + name + u" quiet");
    ASSERT_EQ(r.status, EFI_SUCCESS) << console();
    EXPECT_EQ(fw->opened_names(), names);
    EXPECT_EQ(r.size, 255u + 36u);
}

TEST_F(BootFilesTest, NameOfExactlyTheLongestLength)
{
    // 255 units and then a space: the space is not among the consumed units, so the
    // search goes on from it.
    std::u16string name = repeat(u'n', 255);
    add_files_named({name, u"b"});
    Result r = load(u"dtb=" + name + u" dtb=b");
    ASSERT_EQ(r.status, EFI_SUCCESS) << console();
    EXPECT_EQ(fw->opened_names(), (std::vector<std::u16string>{name, u"b"}));
}

TEST_F(BootFilesTest, OddLastByteIsNotAUnit)
{
    fw->add_file(u"a", bytes_of("A"));
    std::u16string text = u"dtb=ab";
    // Six units are 12 bytes, so 11 are announced: five whole units, "dtb=a", and half of the 'b'.
    // Rounding up would ask for "ab" and read past the announced size.
    fw->set_load_options_bytes(text.data(), static_cast<uint32_t>(text.size() * 2 - 1));
    Result r = run();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fw->opened_names(), (std::vector<std::u16string>{u"a"}));
}

TEST_F(BootFilesTest, LoadOptionsAtAnOddAddress)
{
    fw->add_file(u"x.dtb", bytes_of("X"));
    std::u16string text = u"quiet dtb=x.dtb";
    // One spare byte in front, so that the text can start at data() + 1. The vector's storage is
    // aligned, which makes that address odd and every unit misaligned.
    std::vector<uint8_t> storage(text.size() * 2 + 1);
    memcpy(storage.data() + 1, text.data(), text.size() * 2);
    fw->loaded_image()->LoadOptions = storage.data() + 1;
    fw->loaded_image()->LoadOptionsSize = static_cast<uint32_t>(text.size() * 2);
    Result r = run();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(std::string(r.contents.begin(), r.contents.end()), "X");
    // The loaded image still points into storage, which ends with this body, while the fixture and
    // its firmware live on into TearDown.
    fw->clear_load_options();
}

TEST_F(BootFilesTest, AnyPrefixAndItsSize)
{
    fw->add_file(u"k", bytes_of("K"));
    fw->set_load_options(u"initrd=k dtb=d", false);
    // Called directly, as run() always searches for "dtb=".
    uint32_t address = untouched, size = untouched;
    // An odd prefix size counts its whole units only: "initrd=" is 7 units.
    ASSERT_EQ(load_files_from_options(fw->loaded_image(), u"initrd=", 15, no_limit, no_limit,
                                      &address, &size),
              EFI_SUCCESS);
    EXPECT_EQ(fw->opened_names(), (std::vector<std::u16string>{u"k"}));
    EXPECT_EQ(size, 1u);
    // Size first, then address. The block is given back by hand here, since nothing else in this
    // test looks at the pages.
    return_firmware_pages(size, address);
}

// --- The block ---------------------------------------------------------------------------

struct BlockCase {
    const char* label;
    std::vector<size_t> sizes;  // of the files, in the order named
    // Counts each request, so a block that had to be replaced by a larger one adds one.
    uint32_t allocations;       // AllocatePages calls
    uint32_t pages;             // of the block
};

// A new block is needed only when the running total outgrows the pages in hand. 4000 + 96 = 4096
// still fits one page, 4000 + 97 needs a second. In 3000, 3000, 2000 the total goes 3000, 6000,
// 8000: one page, then two, and 8000 is still below 8192, so the third file causes no allocation.
// 20000 bytes take 5 pages, and 90000 take 22.
const BlockCase block_cases[] = {
    {"two small files share a page", {100, 200}, 1, 1},
    {"second file fills the first page", {4000, 96}, 1, 1},
    {"second file one byte too many", {4000, 97}, 2, 2},
    {"first file fills its page", {4096, 1}, 2, 2},
    {"three files, the last one in the second page", {3000, 3000, 2000}, 2, 2},
    {"large files", {20000, 70000}, 2, 22},
    {"empty file between", {10, 0, 10}, 1, 1},
    {"empty files only", {0, 0}, 0, 0},
    {"empty file first", {0, 5}, 1, 1},
};

class BlockCases : public BootFilesTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockCases, HoldTheFilesBackToBack)
{
    const BlockCase& c = GetParam();
    std::u16string options;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < c.sizes.size(); i++) {
        // A single digit after 'f', so a case can have at most ten files.
        std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        // Seeds 1, 41, 81 and so on keep the files apart, so swapped or overlapping files show up
        // in the comparison.
        auto data = pattern(c.sizes[i], static_cast<uint8_t>(i * 40 + 1));
        expected.insert(expected.end(), data.begin(), data.end());
        fw->add_file(name, data);
        // The space ends each name, the last one included.
        options += u"dtb=" + name + u" ";
    }
    Result r = load(options);
    ASSERT_EQ(r.status, EFI_SUCCESS) << c.label << ": " << console();
    EXPECT_EQ(r.size, expected.size()) << c.label;
    EXPECT_TRUE(r.contents == expected) << c.label;
    EXPECT_EQ(fw->call_count(Service::AllocatePages), c.allocations) << c.label;
    EXPECT_EQ(fw->allocated_pages(), c.pages) << c.label;
    // Every block but the last was given back whole.
    EXPECT_EQ(fw->free_pages_log().size(), c.allocations ? c.allocations - 1 : 0) << c.label;
    for (const auto& freed : fw->free_pages_log())
        EXPECT_EQ(freed.status, EFI_SUCCESS) << c.label;
    EXPECT_EQ(console(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, BlockCases, ::testing::ValuesIn(block_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(BootFilesTest, ReadsAgainUntilTheFileIsComplete)
{
    auto data = pattern(10000, 3);
    // Each Read delivers at most 3000 bytes, so 10000 take 3000 + 3000 + 3000 + 1000: four calls,
    // with no further one to detect the end of the file.
    fw->add_file(u"big.dtb", data).read_cap = 3000;
    Result r = load(u"dtb=big.dtb");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(r.contents == data);
    EXPECT_EQ(fw->call_count(Service::FileRead), 4u);
}

TEST_F(BootFilesTest, OpensReadOnlyRelativeToTheRoot)
{
    fw->add_file(u"a", bytes_of("A"));
    // Any other open mode would be refused by the read-only fake volume.
    Result r = load(u"dtb=a");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fw->call_count(Service::FileOpen), 1u);
    // A single call is enough, so the size is obtained without a first attempt that only asks how
    // large the buffer must be.
    EXPECT_EQ(fw->call_count(Service::FileGetInfo), 1u);
    // The file and the root.
    EXPECT_EQ(fw->call_count(Service::FileClose), 2u);
}

// --- Limits ------------------------------------------------------------------------------

struct LimitCase {
    const char* label;
    uint32_t soft_offset;      // limits relative to the arena's start
    uint32_t hard_offset;
    EFI_STATUS first_failure;  // injected into the first AllocatePages (0: none)
    uint32_t calls;
    EFI_STATUS status;
    // One entry per expected AllocatePages call, in order; the test indexes it by call number, so
    // its length must equal calls.
    std::vector<uint32_t> limits_asked; // relative to the arena's start
};

constexpr uint32_t MiB = 1 << 20;

// Limits are inclusive, so each ends in 0xfff, the last byte of a page. The 6000-byte file needs
// two pages, and a limit of 0xfff leaves just one page of the arena, which forces
// EFI_OUT_OF_RESOURCES. Only that status at the soft limit leads to a second try at the hard one,
// and a soft limit not below the hard one is skipped.
const LimitCase limit_cases[] = {
    {"soft limit that fits", 8 * MiB + 0xfff, 16 * MiB + 0xfff, 0, 1, EFI_SUCCESS,
     {8 * MiB + 0xfff}},
    {"soft limit too low: retried at the hard one", 0xfff, 16 * MiB + 0xfff, 0, 2, EFI_SUCCESS,
     {0xfff, 16 * MiB + 0xfff}},
    {"out of resources at the soft limit", 8 * MiB + 0xfff, 16 * MiB + 0xfff,
     EFI_OUT_OF_RESOURCES, 2, EFI_SUCCESS, {8 * MiB + 0xfff, 16 * MiB + 0xfff}},
    {"other failures are not retried", 8 * MiB + 0xfff, 16 * MiB + 0xfff, EFI_NOT_FOUND, 1,
     EFI_NOT_FOUND, {8 * MiB + 0xfff}},
    {"equal limits: the hard one alone", 8 * MiB + 0xfff, 8 * MiB + 0xfff, 0, 1, EFI_SUCCESS,
     {8 * MiB + 0xfff}},
    {"soft above hard: the hard one alone", 16 * MiB + 0xfff, 8 * MiB + 0xfff, 0, 1,
     EFI_SUCCESS, {8 * MiB + 0xfff}},
    {"hard limit alone out of resources", 16 * MiB + 0xfff, 0xfff, 0, 1,
     EFI_OUT_OF_RESOURCES, {0xfff}},
};

class LimitCases : public BootFilesTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitCases, ChooseTheAllocation)
{
    const LimitCase& c = GetParam();
    fw->add_file(u"a", pattern(6000, 9));
    // 0 is EFI_SUCCESS and stands for no injection.
    if (c.first_failure)
        fw->fail_call(Service::AllocatePages, 1, c.first_failure);
    uint32_t base = fw->arena_base();
    Result r = load(u"dtb=a", base + c.soft_offset, base + c.hard_offset);
    EXPECT_EQ(r.status, c.status) << c.label;
    const auto& log = fw->allocate_pages_log();
    // Fatal on mismatch, because the loop below uses the log index to read limits_asked.
    ASSERT_EQ(log.size(), c.calls) << c.label;
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].allocate_type, AllocateMaxAddress) << c.label;
        EXPECT_EQ(log[i].type, EfiLoaderData) << c.label;
        EXPECT_EQ(log[i].pages, 2u) << c.label;
        // AllocateMaxAddress takes the limit and returns the block's address in the same variable,
        // so only a failed call still shows the limit it was given. For the successful one, the
        // end of the block is checked below.
        if (log[i].status != EFI_SUCCESS) {
            EXPECT_EQ(log[i].address, base + c.limits_asked[i]) << c.label;
        }
    }
    if (r.status == EFI_SUCCESS) {
        // The last byte of the two pages may lie exactly on the limit. For 8 MiB + 0xfff the
        // highest block starts at 8 MiB - 0x1000 from the base, and adding 0x1fff gives the limit
        // again. The 64-bit sum cannot wrap.
        EXPECT_LE(uint64_t(r.address) + 0x2000 - 1, base + c.limits_asked.back()) << c.label;
        EXPECT_EQ(console(), "");
    } else {
        EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LimitCases, ::testing::ValuesIn(limit_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// --- Failures ----------------------------------------------------------------------------

TEST_F(BootFilesTest, AbsentOutputs)
{
    fw->add_file(u"a", bytes_of("A"));
    fw->set_load_options(u"dtb=a", false);
    uint32_t slot = untouched;
    EXPECT_EQ(load_files_from_options(fw->loaded_image(), u"dtb=", 8, no_limit, no_limit,
                                      nullptr, &slot),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_from_options(fw->loaded_image(), u"dtb=", 8, no_limit, no_limit, &slot,
                                      nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(slot, untouched);
    // The outputs are checked before anything else: although the options name an existing file,
    // the firmware is not called once.
    EXPECT_TRUE(fw->call_log().empty());
}

TEST_F(BootFilesTest, NoFileSystemOnTheImagesDevice)
{
    // A fresh handle carries no file system protocol, so the boot volume added by the fixture can
    // no longer be reached from the image.
    fw->loaded_image()->DeviceHandle = fw->create_handle();
    Result r = load(u"dtb=a");
    EXPECT_EQ(r.status, EFI_UNSUPPORTED);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    EXPECT_EQ(fw->call_count(Service::OpenVolume), 0u);
}

struct FailureCase {
    const char* label;
    std::u16string options;
    Service service;
    // Counted from 1 over the whole load, not per file.
    uint32_t nth;
    EFI_STATUS injected;
    EFI_STATUS status;
    std::string message;
};

// Each status comes back exactly as injected. For Read, calls 1 and 2 belong to file a (1500 + 500
// bytes), so call 3 is the first one for b. The EFI_OUT_OF_RESOURCES row is final after one call
// because the default limits are equal and leave nothing to retry.
const FailureCase failure_cases[] = {
    {"OpenVolume", u"dtb=a", Service::OpenVolume, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
     "EFI stub: ERROR: Failed to open volume\r\n"},
    {"Open of the first file", u"dtb=a dtb=b", Service::FileOpen, 1, EFI_ACCESS_DENIED,
     EFI_ACCESS_DENIED, "EFI stub: ERROR: Failed to open file: a\r\n"},
    {"Open of the second file", u"dtb=a dtb=b", Service::FileOpen, 2, EFI_NOT_FOUND,
     EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: b\r\n"},
    {"GetInfo of the first file", u"dtb=a dtb=b", Service::FileGetInfo, 1, EFI_DEVICE_ERROR,
     EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\r\n"},
    {"GetInfo of the second file", u"dtb=a dtb=b", Service::FileGetInfo, 2,
     EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED, "EFI stub: ERROR: Failed to get file info\r\n"},
    {"allocation for the first file", u"dtb=a dtb=b", Service::AllocatePages, 1,
     EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
    {"allocation for the second file", u"dtb=a dtb=b", Service::AllocatePages, 2,
     EFI_NOT_FOUND, EFI_NOT_FOUND, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
    {"first Read", u"dtb=a dtb=b", Service::FileRead, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
     "EFI stub: ERROR: Failed to read file\r\n"},
    {"Read of the second file", u"dtb=a dtb=b", Service::FileRead, 3, EFI_DEVICE_ERROR,
     EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
    {"later Read of the first file", u"dtb=a", Service::FileRead, 2, EFI_NO_MEDIA,
     EFI_NO_MEDIA, "EFI stub: ERROR: Failed to read file\r\n"},
};

class FailureCases : public BootFilesTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureCases, ReleaseEverythingAndReportTheStatus)
{
    const FailureCase& c = GetParam();
    // a: two Reads (2000 bytes by 1500); b: one page more, so it needs a new block.
    fw->add_file(u"a", pattern(2000, 1)).read_cap = 1500;
    fw->add_file(u"b", pattern(4000, 2));
    fw->fail_call(c.service, c.nth, c.injected);
    // load() itself checks that no page stays allocated and that the outputs are unwritten, at
    // whichever stage the failure struck.
    Result r = load(c.options);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(console(), c.message) << c.label;
    // Every page allocated on the way was given back, and the root was closed (TearDown).
    for (const auto& freed : fw->free_pages_log())
        EXPECT_EQ(freed.status, EFI_SUCCESS) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, FailureCases, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(BootFilesTest, MissingFileIsNamedInTheMessage)
{
    fw->add_file(u"a", bytes_of("A"));
    Result r = load(u"dtb=a dtb=/dtbs/\u00e9.dtb");
    EXPECT_EQ(r.status, EFI_NOT_FOUND);
    // The message shows the name as it was opened, without the leading separator and with a
    // backslash, in UTF-8: U+00E9 becomes the bytes C3 A9.
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to open file: dtbs\\\xc3\xa9.dtb\r\n");
}

// A driver whose Read answers success but delivers nothing before the file is complete,
// or claims more than it was asked for: the file counts as unreadable.
struct ShortReadCase {
    const char* label;
    // Bytes the file really holds, as opposed to the size it reports in the next field.
    size_t data;
    uint64_t reported;
    // Added to the byte count that a Read claims to have delivered.
    uint32_t over_report;
    uint32_t reads;
};

// With 100 bytes behind a reported 300, the first Read gives 100 and the second gives 0, which
// ends the attempt after two. An empty file fails on its first Read, and a claim of 101 bytes for
// a request of 100 fails at once.
const ShortReadCase short_read_cases[] = {
    {"file shorter than its size", 100, 300, 0, 2},
    {"nothing at all", 0, 10, 0, 1},
    {"more than asked", 100, 100, 1, 1},
};

class ShortReads : public BootFilesTest, public ::testing::WithParamInterface<ShortReadCase> {};

TEST_P(ShortReads, AreReadFailures)
{
    const ShortReadCase& c = GetParam();
    fw->add_file(u"a", bytes_of("first"));
    FakeFile& b = fw->add_file(u"b", pattern(c.data, 5));
    b.reported_size = c.reported;
    b.over_report = c.over_report;
    Result r = load(u"dtb=a dtb=b");
    // The Read calls themselves answered success, so there is no firmware status to pass on and
    // EFI_LOAD_ERROR takes its place.
    EXPECT_EQ(r.status, EFI_LOAD_ERROR) << c.label;
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to read file\r\n") << c.label;
    // The 1 is the single Read that file a takes.
    EXPECT_EQ(fw->call_count(Service::FileRead), 1 + c.reads) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, ShortReads, ::testing::ValuesIn(short_read_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(BootFilesTest, FilesBeyondThirtyTwoBitsAreRefused)
{
    // A size whose low 32 bits are small, and one that carries the total past 4 GiB:
    // neither may wrap into a small block that Read then overruns.
    for (uint64_t size : {0x100000010ull, 0xfffffff0ull}) {
        // A new firmware for each size starts the call counts at zero; the volume added by the
        // constructor is gone with the old one and has to be added again.
        restart_firmware(fake_uefi::Config());
        fw->add_boot_volume();
        fw->add_file(u"a", pattern(100, 1));
        // With the 100 bytes of a, the totals cut to 32 bits would be 116 and 84. Both fit the
        // page already allocated, so no larger block would be requested.
        fw->add_file(u"b", pattern(16, 2)).reported_size = size;
        Result r = load(u"dtb=a dtb=b");
        EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES) << size;
        EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
        EXPECT_EQ(fw->call_count(Service::FileRead), 1u) << "only a was read";
        EXPECT_EQ(fw->call_count(Service::AllocatePages), 1u);
        // Checked inside the loop because TearDown sees only the firmware of the last round.
        EXPECT_EQ(fw->open_file_count(), 0u);
    }
}

TEST_F(BootFilesTest, LargestTotalStillAddressable)
{
    // Sizes up to the 32-bit total are taken at their word; the firmware then has to find
    // the memory (here it has not).
    fw->add_file(u"a", pattern(100, 1));
    // Together with the 100 bytes of a, the total is exactly 0xffffffff, the largest value that
    // fits the 32-bit size output.
    fw->add_file(u"b", {}).reported_size = 0xffffffffull - 100;
    Result r = load(u"dtb=a dtb=b");
    EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
    // Fatal on mismatch, since the next line reads the second entry.
    ASSERT_EQ(fw->allocate_pages_log().size(), 2u);
    // 0xffffffff bytes round up to 0x100000 pages. Adding 0xfff in 32 bits before the shift would
    // wrap and give 0 pages, so the rounding must not overflow.
    EXPECT_EQ(fw->allocate_pages_log()[1].pages, 0x100000u);
}

} // namespace
