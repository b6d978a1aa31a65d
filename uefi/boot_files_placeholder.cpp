// Stands in for the boot-volume files, the initial RAM disk and the Secure Boot state until
// that code exists: what the entry flow sees on a firmware that offers none of them.
// Remove this file from sources.cmake when it arrives.

#include "boot_files.h"
#include "secure_boot.h"

EFI_STATUS load_files_from_options(const EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16*, uint32_t,
                                   uint32_t, uint32_t, uint32_t* address, uint32_t* size)
{
    *address = 0;
    *size = 0;
    return EFI_SUCCESS;
}

void load_options_hook(const void**, uint32_t*)
{
}

EFI_STATUS load_initrd_via_load_file2(uint32_t* address, uint32_t* size, uint32_t)
{
    *address = 0;
    *size = 0;
    return EFI_SUCCESS;
}

secure_boot_state read_secure_boot_state()
{
    return secure_boot_unknown;
}
