// The fake firmware itself: later tests rely on it behaving like firmware.

#include <gtest/gtest.h>

#include <string.h>

#include "fake_firmware/fake_firmware.h"

using namespace fake_uefi;

namespace {

// Drives the fake through its boot and runtime service tables, as a client would, then checks the
// outcome with the fake's own inspection methods such as violations() and pages_allocated(). The
// fixture gives most tests a memory map of two known regions, so addresses, descriptor counts and
// keys can be predicted exactly. Refused calls matter as much as successful ones: the tests also
// pin down which of them count as violations.
constexpr uint64_t MiB = 1 << 20;

class FakeFirmwareTest : public ::testing::Test {
protected:
    // Drops whatever map the fake starts with, so that the two regions set here are the only ones.
    // Tests depend on that when they count descriptors or work out the highest free page.
    FakeFirmwareTest()
    {
        fw.clear_memory_map();
        base = fw.arena_base();
        fw.set_memory(EfiConventionalMemory, base, 1024);          // 4 MiB
        // The gap from 4 to 8 MiB keeps this region apart from conventional memory. It gives the
        // tests an address that is mapped but can't be allocated.
        fw.set_memory(EfiMemoryMappedIO, base + 8 * MiB, 16, EFI_MEMORY_UC);
        bs = fw.boot_services();
    }

    // Asks for the size first, then fetches the map. The buffer comes from the host's heap and not
    // from AllocatePool, so nothing changes the map between the two calls and the size stays
    // right. The returned key belongs to the second call.
    std::vector<EFI_MEMORY_DESCRIPTOR> read_map(UINTN* key = nullptr)
    {
        UINTN size = 0, dsize = 0, k = 0;
        UINT32 version = 0;
        EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &k, &dsize, &version), EFI_BUFFER_TOO_SMALL);
        std::vector<uint8_t> buffer(size);
        EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()),
                                   &k, &dsize, &version),
                  EFI_SUCCESS);
        std::vector<EFI_MEMORY_DESCRIPTOR> map;
        // Steps by the reported stride, which is larger than the structure, and copies each
        // descriptor out because a byte buffer promises no alignment for it.
        for (UINTN off = 0; off < size; off += dsize) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, buffer.data() + off, sizeof d);
            map.push_back(d);
        }
        if (key)
            *key = k;
        return map;
    }

    FakeFirmware fw;
    uint64_t base;
    EFI_BOOT_SERVICES* bs;
};

TEST_F(FakeFirmwareTest, AllocationKindsPlacePagesAsFirmwareDoes)
{
    EFI_PHYSICAL_ADDRESS a = 0;
    // Any: the highest free pages.
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a), EFI_SUCCESS);
    // Conventional memory ends at 4 MiB, and two pages are 0x2000 bytes.
    EXPECT_EQ(a, base + 4 * MiB - 0x2000);
    // MaxAddress: the highest pages whose last byte is at or below the limit.
    a = base + MiB + 0x800;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &a), EFI_SUCCESS);
    // The page at base + MiB ends at offset 0xfff, beyond the limit of 0x800, so the page below it
    // is the highest that fits.
    EXPECT_EQ(a, base + MiB - 0x1000);
    // Address: exactly there, and only when free.
    a = base + 0x3000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 3, &a), EFI_SUCCESS);
    EXPECT_EQ(a, base + 0x3000);
    // The address still holds the block allocated just above, so the page is taken.
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_NOT_FOUND);
    a = base + 8 * MiB;
    // Mapped, but as memory-mapped I/O and not as conventional memory.
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_NOT_FOUND);
    a = base + 0x10800;
    // The offset 0x10800 lies in the middle of a page.
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_INVALID_PARAMETER);
    a = 0;
    // 2048 pages are 8 MiB, twice the conventional memory there is.
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2048, &a), EFI_OUT_OF_RESOURCES);

    EXPECT_TRUE(fw.pages_allocated(base + 0x3000, 3, EfiBootServicesData));
    // The page at 0x2000 is free, and one page that doesn't match makes the whole range fail.
    EXPECT_FALSE(fw.pages_allocated(base + 0x2000, 2, EfiBootServicesData));
    // 2 + 1 + 3 pages; the four refused requests add nothing.
    EXPECT_EQ(fw.allocated_pages(), 6u);
    // A refused allocation is an ordinary answer, not a misuse of the firmware.
    EXPECT_TRUE(fw.violations().empty());
}

TEST_F(FakeFirmwareTest, FreePagesAcceptsOnlyAllocatedPages)
{
    EFI_PHYSICAL_ADDRESS a = base + 0x10000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 4, &a), EFI_SUCCESS);
    // Part of an allocation may be given back; the rest stays.
    EXPECT_EQ(bs->FreePages(base + 0x11000, 2), EFI_SUCCESS);
    EXPECT_TRUE(fw.pages_allocated(base + 0x10000, 1, EfiLoaderData));
    EXPECT_TRUE(fw.pages_allocated(base + 0x13000, 1, EfiLoaderData));
    EXPECT_EQ(fw.memory_type_at(base + 0x11000), uint32_t(EfiConventionalMemory));
    // The page was given back above, so it no longer belongs to an allocation.
    EXPECT_EQ(bs->FreePages(base + 0x11000, 1), EFI_NOT_FOUND);
    EXPECT_EQ(bs->FreePages(base + 0x10010, 1), EFI_INVALID_PARAMETER);
    // The log takes failed calls as well: one success and two refusals.
    ASSERT_EQ(fw.free_pages_log().size(), 3u);
    EXPECT_EQ(fw.free_pages_log()[0].address, base + 0x11000);
    EXPECT_EQ(fw.free_pages_log()[0].pages, 2u);
    // Only one of the two refused calls is counted as a violation.
    EXPECT_EQ(fw.violations().size(), 1u);
}

TEST_F(FakeFirmwareTest, MemoryMapFollowsAllocationsWithNewKeys)
{
    UINTN key1, key2, key3;
    auto before = read_map(&key1);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].Type, uint32_t(EfiConventionalMemory));
    EXPECT_EQ(before[0].NumberOfPages, 1024u);
    EXPECT_EQ(before[1].Attribute, EFI_MEMORY_UC);

    EFI_PHYSICAL_ADDRESS a = base + 0x100000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 16, &a), EFI_SUCCESS);
    auto during = read_map(&key2);
    // Sixteen pages in the middle split conventional memory into a part below and a part above;
    // with the block itself and the I/O region that makes four.
    ASSERT_EQ(during.size(), 4u);
    EXPECT_EQ(during[1].Type, uint32_t(EfiLoaderData));
    EXPECT_EQ(during[1].PhysicalStart, base + 0x100000);
    EXPECT_EQ(during[1].NumberOfPages, 16u);
    EXPECT_NE(key1, key2);

    void* block;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 10, &block), EFI_SUCCESS);
    read_map(&key3);
    // Pool blocks take pages from the map, so even 10 bytes make an earlier key stale.
    EXPECT_NE(key2, key3);
    ASSERT_EQ(bs->FreePool(block), EFI_SUCCESS);

    ASSERT_EQ(bs->FreePages(a, 16), EFI_SUCCESS);
    EXPECT_EQ(read_map().size(), 2u); // merged again
}

TEST_F(FakeFirmwareTest, MemoryMapReportsItsStrideAndNeededSize)
{
    UINTN size = 10, dsize = 0, key = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    // Two regions at a stride of 48 bytes, 8 more than the structure itself, so code that steps by
    // sizeof would misread the second descriptor. The size passed in, 10, is replaced by the
    // needed one.
    EXPECT_EQ(size, 2 * 48u);
    EXPECT_EQ(dsize, 48u);
    EXPECT_EQ(version, 1u);
    // The stride can be changed at run time, and the needed size must follow it.
    fw.set_descriptor_size(56);
    size = 0;
    bs->GetMemoryMap(&size, nullptr, &key, &dsize, &version);
    EXPECT_EQ(size, 2 * 56u);
    EXPECT_EQ(bs->GetMemoryMap(nullptr, nullptr, &key, &dsize, &version), EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmwareTest, PoolBlocksKeepTheirTypeAndAreCheckedOnRelease)
{
    void* a;
    void* b;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 64, &b), EFI_SUCCESS);
    EXPECT_EQ(fw.pool_block(a)->type, uint32_t(EfiLoaderData));
    EXPECT_EQ(fw.pool_block(b)->size, 64u);
    // The fill pattern makes code that expects zeroed pool memory fail visibly.
    EXPECT_EQ(static_cast<uint8_t*>(a)[3], 0xa5); // not cleared
    // Conventional memory is free memory, so it is no type for a block to have.
    EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 16, &a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
    // A second release is refused and recorded as the test's one violation; the block at a is
    // still live.
    EXPECT_EQ(bs->FreePool(b), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.live_pool_count(), 1u);
    EXPECT_EQ(fw.violations().size(), 1u);
}

// Pool memory comes out of the memory map: a block takes whole pages of its type from
// conventional memory, splits the map, changes the key, and FreePool gives the pages back.
TEST_F(FakeFirmwareTest, PoolBlocksTakeTheirPagesFromTheMemoryMap)
{
    UINTN key_before = 0;
    auto before = read_map(&key_before);
    void* block;
    // 5000 bytes need two pages, since one holds 4096. That is why the type is checked at the
    // start and again one page further on.
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 5000, &block), EFI_SUCCESS);
    uint64_t start = reinterpret_cast<uintptr_t>(block);
    EXPECT_EQ(start % EFI_PAGE_SIZE, 0u);
    EXPECT_GE(start, base);
    EXPECT_LT(start + 5000, base + 4 * MiB);
    EXPECT_EQ(fw.memory_type_at(start), uint32_t(EfiLoaderData));
    EXPECT_EQ(fw.memory_type_at(start + EFI_PAGE_SIZE), uint32_t(EfiLoaderData));
    EXPECT_FALSE(fw.pages_allocated(start, 2, EfiLoaderData)) << "no AllocatePages block";
    EXPECT_EQ(bs->FreePages(start, 2), EFI_NOT_FOUND) << "pool pages are not FreePages'";
    UINTN key_after = 0;
    auto after = read_map(&key_after);
    EXPECT_NE(key_after, key_before);
    // One more descriptor and not two: the block sits at an end of the conventional region, so
    // only one remainder is left.
    EXPECT_EQ(after.size(), before.size() + 1) << "conventional memory split by the block";

    ASSERT_EQ(bs->FreePool(block), EFI_SUCCESS);
    EXPECT_EQ(fw.memory_type_at(start), uint32_t(EfiConventionalMemory));
    EXPECT_EQ(read_map().size(), before.size());
}

TEST_F(FakeFirmwareTest, PoolNeedsConventionalMemoryInsideTheArena)
{
    fw.clear_memory_map();
    // Conventional according to the map, yet there is no host memory behind it, so the allocator
    // has to pass over it.
    fw.set_memory(EfiConventionalMemory, 0x100000000ull, 256); // above 4 GiB: not backed
    void* block;
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 16, &block), EFI_OUT_OF_RESOURCES);
    fw.set_memory(EfiConventionalMemory, base, 1);
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &block), EFI_SUCCESS);
    // Only one usable page exists, so the block's address is known in advance.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block), base);
    // The first block uses 16 of the page's 4096 bytes, but the rest is not shared out.
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 16, &block), EFI_OUT_OF_RESOURCES)
        << "each block has pages of its own";
}

TEST_F(FakeFirmwareTest, ANewConfigurationTableChangesTheMapKey)
{
    // Only its address is used, as the table pointer; nothing reads its value.
    static int table;
    constexpr EFI_GUID guid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    UINTN key = fw.map_key();
    ASSERT_EQ(bs->InstallConfigurationTable(&guid, &table), EFI_SUCCESS);
    EXPECT_NE(fw.map_key(), key) << "the table array grew";
    key = fw.map_key();
    ASSERT_EQ(bs->InstallConfigurationTable(&guid, &table), EFI_SUCCESS);
    EXPECT_EQ(fw.map_key(), key) << "a replaced entry needs no memory";
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(FakeFirmwareTest, AnOverrunOfAPoolBlockIsCaught)
{
    void* block;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 100, &block), EFI_SUCCESS);
    // Volatile keeps the compiler from dropping the stores, which are never read back.
    volatile uint8_t* bytes = static_cast<uint8_t*>(block);
    bytes[99] = 1;
    // The limit is the requested size, not the end of the page: byte 99 is the last valid one. The
    // bad store runs in a child process, so the test itself survives.
    EXPECT_DEATH(bytes[100] = 1, "AddressSanitizer");
}
#endif

TEST_F(FakeFirmwareTest, FaultsHitTheChosenCallOnly)
{
    // Calls are counted from 1 for each service. fail_call hits just the given call, while
    // fail_calls_from hits that one and those after it.
    fw.fail_call(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    fw.fail_calls_from(Service::HandleProtocol, 3, EFI_DEVICE_ERROR);
    void* p[3];
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_SUCCESS);
    // The failed second call left no block behind.
    EXPECT_EQ(fw.live_pool_count(), 2u);
    void* iface;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface),
                  EFI_SUCCESS);
    // These are calls 3, 4 and 5, and the fault stays in force for all of them.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface),
                  EFI_DEVICE_ERROR);
    // Failed calls are counted too, so later fault numbers must allow for them.
    EXPECT_EQ(fw.call_count(Service::AllocatePool), 3u);
    EXPECT_EQ(fw.call_count(Service::HandleProtocol), 5u);
    bs->FreePool(p[0]);
    bs->FreePool(p[2]);
}

TEST_F(FakeFirmwareTest, HandleDatabaseAnswersSizeQueriesAndLookups)
{
    int gop_a = 0, gop_b = 0;
    EFI_HANDLE h1 = nullptr, h2 = nullptr;
    // A null handle on input asks for a new one, which comes back in h1.
    ASSERT_EQ(bs->InstallProtocolInterface(&h1, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                           EFI_NATIVE_INTERFACE, &gop_a),
              EFI_SUCCESS);
    // Of the two trailing nulls, the first is the console device's interface and the second ends
    // the list.
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h2, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                    &gop_b, &EFI_CONSOLE_OUT_DEVICE_GUID,
                                                    nullptr, nullptr),
              EFI_SUCCESS);
    // A handle holds at most one interface for a given protocol.
    EXPECT_EQ(bs->InstallProtocolInterface(&h1, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                           EFI_NATIVE_INTERFACE, &gop_a),
              EFI_INVALID_PARAMETER);

    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                               nullptr),
              EFI_BUFFER_TOO_SMALL);
    // The size is in bytes: two handles of four bytes each, as in a 32-bit build.
    EXPECT_EQ(size, 8u);
    EFI_HANDLE found[2];
    ASSERT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                               found),
              EFI_SUCCESS);
    EXPECT_EQ(found[0], h1);
    EXPECT_EQ(found[1], h2);
    size = 0;
    // With no match the answer is EFI_NOT_FOUND, although a size of 0 would otherwise mean a
    // buffer that is too small.
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_NOT_FOUND);

    // Starts out non-null, so the check below can see that a failed lookup clears it.
    void* iface = &size;
    EXPECT_EQ(bs->HandleProtocol(h1, &EFI_CONSOLE_OUT_DEVICE_GUID, &iface), EFI_UNSUPPORTED);
    EXPECT_EQ(iface, nullptr);
    EXPECT_EQ(bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &iface),
              EFI_SUCCESS);
    // Two handles carry this protocol; the one installed first wins.
    EXPECT_EQ(iface, &gop_a);

    UINTN count;
    EFI_HANDLE* buffer;
    ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &EFI_CONSOLE_OUT_DEVICE_GUID, nullptr, &count,
                                     &buffer),
              EFI_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], h2);
    // The handle buffer is a pool block, and the caller has to release it.
    EXPECT_EQ(fw.pool_block(buffer)->type, uint32_t(EfiBootServicesData));
    bs->FreePool(buffer);

    // The last protocol gone, the handle is gone.
    ASSERT_EQ(bs->UninstallProtocolInterface(h1, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop_a),
              EFI_SUCCESS);
    // An unknown handle gives EFI_INVALID_PARAMETER, whereas a known handle without the protocol
    // gave EFI_UNSUPPORTED above.
    EXPECT_EQ(bs->HandleProtocol(h1, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface),
              EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmwareTest, ConfigurationTablesAreInstalledReplacedAndRemoved)
{
    int t1 = 1, t2 = 2;
    // A null table means removal, and there is no such entry yet.
    EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
    ASSERT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &t1), EFI_SUCCESS);
    ASSERT_EQ(bs->InstallConfigurationTable(&EFI_RT_PROPERTIES_TABLE_GUID, &t2), EFI_SUCCESS);
    ASSERT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &t2), EFI_SUCCESS);
    EFI_SYSTEM_TABLE* st = fw.system_table();
    // Three successful calls but two entries: the last one replaced the first entry, which kept
    // its place at index 0.
    ASSERT_EQ(st->NumberOfTableEntries, 2u);
    EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &t2);
    ASSERT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(st->NumberOfTableEntries, 1u);
    // The remaining entry is still found by its GUID after the one before it is gone.
    EXPECT_EQ(fw.config_table(EFI_RT_PROPERTIES_TABLE_GUID), &t2);
    EXPECT_EQ(fw.config_table(EFI_DTB_TABLE_GUID), nullptr);
}

TEST_F(FakeFirmwareTest, TimersAndKeysRunOnVirtualTime)
{
    EFI_EVENT timer;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // Timer units are 100 ns, so 100000000 of them make 10 s.
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS); // 10 s
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = fw.system_table()->ConIn;
    EFI_EVENT events[2] = {in->WaitForKey, timer};
    // Starts at a value neither wait can return, so a missing store would be noticed.
    UINTN index = 9;

    // No key: the timer ends the wait after 10 s.
    ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    // Time starts at 0 and jumps straight to the timer's due time; the test does not really wait.
    EXPECT_EQ(fw.now(), 100000000u);

    // A key 2 s from now comes first.
    fw.queue_key({0, u'y'}, fw.now() + 20000000);
    // Set again at 10 s and so due at 20 s, while the key arrives at 12 s.
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);
    ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EFI_INPUT_KEY key;
    ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);

    // Stall moves time on and fires the timer.
    EXPECT_EQ(bs->CheckEvent(timer), EFI_NOT_READY);
    // Stall counts microseconds, so this is 8 s. The wait ended at 12 s, and 12 + 8 lands exactly
    // on the timer's due time of 20 s.
    bs->Stall(8 * 1000 * 1000);
    EXPECT_EQ(bs->CheckEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);

    // Waiting on nothing that can happen is reported, not hung.
    EFI_EVENT idle;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &idle), EFI_SUCCESS);
    // The timer was created but never set, so virtual time has nothing to advance to.
    EXPECT_EQ(bs->WaitForEvent(1, &idle, &index), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.violations().size(), 1u);
}

TEST_F(FakeFirmwareTest, VariablesAndTheEndOfBootServices)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
    fw.set_variable(u"BootOnly", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2});
    EFI_RUNTIME_SERVICES* rt = fw.runtime_services();
    uint8_t data[4];
    UINTN size = 1;
    UINT32 attributes = 0;
    // The variable holds two bytes and the caller offers one.
    EXPECT_EQ(rt->GetVariable(u"BootOnly", &EFI_GLOBAL_VARIABLE, &attributes, &size, data),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    size = sizeof data;
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, data),
              EFI_SUCCESS);
    EXPECT_EQ(data[0], 1);
    // The name matches but the vendor doesn't, and both are part of the key.
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &BOOT_SHIM_VARIABLE_GUID, &attributes, &size, data),
              EFI_NOT_FOUND);

    UINTN key;
    read_map(&key);
    // A wrong key is refused without counting as a violation. The map is then read again, as a
    // real caller must do before it retries.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key + 1), EFI_INVALID_PARAMETER);
    read_map(&key);
    ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
    EXPECT_TRUE(fw.violations().empty());
    size = sizeof data;
    // The same variable was visible before the exit; it lacks runtime access.
    EXPECT_EQ(rt->GetVariable(u"BootOnly", &EFI_GLOBAL_VARIABLE, &attributes, &size, data),
              EFI_NOT_FOUND);
    void* p;
    // The result is ignored on purpose: what matters is that the late call gets recorded.
    bs->AllocatePool(EfiLoaderData, 1, &p);
    ASSERT_EQ(fw.violations().size(), 1u);
    EXPECT_NE(fw.violations()[0].find("AllocatePool called after ExitBootServices"),
              std::string::npos);
}

TEST(FakeFirmwareConsole, CapturesEachOutputStringCall)
{
    FakeFirmware fw;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = fw.system_table()->ConOut;
    out->OutputString(out, u"ab");
    out->OutputString(out, u"\u00e9\U0001F600");
    // One chunk for each call, so a test can tell how the output was divided, while console_utf8()
    // joins the chunks.
    ASSERT_EQ(fw.console_chunks().size(), 2u);
    EXPECT_EQ(fw.console_chunks()[1], u"\u00e9\U0001F600");
    // Two bytes for the accented letter and four for the surrogate pair.
    EXPECT_EQ(fw.console_utf8(), "ab\xc3\xa9\xf0\x9f\x98\x80");
}

} // namespace
