// Test fixture for the stub's routines: a fresh fake firmware behind stored_system_table
// and every global of the stub at its value at load.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_firmware/fake_firmware.h"
#include "host_cpu_regs.h"

class StubTest : public ::testing::Test {
protected:
    StubTest() { restart_firmware(fake_uefi::Config()); }
    ~StubTest() override;

    // Replaces the firmware by a new one with this configuration.
    void restart_firmware(const fake_uefi::Config& config);

    // The console output as UTF-8.
    std::string console() const { return fw->console_utf8(); }

    std::unique_ptr<fake_uefi::FakeFirmware> fw;
};
