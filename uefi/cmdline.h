// The kernel command line, made from the image's UTF-16 load options.
#pragma once

#include <stdint.h>

#include "uefi/protocol/loaded_image.h"

// Converts the load options to NUL-terminated UTF-8 in EfiLoaderData pool memory (owned by
// the caller), cut at a line feed or NUL unit and, when 1024 bytes or more, at the last
// white space outside double quotes before that limit. *size receives the block's size,
// the NUL included. NULL when the pool block cannot be had.
char* load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size);
