// PE entry point. Until the UEFI road is built, the image tells the firmware that it
// cannot be started this way.
#include <stdint.h>

extern "C" uint32_t uefi_image_entry(void*, void*)
{
    return 0x80000003; // EFI_UNSUPPORTED
}
