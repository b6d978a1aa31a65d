// Fuzzes the hand-over tree's construction with arbitrary given trees, as a "dtb=" file of
// exactly the input's size would bring them.
//
// Input: one byte of choices (bit 0: a command line, bit 1: an initrd), then the tree.
// Checks: the given tree is only read; a success is a valid tree of at most 2 MiB with no
// reservations and /chosen holding the written properties with their exact values; a
// failure is EFI_LOAD_ERROR with its message last.

#include <string.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "firmware.h"
#include "fuzz_support.h"
#include "handover_tree.h"

namespace {

bool property_is(const void* tree, int node, const char* name, const void* value, int length)
{
    int found = 0;
    const void* p = fdt_getprop(tree, node, name, &found);
    return p != nullptr && found == length && memcmp(p, value, length) == 0;
}

void be64(uint8_t* out, uint64_t v)
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        out[i] = static_cast<uint8_t>(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    auto& fw = fresh_firmware();
    const bool with_command_line = data[0] & 1;
    const bool with_initrd = data[0] & 2;
    const char* command_line = with_command_line ? "console=ttyAMA0 root=/dev/vda" : "";
    const uint64_t initrd_address = 0xfffff000, initrd_size = 0x3000;

    // The given tree in a block of exactly its size, so that ASan sees any read past it.
    size_t tree_size = size - 1;
    std::unique_ptr<uint8_t[]> given(new uint8_t[tree_size ? tree_size : 1]);
    memcpy(given.get(), data + 1, tree_size);
    std::vector<uint8_t> before(data + 1, data + size);

    static uint8_t* handover = new uint8_t[handover_tree_buffer_size];
    // No bytes: no given tree (a "dtb=" road never passes an empty one), the empty tree.
    EFI_STATUS status =
        fill_handover_tree(handover, tree_size ? given.get() : nullptr,
                           static_cast<uint32_t>(tree_size), command_line,
                           with_initrd ? initrd_address : 0, with_initrd ? initrd_size : 0);
    FUZZ_CHECK(tree_size == 0 || memcmp(given.get(), before.data(), tree_size) == 0);
    FUZZ_CHECK(tree_size != 0 || status == EFI_SUCCESS);
    FUZZ_CHECK(fw.live_pool_count() == 0 && fw.allocated_pages() == 0);

    if (status != EFI_SUCCESS) {
        FUZZ_CHECK(status == EFI_LOAD_ERROR);
        std::string text = fw.console_utf8();
        const std::string last = "ERROR: Unable to construct new device tree.\r\n";
        FUZZ_CHECK(text.size() >= last.size() &&
                   text.compare(text.size() - last.size(), last.size(), last) == 0);
        return 0;
    }

    FUZZ_CHECK(fdt_check_header(handover) == 0);
    FUZZ_CHECK(fdt_totalsize(handover) <= handover_tree_buffer_size);
    FUZZ_CHECK(fdt_num_mem_rsv(handover) == 0);
    int chosen = fdt_path_offset(handover, "/chosen");
    FUZZ_CHECK(chosen >= 0);

    uint8_t word[8];
    be64(word, reinterpret_cast<uintptr_t>(stored_system_table));
    FUZZ_CHECK(property_is(handover, chosen, "dorva,uefi-system-table", word, 8));
    const uint8_t unknown[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    FUZZ_CHECK(property_is(handover, chosen, "dorva,uefi-mmap-start", unknown, 8));
    FUZZ_CHECK(property_is(handover, chosen, "dorva,uefi-mmap-size", unknown, 4));
    FUZZ_CHECK(property_is(handover, chosen, "dorva,uefi-mmap-desc-size", unknown, 4));
    FUZZ_CHECK(property_is(handover, chosen, "dorva,uefi-mmap-desc-ver", unknown, 4));
    if (with_command_line)
        FUZZ_CHECK(property_is(handover, chosen, "bootargs", command_line,
                               static_cast<int>(strlen(command_line) + 1)));
    if (with_initrd) {
        be64(word, initrd_address);
        FUZZ_CHECK(property_is(handover, chosen, "dorva,initrd-start", word, 8));
        be64(word, initrd_address + initrd_size);
        FUZZ_CHECK(property_is(handover, chosen, "dorva,initrd-end", word, 8));
    }
    return 0;
}
