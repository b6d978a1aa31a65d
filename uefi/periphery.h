// What the stub hands the kernel besides the tree: the framebuffer description, the TPM
// event log, the random seed, and the PCI bus-master shutdown before boot services end.
#pragma once

#include <stdint.h>

#include "uefi/types.h"

struct screen_description;

// Installs a zeroed screen_description record (EfiRuntimeServicesData pool), or NULL.
screen_description* create_screen_description_table();
// Chooses the graphics device and mode and fills the record; EFI_SUCCESS when filled.
EFI_STATUS configure_display(screen_description* record, const EFI_GUID* protocol_guid,
                             UINTN handle_bytes);
// Uninstalls and frees the record; NULL does nothing.
void drop_screen_description_table(screen_description* record);

// Copies the firmware's TPM event log into the measured_boot_log table, when there is one.
void publish_tpm_event_log();

// Installs a fresh seed table (merged with an earlier one of at most 512 bytes).
EFI_STATUS refresh_seed_table();
// size random bytes from the firmware's default algorithm.
EFI_STATUS fetch_random_bytes(uint32_t size, void* buffer);

// Clears Bus Master Enable on PCI bridges (and disconnects their drivers).
void quiesce_pci_dma();
