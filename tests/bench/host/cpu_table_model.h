// What the processor table and the boot page table must hold, written down independently
// of the assembly so that the tests can compare the two.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bench_support.h"

namespace bench {

inline constexpr const char* ret = "return_at_once";

struct Row {
    uint32_t value, mask;
    const char* enable;
    const char* disable;
    const char* flush;
};

// Rows 1 to 19, in table order.
inline constexpr std::array<Row, 19> cpu_rows = {{
    {0x41000000, 0xFF00F000, ret, ret, ret},
    {0x41007000, 0xFFF8FE00, ret, ret, ret},
    {0x41807200, 0xFFFFFF00, "mmu_v4_enable", "mmu_v4_disable", ret},
    {0x41007400, 0xFF00FF00, "mpu_v3_enable", "mpu_v3_disable", "v3_flush"},
    {0x41009400, 0xFF00FF00, "mpu_v4_enable", "mpu_v4_disable", "mpu_v4_flush"},
    {0x41069260, 0xFF0FFFF0, "mmu_v4_enable", "mmu_v4_disable", "v5tej_flush"},
    {0x00007000, 0x0000F000, ret, ret, ret},
    {0x4401A100, 0xFFFFFFE0, "mmu_v4_enable", "mmu_v4_disable", "v4_flush"},
    {0x6901B110, 0xFFFFFFF0, "mmu_v4_enable", "mmu_v4_disable", "v4_flush"},
    {0x56056900, 0xFFFFFF00, "mmu_v4_enable", "mmu_v4_disable", "v4_flush"},
    {0x56158000, 0xFFFFF000, "mmu_v4_enable", "mmu_v4_disable", "v5tej_flush"},
    {0x56050000, 0xFF0F0000, "mmu_v4_enable", "mmu_v4_disable", "v5tej_flush"},
    {0x66015261, 0xFF01FFF1, "faraday_enable", "mmu_v4_disable", "faraday_flush"},
    {0x00020000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "v4_flush"},
    {0x00050000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "v4_flush"},
    {0x00060000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "v5tej_flush"},
    {0x0007B000, 0x000FF000, "v6_enable", "mmu_v4_disable", "v6_flush"},
    {0x000F0000, 0x000F0000, "mmu_v7_enable", "mmu_v7_disable", "v7_flush"},
    {0x00000000, 0x00000000, ret, ret, ret},
}};

// Row number (1-based) of the first row that matches.
inline int first_match(uint32_t midr)
{
    for (size_t i = 0; i < cpu_rows.size(); ++i) {
        if (((midr ^ cpu_rows[i].value) & cpu_rows[i].mask) == 0)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

inline const Row& row(int number) { return cpu_rows.at(number - 1); }

// The routines that build the boot page table, and the attributes they use.
inline bool builds_table(const std::string& enable)
{
    return enable == "mmu_v4_enable" || enable == "v6_enable" || enable == "faraday_enable" ||
           enable == "mmu_v7_enable";
}
inline uint32_t section_attributes(const std::string& enable)
{
    return enable == "mmu_v7_enable" ? 0x0E : 0x1E;
}

inline uint32_t boot_table_base(uint32_t kernel_destination)
{
    return (kernel_destination - 0x4000) & ~uint32_t(0x3FFF);
}

// Descriptor i of the boot page table for the given kernel_destination, attributes and
// address of the code that built it.
inline uint32_t expected_descriptor(uint32_t i, uint32_t kernel_destination, uint32_t attrs,
                                    uint32_t code)
{
    const uint32_t section = i << 20;
    const uint32_t c = code >> 20;
    if (i == c || (i == c + 1 && c < 4095))
        return section | 0xC04 | attrs;
    const uint32_t w = boot_table_base(kernel_destination) & ~uint32_t(0x3FFFF);
    const uint32_t e = w + 0x10000000;
    const bool inside = w <= section && section < e;
    return inside ? (section | 0xC02 | attrs) : (section | 0xC12);
}

// CP15 registers and operations named as in the routines (opc1, CRn, CRm, opc2).
namespace cp15 {
inline constexpr Cp15 MIDR{0, 0, 0, 0}, CTR{0, 0, 0, 1}, ID_MMFR0{0, 0, 1, 4},
    ID_MMFR1{0, 0, 1, 5}, SCTLR{0, 1, 0, 0}, TTBR0{0, 2, 0, 0}, TTBCR{0, 2, 0, 2},
    DACR{0, 3, 0, 0}, PU_CACHEABLE_D{0, 2, 0, 0}, PU_CACHEABLE_I{0, 2, 0, 1},
    PU_BUFFERABLE{0, 3, 0, 0}, PU_ACCESS_D{0, 5, 0, 0}, PU_ACCESS_I{0, 5, 0, 1},
    PU_REGION7_D{0, 6, 7, 0}, PU_REGION7_I{0, 6, 7, 1}, FLUSH_V3{0, 7, 0, 0},
    ICIALLU{0, 7, 5, 0}, CP15ISB{0, 7, 5, 4}, BPIALL{0, 7, 5, 6}, INV_DCACHE{0, 7, 6, 0},
    INV_ID_CACHES{0, 7, 7, 0}, CP15DSB{0, 7, 10, 4}, CLEAN_INV_DCACHE{0, 7, 14, 0},
    DCCIMVAC{0, 7, 14, 1}, DCCISW{0, 7, 14, 2}, TEST_CLEAN_INV{0, 7, 14, 3},
    CLEAN_INV_UCACHE{0, 7, 15, 0}, TLBIALL{0, 8, 7, 0}, MPIDR{0, 0, 0, 5},
    ID_PFR1{0, 0, 1, 1}, HVBAR{4, 12, 0, 0}, HCR{4, 1, 1, 0}, HDCR{4, 1, 1, 1},
    HCPTR{4, 1, 1, 2}, HSTR{4, 1, 1, 3}, HSCTLR{4, 1, 0, 0}, VPIDR{4, 0, 0, 0},
    VMPIDR{4, 0, 0, 5}, ICC_HSRE{4, 12, 9, 5}, ICH_HCR{4, 12, 11, 0};
}  // namespace cp15

}  // namespace bench
