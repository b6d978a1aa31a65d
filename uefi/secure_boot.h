// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once

enum secure_boot_state : int {
    secure_boot_unknown = 1,  // "SecureBoot" could not be read
    secure_boot_disabled = 2, // off, setup mode, or the boot shim's validation off
    secure_boot_enabled = 3,
};

secure_boot_state read_secure_boot_state();
