// The fake firmware's physical memory: a page-accurate memory map over the arena, page
// allocation of the three kinds, the memory map service and pool memory by type.
//
// Pool blocks come out of the memory map as real firmware's do: each takes whole pages of
// its memory type from conventional memory inside the arena, so AllocatePool can grow and
// split the map (and changes its key), and FreePool gives the pages back. The block starts
// at its first page; the rest of its last page is poisoned, so ASan sees an overrun.

#include <string.h>

#include <algorithm>
#include <new>

#include "fake_firmware.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature; both
// branches set the same switch.
#define FAKE_UEFI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAKE_UEFI_ASAN 1
#endif
#endif

#if FAKE_UEFI_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fake_uefi {

namespace {

constexpr uint64_t page_size = EFI_PAGE_SIZE;
constexpr uint64_t four_gib = 0x100000000ull;
// Pool blocks larger than this are refused (the host could not back them anyway).
constexpr uint32_t largest_pool_block = 256u << 20;

// The end is exclusive: one page at 0x1000 ends at 0x2000, which is where an adjacent region
// starts.
uint64_t region_end(const MemoryRegion& r)
{
    return r.start + r.pages * page_size;
}

// Shared by page and pool allocation. Conventional memory is refused because it is what marks a
// page as free in this map. Values from EfiMaxMemoryType up to 0x6fffffff are refused as well.
bool valid_allocation_type(uint32_t type)
{
    if (type == EfiConventionalMemory || type == EfiPersistentMemory ||
        type == EfiUnacceptedMemoryType)
        return false;
    return type < EfiMaxMemoryType || type >= 0x70000000u;
}

} // namespace

// The whole range must lie in the arena; an end equal to the arena's end still counts as inside.
bool FakeFirmware::backed(uint64_t start, uint64_t bytes) const
{
    return start >= arena_base_ && start + bytes <= uint64_t(arena_base_) + config_.arena_size;
}

// Free (and unmapped) arena memory is poisoned for AddressSanitizer, so a stub that
// touches pages it does not own is caught.
void FakeFirmware::poison_free_memory(uint64_t start, uint64_t bytes, bool free)
{
    // The map may describe addresses that have no host memory behind them, so the range is clipped
    // to the arena first. Four pages starting two pages below arena_base_ touch only the arena's
    // first two pages.
    uint64_t lo = std::max<uint64_t>(start, arena_base_);
    uint64_t hi = std::min<uint64_t>(start + bytes, uint64_t(arena_base_) + config_.arena_size);
    if (lo >= hi)
        return;
#if FAKE_UEFI_ASAN
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(lo));
    if (free)
        ASAN_POISON_MEMORY_REGION(p, hi - lo);
    else
        ASAN_UNPOISON_MEMORY_REGION(p, hi - lo);
#else
    (void)free;
#endif
}

// assign_range does not call this itself. An operation that edits the regions has to do so, or a
// caller's old key would still match a changed map.
void FakeFirmware::change_map()
{
    map_key_++;
}

// Gives a range a new owner by cutting it out of the regions it overlaps and inserting it as one
// region. With one region from 0x1000 to 0x5000, assigning one page at 0x2000 leaves one page at
// 0x1000, the new page, and two pages from 0x3000. The start must be page-aligned, because the
// leftover pieces are counted in whole pages.
void FakeFirmware::assign_range(uint64_t start, uint64_t pages, uint32_t type,
                                uint64_t attribute, bool allocated, bool pool)
{
    uint64_t end = start + pages * page_size;
    std::vector<MemoryRegion> next;
    for (const MemoryRegion& r : regions_) {
        uint64_t r_end = region_end(r);
        if (r_end <= start || r.start >= end) {
            next.push_back(r);
            continue;
        }
        // A region that reaches past both ends of the range yields two pieces, which is why these
        // two tests are independent.
        if (r.start < start)
            next.push_back({r.start, (start - r.start) / page_size, r.type, r.attribute,
                            r.allocated, r.pool});
        if (r_end > end)
            next.push_back({end, (r_end - end) / page_size, r.type, r.attribute, r.allocated,
                            r.pool});
    }
    if (pages)
        next.push_back({start, pages, type, attribute, allocated, pool});
    // The new range was appended last, so the order has to be restored. The merge below and the
    // coverage walks in range_free, pages_allocated and free_pages depend on ascending starts.
    std::sort(next.begin(), next.end(),
              [](const MemoryRegion& a, const MemoryRegion& b) { return a.start < b.start; });
    regions_.clear();
    for (const MemoryRegion& r : next) {
        if (!regions_.empty()) {
            MemoryRegion& last = regions_.back();
            // Neighbours merge only if the flags agree too. Pages from AllocatePages, pool pages
            // and memory placed by set_memory therefore stay separate regions even when their type
            // is the same.
            if (region_end(last) == r.start && last.type == r.type &&
                last.attribute == r.attribute && last.allocated == r.allocated &&
                last.pool == r.pool) {
                last.pages += r.pages;
                continue;
            }
        }
        regions_.push_back(r);
    }
}

void FakeFirmware::clear_memory_map()
{
    regions_.clear();
    // With no regions left, the arena belongs to nobody, so the whole of it is poisoned until
    // set_memory or an allocation opens parts of it.
    poison_free_memory(arena_base_, config_.arena_size, true);
    change_map();
}

void FakeFirmware::set_memory(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute)
{
    // The start is rounded down but the page count is not raised: one page at 0x1800 becomes the
    // page at 0x1000.
    start &= ~(page_size - 1);
    // Not marked as allocated, so FreePages refuses this memory whatever its type.
    assign_range(start, pages, type, attribute, false);
    poison_free_memory(start, pages * page_size, type == EfiConventionalMemory);
    change_map();
}

uint32_t FakeFirmware::memory_type_at(uint64_t address) const
{
    for (const MemoryRegion& r : regions_)
        if (address >= r.start && address < region_end(r))
            return r.type;
    // EfiMaxMemoryType is not a real type and stands for an address that no region covers.
    return EfiMaxMemoryType;
}

// Walks the sorted regions and moves covered forward as long as they join up. A gap, another type
// or a region that did not come from AllocatePages ends the walk with false. Pool pages fail as
// well, since allocate_pool leaves allocated unset.
bool FakeFirmware::pages_allocated(uint64_t start, uint64_t pages, uint32_t type) const
{
    uint64_t end = start + pages * page_size;
    uint64_t covered = start;
    for (const MemoryRegion& r : regions_) {
        if (region_end(r) <= covered || r.start >= end)
            continue;
        if (r.start > covered || !r.allocated || r.type != type)
            return false;
        covered = region_end(r);
        if (covered >= end)
            return true;
    }
    return covered >= end && pages > 0;
}

// Counts AllocatePages memory only; pages held by pool blocks are left out.
uint64_t FakeFirmware::allocated_pages() const
{
    uint64_t total = 0;
    for (const MemoryRegion& r : regions_)
        if (r.allocated)
            total += r.pages;
    return total;
}

// The range may span several conventional regions that stay unmerged because their attributes
// differ, as long as there is no gap between them.
bool FakeFirmware::range_free(uint64_t start, uint64_t pages) const
{
    uint64_t end = start + pages * page_size;
    uint64_t covered = start;
    for (const MemoryRegion& r : regions_) {
        if (region_end(r) <= covered || r.start >= end)
            continue;
        if (r.start > covered || r.type != EfiConventionalMemory)
            return false;
        covered = region_end(r);
        if (covered >= end)
            return true;
    }
    return false;
}

// The highest free range of the pages that ends at or below highest_end (exclusive), as
// the usual firmware allocators do.
std::optional<uint64_t> FakeFirmware::find_free(uint64_t pages, uint64_t highest_end) const
{
    uint64_t bytes = pages * page_size;
    // Searches from the top, one region at a time, so a run that only fits across two regions is
    // not found. With 0x1000 to 0x9000 free, a highest_end of 0x6000 and two pages, end is 0x6000
    // and the result 0x4000.
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
        if (it->type != EfiConventionalMemory)
            continue;
        uint64_t end = std::min(region_end(*it), highest_end);
        if (end > it->start && end - it->start >= bytes)
            return end - bytes;
    }
    return std::nullopt;
}

// Pool needs memory the host can back: the highest free range inside the arena.
std::optional<uint64_t> FakeFirmware::find_free_in_arena(uint64_t pages) const
{
    uint64_t bytes = pages * page_size;
    uint64_t arena_end = uint64_t(arena_base_) + config_.arena_size;
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
        if (it->type != EfiConventionalMemory)
            continue;
        // Clipped at both ends, because a conventional region can reach beyond the arena on either
        // side.
        uint64_t start = std::max<uint64_t>(it->start, arena_base_);
        uint64_t end = std::min(region_end(*it), arena_end);
        if (end > start && end - start >= bytes)
            return end - bytes;
    }
    return std::nullopt;
}

EFI_STATUS FakeFirmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                        UINTN pages, EFI_PHYSICAL_ADDRESS* memory)
{
    // Kept for the log, because *memory is overwritten on success. A null pointer is logged as
    // address 0 and refused below.
    uint64_t requested = memory ? *memory : 0;
    PageCall call{requested, pages, memory_type, type, EFI_SUCCESS, requested};
    // Each exit goes through here, so refused calls are logged with their status as well.
    auto finish = [&](EFI_STATUS status) {
        call.status = status;
        allocate_log_.push_back(call);
        return status;
    };
    if (type >= MaxAllocateType || !valid_allocation_type(memory_type) || memory == nullptr ||
        pages == 0)
        return finish(EFI_INVALID_PARAMETER);

    uint64_t start;
    if (type == AllocateAddress) {
        start = *memory;
        if (start & (page_size - 1))
            return finish(EFI_INVALID_PARAMETER);
        // Checked before anything changes, so a refused address leaves the map and its key alone.
        if (!range_free(start, pages))
            return finish(EFI_NOT_FOUND);
    } else {
        // A 32-bit firmware hands out addresses below 4 GiB only.
        uint64_t highest_end = four_gib;
        if (type == AllocateMaxAddress) {
            uint64_t limit = *memory;
            // A limit below 0xfff leaves no room for even the page at address 0.
            if (limit < page_size - 1)
                return finish(EFI_NOT_FOUND);
            // The limit names the last usable byte, so one is added before rounding down: 0x5fff
            // gives 0x6000, while 0x5ffe gives 0x5000. For UINT64_MAX the addition wraps to 0,
            // which the next test replaces with 4 GiB.
            highest_end = std::min<uint64_t>(highest_end, (limit + 1) & ~(page_size - 1));
            if (limit == UINT64_MAX)
                highest_end = four_gib;
        }
        auto found = find_free(pages, highest_end);
        if (!found)
            return finish(EFI_OUT_OF_RESOURCES);
        start = *found;
    }

    // The new region inherits the attribute of the region holding its first page. This has to be
    // read before assign_range replaces that region.
    uint64_t attribute = EFI_MEMORY_WB;
    for (const MemoryRegion& r : regions_)
        if (start >= r.start && start < region_end(r))
            attribute = r.attribute;
    assign_range(start, pages, memory_type, attribute, true);
    poison_free_memory(start, pages * page_size, false);
    change_map();
    *memory = start;
    call.address = start;
    return finish(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    PageCall call{memory, pages, 0, 0, EFI_SUCCESS};
    auto finish = [&](EFI_STATUS status) {
        call.status = status;
        free_log_.push_back(call);
        return status;
    };
    if ((memory & (page_size - 1)) || pages == 0)
        return finish(EFI_INVALID_PARAMETER);

    uint64_t end = memory + uint64_t(pages) * page_size;
    uint64_t covered = memory;
    uint64_t attribute = EFI_MEMORY_WB;
    // The same coverage walk as in pages_allocated, but of any type, since FreePages is not told
    // one. Part of an allocation may be freed, and so may a range spanning several adjacent ones.
    // Pool pages stop the walk and must go back through FreePool.
    for (const MemoryRegion& r : regions_) {
        if (region_end(r) <= covered || r.start >= end)
            continue;
        if (r.start > covered || !r.allocated)
            break;
        if (covered == memory)
            attribute = r.attribute;
        covered = region_end(r);
        if (covered >= end)
            break;
    }
    // The walk stopped short. Nothing has been changed yet, so the map and the key stay as they
    // were.
    if (covered < end) {
        record_violation("FreePages of pages that were not allocated with AllocatePages");
        return finish(EFI_NOT_FOUND);
    }
    assign_range(memory, pages, EfiConventionalMemory, attribute, false);
    poison_free_memory(memory, uint64_t(pages) * page_size, true);
    change_map();
    return finish(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                        UINTN* descriptor_size, UINT32* version)
{
    if (size == nullptr)
        return EFI_INVALID_PARAMETER;
    uint32_t stride = config_.descriptor_size;
    uint64_t needed = uint64_t(regions_.size()) * stride;
    // Stride and version are reported even when the buffer is too small, so a first call with size
    // 0 tells the caller how to lay out its buffer.
    if (descriptor_size)
        *descriptor_size = stride;
    if (version)
        *version = config_.descriptor_version;
    // Ten regions with a stride of 48 need 480 bytes. No key is given here. Allocating the buffer
    // may itself split a region, so a buffer of exactly this size can be too small on the next
    // call.
    if (*size < needed) {
        *size = static_cast<UINTN>(needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr)
        return EFI_INVALID_PARAMETER;

    auto* out = reinterpret_cast<uint8_t*>(map);
    for (size_t i = 0; i < regions_.size(); i++) {
        const MemoryRegion& r = regions_[i];
        EFI_MEMORY_DESCRIPTOR d;
        memset(&d, 0, sizeof d);
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.VirtualStart = 0;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        // Entries are stride bytes apart, not sizeof apart, so a caller has to step by the
        // reported descriptor size.
        uint8_t* slot = out + i * stride;
        // Firmware padding after the descriptor is noise that nobody should read; a
        // descriptor narrower than the structure keeps only its first bytes.
        if (stride > sizeof d)
            memset(slot + sizeof d, 0xcc, stride - sizeof d);
        memcpy(slot, &d, std::min<size_t>(stride, sizeof d));
    }
    *size = static_cast<UINTN>(needed);
    if (key)
        *key = map_key_;
    return EFI_SUCCESS;
}

// On failure neither *buffer nor the map is touched. On success the pages are assigned, poisoned,
// opened for the block alone and recorded in pool_, where free_pool looks them up.
EFI_STATUS FakeFirmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer)
{
    if (buffer == nullptr || !valid_allocation_type(type))
        return EFI_INVALID_PARAMETER;
    if (size > largest_pool_block)
        return EFI_OUT_OF_RESOURCES;
    // Rounds up to whole pages: 4096 bytes take one page and 4097 take two. A request for zero
    // bytes still takes a page, which gives it an address of its own.
    uint64_t pages = size ? (uint64_t(size) + page_size - 1) / page_size : 1;
    auto found = find_free_in_arena(pages);
    if (!found)
        return EFI_OUT_OF_RESOURCES;
    uint64_t start = *found;
    uint64_t attribute = EFI_MEMORY_WB;
    for (const MemoryRegion& r : regions_)
        if (start >= r.start && start < region_end(r))
            attribute = r.attribute;
    // Marked as pool rather than allocated, which keeps FreePages away from it.
    assign_range(start, pages, type, attribute, false, true);
    auto* block = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(start));
    // The whole pages stay poisoned (they were free) except the block itself.
    poison_free_memory(start, pages * page_size, true);
    // Must follow the poisoning of the whole pages. For 5000 bytes in two pages, the last 3192
    // stay poisoned.
    poison_free_memory(start, size, false);
    // Pool memory is not cleared.
    memset(block, 0xa5, size);
    // Keyed by the block's start. The page count is kept because free_pool receives only the
    // address.
    pool_[block] = PoolBlock{block, static_cast<uint32_t>(size), type,
                             static_cast<uint32_t>(pages)};
    change_map();
    *buffer = block;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pool(VOID* buffer)
{
    // Only the exact start address matches, so a pointer into the middle of a block or a second
    // free is recorded as a violation.
    auto it = pool_.find(buffer);
    if (it == pool_.end()) {
        record_violation("FreePool of a block that is not pool memory");
        return EFI_INVALID_PARAMETER;
    }
    uint64_t start = reinterpret_cast<uintptr_t>(buffer);
    uint64_t attribute = EFI_MEMORY_WB;
    // The attribute is carried back so that the freed pages can merge with the conventional memory
    // around them.
    for (const MemoryRegion& r : regions_)
        if (start >= r.start && start < region_end(r))
            attribute = r.attribute;
    assign_range(start, it->second.pages, EfiConventionalMemory, attribute, false);
    // Covers the block itself too, so under AddressSanitizer a use after the free is reported.
    poison_free_memory(start, uint64_t(it->second.pages) * page_size, true);
    pool_.erase(it);
    change_map();
    return EFI_SUCCESS;
}

std::vector<PoolBlock> FakeFirmware::pool_blocks() const
{
    std::vector<PoolBlock> blocks;
    for (const auto& [address, block] : pool_)
        blocks.push_back(block);
    return blocks;
}

std::optional<PoolBlock> FakeFirmware::pool_block(const void* address) const
{
    auto it = pool_.find(const_cast<void*>(address));
    if (it == pool_.end())
        return std::nullopt;
    return it->second;
}

} // namespace fake_uefi
