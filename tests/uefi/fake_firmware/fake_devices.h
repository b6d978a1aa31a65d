// Devices of the fake firmware: graphics output, TCG2 (the TPM's event log), a
// random-number generator and PCI functions. Each is an object of the test's that installs
// its protocol on a handle of the current FakeFirmware and must outlive the stub's use of
// it (declare it after the firmware, or in the test body). Their services count calls and
// take injected faults like every other service (Service::Gop..., Tcg2..., Rng...,
// PciIo...), and each device also has failures of its own to configure.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <vector>

#include "fake_firmware.h"

namespace fake_uefi {

// --- Graphics output ---------------------------------------------------------------------

struct GraphicsMode {
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format; // EFI_GRAPHICS_PIXEL_FORMAT, or any other value
    EFI_PIXEL_BITMASK masks = {0, 0, 0, 0};
    uint32_t pixels_per_line = 0; // 0: the width
};

class FakeGraphics {
public:
    FakeGraphics(std::vector<GraphicsMode> modes, uint32_t current_mode,
                 uint64_t frame_buffer_base = 0x80000000u);

    // A new handle carrying the protocol (and EFI_CONSOLE_OUT_DEVICE_GUID when asked).
    EFI_HANDLE install(bool console_device = false);
    EFI_HANDLE handle() const { return handle_; }
    EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol() { return &instance_.protocol; }
    // The protocol's Mode: tests may change MaxMode, SizeOfInfo, ... directly.
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& mode() { return mode_; }
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& current_info() const { return info_; }

    // The SizeOfInfo that QueryMode reports; its block is that large (or the structure's
    // size, when larger), so a stub that reads past a short block is caught.
    UINTN query_info_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    // QueryMode of these mode numbers fails with EFI_DEVICE_ERROR (as does that of a number
    // below a raised MaxMode with no mode given for it). A number at or above MaxMode is
    // recorded as a violation.
    std::set<uint32_t> failing_queries;
    // QueryMode of these mode numbers succeeds but hands out no block (*Info NULL).
    std::set<uint32_t> blockless_queries;
    // SetMode of these mode numbers fails with EFI_DEVICE_ERROR, leaving the mode.
    std::set<uint32_t> failing_sets;

    const std::vector<uint32_t>& set_mode_calls() const { return set_mode_calls_; }
    const std::vector<uint32_t>& query_mode_calls() const { return query_mode_calls_; }

    EFI_STATUS query_mode(uint32_t number, UINTN* size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
    EFI_STATUS set_mode(uint32_t number);

private:
    struct Instance {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
        FakeGraphics* self;
    };
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(uint32_t number) const;

    Instance instance_{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
    std::vector<GraphicsMode> modes_;
    EFI_HANDLE handle_ = nullptr;
    std::vector<uint32_t> set_mode_calls_;
    std::vector<uint32_t> query_mode_calls_;
};

// --- TCG2 ----------------------------------------------------------------------------------

struct EventLogAnswer {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
};

class FakeTpm {
public:
    FakeTpm();
    EFI_HANDLE install();
    EFI_TCG2_PROTOCOL* protocol() { return &instance_.protocol; }

    // GetEventLog's answer per format; a format without one is refused with
    // EFI_INVALID_PARAMETER.
    std::map<uint32_t, EventLogAnswer> answers;
    const std::vector<uint32_t>& formats_asked() const { return formats_asked_; }

    EFI_STATUS get_event_log(uint32_t format, EFI_PHYSICAL_ADDRESS* location,
                             EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated);

private:
    struct Instance {
        EFI_TCG2_PROTOCOL protocol;
        FakeTpm* self;
    };
    Instance instance_{};
    std::vector<uint32_t> formats_asked_;
};

// Copies data into firmware memory so that it ends exactly where a run of pages of the
// type, set at region_start (page aligned, inside the arena), ends: a read past the data
// leaves the memory that the map shows in use (and, under AddressSanitizer, touches
// poisoned free memory when the next page is free). Returns the data's address.
uint32_t place_at_region_end(FakeFirmware& fw, uint32_t region_start,
                             const std::vector<uint8_t>& data,
                             uint32_t type = EfiBootServicesData);

// --- Random-number generator -------------------------------------------------------------

struct RngCall {
    bool raw;                 // asked for EFI_RNG_ALGORITHM_RAW
    bool default_algorithm;   // asked with a NULL algorithm
    UINTN length;
};

class FakeRng {
public:
    FakeRng();
    EFI_HANDLE install();
    EFI_RNG_PROTOCOL* protocol() { return &instance_.protocol; }

    // The answer per algorithm (any other algorithm is EFI_UNSUPPORTED).
    EFI_STATUS raw_status = EFI_SUCCESS;
    EFI_STATUS default_status = EFI_SUCCESS;
    // A failing call still writes its bytes (so a stub that keeps them is caught).
    bool write_on_failure = true;
    const std::vector<RngCall>& calls() const { return calls_; }
    // The bytes the next call writes: next_byte, next_byte + 1, ...
    uint8_t next_byte = 0x10;

    EFI_STATUS get_rng(const EFI_RNG_ALGORITHM* algorithm, UINTN length, UINT8* value);

private:
    struct Instance {
        EFI_RNG_PROTOCOL protocol;
        FakeRng* self;
    };
    Instance instance_{};
    std::vector<RngCall> calls_;
};

// --- PCI functions -------------------------------------------------------------------------

struct PciConfigWrite {
    uint32_t offset;
    uint16_t value;
};

class FakePciFunction {
public:
    FakePciFunction(uint32_t bus, uint32_t device, uint32_t function, uint16_t class_pair,
                    uint16_t command);
    // A new handle carrying EFI_PCI_IO_PROTOCOL.
    EFI_HANDLE install();
    // Removes the protocol (and with it the handle, its only protocol).
    void uninstall();
    EFI_HANDLE handle() const { return handle_; }
    EFI_PCI_IO_PROTOCOL* protocol() { return &instance_.protocol; }

    uint16_t config_word(uint32_t offset) const;
    uint16_t command() const { return config_word(0x04); }
    const std::vector<PciConfigWrite>& writes() const { return writes_; }

    EFI_STATUS location_status = EFI_SUCCESS;
    std::map<uint32_t, EFI_STATUS> read_status;  // by config offset
    EFI_STATUS write_status = EFI_SUCCESS;

    EFI_STATUS get_location(UINTN* segment, UINTN* bus, UINTN* device, UINTN* function);
    EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                           void* buffer);
    EFI_STATUS config_write(EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                            void* buffer);

private:
    struct Instance {
        EFI_PCI_IO_PROTOCOL protocol;
        FakePciFunction* self;
    };
    Instance instance_{};
    uint32_t bus_, device_, function_;
    uint8_t config_[256] = {};
    EFI_HANDLE handle_ = nullptr;
    std::vector<PciConfigWrite> writes_;
};

} // namespace fake_uefi
