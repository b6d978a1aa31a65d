// How the stub reaches the firmware: everything goes through the system table that the
// entry point keeps.
#pragma once

#include "uefi/system_table.h"

// NULL at load; set by the entry point before anything else runs.
extern EFI_SYSTEM_TABLE* stored_system_table;

inline EFI_BOOT_SERVICES* boot_services()
{
    return stored_system_table->BootServices;
}

inline EFI_RUNTIME_SERVICES* runtime_services()
{
    return stored_system_table->RuntimeServices;
}
