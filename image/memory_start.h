// The start of RAM, from the boot device tree's memory nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Returns guess when the tree is missing, not a device tree, or describes memory that
// contains guess; otherwise the lowest memory base rounded up to 2 MiB. A base that would
// round up past 4 GiB counts for nothing.
extern "C" uint32_t select_memory_start(uint32_t guess, const void* tree);

// First cell of a cell-count property of the root node, or 1.
uint32_t root_cell_count(const void* tree, const char* name);
