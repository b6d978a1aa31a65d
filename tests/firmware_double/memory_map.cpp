// The double's memory map: a sorted array of descriptors that covers the board's RAM, with
// page allocations carved out of conventional memory and given back to it. Pool blocks are
// whole pages from the same map, so every pool allocation changes the map as well; the map
// key changes with every change.
#include "double.h"

namespace fwd {
namespace {

// Who holds a region. map_free compares it, so pool memory can't be released as pages or the
// reverse, and same_kind keeps neighbours with different owners apart.
enum class owner : uint8_t { firmware, pages, pool };

struct region {
    uint64_t start;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
    bool runtime;
    owner by;
};

// The first count entries are in ascending order of start and don't overlap. Merging compares only
// direct neighbours and the top-down search walks backwards, so both depend on that order.
region regions[max_descriptors];
uint32_t count;
// Advanced by each successful allocation or free and by map_touch. Building the map with map_init
// and map_add_firmware leaves it alone.
uint32_t key = 1;

uint64_t end_of(const region& r) { return r.start + (r.pages << EFI_PAGE_SHIFT); }

bool same_kind(const region& a, const region& b)
{
    return a.type == b.type && a.runtime == b.runtime && a.by == b.by;
}

void remove_at(uint32_t i)
{
    for (; i + 1 < count; ++i)
        regions[i] = regions[i + 1];
    --count;
}

bool insert_at(uint32_t i, const region& r)
{
    if (count == max_descriptors)
        return false;
    for (uint32_t j = count; j > i; --j)
        regions[j] = regions[j - 1];
    regions[i] = r;
    ++count;
    return true;
}

// After a merge the index stays put, so the grown region is compared with its next neighbour too
// and a run of three collapses into one. Regions with a gap between them stay separate even when
// their kind is equal.
void merge_neighbours()
{
    for (uint32_t i = 0; i + 1 < count;) {
        if (same_kind(regions[i], regions[i + 1]) && end_of(regions[i]) == regions[i + 1].start) {
            regions[i].pages += regions[i + 1].pages;
            remove_at(i + 1);
        } else {
            ++i;
        }
    }
}

// Gives [start, start + pages) the new kind; the range lies inside regions[i].
bool retype(uint32_t i, uint64_t start, uint64_t pages, const region& kind)
{
    // A copy, because remove_at below overwrites regions[i] while head and tail are still needed.
    region old = regions[i];
    uint64_t end = start + (pages << EFI_PAGE_SHIFT);
    region head = old, tail = old, mid = kind;
    head.pages = (start - old.start) >> EFI_PAGE_SHIFT;
    tail.start = end;
    tail.pages = (end_of(old) - end) >> EFI_PAGE_SHIFT;
    mid.start = start;
    mid.pages = pages;
    // Counted before anything is changed, so a refusal leaves the map intact. Carving from the
    // middle of one of 5 regions needs 5 - 1 + 1 + 1 + 1 = 7 entries; taking a whole region needs
    // 5. Merges that might follow are not credited.
    uint32_t needed = count - 1 + (head.pages != 0) + 1 + (tail.pages != 0);
    if (needed > max_descriptors)
        return false;
    remove_at(i);
    // Inserting head, middle and tail at rising indexes in the place of the old entry keeps the
    // array sorted.
    if (head.pages)
        insert_at(i++, head);
    insert_at(i++, mid);
    if (tail.pages)
        insert_at(i, tail);
    merge_neighbours();
    return true;
}

// The end of a region is exclusive, so an address on a boundary belongs to the upper one. An
// address in no region gives -1.
int find(uint64_t address)
{
    for (uint32_t i = 0; i < count; ++i)
        if (regions[i].start <= address && address < end_of(regions[i]))
            return int(i);
    return -1;
}

} // namespace

void map_init()
{
    count = 0;
    region ram = {double_params.ram_start, double_params.ram_size >> EFI_PAGE_SHIFT,
                  EfiConventionalMemory, false, owner::firmware};
    insert_at(0, ram);
    // The second bank starts at 4 GiB and goes in at index 1, which keeps the array sorted as long
    // as the main RAM starts below that.
    if (double_params.high_ram_pages) {
        region high = {uint64_t(1) << 32, double_params.high_ram_pages, EfiConventionalMemory,
                       false, owner::firmware};
        insert_at(1, high);
    }
}

void map_add_firmware(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type, bool runtime)
{
    // The whole range has to fit in a single conventional region. A clash ends the run, since a
    // board description that contradicts itself leaves nothing useful to test.
    int i = find(start);
    if (i < 0 || regions[i].type != EfiConventionalMemory ||
        start + (pages << EFI_PAGE_SHIFT) > end_of(regions[i])) {
        put("double.error board region ");
        put_hex(start);
        put(" overlaps another or lies outside RAM");
        end_line();
        exit_qemu(0x7E);
    }
    retype(uint32_t(i), start, pages, region{0, 0, type, runtime, owner::firmware});
}

EFI_STATUS map_allocate(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, uint64_t pages,
                        uint64_t& address, bool pool)
{
    if (pages == 0)
        return EFI_INVALID_PARAMETER;
    uint64_t size = pages << EFI_PAGE_SHIFT;
    region kind = {0, 0, type, false, pool ? owner::pool : owner::pages};
    if (how == AllocateAddress) {
        if (address & EFI_PAGE_MASK)
            return EFI_INVALID_PARAMETER;
        int i = find(address);
        if (i < 0 || regions[i].type != EfiConventionalMemory || address + size > end_of(regions[i]))
            return EFI_NOT_FOUND;
        if (!retype(uint32_t(i), address, pages, kind))
            return EFI_OUT_OF_RESOURCES;
        ++key;
        return EFI_SUCCESS;
    }
    // Top down, as firmware usually hands pages out: the highest fit at or below the limit.
    uint64_t limit = how == AllocateMaxAddress ? address : 0xFFFFFFFFull;
    if (how != AllocateMaxAddress && how != AllocateAnyPages)
        return EFI_INVALID_PARAMETER;
    // Starts from the highest region. For AllocateAnyPages the limit is the last byte below 4 GiB,
    // so the high bank is passed over: its top is cut to 4 GiB, which is lower than its start plus
    // the size.
    for (int i = int(count) - 1; i >= 0; --i) {
        const region& r = regions[i];
        if (r.type != EfiConventionalMemory || r.pages < pages)
            continue;
        uint64_t top = end_of(r);
        // The limit is the last usable byte, hence the + 1. With 4 KiB pages a limit of 0x4FFFFFFF
        // gives a top of 0x50000000, and 0x4FFFF800 is rounded down to 0x4FFFF000.
        if (top - 1 > limit)
            top = (limit + 1) & ~uint64_t(EFI_PAGE_MASK);
        if (top < r.start + size)
            continue;
        uint64_t start = top - size;
        if (!retype(uint32_t(i), start, pages, kind))
            return EFI_OUT_OF_RESOURCES;
        address = start;
        ++key;
        return EFI_SUCCESS;
    }
    return how == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS map_free(uint64_t address, uint64_t pages, bool pool)
{
    if (address & EFI_PAGE_MASK)
        return EFI_INVALID_PARAMETER;
    // Every page must come from the same kind of allocation (pages or pool).
    owner wanted = pool ? owner::pool : owner::pages;
    uint64_t end = address + (pages << EFI_PAGE_SHIFT);
    // A first pass only checks, so a range that runs into a hole or another owner's pages is
    // refused before any of it has been freed.
    for (uint64_t at = address; at < end;) {
        int i = find(at);
        if (i < 0 || regions[i].by != wanted)
            return EFI_NOT_FOUND;
        at = end_of(regions[i]);
    }
    // Looks the region up again on each round, because retype may shift or merge entries. Freeing
    // 6 pages made of 4 of one type and 2 of another takes two rounds, with stop clipping each to
    // its region or to the end of the range.
    for (uint64_t at = address; at < end;) {
        int i = find(at);
        uint64_t stop = end_of(regions[i]) < end ? end_of(regions[i]) : end;
        // Type, runtime flag and owner match what map_init gives free RAM, so the released pages
        // merge with free neighbours.
        if (!retype(uint32_t(i), at, (stop - at) >> EFI_PAGE_SHIFT,
                    region{0, 0, EfiConventionalMemory, false, owner::firmware}))
            return EFI_OUT_OF_RESOURCES;
        at = stop;
    }
    ++key;
    return EFI_SUCCESS;
}

uint32_t map_key() { return key; }

void map_touch() { ++key; }

uint32_t map_count() { return count; }

// The caller provides room for map_count() * descriptor_size bytes.
void map_write(uint8_t* out)
{
    for (uint32_t i = 0; i < count; ++i) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = regions[i].type;
        d.PhysicalStart = regions[i].start;
        d.VirtualStart = 0;
        d.NumberOfPages = regions[i].pages;
        d.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
        if (regions[i].runtime)
            d.Attribute |= EFI_MEMORY_RUNTIME;
        // Comes last on purpose: a reserved region reports no attributes at all, not even the
        // runtime bit.
        if (regions[i].type == EfiReservedMemoryType)
            d.Attribute = 0;
        // Entries are spaced by descriptor_size, not by the size of the structure; the fill clears
        // whatever padding lies between the two.
        uint8_t* slot = out + i * descriptor_size;
        fill(slot, 0, descriptor_size);
        copy(slot, &d, sizeof d);
    }
}

// Wants an exact match, not containment. Adjoining runtime regions of one type and owner have been
// merged and match only as a whole.
bool map_runtime_region(uint64_t start, uint64_t pages)
{
    int i = find(start);
    return i >= 0 && regions[i].runtime && regions[i].start == start && regions[i].pages == pages;
}

// Looks at one region only, so a range crossing from pool into page memory is refused even when
// both have the same type.
bool map_contains(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type)
{
    int i = find(start);
    return i >= 0 && regions[i].type == type &&
           start + (pages << EFI_PAGE_SHIFT) <= end_of(regions[i]);
}

} // namespace fwd
