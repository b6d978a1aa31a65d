// The stub's one link to the firmware. Initialised data, like every global of the stub:
// bss belongs to the decompressor, which clears it only after the stub has finished.

#include "firmware.h"

EFI_SYSTEM_TABLE* stored_system_table = nullptr;
