// Files the stub takes from the firmware's storage: device-tree files named in the load
// options (read from the volume the image was loaded from) and the initial RAM disk that
// the firmware offers through the load-file protocol.
#pragma once

#include <stdint.h>

#include "uefi/protocol/loaded_image.h"
#include "uefi/types.h"

// Reads every file named after prefix (UTF-16, prefix_size bytes) in the image's load
// options, back to back in one block of EfiLoaderData pages whose last byte lies at or
// below soft_limit (retried at hard_limit when that runs out of resources). On success
// *address and *size describe the block (0 and 0 when no file was named, or only empty
// files); the caller owns it. On failure nothing stays open or allocated and the outputs
// are not written. A file that is shorter than its reported size (Read succeeds with no
// bytes) or whose Read claims more than it was asked for fails with EFI_LOAD_ERROR; one
// that would carry the total past 4 GiB with EFI_OUT_OF_RESOURCES.
EFI_STATUS load_files_from_options(const EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* prefix,
                                   uint32_t prefix_size, uint32_t soft_limit,
                                   uint32_t hard_limit, uint32_t* address, uint32_t* size);

// Called before the search with the load options and their byte count; leaves both as
// they are.
void load_options_hook(const void** options, uint32_t* size);

// Loads the initial RAM disk into EfiLoaderData pages at or below limit. EFI_SUCCESS with
// *address = *size = 0 when the firmware offers none. The pages held are exactly those of
// *size bytes. EFI_LOAD_ERROR, with nothing allocated, when the protocol's answers do not
// describe a non-empty disk inside the block it was given.
EFI_STATUS load_initrd_via_load_file2(uint32_t* address, uint32_t* size, uint32_t limit);
