// Kernel placement and the image copy.

#include <gtest/gtest.h>

#include <string.h>

#include <utility>
#include <vector>

#include "kernel_placement.h"
#include "options.h"
#include "stub_test.h"

using fake_uefi::Service;

namespace {

constexpr uint32_t MiB = 1 << 20;

class PlacementTest : public StubTest {
protected:
    PlacementTest() { fw->clear_memory_map(); }
    uint32_t base() const { return fw->arena_base(); }
};

struct PlacementCase {
    uint32_t block_offset;   // where free memory starts, past a 2 MiB boundary B
    uint32_t kernel_base;    // relative to B
    bool message;
    std::vector<std::pair<uint32_t, uint32_t>> freed; // (address relative to B, pages)
};

constexpr uint32_t reserve_end_low = 0x3000 + 32 * MiB; // reserve end for kernel_base = B

const PlacementCase placement_cases[] = {
    {0x2000, 0, false, {{0x2000, 1}, {reserve_end_low, 511}}},
    {0x4000, 2 * MiB, true, {{0x4000, 511}, {2 * MiB + reserve_end_low, 1}}},
    {0x3000, 0, false, {{reserve_end_low, 512}}},
    {0x0000, 0, false, {{0x0000, 3}, {reserve_end_low, 509}}},
    {0x1ff000, 2 * MiB, true, {{0x1ff000, 4}, {2 * MiB + reserve_end_low, 508}}},
};

class PlacementCases : public PlacementTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementCases, ReserveExactly32MiBAndGiveBackTheRest)
{
    const PlacementCase& c = GetParam();
    uint32_t b = base() + 2 * MiB; // a 2 MiB boundary with room below it
    if (c.block_offset)
        fw->set_memory(EfiBootServicesData, b, c.block_offset >> 12);
    fw->set_memory(EfiConventionalMemory, b + c.block_offset, (40 * MiB) >> 12);

    uint32_t image = 1, image_size = 1, reserve = 1, reserve_size = 1;
    ASSERT_EQ(place_kernel_image(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
    uint32_t kernel_base = b + c.kernel_base;
    EXPECT_EQ(image, kernel_base + 0x8000);
    EXPECT_EQ(image_size, 0u);
    EXPECT_EQ(reserve, kernel_base + 0x3000);
    EXPECT_EQ(reserve_size, 32 * MiB);

    std::vector<std::pair<uint32_t, uint32_t>> freed;
    for (const auto& call : fw->free_pages_log()) {
        EXPECT_EQ(call.status, EFI_SUCCESS);
        freed.emplace_back(static_cast<uint32_t>(call.address) - b,
                           static_cast<uint32_t>(call.pages));
    }
    EXPECT_EQ(freed, c.freed);
    // What stays is the reserve alone.
    EXPECT_TRUE(fw->pages_allocated(reserve, (32 * MiB) >> 12, EfiLoaderData));
    EXPECT_EQ(fw->allocated_pages(), (32u * MiB) >> 12);

    char expected[160] = "";
    if (c.message)
        snprintf(expected, sizeof expected,
                 "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n",
                 b + c.block_offset, kernel_base);
    EXPECT_EQ(console(), expected);
    EXPECT_EQ(fw->live_pool_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, PlacementCases, ::testing::ValuesIn(placement_cases));

TEST_F(PlacementTest, TheDebugLineNamesBothAddresses)
{
    console_level = 10;
    fw->set_memory(EfiConventionalMemory, base(), (40 * MiB) >> 12);
    uint32_t image, image_size, reserve, reserve_size;
    ASSERT_EQ(place_kernel_image(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
    char expected[160];
    snprintf(expected, sizeof expected,
             "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n", image, reserve);
    EXPECT_EQ(console(), expected);
}

TEST_F(PlacementTest, NoRoomForTheBlock)
{
    fw->set_memory(EfiConventionalMemory, base(), (34 * MiB - 0x1000) >> 12);
    uint32_t image = 7, image_size = 7, reserve = 7, reserve_size = 7;
    EXPECT_EQ(place_kernel_image(&image, &image_size, &reserve, &reserve_size), EFI_NOT_FOUND);
    EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_EQ(fw->allocated_pages(), 0u);
    EXPECT_EQ(image, 7u);
    EXPECT_EQ(reserve, 7u);
}

class RelocateTest : public PlacementTest {
protected:
    RelocateTest()
    {
        fw->set_memory(EfiConventionalMemory, base(), 1024);
        EFI_PHYSICAL_ADDRESS a = base();
        fw->boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &a);
        memcpy(reinterpret_cast<void*>(base()), "image bytes", 12);
        fw->clear_console();
    }
};

TEST_F(RelocateTest, InvalidRequestsTouchNothing)
{
    uint32_t image = base();
    struct {
        uint32_t* address;
        uint32_t size, allocation;
    } bad[] = {{nullptr, 12, 0x1000}, {&image, 0, 0x1000}, {&image, 12, 0}, {&image, 0x2000, 0x1000}};
    for (auto b : bad)
        EXPECT_EQ(relocate_image_copy(b.address, b.size, b.allocation, base() + 0x10000, 0, 0),
                  EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw->call_count(Service::AllocatePages), 1u); // the fixture's own
    EXPECT_EQ(image, base());
}

TEST_F(RelocateTest, CopiesToThePreferredAddress)
{
    uint32_t image = base();
    ASSERT_EQ(relocate_image_copy(&image, 12, 0x2000, base() + 0x10000, 0, 0), EFI_SUCCESS);
    EXPECT_EQ(image, base() + 0x10000);
    EXPECT_STREQ(reinterpret_cast<const char*>(image), "image bytes");
    EXPECT_TRUE(fw->pages_allocated(base() + 0x10000, 2, EfiLoaderData));
    EXPECT_TRUE(fw->pages_allocated(base(), 1, EfiLoaderData)) << "the old copy stays";

    // An image that fills its allocation exactly is a valid request, down to one byte.
    image = base();
    ASSERT_EQ(relocate_image_copy(&image, 1, 1, base() + 0x20000, 0, 0), EFI_SUCCESS);
    EXPECT_EQ(image, base() + 0x20000);
    EXPECT_EQ(*reinterpret_cast<const char*>(image), 'i');
    EXPECT_TRUE(fw->pages_allocated(base() + 0x20000, 1, EfiLoaderData));
}

TEST_F(RelocateTest, FallsBackToTheLowestFit)
{
    uint32_t image = base();
    // The preferred address is taken (by the image itself): lowest fit above the minimum.
    ASSERT_EQ(relocate_image_copy(&image, 12, 0x1000, base(), 0x4000, base() + 0x5000),
              EFI_SUCCESS);
    EXPECT_EQ(image, base() + 0x8000);
    EXPECT_STREQ(reinterpret_cast<const char*>(image), "image bytes");
}

TEST_F(RelocateTest, NoRoomAnywhere)
{
    uint32_t image = base();
    EXPECT_EQ(relocate_image_copy(&image, 12, 8 * MiB, base(), 0, 0), EFI_NOT_FOUND);
    EXPECT_EQ(image, base());
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

} // namespace
