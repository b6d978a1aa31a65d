// The decompressor's bump heap: blocks go out upward, 4-byte aligned, and the whole heap
// starts over only when every block has been released.

#include "decompress.h"

#define DECOMP_BSS(n) __attribute__((section(".bss.decomp." #n)))

DECOMP_BSS(0) uint32_t heap_end;
DECOMP_BSS(1) uint32_t heap_start;
DECOMP_BSS(2) uint32_t output_address;
DECOMP_BSS(3) uint32_t machine_number;
DECOMP_BSS(4) uint32_t crc32_byte_table[256];
DECOMP_BSS(5) int32_t heap_live_count;
DECOMP_BSS(6) uint32_t heap_cursor;

extern "C" void* heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uint32_t p = heap_cursor ? heap_cursor : heap_start;
    // Work in 64 bits so that a request near the top of the address space cannot wrap
    // the cursor back into the heap: the cursor saturates and the heap stays exhausted.
    uint64_t aligned = (uint64_t{p} + 3) & ~uint64_t{3};
    uint64_t end = aligned + static_cast<uint32_t>(size);
    heap_cursor = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
    if (end > 0xFFFFFFFFu || heap_cursor > heap_end - 1)
        return nullptr;
    ++heap_live_count;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(aligned));
}

extern "C" void heap_release(void*)
{
    if (--heap_live_count == 0)
        heap_cursor = heap_start;
}
