// Secure Boot state from the firmware's variables. Only a clear "off" (the variable absent
// or 0, setup mode, or the boot shim's validation switched off for this boot) counts as
// disabled; whatever cannot be read counts as enforced.

#include "secure_boot.h"

#include <stdint.h>

#include "console.h"
#include "firmware.h"
#include "uefi/runtime_services.h"

namespace {

// Reads a one-byte variable. A variable of any other length is no answer: longer ones
// are refused by the firmware (EFI_BUFFER_TOO_SMALL), an empty one leaves the byte unset.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                              UINT8* value)
{
    UINTN size = 1;
    EFI_STATUS status = runtime_services()->GetVariable(name, vendor, attributes, &size, value);
    if (status == EFI_SUCCESS && size != 1)
        return EFI_BAD_BUFFER_SIZE;
    return status;
}

} // namespace

secure_boot_state read_secure_boot_state()
{
    UINT8 secure_boot = 0;
    EFI_STATUS status =
        read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_unknown;
    }

    // A failed read leaves the byte 0: not in setup mode.
    UINT8 setup_mode = 0;
    if (read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode) !=
        EFI_SUCCESS)
        setup_mode = 0;
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_disabled;

    // The shim's own switch is honoured only as a volatile variable, which only the shim
    // itself can have set during this boot.
    UINT32 attributes = 0;
    UINT8 shim_state = 0;
    status = read_byte_variable(u"MokSBStateRT", &BOOT_SHIM_VARIABLE_GUID, &attributes,
                                &shim_state);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && shim_state == 1)
        return secure_boot_disabled;

    stub_print("\x01" "6UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
