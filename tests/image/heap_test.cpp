// The decompressor's bump heap.
#include <gtest/gtest.h>

#include "decompress.h"

namespace {

struct HeapTest : ::testing::Test {
    // A heap of 64 KiB placed in a host buffer, as the entry code places it above the stack.
    alignas(8) static inline uint8_t arena[0x10000 + 16];

    void SetUp() override { reset(reinterpret_cast<uintptr_t>(arena) + 1, 0x10000); }

    static void reset(uint32_t start, uint32_t size)
    {
        heap_start = start;
        heap_end = start + size;
        heap_cursor = 0;
        heap_live_count = 0;
    }
};

TEST_F(HeapTest, ZeroSizeOnFreshHeapReturnsAlignedStartAndCountsBlock)
{
    void* p = heap_alloc(0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), (heap_start + 3) & ~3u);
    EXPECT_EQ(heap_live_count, 1);
}

TEST_F(HeapTest, NegativeSizeChangesNothing)
{
    ASSERT_NE(heap_alloc(8), nullptr);
    uint32_t cursor = heap_cursor;
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(heap_cursor, cursor);
    EXPECT_EQ(heap_live_count, 1);
}

TEST_F(HeapTest, BlocksAreFourByteAlignedAndConsecutive)
{
    auto* a = static_cast<uint8_t*>(heap_alloc(5));
    auto* b = static_cast<uint8_t*>(heap_alloc(1));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4, 0u);
    EXPECT_EQ(b, a + 8);
}

TEST_F(HeapTest, BlockMayNotEndAtHeapEnd)
{
    // The heap's last byte is never handed out.
    reset(0x1000, 0x100);
    EXPECT_EQ(heap_alloc(0x100), nullptr);
    reset(0x1000, 0x100);
    EXPECT_EQ(heap_alloc(0xFF), reinterpret_cast<void*>(0x1000));
}

TEST_F(HeapTest, ExhaustedHeapStaysExhaustedUntilEveryBlockIsReleased)
{
    reset(0x1000, 0x100);
    ASSERT_NE(heap_alloc(0x40), nullptr);
    EXPECT_EQ(heap_alloc(0x100), nullptr);
    EXPECT_EQ(heap_alloc(4), nullptr) << "a failed allocation leaves the cursor past the end";
    heap_release(nullptr);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_alloc(4), reinterpret_cast<void*>(0x1000));
}

TEST_F(HeapTest, ReleasingEveryBlockRestartsAndReleasesBelowZeroResetNothing)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(heap_alloc(100), nullptr);
    for (int i = 0; i < 3; ++i)
        heap_release(nullptr);
    EXPECT_EQ(heap_cursor, heap_start);

    heap_release(nullptr);
    EXPECT_EQ(heap_live_count, -1);
    ASSERT_NE(heap_alloc(100), nullptr); // count back to 0 by the allocation itself
    uint32_t cursor = heap_cursor;
    heap_release(nullptr); // -1 again: not zero, so no restart
    EXPECT_EQ(heap_live_count, -1);
    EXPECT_EQ(heap_cursor, cursor);
}

TEST_F(HeapTest, RequestsThatWouldWrapTheAddressSpaceAreRefused)
{
    // A heap at the top of the address space: p + size wraps past 4 GiB. It must neither
    // succeed nor leave a cursor that lets a later request succeed below the heap.
    reset(0xFFFF0000u, 0xFFF0);
    EXPECT_EQ(heap_alloc(0x7FFFFFFF), nullptr);
    EXPECT_EQ(heap_alloc(4), nullptr);
    EXPECT_EQ(heap_live_count, 0);
}

} // namespace
