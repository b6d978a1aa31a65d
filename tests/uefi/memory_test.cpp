// The memory map, page allocation and release, and configuration-table lookup.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "config_tables.h"
#include "memory.h"
#include "stub_test.h"

using fake_uefi::Service;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

class MemoryTest : public StubTest {
protected:
    MemoryTest() { fw->clear_memory_map(); }

    // n one-page regions of alternating types, so that none merge.
    void fragmented_map(int n)
    {
        for (int i = 0; i < n; i++)
            fw->set_memory(i % 2 ? EfiBootServicesData : EfiConventionalMemory,
                           fw->arena_base() + i * EFI_PAGE_SIZE, 1);
    }

    uint64_t base() const { return fw->arena_base(); }

    struct MapRead {
        EFI_MEMORY_DESCRIPTOR* map = nullptr;
        UINTN map_size = 0x5a5a, descriptor_size = 0x5a5a, key = 0x5a5a, buffer_size = 0x5a5a;
        UINT32 version = 0x5a5a;
    };

    EFI_STATUS read(MapRead& r, bool with_version_and_key = true)
    {
        memory_map_request request = {&r.map,
                                      &r.map_size,
                                      &r.descriptor_size,
                                      with_version_and_key ? &r.version : nullptr,
                                      with_version_and_key ? &r.key : nullptr,
                                      &r.buffer_size};
        return read_memory_map(&request);
    }
};

struct GrowthCase {
    uint32_t descriptor_size;
    int regions;
    uint32_t map_calls;
    uint32_t buffer_size;
};

const GrowthCase growth_cases[] = {
    {48, 40, 2, 40 * 48 + 8 * 48}, // larger than 1280: the size asked for plus 8
    {40, 32, 2, 1280 + 8 * 40},    // fills the buffer exactly: no spare room, grow
    {40, 24, 1, 1280},             // leaves exactly 8 spare descriptors
    {40, 25, 2, 1000 + 8 * 40},    // leaves 7
    {48, 1, 1, 1280},
};

class GrowthCases : public MemoryTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(GrowthCases, KeepRoomForEightMoreDescriptors)
{
    const GrowthCase& c = GetParam();
    fw->set_descriptor_size(c.descriptor_size);
    fragmented_map(c.regions);
    MapRead r;
    ASSERT_EQ(read(r), EFI_SUCCESS);
    EXPECT_EQ(fw->call_count(Service::GetMemoryMap), c.map_calls);
    EXPECT_EQ(r.buffer_size, c.buffer_size);
    EXPECT_EQ(r.map_size, c.regions * c.descriptor_size);
    EXPECT_EQ(r.descriptor_size, c.descriptor_size);
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.key, fw->map_key());
    auto block = fw->pool_block(r.map);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size, c.buffer_size);
    EXPECT_EQ(block->type, uint32_t(EfiLoaderData));
    EXPECT_EQ(fw->live_pool_count(), 1u) << "earlier buffers are released";
    EXPECT_GE((r.buffer_size - r.map_size) / r.descriptor_size, 8u);
    fw->boot_services()->FreePool(r.map);
}

INSTANTIATE_TEST_SUITE_P(Table, GrowthCases, ::testing::ValuesIn(growth_cases));

TEST_F(MemoryTest, VersionAndKeyAreOptional)
{
    fragmented_map(3);
    MapRead r;
    ASSERT_EQ(read(r, false), EFI_SUCCESS);
    EXPECT_EQ(r.version, 0x5a5au);
    EXPECT_EQ(r.key, 0x5a5au);
    EXPECT_EQ(r.map_size, 3 * 48u);
    fw->boot_services()->FreePool(r.map);
}

TEST_F(MemoryTest, FailuresHoldNoBufferAndWriteNoSlot)
{
    struct {
        Service service;
        uint32_t nth;
    } faults[] = {{Service::AllocatePool, 1}, {Service::GetMemoryMap, 1}, {Service::AllocatePool, 2}};
    for (auto fault : faults) {
        restart_firmware(fake_uefi::Config());
        fragmented_map(40); // needs a second round
        fw->fail_call(fault.service, fault.nth, EFI_DEVICE_ERROR);
        MapRead r;
        EXPECT_EQ(read(r), EFI_DEVICE_ERROR);
        EXPECT_EQ(r.map, nullptr);
        EXPECT_EQ(r.map_size, 0x5a5au);
        EXPECT_EQ(fw->live_pool_count(), 0u);
        EXPECT_TRUE(fw->violations().empty());
    }
}

TEST_F(MemoryTest, AMapSaidToOutgrowItsBufferIsFetchedAgain)
{
    // A firmware that claims success with a map larger than the buffer it was given.
    static int lies;
    lies = 2;
    fw->boot_services()->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                           UINTN* dsize, UINT32* version) -> EFI_STATUS {
        UINTN room = *size;
        EFI_STATUS status =
            fake_uefi::FakeFirmware::current().get_memory_map(size, map, key, dsize, version);
        if (status == EFI_SUCCESS && lies-- > 0)
            *size = room + 48;
        return status;
    };
    fragmented_map(4);
    MapRead r;
    ASSERT_EQ(read(r), EFI_SUCCESS);
    EXPECT_EQ(r.map_size, 4 * 48u);
    EXPECT_GE(r.buffer_size, r.map_size + 8 * 48);
    fw->boot_services()->FreePool(r.map);
}

using MemoryDeathTest = MemoryTest;

TEST_F(MemoryDeathTest, DescriptorSizeZeroEndsInTheDivisionStop)
{
    fw->set_descriptor_size(0);
    fragmented_map(2);
    MapRead r;
    // The stub hands a zero stride to the image's stop instead of dividing by it (what
    // that stop does is the image's own business, tested with it).
    EXPECT_DEATH(read(r), "report_division_by_zero reached");

    // The same when the map fills the buffer exactly: growing by eight zero-sized
    // descriptors would ask again for the same map for ever.
    static int answers;
    answers = 0;
    fw->boot_services()->GetMemoryMap = [](UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN* key,
                                           UINTN* dsize, UINT32* version) -> EFI_STATUS {
        if (++answers > 3)
            return EFI_DEVICE_ERROR; // ends a stub that keeps asking
        *key = 1;
        *dsize = 0;
        *version = 1;
        return EFI_SUCCESS; // the size left as it came: the buffer's
    };
    EXPECT_DEATH(read(r), "report_division_by_zero reached");
}

TEST_F(MemoryTest, PagesBelowALimit)
{
    fw->set_memory(EfiConventionalMemory, base(), 4096); // 16 MiB
    uint32_t address = 0;

    ASSERT_EQ(alloc_pages_below(0x2001, &address, 0xffffffff), EFI_SUCCESS);
    EXPECT_EQ(fw->allocate_pages_log().back().pages, 3u);
    EXPECT_EQ(fw->allocate_pages_log().back().allocate_type, uint32_t(AllocateMaxAddress));
    EXPECT_TRUE(fw->pages_allocated(address, 3, EfiLoaderData));

    // A limit that is a page's last byte: the block may end on it.
    uint32_t limit = base() + 4 * MiB - 1;
    ASSERT_EQ(alloc_pages_below(0x1000, &address, limit), EFI_SUCCESS);
    EXPECT_EQ(address + 0xfff, limit);

    // A limit inside a page: the block ends below that page.
    limit = base() + 2 * MiB + 0x800;
    ASSERT_EQ(alloc_pages_below(0x1800, &address, limit), EFI_SUCCESS);
    EXPECT_EQ(address + 0x2000, base() + 2 * MiB);

    // Refused: the address is not written.
    fw->fail_call(Service::AllocatePages, 4, EFI_OUT_OF_RESOURCES);
    address = 0x1234;
    EXPECT_EQ(alloc_pages_below(0x1000, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x1234u);
}

TEST_F(MemoryTest, ALimitBelowTheFirstPageFitsNothing)
{
    fw->set_memory(EfiConventionalMemory, base(), 16);
    for (uint32_t limit : {0u, 0x800u, 0xffeu}) {
        uint32_t address = 0x1234;
        EXPECT_EQ(alloc_pages_below(0x1000, &address, limit), EFI_OUT_OF_RESOURCES) << limit;
        EXPECT_EQ(address, 0x1234u);
    }
    EXPECT_EQ(fw->call_count(Service::AllocatePages), 0u);
}

TEST_F(MemoryTest, ReturningPagesRoundsUpAndIgnoresSizeZero)
{
    fw->set_memory(EfiConventionalMemory, base(), 64);
    EFI_PHYSICAL_ADDRESS block = base();
    ASSERT_EQ(fw->boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 8, &block),
              EFI_SUCCESS);
    EXPECT_EQ(return_firmware_pages(0, base()), EFI_SUCCESS);
    EXPECT_EQ(fw->call_count(Service::FreePages), 0u);
    EXPECT_EQ(return_firmware_pages(1, base()), EFI_SUCCESS);
    EXPECT_EQ(return_firmware_pages(0x1001, base() + 0x1000), EFI_SUCCESS);
    EXPECT_EQ(return_firmware_pages(0x3000, base() + 0x3000), EFI_SUCCESS);
    const auto& log = fw->free_pages_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].pages, 1u);
    EXPECT_EQ(log[1].pages, 2u);
    EXPECT_EQ(log[2].pages, 3u);
    EXPECT_TRUE(fw->pages_allocated(base() + 0x6000, 2, EfiLoaderData));
    // The firmware's status is handed back.
    EXPECT_EQ(return_firmware_pages(0x1000, base() + 0x20000), EFI_NOT_FOUND);
}

// --- allocate_lowest_fit --------------------------------------------------------------------

struct Region {
    uint32_t type;
    uint64_t start; // relative to the arena when below 4 GiB and `relative` is set
    uint64_t pages;
    bool relative = true;
};

struct FitCase {
    const char* label;
    std::vector<Region> map;
    bool reversed;        // the firmware lists its map from the top down
    uint32_t size;
    uint32_t alignment;
    uint64_t minimum;     // relative to the arena
    int64_t expected;     // relative to the arena; -1: EFI_NOT_FOUND
    bool expected_absolute = false;
};

constexpr uint32_t C = EfiConventionalMemory;
constexpr uint32_t D = EfiBootServicesData;
constexpr uint64_t four_gib = 0x100000000ull;

const FitCase fit_cases[] = {
    {"other types are passed over", {{D, 0, 16}, {C, 0x10000, 256}}, false, 0x5000, 0, 0, 0x10000},
    {"the minimum pushes the start out of the first region",
     {{C, 0, 8}, {D, 0x8000, 248}, {C, MiB, 16}}, false, 0x4000, 0, 0x6000, MiB},
    {"the minimum inside a region", {{C, 0, 256}}, false, 0x4000, 0, 0x6000, 0x6000},
    {"the alignment moves the start", {{D, 0, 1}, {C, 0x1000, 1024}}, false, 0x1000, 2 * MiB, 0,
     2 * MiB},
    {"the alignment moves it out of the region", {{D, 0, 1}, {C, 0x1000, 256}, {D, MiB + 0x1000, 1}},
     false, 0x1000, 2 * MiB, 0, -1},
    {"alignments below a page count as a page", {{D, 0, 1}, {C, 0x1000, 16}}, false, 0x1000, 16, 0,
     0x1000},
    {"sizes round up to pages", {{C, 0, 2}, {D, 0x2000, 1}, {C, 0x3000, 3}}, false, 0x2001, 0, 0,
     0x3000},
    {"too few pages", {{C, 0, 2}}, false, 0x3000, 0, 0, -1},
    {"the first fitting descriptor in map order wins",
     {{C, 0, 16}, {D, 0x10000, 16}, {C, 0x20000, 16}}, true, 0x1000, 0, 0, 0x20000},
    {"memory at or above 4 GiB is passed over",
     {{C, four_gib, 0x10000, false}, {C, 0, 64}}, true, 0x10000, 0, 0, 0},
    {"a region across 4 GiB is used below it",
     {{C, four_gib - 0x10000, 32, false}}, false, 0x10000, 0, 0, int64_t(four_gib - 0x10000), true},
    {"but only as far as 4 GiB", {{C, four_gib - 0x10000, 32, false}}, false, 0x11000, 0, 0, -1},
};

class FitCases : public MemoryTest, public ::testing::WithParamInterface<FitCase> {};

bool list_reversed = false;

EFI_STATUS EFIAPI reversing_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                           UINTN* dsize, UINT32* version)
{
    EFI_STATUS status =
        fake_uefi::FakeFirmware::current().get_memory_map(size, map, key, dsize, version);
    if (status == EFI_SUCCESS && list_reversed) {
        auto* bytes = reinterpret_cast<uint8_t*>(map);
        UINTN n = *size / *dsize;
        std::vector<uint8_t> copy(bytes, bytes + *size);
        for (UINTN i = 0; i < n; i++)
            memcpy(bytes + i * *dsize, copy.data() + (n - 1 - i) * *dsize, *dsize);
    }
    return status;
}

TEST_P(FitCases, TakeTheFirstSuitableAddress)
{
    const FitCase& c = GetParam();
    for (const Region& r : c.map)
        fw->set_memory(r.type, r.relative ? base() + r.start : r.start, r.pages);
    // The map buffer is pool memory, which the firmware takes from conventional memory:
    // one page at the top of the arena feeds it, and is no candidate once it holds it.
    fw->set_memory(C, base() + fw->arena_size() - EFI_PAGE_SIZE, 1);
    list_reversed = c.reversed;
    fw->boot_services()->GetMemoryMap = reversing_get_memory_map;

    uint32_t address = 0x1234;
    EFI_STATUS status = allocate_lowest_fit(c.size, c.alignment, &address,
                                            static_cast<uint32_t>(base() + c.minimum));
    if (c.expected < 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND) << c.label;
        EXPECT_EQ(address, 0x1234u);
        EXPECT_EQ(fw->allocated_pages(), 0u);
    } else {
        uint64_t expected = c.expected_absolute ? c.expected : base() + c.expected;
        ASSERT_EQ(status, EFI_SUCCESS) << c.label;
        EXPECT_EQ(address, expected) << c.label;
        uint32_t pages = (c.size + 0xfff) >> 12;
        EXPECT_TRUE(fw->pages_allocated(expected, pages, EfiLoaderData));
        EXPECT_EQ(fw->allocated_pages(), pages);
        EXPECT_LE(expected + pages * 4096ull, four_gib);
    }
    // Only a free region that fits is asked for.
    EXPECT_EQ(fw->call_count(Service::AllocatePages), c.expected < 0 ? 0u : 1u) << c.label;
    EXPECT_EQ(fw->live_pool_count(), 0u) << "the map buffer is released";
    EXPECT_TRUE(fw->violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, FitCases, ::testing::ValuesIn(fit_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(MemoryTest, RefusedCandidatesPassToTheNextDescriptor)
{
    fw->set_memory(C, base(), 16);
    fw->set_memory(D, base() + 0x10000, 16);
    fw->set_memory(C, base() + 0x20000, 16);
    fw->fail_call(Service::AllocatePages, 1, EFI_NOT_FOUND);
    uint32_t address = 0;
    ASSERT_EQ(allocate_lowest_fit(0x1000, 0, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, base() + 0x20000);

    fw->fail_calls_from(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
    address = 0x1234;
    EXPECT_EQ(allocate_lowest_fit(0x1000, 0, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw->live_pool_count(), 0u);
}

TEST_F(MemoryTest, ADescriptorBelow4GiBOffAPageBoundaryEndsWhereItsPagesEnd)
{
    // Free memory up to 4 GiB that the firmware describes as 16 pages from 2 KiB past a
    // page boundary: they end 2 KiB below 4 GiB, so 15 whole pages lie inside.
    fw->set_memory(C, base(), 1); // feeds the map buffer
    fw->set_memory(C, four_gib - 0x11000, 17);
    fw->boot_services()->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                           UINTN* dsize, UINT32* version) -> EFI_STATUS {
        EFI_STATUS status =
            fake_uefi::FakeFirmware::current().get_memory_map(size, map, key, dsize, version);
        for (UINTN off = 0; status == EFI_SUCCESS && off + *dsize <= *size; off += *dsize) {
            auto* d =
                reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(map) + off);
            if (d->PhysicalStart == four_gib - 0x11000) {
                d->PhysicalStart = four_gib - 0x10800;
                d->NumberOfPages = 16;
            }
        }
        return status;
    };
    uint32_t address = 0x1234;
    EXPECT_EQ(allocate_lowest_fit(0x10000, 0, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(fw->call_count(Service::AllocatePages), 0u) << "nothing past the descriptor";
    ASSERT_EQ(allocate_lowest_fit(0xf000, 0, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, four_gib - 0x10000);
}

TEST_F(MemoryTest, AFailedMapReadIsReturnedUnchanged)
{
    fw->set_memory(C, base(), 16);
    fw->fail_call(Service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
    uint32_t address = 0x1234;
    EXPECT_EQ(allocate_lowest_fit(0x1000, 0, &address, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(address, 0x1234u);
}

TEST_F(MemoryTest, OddDescriptorSizesAreWalkedSafely)
{
    fw->set_memory(D, base(), 1);
    fw->set_memory(C, base() + 0x1000, 16);
    // An odd stride leaves the fields unaligned; the walk still reads them right.
    fw->set_descriptor_size(41);
    uint32_t address = 0;
    ASSERT_EQ(allocate_lowest_fit(0x1000, 0, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, base() + 0x1000);

    // Strides too small for the fields read: nothing beyond the map is touched.
    for (uint32_t stride : {1u, 8u, 24u, 31u}) {
        SCOPED_TRACE(stride);
        restart_firmware(fake_uefi::Config());
        fw->clear_memory_map();
        fw->set_memory(C, base(), 1);
        fw->set_descriptor_size(stride);
        allocate_lowest_fit(0x1000, 0, &address, 0);
        EXPECT_EQ(fw->live_pool_count(), 0u);
    }

    // The narrowest stride that holds them: the last descriptor ends exactly at the map's
    // end and is still read. (The candidate lies above the arena, so that the page of the
    // map buffer does not come after it.)
    restart_firmware(fake_uefi::Config());
    fw->clear_memory_map();
    fw->set_memory(C, base(), 1);
    fw->set_memory(C, four_gib - 0x10000, 16);
    fw->set_descriptor_size(32);
    ASSERT_EQ(allocate_lowest_fit(0x1000, 0, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, four_gib - 0x10000);
}

TEST_F(MemoryTest, AMapSizeThatEndsInsideADescriptorLeavesThatDescriptorOut)
{
    // The size ends 32 bytes into the second descriptor: its fields read are all there,
    // but a partial descriptor is none.
    fw->set_memory(D, base(), 1);
    fw->set_memory(C, base() + 0x1000, 16);
    fw->boot_services()->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                           UINTN* dsize, UINT32* version) -> EFI_STATUS {
        EFI_STATUS status =
            fake_uefi::FakeFirmware::current().get_memory_map(size, map, key, dsize, version);
        if (status == EFI_SUCCESS)
            *size = *dsize + 32;
        return status;
    };
    uint32_t address = 0x1234;
    EXPECT_EQ(allocate_lowest_fit(0x1000, 0, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw->call_count(Service::AllocatePages), 0u);
    EXPECT_EQ(fw->live_pool_count(), 0u);
}

TEST_F(MemoryTest, ConfigTableLookupTakesTheFirstMatch)
{
    int first = 1, second = 2, other = 3;
    EFI_GUID near_miss = EFI_DTB_TABLE_GUID;
    near_miss.Data4[7] ^= 1;
    fw->append_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &other);
    fw->append_config_table(EFI_DTB_TABLE_GUID, &first);
    fw->append_config_table(EFI_DTB_TABLE_GUID, &second);
    EXPECT_EQ(lookup_config_table(EFI_DTB_TABLE_GUID), &first);
    EXPECT_EQ(lookup_config_table(EFI_RT_PROPERTIES_TABLE_GUID), &other);
    EXPECT_EQ(lookup_config_table(near_miss), nullptr);
    EXPECT_EQ(lookup_config_table(EFI_PROPERTIES_TABLE_GUID), nullptr);

    // A table removed from the end may stay in the firmware's array past the count: only
    // the counted entries are looked at.
    EFI_CONFIGURATION_TABLE entries[] = {{EFI_RT_PROPERTIES_TABLE_GUID, &other},
                                         {EFI_DTB_TABLE_GUID, &first},
                                         {EFI_PROPERTIES_TABLE_GUID, &second}};
    EFI_SYSTEM_TABLE* st = fw->system_table();
    EFI_CONFIGURATION_TABLE* published = st->ConfigurationTable;
    UINTN published_count = st->NumberOfTableEntries;
    st->ConfigurationTable = entries;
    st->NumberOfTableEntries = 2;
    EXPECT_EQ(lookup_config_table(EFI_DTB_TABLE_GUID), &first);
    EXPECT_EQ(lookup_config_table(EFI_PROPERTIES_TABLE_GUID), nullptr);
    st->ConfigurationTable = published;
    st->NumberOfTableEntries = published_count;
}

} // namespace
