// The CP15 operations each cache or MMU routine must perform, in order, with the values
// it must write: checked against what QEMU's trace shows the routine doing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

struct RoutineInputs {
    uint32_t kernel_destination = 0;  // r4 without the flag
    bool deferred = false;            // cache_enable_deferred
    uint32_t start = 0, end = 0;      // the flush range
    uint32_t hyp_vectors = 0;         // prepare_hyp_mode in HYP: hyp_service_vectors
};

// Routines: the names of cpu_cache_ops_table's routines (and "return_at_once"), and
// "prepare_hyp_mode_in_hyp".
// Checks the accesses of one routine run (the dispatch's MIDR read included when
// `through_entry`). Reports every mismatch through gtest; returns true when all matched.
bool check_routine_ops(const std::string& routine, const RoutineInputs& inputs,
                       const std::vector<Cp15Access>& seen, bool through_entry = true);

// Trace ranges covering every cache, MMU and HYP routine of the image except the page
// table's 4096-store loop (build_boot_page_table has no CP15 operation).
Trace routines_trace(const ElfFile& elf);

// Data-cache line addresses v7_flush's walk must clean for [start, end) and line size.
std::vector<uint32_t> expected_line_walk(uint32_t start, uint32_t end, uint32_t line);

}  // namespace bench
