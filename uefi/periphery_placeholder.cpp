// Stands in for the graphics, TPM log, seed and PCI code until it exists: each routine does
// what its caller sees on a firmware that lacks the feature. Remove this file from
// sources.cmake when that code arrives.

#include "periphery.h"

screen_description* create_screen_description_table()
{
    return nullptr;
}

EFI_STATUS configure_display(screen_description*, const EFI_GUID*, UINTN)
{
    return EFI_UNSUPPORTED;
}

void drop_screen_description_table(screen_description*)
{
}

void publish_tpm_event_log()
{
}

EFI_STATUS refresh_seed_table()
{
    return EFI_NOT_FOUND;
}

EFI_STATUS fetch_random_bytes(uint32_t, void*)
{
    return EFI_NOT_FOUND;
}

void quiesce_pci_dma()
{
}
