// The UEFI road from the firmware's call to the hand-over, on the fake firmware: each step
// that ends the boot, what it releases, and what is left for the kernel on success.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "cpu_state.h"
#include "entry.h"
#include "fake_firmware/fake_devices.h"
#include "firmware.h"
#include "graphics.h"
#include "host_entry.h"
#include "options.h"
#include "stub_test.h"
#include "uefi/config_table.h"
#include "uefi/dorva_guids.h"

using fake_uefi::Service;

namespace {

constexpr uint32_t MiB = 1 << 20;
constexpr uint64_t runtime_attribute = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;

const void* at(uint64_t address)
{
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}

std::vector<uint8_t> small_tree(uint32_t room = 1024, const char* node = "from-file");

std::optional<std::string> chosen_text(uint32_t tree, const char* name)
{
    int node = fdt_path_offset(at(tree), "/chosen");
    int len = 0;
    const void* p = node < 0 ? nullptr : fdt_getprop(at(tree), node, name, &len);
    if (p == nullptr)
        return std::nullopt;
    return std::string(static_cast<const char*>(p), len);
}

uint64_t chosen_number(uint32_t tree, const char* name)
{
    auto text = chosen_text(tree, name);
    EXPECT_TRUE(text.has_value()) << name;
    uint64_t v = 0;
    for (unsigned char c : text.value_or(""))
        v = (v << 8) | c;
    return v;
}

class EntryTest : public StubTest {
protected:
    EntryTest() { fw->set_load_options(u"console=ttyAMA0 root=/dev/vda"); }

    entry_outcome run() { return run_uefi_image_entry(fw->image_handle(), fw->system_table()); }

    std::string text() const
    {
        std::string out = console();
        for (size_t at; (at = out.find("\r\n")) != std::string::npos;)
            out.erase(at, 1);
        return out;
    }
    bool shows(const std::string& line) const { return text().find(line) != std::string::npos; }

    // The pool blocks that are still held, minus the ones named.
    std::vector<fake_uefi::PoolBlock> pool_except(std::vector<const void*> known) const
    {
        std::vector<fake_uefi::PoolBlock> rest;
        for (const auto& b : fw->pool_blocks())
            if (std::find(known.begin(), known.end(), b.address) == known.end())
                rest.push_back(b);
        return rest;
    }

    // What every road leaves installed, success or failure, once the processor check ran.
    void expect_tables_kept(bool reservation_head)
    {
        EXPECT_EQ(fw->config_table(DORVA_EFI_ENTRY_CPU_REGS_GUID), cpu_mode_snapshot_record);
        EXPECT_TRUE(fw->pool_block(cpu_mode_snapshot_record).has_value());
        void* head = fw->config_table(DORVA_EFI_RESERVATION_LIST_GUID);
        EXPECT_EQ(head != nullptr, reservation_head);
        if (head) {
            EXPECT_TRUE(fw->pool_block(head).has_value());
        }
    }

    // A graphics device with one 800x600 mode of the format, driving the console.
    void add_screen(uint32_t pixel_format = PixelRedGreenBlueReserved8BitPerColor)
    {
        screen = std::make_unique<fake_uefi::FakeGraphics>(
            std::vector<fake_uefi::GraphicsMode>{{800, 600, pixel_format}}, 0);
        screen->install(true);
    }

    // Neither the table nor its block: the record is the road's only 64-byte block of
    // runtime-services data.
    void expect_no_screen_record() const
    {
        EXPECT_EQ(fw->config_table(DORVA_EFI_SCREEN_DESCRIPTION_GUID), nullptr);
        for (const auto& b : fw->pool_blocks())
            EXPECT_FALSE(b.type == EfiRuntimeServicesData && b.size == sizeof(screen_description))
                << "a screen record is still allocated";
    }

    std::unique_ptr<fake_uefi::FakeGraphics> screen;
};

TEST_F(EntryTest, TheSuccessRoadLeavesExactlyTheKernelsAllocations)
{
    fw->set_memory(EfiRuntimeServicesData, 0x8F400000, 512, runtime_attribute);
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over) << text();
    EXPECT_TRUE(fw->boot_services_exited());

    // r0: the kernel's destination inside its reserved region.
    uint32_t kernel_base = out.kernel_destination - 0x8000;
    EXPECT_EQ(kernel_base % (2 * MiB), 0u);
    EXPECT_TRUE(fw->pages_allocated(kernel_base + 0x3000, (32 * MiB) >> 12, EfiLoaderData));

    // r1 and r2: the packed tree and its header's size, not the 2 MiB buffer.
    ASSERT_EQ(fdt_check_header(at(out.tree)), 0);
    EXPECT_EQ(out.tree_size, fdt_totalsize(at(out.tree)));
    EXPECT_LT(out.tree_size, 4096u);
    EXPECT_TRUE(fw->pages_allocated(out.tree, 512, EfiLoaderData));
    EXPECT_EQ(fw->allocated_pages(), (32 * MiB >> 12) + 512) << "reserve and tree, nothing else";
    EXPECT_EQ(chosen_text(out.tree, "bootargs"), std::string("console=ttyAMA0 root=/dev/vda", 30));
    EXPECT_EQ(chosen_number(out.tree, "dorva,uefi-system-table"),
              reinterpret_cast<uintptr_t>(fw->system_table()));
    EXPECT_EQ(chosen_text(out.tree, "dorva,initrd-start"), std::nullopt);

    // Pool: the processor record, the reservation head, the command line, the final map and
    // the runtime buffer.
    expect_tables_kept(true);
    EXPECT_EQ(fw->config_table_count(), 2u);
    auto* head = static_cast<const uint8_t*>(fw->config_table(DORVA_EFI_RESERVATION_LIST_GUID));
    EXPECT_EQ(fw->pool_block(head)->size, 16u);
    EXPECT_EQ(std::vector<uint8_t>(head, head + 16), std::vector<uint8_t>(16, 0));
    const void* final_map = at(chosen_number(out.tree, "dorva,uefi-mmap-start"));
    auto rest = pool_except({cpu_mode_snapshot_record, head, final_map});
    ASSERT_EQ(rest.size(), 2u);
    int command_lines = 0;
    for (const auto& b : rest) {
        EXPECT_EQ(b.type, uint32_t(EfiLoaderData));
        if (strcmp(static_cast<const char*>(b.address), "console=ttyAMA0 root=/dev/vda") == 0)
            command_lines++;
    }
    EXPECT_EQ(command_lines, 1);

    // The hand-over words of the processor record are written; no boot service after the
    // exit, and only the virtual map among the runtime services.
    EXPECT_EQ(cpu_mode_snapshot_record->cpsr_at_handover, host_cpu_regs.cpsr);
    EXPECT_TRUE(fw->violations().empty());
    const auto& log = fw->call_log();
    auto exit = std::find(log.begin(), log.end(), Service::ExitBootServices);
    ASSERT_NE(exit, log.end());
    EXPECT_EQ(std::vector<Service>(exit + 1, log.end()),
              std::vector<Service>{Service::SetVirtualAddressMap});
    ASSERT_EQ(fw->virtual_map().size(), 1u);
    EXPECT_EQ(fw->virtual_map()[0].VirtualStart, 0x20000000u);
    EXPECT_EQ(runtime_va_base, 0x20000000u);

    char placement[128];
    snprintf(placement, sizeof placement,
             "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\n",
             fw->arena_base() + 0x20000, kernel_base);
    EXPECT_EQ(text(), std::string("EFI stub: Entering in SVC mode with MMU enabled\n"
                                  "EFI stub: Booting Dorva Kernel...\n") +
                          placement +
                          "EFI stub: Generating empty DTB\n"
                          "EFI stub: Exiting boot services...\n");
}

// The graphics step on the success road: a described display reaches the kernel as its
// table, one that cannot be described leaves neither the table nor its block.
struct ScreenCase {
    const char* label;
    uint32_t pixel_format;
    uint32_t failing_handle_query; // the LocateHandle call that fails (0: none)
    bool kept;
};

const ScreenCase screen_cases[] = {
    {"a linear framebuffer", PixelBlueGreenRedReserved8BitPerColor, 0, true},
    {"blit only", PixelBltOnly, 0, false},
    {"the handle list cannot be read", PixelRedGreenBlueReserved8BitPerColor, 2, false},
};

class ScreenCases : public EntryTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ScreenCases, LeaveARecordOnlyWhenTheDisplayIsDescribed)
{
    const ScreenCase& c = GetParam();
    add_screen(c.pixel_format);
    if (c.failing_handle_query)
        fw->fail_call(Service::LocateHandle, c.failing_handle_query, EFI_DEVICE_ERROR);
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over) << c.label << ": " << text();
    // Besides the record: the processor record, the reservation head, the command line,
    // the final map and the runtime buffer.
    EXPECT_EQ(fw->live_pool_count(), c.kept ? 6u : 5u) << c.label;
    const auto* record = static_cast<const screen_description*>(
        fw->config_table(DORVA_EFI_SCREEN_DESCRIPTION_GUID));
    if (c.kept) {
        ASSERT_NE(record, nullptr) << c.label;
        auto block = fw->pool_block(record);
        ASSERT_TRUE(block.has_value()) << c.label;
        EXPECT_EQ(block->size, 64u);
        EXPECT_EQ(block->type, uint32_t(EfiRuntimeServicesData));
        EXPECT_EQ(record->frame_width, 800);
        EXPECT_EQ(record->frame_height, 600);
    } else {
        expect_no_screen_record();
    }
    EXPECT_TRUE(fw->violations().empty()) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, ScreenCases, ::testing::ValuesIn(screen_cases));

TEST_F(EntryTest, AWrongSignatureIsRefusedSilentlyButStaysStored)
{
    fw->system_table()->Hdr.Signature ^= 1;
    entry_outcome out = run();
    EXPECT_FALSE(out.handed_over);
    EXPECT_EQ(out.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(stored_system_table, fw->system_table());
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(fw->call_log().empty()) << "no firmware call at all";
}

TEST_F(EntryTest, ARefusedProcessorReturnsItsStatus)
{
    host_cpu_regs.id_mmfr0 = 0x10201103; // short descriptors only
    entry_outcome out = run();
    EXPECT_FALSE(out.handed_over);
    EXPECT_EQ(out.status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw->live_pool_count(), 0u);
}

// Steps that end the boot before the kernel is placed: each message and what stays held.
struct EarlyFailure {
    const char* label;
    Service service;
    uint32_t nth;
    EFI_STATUS injected;
    EFI_STATUS returned;
    const char* message;
};

const EarlyFailure early_failures[] = {
    {"loaded image", Service::HandleProtocol, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
     "EFI stub: ERROR: Failed to get loaded image protocol\n"},
    // Pool calls: 1 the processor record, 2 the command line, 3 the options' copy.
    {"command line", Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"},
    {"options", Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: Failed to parse options\n"},
};

class EarlyFailures : public EntryTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(EarlyFailures, EndTheBootWithTheCommandLineReleased)
{
    const EarlyFailure& c = GetParam();
    fw->fail_call(c.service, c.nth, c.injected);
    entry_outcome out = run();
    EXPECT_FALSE(out.handed_over);
    EXPECT_EQ(out.status, c.returned) << c.label;
    EXPECT_TRUE(text().ends_with(c.message)) << text();
    expect_tables_kept(false);
    EXPECT_EQ(fw->live_pool_count(), 1u) << "the processor record alone";
    EXPECT_EQ(fw->allocated_pages(), 0u);
    EXPECT_TRUE(fw->violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyFailures, ::testing::ValuesIn(early_failures));

TEST_F(EntryTest, AFailedPlacementReleasesTheScreenRecordAndTheCommandLine)
{
    add_screen();
    // Every candidate refused: the lowest-fit search reports that it found no room.
    fw->fail_calls_from(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    entry_outcome out = run();
    EXPECT_FALSE(out.handed_over);
    EXPECT_EQ(out.status, EFI_NOT_FOUND);
    EXPECT_TRUE(
        text().ends_with("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
                         "EFI stub: ERROR: Failed to relocate kernel\n"))
        << text();
    expect_no_screen_record();
    EXPECT_EQ(fw->live_pool_count(), 1u);
    EXPECT_EQ(fw->allocated_pages(), 0u);
    EXPECT_TRUE(fw->violations().empty());
}

TEST_F(EntryTest, AFailedExitReleasesTheReserveAndTheCommandLineButKeepsTheTables)
{
    add_screen();
    fw->fail_call(Service::ExitBootServices, 1, EFI_DEVICE_ERROR);
    entry_outcome out = run();
    EXPECT_FALSE(out.handed_over);
    EXPECT_EQ(out.status, EFI_LOAD_ERROR);
    EXPECT_TRUE(text().ends_with("EFI stub: ERROR: Exit boot services failed.\n"
                                 "EFI stub: ERROR: Failed to update FDT and exit boot services\n"))
        << text();
    EXPECT_EQ(fw->allocated_pages(), 0u);
    expect_tables_kept(true);
    expect_no_screen_record();
    EXPECT_EQ(fw->live_pool_count(), 3u) << "the two tables' records and the final map";
    // The tree first (by the tree step), then the reserve region, each once.
    const auto& freed = fw->free_pages_log();
    ASSERT_GE(freed.size(), 2u);
    EXPECT_EQ(freed[freed.size() - 2].pages, 512u);
    EXPECT_EQ(freed.back().pages, (32 * MiB) >> 12);
    // Releases after the refused exit, in order: the tree, the runtime buffer (the tree
    // step's own), then the reserve region, the screen record and the command line. The
    // final map stays: the firmware may have begun to shut down once ExitBootServices was
    // called.
    const auto& log = fw->call_log();
    auto exit = std::find(log.begin(), log.end(), Service::ExitBootServices);
    std::vector<Service> releases;
    for (auto it = exit; it != log.end(); ++it)
        if (*it == Service::FreePages || *it == Service::FreePool)
            releases.push_back(*it);
    EXPECT_EQ(releases,
              (std::vector<Service>{Service::FreePages, Service::FreePool, Service::FreePages,
                                    Service::FreePool, Service::FreePool}));
    EXPECT_TRUE(fw->violations().empty());
}

// The firmware's tree: used when valid, never written or released.
TEST_F(EntryTest, TheConfigurationTableTreeIsCopiedAndNeverReleased)
{
    std::vector<uint8_t> blob(1024);
    ASSERT_EQ(fdt_create_empty_tree(blob.data(), blob.size()), 0);
    ASSERT_GE(fdt_add_subnode(blob.data(), 0, "firmware-node"), 0);
    ASSERT_EQ(fdt_pack(blob.data()), 0);
    std::vector<uint8_t> before = blob;
    fw->append_config_table(EFI_DTB_TABLE_GUID, blob.data());

    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over);
    EXPECT_TRUE(shows("EFI stub: Using DTB from configuration table\n"));
    EXPECT_GE(fdt_path_offset(at(out.tree), "/firmware-node"), 0);
    EXPECT_EQ(blob, before);

    // The same tree when the exit fails: the reserve region goes back, the firmware's tree
    // is left alone.
    restart_firmware(fake_uefi::Config());
    fw->set_load_options(u"");
    fw->append_config_table(EFI_DTB_TABLE_GUID, blob.data());
    fw->fail_call(Service::ExitBootServices, 1, EFI_DEVICE_ERROR);
    out = run();
    EXPECT_EQ(out.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw->allocated_pages(), 0u);
    for (const auto& f : fw->free_pages_log())
        EXPECT_NE(f.address, reinterpret_cast<uintptr_t>(blob.data()));
    EXPECT_TRUE(fw->violations().empty());
    EXPECT_EQ(blob, before);
}

TEST_F(EntryTest, AnInvalidFirmwareTreeGivesAnEmptyOne)
{
    std::vector<uint8_t> junk(64, 0x5a);
    fw->append_config_table(EFI_DTB_TABLE_GUID, junk.data());
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over);
    EXPECT_TRUE(shows("EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"
                      "EFI stub: Generating empty DTB\n"));
    int root = fdt_path_offset(at(out.tree), "/");
    int len = 0;
    EXPECT_NE(fdt_getprop(at(out.tree), root, "#address-cells", &len), nullptr);
}

// "dtb=" while Secure Boot is on or its state cannot be read: the file is not even opened,
// and the tree comes from the configuration table or is made empty. Under "quiet" only
// the ERROR lines are shown.
struct RefusedTreeFile {
    const char* label;
    std::vector<uint8_t> secure_boot; // the variable's bytes
    EFI_STATUS read_failure;          // of the first GetVariable (0: none)
    bool firmware_tree;               // one in the configuration table
    std::string errors;               // shown before the refusal
};

const std::string undetermined = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";

const RefusedTreeFile refused_tree_files[] = {
    {"Secure Boot on", {1}, 0, false, ""},
    {"Secure Boot on, a firmware tree", {1}, 0, true, ""},
    {"a two-byte variable", {1, 0}, 0, false, undetermined},
    {"an empty variable, a firmware tree", {}, 0, true, undetermined},
    {"the read fails (the byte would say off)", {0}, EFI_DEVICE_ERROR, false, undetermined},
};

class RefusedTreeFiles : public EntryTest,
                         public ::testing::WithParamInterface<RefusedTreeFile> {};

TEST_P(RefusedTreeFiles, AreNotOpenedAndQuietKeepsTheErrors)
{
    const RefusedTreeFile& c = GetParam();
    fw->set_load_options(u"quiet dtb=board.dtb");
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                         EFI_VARIABLE_RUNTIME_ACCESS,
                     c.secure_boot);
    if (c.read_failure)
        fw->fail_call(Service::GetVariable, 1, c.read_failure);
    fw->add_boot_volume();
    fw->add_file(u"board.dtb", small_tree());
    auto firmware_tree = small_tree(1024, "firmware-node");
    if (c.firmware_tree)
        fw->append_config_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over) << c.label << ": " << text();
    // The processor line comes before the options are read.
    EXPECT_EQ(text(), "EFI stub: Entering in SVC mode with MMU enabled\n" + c.errors +
                          "EFI stub: ERROR: Ignoring DTB from command line.\n")
        << c.label;
    EXPECT_TRUE(fw->opened_names().empty()) << c.label;
    EXPECT_EQ(fw->allocated_pages(), (32 * MiB >> 12) + 512) << c.label << ": no file's pages";
    EXPECT_LT(fdt_path_offset(at(out.tree), "/from-file"), 0) << c.label;
    EXPECT_EQ(fdt_path_offset(at(out.tree), "/firmware-node") >= 0, c.firmware_tree) << c.label;
    EXPECT_TRUE(fw->violations().empty()) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedTreeFiles, ::testing::ValuesIn(refused_tree_files));

// A tree for "dtb=" or the configuration table: one node of its own, by libfdt.
std::vector<uint8_t> small_tree(uint32_t room, const char* node)
{
    std::vector<uint8_t> blob(room);
    EXPECT_EQ(fdt_create_empty_tree(blob.data(), room), 0);
    EXPECT_GE(fdt_add_subnode(blob.data(), 0, node), 0);
    return blob;
}

TEST_F(EntryTest, ATreeFileIsUsedWhileSecureBootIsOffAndStaysAllocated)
{
    fw->set_load_options(u"dtb=board.dtb");
    fw->add_boot_volume();
    auto file = small_tree(3000);
    fw->add_file(u"board.dtb", file);
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over) << text();
    EXPECT_TRUE(shows("EFI stub: Using DTB from command line\n"));
    EXPECT_GE(fdt_path_offset(at(out.tree), "/from-file"), 0);
    EXPECT_EQ(chosen_text(out.tree, "bootargs"), std::string("dtb=board.dtb", 14));
    // Left: the reserve, the tree and the file's pages (nothing was freed at all).
    EXPECT_EQ(fw->allocated_pages(), (32 * MiB >> 12) + 512 + 1);
    EXPECT_TRUE(fw->free_pages_log().size() <= 2u) << "only the placement's trimmings";
    EXPECT_TRUE(fw->violations().empty());
}

TEST_F(EntryTest, AMissingTreeFileEndsTheBootWithTheReserveAndTheScreenRecordReleased)
{
    add_screen();
    fw->set_load_options(u"dtb=missing.dtb");
    fw->add_boot_volume();
    entry_outcome out = run();
    EXPECT_FALSE(out.handed_over);
    EXPECT_EQ(out.status, EFI_NOT_FOUND) << "the volume's answer to the Open";
    EXPECT_TRUE(text().ends_with("EFI stub: ERROR: Failed to open file: missing.dtb\n"
                                 "EFI stub: ERROR: Failed to load device tree!\n"))
        << text();
    expect_no_screen_record();
    EXPECT_EQ(fw->allocated_pages(), 0u);
    EXPECT_EQ(fw->free_pages_log().back().pages, (32 * MiB) >> 12);
    EXPECT_EQ(fw->live_pool_count(), 1u) << "the processor record alone";
    EXPECT_TRUE(fw->violations().empty());
}

TEST_F(EntryTest, ATruncatedTreeFileFailsTheExitStepAndIsReleasedOnceAfterTheInitrd)
{
    // 4000 bytes of a tree whose header says 5000.
    auto whole = small_tree(5000);
    fw->set_load_options(u"dtb=board.dtb");
    fw->add_boot_volume();
    fw->add_file(u"board.dtb", std::vector<uint8_t>(whole.begin(), whole.begin() + 4000));
    fw->add_initrd(std::vector<uint8_t>(3 * EFI_PAGE_SIZE, 0x17));
    entry_outcome out = run();
    EXPECT_FALSE(out.handed_over);
    EXPECT_EQ(out.status, EFI_LOAD_ERROR);
    EXPECT_TRUE(text().ends_with("EFI stub: ERROR: Truncated device tree! foo!\n"
                                 "EFI stub: ERROR: Unable to construct new device tree.\n"
                                 "EFI stub: ERROR: Failed to update FDT and exit boot services\n"))
        << text();
    // Released after the step's own tree: the initrd, the file, the reserve, once each.
    const auto& freed = fw->free_pages_log();
    ASSERT_GE(freed.size(), 4u);
    std::vector<uint64_t> pages;
    for (size_t i = freed.size() - 4; i < freed.size(); i++)
        pages.push_back(freed[i].pages);
    EXPECT_EQ(pages, (std::vector<uint64_t>{512, 3, 1, (32 * MiB) >> 12}));
    EXPECT_EQ(fw->allocated_pages(), 0u);
    EXPECT_EQ(fw->live_pool_count(), 2u) << "the two tables' records alone";
    EXPECT_TRUE(fw->violations().empty());
}

TEST_F(EntryTest, TheInitrdIsLoadedBelowItsLimitAndRecorded)
{
    fw->add_initrd(std::vector<uint8_t>(5000, 0x42));
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over) << text();
    uint64_t start = chosen_number(out.tree, "dorva,initrd-start");
    EXPECT_EQ(chosen_number(out.tree, "dorva,initrd-end"), start + 5000);
    EXPECT_TRUE(fw->pages_allocated(start, 2, EfiLoaderData)) << "left for the kernel";
    EXPECT_EQ(memcmp(at(start), std::vector<uint8_t>(5000, 0x42).data(), 5000), 0);
    EXPECT_EQ(fw->allocated_pages(), (32 * MiB >> 12) + 512 + 2);

    // The highest address the firmware was offered: the last byte below the kernel's 4 MiB
    // frame plus 512 MiB. The arena lies high in the host's 32-bit space, where for a
    // kernel at or above 0xE0000000 that is the top of the space, not a wrapped low address.
    uint64_t frame = out.kernel_destination & ~uint64_t(4 * MiB - 1);
    uint64_t highest = std::min<uint64_t>(frame + 512 * MiB - 1, 0xffffffffu);
    const auto& asks = fw->allocate_pages_log();
    auto initrd = std::find_if(asks.begin(), asks.end(), [](const fake_uefi::PageCall& ask) {
        return ask.allocate_type == AllocateMaxAddress && ask.pages == 2;
    });
    ASSERT_NE(initrd, asks.end());
    EXPECT_EQ(initrd->requested, highest);
}

TEST_F(EntryTest, NoinitrdSkipsTheInitrdStep)
{
    fw->set_load_options(u"noinitrd");
    fw->add_initrd(std::vector<uint8_t>(100, 1));
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over);
    EXPECT_TRUE(fw->located_paths().empty());
    EXPECT_EQ(chosen_text(out.tree, "dorva,initrd-start"), std::nullopt);
    EXPECT_FALSE(shows("initrd"));
}

TEST_F(EntryTest, AFailedInitrdIsReportedAndTheBootGoesOnWithout)
{
    auto& initrd = fw->add_initrd(std::vector<uint8_t>(100, 1));
    initrd.answer = [](UINTN*, void*) -> EFI_STATUS { return EFI_DEVICE_ERROR; };
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over);
    EXPECT_TRUE(shows("EFI stub: ERROR: Failed to load initrd!\n")) << text();
    EXPECT_EQ(chosen_text(out.tree, "dorva,initrd-start"), std::nullopt);
    EXPECT_EQ(fw->allocated_pages(), (32 * MiB >> 12) + 512);
}

TEST_F(EntryTest, EmptyLoadOptionsGiveNoBootargs)
{
    fw->set_load_options_bytes(nullptr, 0);
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over);
    EXPECT_EQ(chosen_text(out.tree, "bootargs"), std::nullopt);
}

// The bus-master shutdown runs between the final map and the exit; its own pool buffer
// makes the MapKey stale, so the exit succeeds on the retry, without a second shutdown.
TEST_F(EntryTest, TheBusMasterShutdownIsFollowedByTheRetriedExit)
{
    fw->set_load_options(u"efi=disable_early_pci_dma");
    fake_uefi::FakePciFunction bridge(0, 1, 0, 0x0604, 0x0007);
    bridge.install();
    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over) << text();
    EXPECT_EQ(bridge.command() & 0x4, 0) << "Bus Master Enable cleared";
    EXPECT_EQ(bridge.writes().size(), 1u) << "the shutdown ran once";
    EXPECT_EQ(fw->call_count(Service::ExitBootServices), 2u);
    // The map recorded is the one read after the shutdown changed it.
    EXPECT_EQ(chosen_number(out.tree, "dorva,uefi-mmap-size"), fw->memory_regions().size() * 48);
    EXPECT_TRUE(fw->violations().empty());
}

// The runtime-map settings from the firmware's property tables. A random-number generator
// is offered throughout: it feeds the seed table, never the runtime base.
struct RuntimeSettings {
    const char* label;
    const char16_t* options;
    std::optional<uint32_t> rt_supported; // the runtime-properties table, if any
    std::optional<uint64_t> protection;   // the memory-protection table, if any
    bool virtual_map_called;
    bool identity;
};

const RuntimeSettings runtime_settings[] = {
    {"no tables", u"", std::nullopt, std::nullopt, true, false},
    {"all services", u"", EFI_RT_SUPPORTED_ALL, std::nullopt, true, false},
    {"no virtual map service", u"", EFI_RT_SUPPORTED_ALL & ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP,
     std::nullopt, false, true},
    {"bits above the defined ones do not count", u"", 0xffffc000u | EFI_RT_SUPPORTED_GET_TIME,
     std::nullopt, false, true},
    {"novamap stays with the service offered", u"efi=novamap", EFI_RT_SUPPORTED_ALL,
     std::nullopt, false, true},
    {"non-executable data: flat", u"", std::nullopt,
     EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA, true, true},
    {"other protection bits: not flat", u"", std::nullopt, 0x2, true, false},
};

class RuntimeSettingCases : public EntryTest,
                            public ::testing::WithParamInterface<RuntimeSettings> {};

TEST_P(RuntimeSettingCases, DecideTheVirtualMap)
{
    const RuntimeSettings& c = GetParam();
    fw->set_load_options(c.options);
    fw->set_memory(EfiRuntimeServicesCode, 0x8F001000, 3, runtime_attribute);
    EFI_RT_PROPERTIES_TABLE rt{1, sizeof rt, c.rt_supported.value_or(0)};
    if (c.rt_supported)
        fw->append_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt);
    EFI_PROPERTIES_TABLE protection{0x10000, sizeof protection, c.protection.value_or(0)};
    if (c.protection)
        fw->append_config_table(EFI_PROPERTIES_TABLE_GUID, &protection);
    fake_uefi::FakeRng rng;
    rng.install();

    entry_outcome out = run();
    ASSERT_TRUE(out.handed_over) << c.label;
    EXPECT_EQ(fw->call_count(Service::SetVirtualAddressMap), c.virtual_map_called ? 1u : 0u)
        << c.label;
    EXPECT_EQ(flat_runtime_mapping, c.protection == 1u ? 1 : 0) << c.label;
    // The recorded map: the runtime region at its physical address, or at the base.
    const uint8_t* map = static_cast<const uint8_t*>(
        at(chosen_number(out.tree, "dorva,uefi-mmap-start")));
    uint32_t size = chosen_number(out.tree, "dorva,uefi-mmap-size");
    int runtime = 0;
    for (uint32_t off = 0; off + 48 <= size; off += 48) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, map + off, sizeof d);
        if (!(d.Attribute & EFI_MEMORY_RUNTIME))
            continue;
        runtime++;
        EXPECT_EQ(d.VirtualStart, c.identity ? 0x8F001000u : 0x20001000u) << c.label;
    }
    EXPECT_EQ(runtime, 1);
    EXPECT_EQ(runtime_va_base, 0x20000000u);
    EXPECT_EQ(rng.calls().size(), 1u) << c.label << ": the seed's alone";
}

INSTANTIATE_TEST_SUITE_P(Table, RuntimeSettingCases, ::testing::ValuesIn(runtime_settings));

// The reservation head's two failures do not end the boot.
int pool16_calls = 0;
EFI_STATUS EFIAPI refuse_second_16_byte_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer)
{
    auto& fw = fake_uefi::FakeFirmware::current();
    if (auto s = fw.enter(Service::AllocatePool))
        return *s;
    if (size == 16 && ++pool16_calls == 2) // the first is the processor record
        return EFI_OUT_OF_RESOURCES;
    return fw.allocate_pool(type, size, buffer);
}

EFI_STATUS EFIAPI refuse_reservation_table(const EFI_GUID* guid, VOID* table)
{
    auto& fw = fake_uefi::FakeFirmware::current();
    if (auto s = fw.enter(Service::InstallConfigurationTable))
        return *s;
    if (efi_guid_equal(*guid, DORVA_EFI_RESERVATION_LIST_GUID))
        return EFI_OUT_OF_RESOURCES;
    return fw.install_configuration_table(guid, table);
}

TEST_F(EntryTest, TheReservationHeadsFailuresAreReportedAndTheBootGoesOn)
{
    pool16_calls = 0;
    fw->boot_services()->AllocatePool = refuse_second_16_byte_pool;
    entry_outcome out = run();
    EXPECT_TRUE(out.handed_over);
    EXPECT_TRUE(shows("EFI stub: ERROR: Failed to allocate memreserve entry!\n"));
    expect_tables_kept(false);

    restart_firmware(fake_uefi::Config());
    fw->boot_services()->InstallConfigurationTable = refuse_reservation_table;
    out = run();
    EXPECT_TRUE(out.handed_over);
    EXPECT_TRUE(shows("EFI stub: ERROR: Failed to install memreserve config table!\n"));
    // Left: processor record, command line, final map, runtime buffer and the head.
    EXPECT_EQ(fw->live_pool_count(), 5u);
    EXPECT_TRUE(fw->violations().empty());
}

// The initrd's limit: the 4 MiB frame at or below the kernel plus 512 MiB, saturated at
// the top of the 32-bit space instead of wrapping.
struct InitrdLimitCase {
    uint32_t kernel_destination;
    uint32_t limit;
};

const InitrdLimitCase initrd_limit_cases[] = {
    {0x80008000, 0xA0000000},  {0x803F8000, 0xA0000000}, {0x80408000, 0xA0400000},
    {0xDFC08000, 0xFFC00000},  {0xDFFF8000, 0xFFC00000}, {0xE0008000, 0xFFFFFFFF},
    {0xFFE08000, 0xFFFFFFFF},  {0x00008000, 0x20000000},
};

class InitrdLimitCases : public ::testing::TestWithParam<InitrdLimitCase> {};

TEST_P(InitrdLimitCases, NeverWrap)
{
    EXPECT_EQ(initrd_hard_limit(GetParam().kernel_destination), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Table, InitrdLimitCases, ::testing::ValuesIn(initrd_limit_cases));

} // namespace
