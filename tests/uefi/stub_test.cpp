/*
 * Replaces the fake firmware under the stub, with stored_system_table null whenever the firmware
 * it points into is being destroyed.
 */
#include "stub_test.h"

#include "cpu_state.h"
#include "firmware.h"
#include "host_cpu_regs.h"
#include "options.h"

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
