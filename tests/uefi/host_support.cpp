// What the host build of the stub needs from the target: the processor registers (set by
// the tests), a stand-in for subsystem 1's division-by-zero stop and its hand-over entry.

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include "cpu_regs.h"
#include "cpu_state.h"
#include "decompress.h"
#include "entry.h"
#include "firmware.h"
#include "graphics.h"
#include "host_entry.h"
#include "host_cpu_regs.h"
#include "options.h"

host_cpu_registers host_cpu_regs;

void reset_host_cpu_regs()
{
    host_cpu_regs = {0x600001d3, 0x00c5187d, 0x30c5187c, 0x10201105, 0, 0};
}

void reset_stub_state()
{
    console_level = 7;
    nokaslr_flag = 1;
    noinitrd_flag = 0;
    nochunk_flag = 0;
    novamap_flag = 0;
    disable_early_pci_dma_flag = 0;
    efi_spare_flag = 0;
    cpu_mode_snapshot_record = nullptr;
    video_request = {};
    runtime_va_base = 0x20000000;
    flat_runtime_mapping = 0;
    reset_host_cpu_regs();
}

uint32_t read_cpsr()
{
    return host_cpu_regs.cpsr;
}

uint32_t read_sctlr()
{
    host_cpu_regs.sctlr_reads++;
    return host_cpu_regs.sctlr;
}

uint32_t read_hsctlr()
{
    host_cpu_regs.hsctlr_reads++;
    return host_cpu_regs.hsctlr;
}

uint32_t read_id_mmfr0()
{
    return host_cpu_regs.id_mmfr0;
}

// Stands in for the image's division stop, which never ends (tests/image checks the real
// one, message and all): says that the stub got there, then ends the process so that
// death tests and fuzzers see it.
[[noreturn]] void report_division_by_zero()
{
    fputs("host stand-in: report_division_by_zero reached\n", stderr);
    abort();
}

namespace {

jmp_buf handover_return;
bool handover_expected = false;
entry_outcome handover_values;

} // namespace

extern "C" void firmware_handover_entry(uint32_t kernel_destination, uint32_t tree,
                                        uint32_t tree_size)
{
    if (!handover_expected) {
        fputs("firmware_handover_entry called outside run_uefi_image_entry\n", stderr);
        abort();
    }
    handover_values = {true, 0, kernel_destination, tree, tree_size};
    longjmp(handover_return, 1);
}

entry_outcome run_uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table)
{
    handover_values = {};
    handover_expected = true;
    if (setjmp(handover_return) == 0) {
        EFI_STATUS status = uefi_image_entry(image, system_table);
        handover_expected = false;
        return {false, status, 0, 0, 0};
    }
    handover_expected = false;
    return handover_values;
}
