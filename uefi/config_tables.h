// Lookup in the firmware's configuration table.
#pragma once

#include "uefi/types.h"

// The VendorTable of the first entry whose VendorGuid equals guid, or NULL.
void* lookup_config_table(EFI_GUID guid);
