// The fake firmware's random-number generator.

#include <string.h>

#include "fake_devices.h"

namespace fake_uefi {

// Answers GetRNG with a predictable byte sequence and logs each request that reaches get_rng.
// Callers hold only a protocol pointer, so the captureless lambdas set up here find their FakeRng
// through the back pointer in Instance. Both lambdas first ask FakeFirmware::enter, which may end
// the call with a status of its own. install() publishes the table on a new handle of the current
// firmware.
FakeRng::FakeRng()
{
    instance_.self = this;
    instance_.protocol.GetInfo = [](EFI_RNG_PROTOCOL*, UINTN*, EFI_RNG_ALGORITHM*) -> EFI_STATUS {
        if (auto s = FakeFirmware::current().enter(Service::RngGetInfo))
            return *s;
        return EFI_UNSUPPORTED;
    };
    instance_.protocol.GetRNG = [](EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm,
                                   UINTN length, UINT8* value) -> EFI_STATUS {
        if (auto s = FakeFirmware::current().enter(Service::RngGetRNG))
            return *s;
        // The cast relies on protocol being the first member of Instance.
        return reinterpret_cast<Instance*>(self)->self->get_rng(algorithm, length, value);
    };
}

EFI_HANDLE FakeRng::install()
{
    auto& fw = FakeFirmware::current();
    EFI_HANDLE handle = fw.create_handle();
    fw.install_protocol(handle, EFI_RNG_PROTOCOL_GUID, protocol());
    return handle;
}

EFI_STATUS FakeRng::get_rng(const EFI_RNG_ALGORITHM* algorithm, UINTN length, UINT8* value)
{
    bool raw = algorithm != nullptr && efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW);
    // Logged before the checks, so rejected requests show up too.
    calls_.push_back({raw, algorithm == nullptr, length});
    if (value == nullptr || length == 0)
        return EFI_INVALID_PARAMETER;
    EFI_STATUS status = raw ? raw_status : algorithm == nullptr ? default_status : EFI_UNSUPPORTED;
    if (status == EFI_SUCCESS || write_on_failure)
        for (UINTN i = 0; i < length; i++)
            value[i] = static_cast<uint8_t>(next_byte + i);
    // Advances after a failed status as well, modulo 256: 250 plus a length of 10 leaves 4.
    next_byte = static_cast<uint8_t>(next_byte + length);
    return status;
}

} // namespace fake_uefi
