#include "stub_test.h"

#include "cpu_state.h"
#include "firmware.h"
#include "host_cpu_regs.h"
#include "options.h"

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
    reset_host_cpu_regs();
}

StubTest::~StubTest()
{
    stored_system_table = nullptr;
}

void StubTest::restart_firmware(const fake_uefi::Config& config)
{
    stored_system_table = nullptr;
    fw.reset();
    fw = std::make_unique<fake_uefi::FakeFirmware>(config);
    reset_stub_state();
    stored_system_table = fw->system_table();
}
