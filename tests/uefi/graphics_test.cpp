// The "video" request, graphics device and mode choice, the mode list and its key wait,
// and the screen_description record.

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_firmware/fake_devices.h"
#include "graphics.h"
#include "options.h"
#include "periphery.h"
#include "stub_test.h"
#include "uefi/dorva_guids.h"

using fake_uefi::FakeGraphics;
using fake_uefi::GraphicsMode;
using fake_uefi::Service;

namespace {

// --- The "video" value ---------------------------------------------------------------------

struct VideoCase {
    const char* value;
    // The kinds used in the table are 0 for nothing accepted, 1 for a mode number, 2 for a
    // resolution, 3 for auto and 4 for list. For a resolution, format is -1 when none is named, 0
    // for rgb and 1 for bgr, and depth 0 means that none was given.
    video_request_fields expected;
};

// Commas separate items, and an item counts only if it parses to its end. In
// "auto,bogus,1x1-bgr,mode=9x", auto sets kind 3, bogus changes nothing, 1x1-bgr writes {2, 1, 1,
// 1, 0}, and mode=9x is rejected without disturbing that result. Numbers that are too large are
// cut, not refused: 4294967299 - 2^32 = 3, and depth 288 - 256 = 32.
const VideoCase video_cases[] = {
    {"", {0, 0, 0, 0, 0}},
    {"mode=", {1, 0, 0, 0, 0}},
    {"mode=0x10", {1, 16, 0, 0, 0}},
    {"mode=010", {1, 8, 0, 0, 0}},
    {"mode=08", {0, 0, 0, 0, 0}},   // the octal number stops at '8'
    {"mode=9", {1, 9, 0, 0, 0}},
    {"mode=3x", {0, 0, 0, 0, 0}},
    {"mode=4294967299", {1, 3, 0, 0, 0}}, // low 32 bits
    {"1024x768", {2, 1024, 768, -1, 0}},
    {"1024x768-32", {2, 1024, 768, -1, 32}},
    {"1024x768-288", {2, 1024, 768, -1, 32}}, // low 8 bits of the depth
    // '0' and '9' begin each number; leading zeros are decimal, not octal.
    {"0640x480", {2, 640, 480, -1, 0}},
    {"640x0480", {2, 640, 480, -1, 0}},
    {"640x480-030", {2, 640, 480, -1, 30}},
    {"960x540", {2, 960, 540, -1, 0}},
    {"1600x900", {2, 1600, 900, -1, 0}},
    {"1920x1080-9", {2, 1920, 1080, -1, 9}},
    {"800x600-rgb", {2, 800, 600, 0, 0}},
    {"800x600-bgr", {2, 800, 600, 1, 0}},
    {"1024x768-rgbx", {0, 0, 0, 0, 0}},
    {"1024x768-", {0, 0, 0, 0, 0}},
    {"1024x768x", {0, 0, 0, 0, 0}},
    {"1024X768", {0, 0, 0, 0, 0}},
    {"1024x", {0, 0, 0, 0, 0}},
    {"autox", {0, 0, 0, 0, 0}},
    {"Auto", {0, 0, 0, 0, 0}},
    {"auto", {3, 0, 0, 0, 0}},
    {",,auto,", {3, 0, 0, 0, 0}},
    {"list", {4, 0, 0, 0, 0}},
    {"listing,list", {4, 0, 0, 0, 0}},
    {"1024x768-32,mode=3", {1, 3, 768, -1, 32}}, // fields the item does not write stay
    {"mode=3,list", {4, 3, 0, 0, 0}},
    {"auto,bogus,1x1-bgr,mode=9x", {2, 1, 1, 1, 0}},
};

// Each row runs as a test of its own. The rows that expect all zeros rely on video_request being
// zero when the test starts, because a rejected item leaves the request untouched.
class VideoCases : public StubTest, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(VideoCases, FillTheRequest)
{
    const VideoCase& c = GetParam();
    SCOPED_TRACE(c.value);
    // The parser hands back no result here; its effect is seen only in the global video_request.
    parse_video_request(c.value);
    EXPECT_EQ(video_request.request_kind, c.expected.request_kind);
    EXPECT_EQ(video_request.mode_or_width, c.expected.mode_or_width);
    EXPECT_EQ(video_request.requested_height, c.expected.requested_height);
    EXPECT_EQ(video_request.requested_format, c.expected.requested_format);
    EXPECT_EQ(video_request.requested_depth, c.expected.requested_depth);
    // Malformed values are dropped silently, so no row may print anything.
    EXPECT_EQ(console(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, VideoCases, ::testing::ValuesIn(video_cases));

// The request is not cleared between calls: a later option replaces only the fields that its own
// items write.
TEST_F(StubTest, LaterVideoOptionsBuildOnEarlierOnes)
{
    parse_video_request("auto");
    parse_video_request("list");
    EXPECT_EQ(video_request.request_kind, video_request_list);
    parse_video_request("640x480-24");
    // A mode item writes just the kind and the number, so the depth of 24 from the resolution
    // before it is still there afterwards.
    parse_video_request("mode=1");
    EXPECT_EQ(video_request.request_kind, video_request_mode);
    EXPECT_EQ(video_request.requested_depth, 24);
}

// Text shorter than the prefix is no match, while an empty prefix matches any text.
TEST_F(StubTest, StartsWithTextComparesThePrefixOnly)
{
    EXPECT_EQ(starts_with_text("mode=3", "mode="), 1);
    EXPECT_EQ(starts_with_text("mode", "mode="), 0);
    EXPECT_EQ(starts_with_text("anything", ""), 1);
}

// --- Depth and colour fields ---------------------------------------------------------------

struct MaskCase {
    uint32_t mask;
    // An empty mask gives 0 for both. A shift of 0 is also what a mask starting at bit 0 gives, so
    // only the width tells the two apart.
    uint8_t shift, width;
};

TEST(MaskShiftAndWidth, SpanFromLowestToHighestBit)
{
    // The width counts from the lowest set bit to the highest, holes included: 0x00f00f00 runs
    // from bit 8 to bit 23, so its width is 23 - 8 + 1 = 16. The full mask covers the edge where
    // the width reaches 32.
    const MaskCase cases[] = {{0, 0, 0},           {1, 0, 1},          {0xff0000, 16, 8},
                              {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x00f00f00, 8, 16}};
    for (const MaskCase& c : cases) {
        // Both outputs start with a value no case expects, so a result of 0 proves that the
        // function wrote it.
        uint8_t shift = 0xaa, width = 0xaa;
        mask_shift_and_width(c.mask, &shift, &width);
        EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
        EXPECT_EQ(width, c.width) << std::hex << c.mask;
    }
}

// For a bit-mask mode the depth is the span of all four masks taken together: 0xf00000 and 0x0f
// reach from bit 0 to bit 23, which makes 24 despite the gap. Other formats, even unknown ones,
// count as 32 whatever the masks hold. This measure serves mode selection; the record's depth_bits
// is computed differently, as ColourCases shows.
TEST(DepthOfPixelFormat, OnlyBitMaskModesAreMeasured)
{
    EFI_PIXEL_BITMASK rgb24 = {0xff0000, 0xff00, 0xff, 0};
    EFI_PIXEL_BITMASK gaps = {0xf00000, 0, 0x0f, 0};
    EFI_PIXEL_BITMASK none = {0, 0, 0, 0};
    EFI_PIXEL_BITMASK ones = {~0u, ~0u, ~0u, ~0u};
    EXPECT_EQ(depth_of_pixel_format(PixelBitMask, rgb24), 24);
    EXPECT_EQ(depth_of_pixel_format(PixelBitMask, gaps), 24);
    EXPECT_EQ(depth_of_pixel_format(PixelBitMask, none), 0);
    EXPECT_EQ(depth_of_pixel_format(PixelBitMask, ones), 32);
    EXPECT_EQ(depth_of_pixel_format(PixelRedGreenBlueReserved8BitPerColor, none), 32);
    EXPECT_EQ(depth_of_pixel_format(PixelBltOnly, rgb24), 32);
    EXPECT_EQ(depth_of_pixel_format(-1, rgb24), 32);
}

// --- Device and mode choice ----------------------------------------------------------------

constexpr uint32_t rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t bitmask = PixelBitMask;
constexpr uint32_t blt = PixelBltOnly;
// No reserved mask, so the highest bit is 23 and the mode counts as 24 bits deep.
constexpr EFI_PIXEL_BITMASK masks24 = {0xff0000, 0xff00, 0xff, 0};
// The reserved mask reaches bit 31, so this mode counts as 32 bits deep and ties with rgb and bgr.
constexpr EFI_PIXEL_BITMASK masks32 = {0xff0000, 0xff00, 0xff, 0xff000000};

// Tests install one or more fake devices, optionally set a video request, and then call run() or
// run_with(). The results are the returned record, the saved status, the console text and the
// calls each fake has logged.
class GraphicsTest : public StubTest {
protected:
    // Devices are offered in the order in which they are installed, which matters to the tests of
    // device choice. With console set, the device also counts as one that drives the console. The
    // returned reference stays valid when more devices are added, since the vector holds pointers
    // and not the fakes themselves.
    FakeGraphics& device(std::vector<GraphicsMode> modes, uint32_t current, bool console = false,
                         uint64_t base = 0x80000000u)
    {
        devices.push_back(std::make_unique<FakeGraphics>(std::move(modes), current, base));
        devices.back()->install(console);
        return *devices.back();
    }

    // The entry flow's graphics step; the record, or NULL when it was dropped. Whatever the
    // outcome, the firmware saw no misuse (such as QueryMode at or above MaxMode).
    screen_description* run()
    {
        screen_description* record = graphics_step();
        EXPECT_EQ(fw->violations(), std::vector<std::string>{});
        return record;
    }

    // Three steps in a fixed order: ask for the size of the handle list, create the record, then
    // fill it. Tests that make the nth call of a service fail depend on this order.
    screen_description* graphics_step()
    {
        // A size of 0 with no buffer makes this a pure size query. EFI_BUFFER_TOO_SMALL is the
        // answer when graphics handles exist, and any other answer ends the step before anything
        // is allocated.
        UINTN bytes = 0;
        if (fw->boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                              nullptr, &bytes,
                                              nullptr) != EFI_BUFFER_TOO_SMALL)
            return nullptr;
        screen_description* record = create_screen_description_table();
        if (record == nullptr)
            return nullptr;
        // The status is kept in the fixture so that a test can tell why no record came back. It is
        // left as it was when the step ends earlier than this.
        status = configure_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes);
        if (status != EFI_SUCCESS) {
            // By now the record is both allocated and installed as a configuration table, so a
            // failure has to undo both.
            drop_screen_description_table(record);
            return nullptr;
        }
        return record;
    }

    // The parsed request stays in force, so a later plain run() in the same test repeats it.
    screen_description* run_with(const char* video)
    {
        parse_video_request(video);
        return run();
    }

    // The only pool block left is the record.
    void expect_only_the_record_left(const screen_description* record)
    {
        // A failed ASSERT leaves only this helper, not the test that called it. It stands first
        // because the checks below need the record to be a live block.
        ASSERT_EQ(fw->live_pool_count(), 1u);
        auto block = fw->pool_block(record);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->size, 64u);
        // Memory of this type is kept after boot services end, so the record can still be read by
        // the operating system.
        EXPECT_EQ(block->type, static_cast<uint32_t>(EfiRuntimeServicesData));
        EXPECT_EQ(fw->config_table(DORVA_EFI_SCREEN_DESCRIPTION_GUID), record);
        EXPECT_TRUE(fw->violations().empty());
    }

    // Owns the fakes. Tests that restart the firmware clear this list before adding devices, so
    // that each row deals with its own device only.
    std::vector<std::unique_ptr<FakeGraphics>> devices;
    EFI_STATUS status = EFI_SUCCESS;
};

// The mode has 1040 pixels per line but shows only 1024, so the line and frame sizes must come
// from the stride and not from the visible width.
TEST_F(GraphicsTest, DescribesAnRgbFramebuffer)
{
    device({{1024, 768, rgb, {}, 1040}}, 0);
    screen_description* r = run();
    ASSERT_NE(r, nullptr);
    expect_only_the_record_left(r);

    uint8_t expected[64] = {};
    expected[0x0f] = 0x70;
    // The values are copied in with memcpy because some offsets, such as 0x36, are not aligned for
    // their type.
    auto put16 = [&](int at, uint16_t v) { memcpy(expected + at, &v, 2); };
    auto put32 = [&](int at, uint32_t v) { memcpy(expected + at, &v, 4); };
    put16(0x12, 1024);
    put16(0x14, 768);
    put16(0x16, 32);
    put32(0x18, 0x80000000u);
    // A line is 1040 * 4 = 4160 bytes, and 768 lines make 3194880 bytes. Using the visible width
    // would give 3145728.
    put32(0x1c, 1040 * 4 * 768);
    put16(0x24, 1040 * 4);
    // Pairs of size and shift for red, green, blue and reserved: red is 8 bits at shift 0,
    // reserved 8 bits at shift 24.
    const uint8_t colours[] = {8, 0, 8, 8, 8, 16, 8, 24};
    memcpy(expected + 0x26, colours, sizeof colours);
    put16(0x32, 1);
    put32(0x36, 1);
    EXPECT_EQ(memcmp(r, expected, 64), 0) << "every byte, the unused ones 0";
    EXPECT_EQ(console(), "");
    // Without a video request the current mode is described and never set again.
    EXPECT_TRUE(devices[0]->set_mode_calls().empty());
}

struct ColourCase {
    uint32_t format;
    EFI_PIXEL_BITMASK masks;
    uint8_t colours[8]; // bits and shift of red, green, blue, reserved
    // The sum of the four field sizes. The line size follows from it: 800 pixels of 24 bits make
    // 800 * 24 / 8 = 2400 bytes.
    uint16_t depth_bits;
    uint16_t line_bytes; // for 800 pixels per line
};

// In the 16-bit row, 0xf800 covers bits 11 to 15, giving size 5 and shift 11; the fields add up to
// 5 + 6 + 5 = 16 bits, or 1600 bytes per line. A bit-mask mode with empty masks is still usable
// and yields a record whose depth and line size are 0.
const ColourCase colour_cases[] = {
    {rgb, {}, {8, 0, 8, 8, 8, 16, 8, 24}, 32, 3200},
    {bgr, {}, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 3200},
    {0x80000000u, {}, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 3200}, // negative: usable, as bgr
    {bitmask, masks24, {8, 16, 8, 8, 8, 0, 0, 0}, 24, 2400},
    {bitmask, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    {bitmask, {0xf800, 0x07e0, 0x001f, 0}, {5, 11, 6, 5, 5, 0, 0, 0}, 16, 1600},
    // Overlapping masks: the sum of the field sizes, not the span.
    {bitmask, {~0u, ~0u, ~0u, ~0u}, {32, 0, 32, 0, 32, 0, 32, 0}, 128, 12800},
};

class ColourCases : public GraphicsTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourCases, FollowThePixelFormat)
{
    const ColourCase& c = GetParam();
    device({{800, 600, c.format, c.masks, 800}}, 0);
    screen_description* r = run();
    ASSERT_NE(r, nullptr);
    // The eight colour bytes are compared as one block, starting at offset 0x26 of the record.
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t*>(r) + 0x26, c.colours, 8), 0);
    EXPECT_EQ(r->depth_bits, c.depth_bits);
    EXPECT_EQ(r->line_bytes, c.line_bytes);
    // The frame size is the line size times the height, so it is 0 as well when the masks are
    // empty.
    EXPECT_EQ(r->frame_bytes, uint32_t(c.line_bytes) * 600);
}

INSTANTIATE_TEST_SUITE_P(Table, ColourCases, ::testing::ValuesIn(colour_cases));

TEST_F(GraphicsTest, LineBytesAndFrameBytesKeepTheStoredWidths)
{
    // 70000 pixels of 4 bytes: line_bytes keeps the low 16 bits of 280000, and frame_bytes
    // is made from that stored value.
    device({{0x11170, 2, rgb, {}, 70000}}, 0);
    screen_description* r = run();
    ASSERT_NE(r, nullptr);
    // 0x11170 is 70000, and only its low 16 bits, 0x1170 or 4464, fit the field.
    EXPECT_EQ(r->frame_width, 0x1170);
    EXPECT_EQ(r->line_bytes, 280000 & 0xffff);
    // 280000 - 4 * 65536 = 17856 is what line_bytes holds, so two lines give 35712 and not 560000.
    EXPECT_EQ(r->frame_bytes, (280000u & 0xffff) * 2);
}

TEST_F(GraphicsTest, FrameBufferAbove4GiB)
{
    // The 64-bit base is split into two 32-bit halves: 0x12 above and 0x34500000 below.
    device({{640, 480, rgb}}, 0, false, 0x1234500000ull);
    screen_description* r = run();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frame_base_low, 0x34500000u);
    EXPECT_EQ(r->frame_base_high, 0x12u);
    EXPECT_EQ(r->capability_flags, 3u);
}

// The first device is usable but only a fallback, since it does not drive the console. The second
// is skipped for its format, the third fits on both counts, and the fourth comes too late because
// the first match wins.
TEST_F(GraphicsTest, PrefersTheConsoleDeviceWithAUsableMode)
{
    device({{640, 480, rgb}}, 0);
    device({{1280, 1024, blt}}, 0, true); // drives the console, but has no framebuffer
    device({{800, 600, bgr}}, 0, true);
    device({{1024, 768, rgb}}, 0, true);
    screen_description* r = run();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frame_width, 800);
}

// Being usable comes before being first: the blt device is passed over, and the 640 pixel device
// beats the equally usable one behind it.
TEST_F(GraphicsTest, WithoutAConsoleDeviceTheFirstUsableOneIsTaken)
{
    device({{1280, 1024, blt}}, 0);
    device({{640, 480, rgb}}, 0);
    device({{800, 600, rgb}}, 0);
    screen_description* r = run();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frame_width, 640);
}

TEST_F(GraphicsTest, OnlyBltDevicesGiveNoRecord)
{
    device({{1280, 1024, blt}}, 0, true);
    // Format 7 lies beyond the known formats and has no usable framebuffer, unlike the value with
    // the top bit set in colour_cases, which is read as negative and accepted.
    device({{640, 480, 7}}, 0);
    EXPECT_EQ(run(), nullptr);
    // The record was created before the devices were examined, so the checks below also prove that
    // it was taken back.
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(fw->config_table(DORVA_EFI_SCREEN_DESCRIPTION_GUID), nullptr);
    EXPECT_EQ(fw->live_pool_count(), 0u);
    EXPECT_EQ(console(), "");
}

TEST_F(GraphicsTest, NoGraphicsHandleNoRecord)
{
    EXPECT_EQ(run(), nullptr);
    // The size query finds no handle, so the step ends before a record is allocated.
    EXPECT_EQ(fw->call_count(Service::AllocatePool), 0u);
    EXPECT_EQ(fw->config_table_count(), 0u);
}

TEST_F(GraphicsTest, MakingTheRecordCanFail)
{
    device({{640, 480, rgb}}, 0);
    fw->fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_screen_description_table(), nullptr);
    // Here the block has already been allocated when the installation fails, so the function must
    // free it itself before returning NULL.
    fw->fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_screen_description_table(), nullptr);
    EXPECT_EQ(fw->live_pool_count(), 0u);
    EXPECT_EQ(fw->config_table_count(), 0u);
    drop_screen_description_table(nullptr);
    // The single free belongs to the failed installation; dropping a NULL record adds none.
    EXPECT_EQ(fw->call_count(Service::FreePool), 1u);
}

TEST_F(GraphicsTest, HandleBufferFailuresDropTheRecord)
{
    device({{640, 480, rgb}}, 0);
    // The number counts calls since the firmware started. Call 1 is the record itself.
    fw->fail_call(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES); // the handle buffer
    EXPECT_EQ(run(), nullptr);
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    // The first run stopped at its allocation, so it made only the size query. The second run's
    // size query is call 2 and its fill is call 3.
    fw->fail_call(Service::LocateHandle, 3, EFI_DEVICE_ERROR); // the second run's fill
    EXPECT_EQ(run(), nullptr);
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw->live_pool_count(), 0u);
    EXPECT_EQ(fw->config_table_count(), 0u);
}

TEST_F(GraphicsTest, AHandleThatAppearedSinceTheQuery)
{
    device({{640, 480, rgb}}, 0);
    screen_description* record = create_screen_description_table();
    device({{800, 600, rgb}}, 0);
    // Handles take 4 bytes here, so a size of 4 has room for one while two now exist. The error is
    // passed back without a retry, and the record stays with the caller, who must drop it.
    EXPECT_EQ(configure_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4),
              EFI_BUFFER_TOO_SMALL);
    drop_screen_description_table(record);
    EXPECT_EQ(fw->live_pool_count(), 0u);
}

// A firmware whose LocateHandle reports another size than it wrote.
EFI_LOCATE_HANDLE original_locate_handle;
// Set by the test before each call. It is a global because a plain firmware function pointer
// cannot carry state of its own.
UINTN reported_handle_bytes;

EFI_STATUS EFIAPI misreporting_locate_handle(EFI_LOCATE_SEARCH_TYPE type,
                                             const EFI_GUID* protocol, VOID* key, UINTN* size,
                                             EFI_HANDLE* buffer)
{
    EFI_STATUS status = original_locate_handle(type, protocol, key, size, buffer);
    // Only a successful fill is altered. A size query without a buffer, or a failure, passes
    // through unchanged.
    if (status == EFI_SUCCESS && buffer != nullptr)
        *size = reported_handle_bytes;
    return status;
}

TEST_F(GraphicsTest, OnlyWholeHandlesInsideTheBufferAreRead)
{
    device({{640, 480, blt}}, 0);
    device({{800, 600, rgb}}, 0);
    original_locate_handle = fw->boot_services()->LocateHandle;
    fw->boot_services()->LocateHandle = misreporting_locate_handle;
    // The number of handles read is the smaller of the reported and the allocated size, divided by
    // 4 and rounded down: 7 / 4 = 1 finds just the blt device, while 4000 is held to 8 and reaches
    // the usable second one.
    struct Case {
        UINTN reported;
        EFI_STATUS status;
    } cases[] = {
        {7, EFI_NOT_FOUND},    // one whole handle (the blt device's) and part of another
        {4000, EFI_SUCCESS},   // more than the 8-byte buffer: its two handles
        {0, EFI_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        reported_handle_bytes = c.reported;
        screen_description* record = create_screen_description_table();
        // The 8 bytes passed in match the two installed devices, so the real call succeeds and
        // only the reported size is wrong.
        EXPECT_EQ(configure_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), c.status);
        drop_screen_description_table(record);
    }
    fw->boot_services()->LocateHandle = original_locate_handle;
    EXPECT_EQ(fw->live_pool_count(), 0u);
}

TEST_F(GraphicsTest, DevicesWithoutAReadableCurrentModeArePassedOver)
{
    // Each of these drives the console, so none may be taken. The NULL pointers are the
    // host's unmapped page 0: following one crashes rather than reading zeroes.
    EFI_HANDLE no_interface = fw->create_handle();
    fw->install_protocol(no_interface, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
    fw->install_protocol(no_interface, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    device({{320, 200, rgb}}, 0, true).protocol()->Mode = nullptr;
    // A size of 20 is too short for the mode information structure, so Info must not be read even
    // though the pointer is set.
    device({{640, 480, rgb}}, 0, true).mode().SizeOfInfo = 20;
    device({{800, 600, rgb}}, 0, true).mode().Info = nullptr;
    // The only device that does not drive the console. It can win only if each of the console
    // devices before it was rejected.
    device({{1024, 768, rgb}}, 0);
    screen_description* r = run();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frame_width, 1024);
}

// Modes 1 and 2 share a size but differ in format and depth, 32 against 24 bits, so a request can
// tell them apart. Mode 3 is the only one of its size and has no framebuffer.
const std::vector<GraphicsMode> four_modes = {
    {640, 480, rgb},           // 0
    {1024, 768, bgr},          // 1
    {1024, 768, bitmask, masks24}, // 2
    {800, 600, blt},           // 3
};

// A bad mode number is reported but is not fatal: the current mode stays and is described. Valid
// numbers here are 0 to 3, so 4 is the first one out of range.
TEST_F(GraphicsTest, ModeRequests)
{
    struct Case {
        const char* video;
        uint32_t width; // of the mode in force afterwards
        const char* message;
    } cases[] = {
        {"", 640, ""}, // nothing asked: the firmware's mode stays
        {"mode=0", 640, ""},
        {"mode=2", 1024, ""},
        {"mode=4", 640, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=0xffffffff", 640, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=3", 640, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.video);
        // Each row gets a fresh firmware, so call logs, console text and live blocks count for
        // that row alone.
        restart_firmware(fake_uefi::Config());
        devices.clear();
        FakeGraphics& gop = device(four_modes, 0);
        screen_description* r = run_with(c.video);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->frame_width, c.width);
        EXPECT_EQ(console(), c.message);
        // Only mode 0 is 640 wide, so a width of 640 means that no switch took place. This covers
        // "mode=0" too: asking for the current mode makes no SetMode call.
        EXPECT_EQ(gop.set_mode_calls().size(), c.width == 640 ? 0u : 1u);
        expect_only_the_record_left(r);
    }
}

TEST_F(GraphicsTest, ModeRequestWhoseInformationCannotBeRead)
{
    FakeGraphics& gop = device(four_modes, 0);
    gop.failing_queries = {0, 1};
    // The current mode is kept without asking for its information.
    ASSERT_NE(run_with("mode=0"), nullptr);
    EXPECT_EQ(console(), "");

    // This request stays in force for the two plain runs further down, which differ only in how
    // the query goes wrong.
    parse_video_request("mode=1");
    ASSERT_NE(run(), nullptr);
    EXPECT_EQ(console(), "EFI stub: ERROR: Couldn't get mode information\r\n");

    // Success without a block, or with one shorter than the structure, is no mode
    // information either.
    gop.failing_queries.clear();
    gop.blockless_queries = {1};
    // Cleared before each run, so that the message is proved to be printed again and exactly once.
    fw->clear_console();
    ASSERT_NE(run(), nullptr);
    EXPECT_EQ(console(), "EFI stub: ERROR: Couldn't get mode information\r\n");
    gop.blockless_queries.clear();
    gop.query_info_size = 16;
    fw->clear_console();
    ASSERT_NE(run(), nullptr);
    EXPECT_EQ(console(), "EFI stub: ERROR: Couldn't get mode information\r\n");
    EXPECT_TRUE(gop.set_mode_calls().empty());
    // One run with mode=0 and three with mode=1 each leave a record behind. A fifth block would be
    // mode information that was not freed.
    EXPECT_EQ(fw->live_pool_count(), 4u) << "the four records; every mode block released";
}

TEST_F(GraphicsTest, AFailedSwitchDescribesTheModeInForce)
{
    FakeGraphics& gop = device(four_modes, 0);
    gop.failing_sets = {1};
    screen_description* r = run_with("mode=1");
    ASSERT_NE(r, nullptr);
    // A refused switch is only reported. The step succeeds, and the record has to match what is on
    // the screen, not what was asked for.
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(r->frame_width, 640);
}

// A firmware whose mode switch leaves the device without mode information.
EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE original_set_mode;

EFI_STATUS EFIAPI set_mode_dropping_information(EFI_GRAPHICS_OUTPUT_PROTOCOL* self,
                                                UINT32 number)
{
    EFI_STATUS status = original_set_mode(self, number);
    // The real switch runs first, so the device does change mode and logs the call before its
    // information disappears.
    self->Mode->Info = nullptr;
    return status;
}

TEST_F(GraphicsTest, NoModeInformationAfterTheSwitchGivesNoRecord)
{
    FakeGraphics& gop = device(four_modes, 0);
    original_set_mode = gop.protocol()->SetMode;
    gop.protocol()->SetMode = set_mode_dropping_information;
    // The device had valid information when it was chosen, so this passes only if the information
    // is read again after the switch.
    EXPECT_EQ(run_with("mode=1"), nullptr);
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(gop.set_mode_calls(), std::vector<uint32_t>{1});
    EXPECT_EQ(fw->live_pool_count(), 0u);
    EXPECT_EQ(fw->config_table_count(), 0u);
}

// The current mode is tried first, then modes from 0 upwards; format and depth count only when the
// request names them. With mode 0 current, "1024x768-24" rejects mode 1 for its 32 bits and takes
// mode 2. With mode 2 current, plain "1024x768" switches nothing, though mode 1 has a lower
// number.
TEST_F(GraphicsTest, ResolutionRequests)
{
    struct Case {
        const char* video;
        uint32_t current;
        int target; // -1: no switch
        bool not_found;
    } cases[] = {
        {"640x480", 0, -1, false},          // the current mode already matches
        {"1024x768", 0, 1, false},          // first match in ascending order
        {"640x480", 1, 0, false},           // the search starts at mode 0
        {"1024x768-bgr", 0, 1, false},
        {"1024x768-rgb", 0, -1, true},
        {"1024x768-24", 0, 2, false},       // only the bit-mask mode spans 24 bits
        {"1024x768-32", 0, 1, false},
        {"1024x768-280", 0, 2, false},      // 280 keeps its low 8 bits: 24
        {"800x600", 0, -1, true},           // only an unusable mode has it
        // Width, height, format and depth match exactly, neither more nor less.
        {"800x768", 0, -1, true},
        {"1280x768", 0, -1, true},
        {"1024x700", 0, -1, true},
        {"1024x800", 0, -1, true},
        {"640x480-bgr", 1, -1, true},
        {"1024x768-32", 2, 1, false},       // the current mode is held to the depth too
        {"1024x768", 1, -1, false},
        {"1024x768", 2, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.video);
        restart_firmware(fake_uefi::Config());
        devices.clear();
        FakeGraphics& gop = device(four_modes, c.current);
        ASSERT_NE(run_with(c.video), nullptr);
        if (c.target < 0)
            EXPECT_TRUE(gop.set_mode_calls().empty());
        else
            EXPECT_EQ(gop.set_mode_calls(), std::vector<uint32_t>{uint32_t(c.target)});
        // When nothing matches, a message is printed and the current mode is still described.
        EXPECT_EQ(console(), c.not_found ? "EFI stub: ERROR: Couldn't find requested mode\r\n" : "");
    }
}

// Area decides first, and depth only between equal areas. From four_modes, modes 1 and 2 both have
// 786432 pixels against 307200 for mode 0, and mode 1 wins with 32 bits over 24. A candidate must
// be strictly better to replace the current mode, so a full tie causes no switch.
TEST_F(GraphicsTest, AutoPicksTheLargestAreaThenTheGreatestDepth)
{
    struct Case {
        std::vector<GraphicsMode> modes;
        uint32_t current;
        int target; // -1: no switch
        std::set<uint32_t> failing_queries = {};
    } cases[] = {
        {four_modes, 0, 1},  // 1 and 2 tie on area; 2 is only 24 bits deep
        {four_modes, 2, 1},  // deeper beats the current one
        {four_modes, 1, -1}, // equal area and depth: the current mode wins
        {{{640, 480, bitmask, masks24}, {640, 480, rgb}}, 0, 1},  // deeper, nothing larger
        {{{800, 600, bitmask, masks24}, {640, 480, rgb}}, 0, -1}, // deeper but smaller
        {{{640, 480, rgb}, {800, 600, rgb}, {800, 600, bgr}}, 0, 1}, // lower number wins
        {{{800, 600, rgb}, {640, 480, rgb}}, 1, 0},                  // mode 0 is tried too
        {{{640, 480, rgb}, {4000, 4000, blt}, {640, 480, bitmask, masks32}}, 0, -1},
        // A mode whose information cannot be read is passed over.
        {{{640, 480, rgb}, {2000, 2000, rgb}}, 0, -1, {1}},
    };
    int index = 0;
    for (const Case& c : cases) {
        // The rows have no text of their own, so their position identifies them in a failure.
        SCOPED_TRACE(index++);
        restart_firmware(fake_uefi::Config());
        devices.clear();
        FakeGraphics& gop = device(c.modes, c.current);
        // Set after the device is built and before the run, since the search queries the modes
        // during the run.
        gop.failing_queries = c.failing_queries;
        ASSERT_NE(run_with("auto"), nullptr);
        if (c.target < 0)
            EXPECT_TRUE(gop.set_mode_calls().empty());
        else
            EXPECT_EQ(gop.set_mode_calls(), std::vector<uint32_t>{uint32_t(c.target)});
        EXPECT_EQ(console(), "");
        // Information blocks from all the modes examined must be freed, leaving the record alone.
        EXPECT_EQ(fw->live_pool_count(), 1u);
    }
}

TEST_F(GraphicsTest, AutoWithMaxModeZeroKeepsTheCurrentMode)
{
    FakeGraphics& gop = device(four_modes, 0);
    // With no modes to search, the loop must not run at all. Counting up to MaxMode - 1 would wrap
    // around to 4294967295.
    gop.mode().MaxMode = 0;
    ASSERT_NE(run_with("auto"), nullptr);
    EXPECT_TRUE(gop.query_mode_calls().empty());
    EXPECT_TRUE(gop.set_mode_calls().empty());
}

// --- The mode list ---------------------------------------------------------------------------

const char* const list_legend = "  * = current mode\r\n  - = unusable mode\r\n";
const char* const list_prompt = "\r\nPress any key to continue (or wait 10 seconds)\r\n";
// The key wait takes microseconds, so 10000000 of them times 10 gives this value.
constexpr uint64_t ten_seconds = 100000000; // in 100 ns units

TEST_F(GraphicsTest, ListShowsEveryReadableModeAndWaitsForAKey)
{
    FakeGraphics& gop = device({{640, 480, rgb},
                                {1024, 768, bgr},
                                {1024, 768, bitmask, masks24},
                                {800, 600, blt},
                                {1, 1, 9},
                                {320, 200, bitmask, {0, 0, 0, 0}},
                                {7, 7, rgb}},
                               1);
    // Mode 6 is left out of the list, though the heading still counts it in the range 0-6.
    gop.failing_queries = {6};
    fw->queue_key({0, u'k'}, 5000);
    ASSERT_NE(run_with("list"), nullptr);
    // The star marks the current mode, and the hyphen marks formats without a usable framebuffer.
    // A bit-mask mode shows its depth in place of a format name; with empty masks that depth is 0
    // and nothing follows the hyphen.
    EXPECT_EQ(console(), std::string("Available graphics modes are 0-6\r\n") + list_legend +
                             "Mode   0   : Resolution 640x480-rgb\r\n"
                             "Mode   1 * : Resolution 1024x768-bgr\r\n"
                             "Mode   2   : Resolution 1024x768-24\r\n"
                             "Mode   3  -: Resolution 800x600-blt\r\n"
                             "Mode   4  -: Resolution 1x1-xxx\r\n"
                             "Mode   5   : Resolution 320x200-\r\n" +
                             list_prompt);
    EXPECT_EQ(fw->now(), 5000u) << "the key ends the wait";
    EXPECT_TRUE(gop.set_mode_calls().empty());
    EXPECT_EQ(fw->live_event_count(), 1u) << "only ConIn's key event is left";
    EXPECT_EQ(fw->live_pool_count(), 1u);
}

TEST_F(GraphicsTest, ListWithMaxModeZeroWaitsTenSeconds)
{
    device({{640, 480, rgb}}, 0).mode().MaxMode = 0;
    console_level = 4; // "quiet" hides nothing of the list
    ASSERT_NE(run_with("list"), nullptr);
    // The upper bound is MaxMode - 1, which wraps to 4294967295 for 0 and is printed unsigned. No
    // mode line follows.
    EXPECT_EQ(console(), std::string("Available graphics modes are 0-4294967295\r\n") +
                             list_legend + list_prompt);
    // No key is queued, so the full wait passes. It runs on a timer event, which is why Stall is
    // not called.
    EXPECT_EQ(fw->now(), ten_seconds);
    EXPECT_EQ(fw->call_count(Service::Stall), 0u);
}

TEST_F(GraphicsTest, ListWithoutConInStallsTenSeconds)
{
    device({{640, 480, rgb}}, 0);
    fw->system_table()->ConIn = nullptr;
    ASSERT_NE(run_with("list"), nullptr);
    EXPECT_EQ(console(), std::string("Available graphics modes are 0-0\r\n") + list_legend +
                             "Mode   0 * : Resolution 640x480-rgb\r\n" + list_prompt +
                             "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
    EXPECT_EQ(fw->call_count(Service::Stall), 1u);
    // The stall replaces the key wait and is not added to it, so the total is still ten seconds.
    EXPECT_EQ(fw->now(), ten_seconds);
}

// --- The key wait ---------------------------------------------------------------------------

TEST_F(StubTest, AwaitKeystrokeReadsTheKeyOrTimesOut)
{
    EFI_INPUT_KEY key = {};
    fw->queue_key({0x17, u'q'}, 300);
    // The limit is in microseconds and the clock in 100 ns units, so 1000 means 10000 units. The
    // key at 300 comes well before that.
    EXPECT_EQ(await_keystroke(1000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'q');
    EXPECT_EQ(fw->now(), 300u);

    // The first call consumed the only key, so this one runs into its limit.
    EXPECT_EQ(await_keystroke(1000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw->now(), 300u + 10000u);
    // 2^32 - 1 microseconds: the trigger time is computed in 64 bits.
    EXPECT_EQ(await_keystroke(0xffffffffu, &key), EFI_TIMEOUT);
    // 4294967295 * 10 does not fit in 32 bits; a truncated product would end the wait far too
    // early.
    EXPECT_EQ(fw->now(), 10300u + 0xffffffffull * 10);
    EXPECT_EQ(fw->live_event_count(), 1u);
}

TEST_F(StubTest, AwaitKeystrokeFailures)
{
    EFI_INPUT_KEY key;
    // Listed in the order in which the wait uses them, so each row gets one step further before it
    // fails. The status of the failing service is returned unchanged.
    const std::pair<Service, EFI_STATUS> failures[] = {
        {Service::CreateEvent, EFI_OUT_OF_RESOURCES},
        {Service::SetTimer, EFI_INVALID_PARAMETER},
        {Service::WaitForEvent, EFI_DEVICE_ERROR},
        {Service::ReadKeyStroke, EFI_DEVICE_ERROR},
    };
    for (const auto& [service, failure] : failures) {
        SCOPED_TRACE(fake_uefi::service_name(service));
        restart_firmware(fake_uefi::Config());
        // Without a waiting key the timer would end the wait, and the ReadKeyStroke failure would
        // never be reached.
        fw->queue_key({0, u'x'});
        fw->fail_call(service, 1, failure);
        EXPECT_EQ(await_keystroke(1000, &key), failure);
        // The event that remains belongs to ConIn. A second one would be the timer, left open on
        // an error path.
        EXPECT_EQ(fw->live_event_count(), 1u) << "the timer is closed";
    }
    fw->system_table()->ConIn = nullptr;
    // This is the case in which the mode list falls back to a plain stall.
    EXPECT_EQ(await_keystroke(1000, &key), EFI_UNSUPPORTED);
}

} // namespace
