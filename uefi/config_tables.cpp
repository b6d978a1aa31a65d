// Configuration-table lookup by GUID.

#include "config_tables.h"

#include <string.h>

#include "firmware.h"

// Walks the firmware's table afresh on each call through stored_system_table, which must be set
// first; a count of zero skips the loop and yields nullptr.
void* lookup_config_table(EFI_GUID guid)
{
    const EFI_CONFIGURATION_TABLE* entries = stored_system_table->ConfigurationTable;
    UINTN count = stored_system_table->NumberOfTableEntries;
    for (UINTN i = 0; i < count; i++)
        if (memcmp(&entries[i].VendorGuid, &guid, sizeof guid) == 0)
            return entries[i].VendorTable;
    return nullptr;
}
