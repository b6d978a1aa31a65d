/*
 * Checks a traced run of a cache, MMU or HYP routine against a script of the CP15 reads and writes
 * expected from it, in strict order. The check looks up the script by routine name and plays it
 * over the recorded accesses, each step consuming one access. Values read in the trace feed back
 * into the script: they choose its branches and form the expected read-modify-write results, so
 * one script fits processors with different register contents. The first mismatch ends the
 * matching, and accesses left over at the end count as a failure too. The other two functions
 * compute the line addresses of a flush and the address ranges to trace.
 */
#include "routine_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "cpu_table_model.h"

namespace bench {

namespace {

using namespace cp15;

// Walks the accesses seen while the routine's script states what must come next.
class Script {
public:
    // Keeps a reference to seen, so the vector must outlive the Script.
    Script(const std::string& routine, const std::vector<Cp15Access>& seen)
        : routine_(routine), seen_(seen)
    {
    }

    // A read of reg; returns the value read (0 after a mismatch).
    uint32_t read(const Cp15& reg)
    {
        const Cp15Access* a = next(reg, false);
        if (!a)
            return 0;
        // Writes do not update this value. A script must read the register again before a second
        // write_from_read, or the expectation starts from the old contents.
        last_read_[key(reg)] = a->value;
        return a->value;
    }

    void write(const Cp15& reg, uint32_t value)
    {
        const Cp15Access* a = next(reg, true);
        if (a && a->value != value)
            fail("writes " + hex(a->value) + " to " + to_string(reg) + ", expected " +
                 hex(value));
    }

    // A write of (the last value read from reg) with `set` set and `clear` cleared.
    void write_from_read(const Cp15& reg, uint32_t set, uint32_t clear)
    {
        // Clears first, then sets, so a bit in both masks ends up set. With 0x00C50078 read, set
        // 0x40503D and clear 0x10000002, the expected write is 0x00C5507D.
        write(reg, (last_read_[key(reg)] & ~clear) | set);
    }

    // A write of the value last read from another register.
    void write_read_of(const Cp15& reg, const Cp15& from)
    {
        write(reg, last_read_[key(from)]);
    }

    // Looks at the next access without consuming it. False at the end of the trace and after a
    // failure, which lets loops built on it terminate.
    bool peek_is(const Cp15& reg, bool write) const
    {
        return ok_ && pos_ < seen_.size() && seen_[pos_].reg == reg && seen_[pos_].write == write;
    }

    // Must be the last call: without it, extra operations after the script's final step would go
    // unnoticed.
    bool finish()
    {
        current_ = pos_;
        if (ok_ && pos_ != seen_.size())
            fail("goes on with " + describe(seen_[pos_]) + " where it should have ended");
        return ok_;
    }

private:
    // Packs the register's coordinates into one map key, four bits per field: c1, c0 with opc1 and
    // opc2 zero gives 0x100.
    static uint32_t key(const Cp15& r) { return r.opc1 << 12 | r.crn << 8 | r.crm << 4 | r.opc2; }

    static std::string describe(const Cp15Access& a)
    {
        return std::string(a.write ? "write " : "read ") + to_string(a.reg) + " (" +
               hex(a.value) + ") at " + hex(a.pc);
    }

    const Cp15Access* next(const Cp15& reg, bool write)
    {
        // After a failure the position no longer means anything, so later steps match nothing and
        // report nothing.
        if (!ok_)
            return nullptr;
        const std::string wanted =
            std::string(write ? "write " : "read ") + to_string(reg);
        current_ = pos_;
        if (pos_ >= seen_.size()) {
            fail("ends where it should " + wanted);
            return nullptr;
        }
        const Cp15Access& a = seen_[pos_];
        if (!(a.reg == reg) || a.write != write) {
            fail("does " + describe(a) + " where it should " + wanted);
            return nullptr;
        }
        // current_ stays on the access just consumed, so that a wrong value found by write() is
        // reported against it and not against its successor.
        current_ = pos_++;
        return &a;
    }

    // Lists at most the first 40 accesses, with the failing one marked. If the trace ended too
    // early, current_ equals its size and no line carries the mark.
    void fail(const std::string& what)
    {
        ok_ = false;
        std::ostringstream all;
        for (size_t i = 0; i < seen_.size() && i < 40; ++i)
            all << "  " << (i == current_ ? "> " : "  ") << describe(seen_[i]) << "\n";
        ADD_FAILURE() << routine_ << ", operation " << current_ << ": " << what
                      << "\noperations seen:\n"
                      << all.str();
    }

    std::string routine_;
    const std::vector<Cp15Access>& seen_;
    size_t pos_ = 0;      // next access to match
    size_t current_ = 0;  // the access a failure is about
    bool ok_ = true;
    std::map<uint32_t, uint32_t> last_read_;
};

constexpr uint32_t cp15ben = 1u << 5;

// The caller must have had SCTLR read beforehand, as the value written is built on it. Table base
// and domain access come first because translation starts with the SCTLR write; the final read is
// the read-back.
void turn_on_mmu(Script& s, uint32_t base, uint32_t set)
{
    s.write(TTBR0, base);
    s.write(DACR, 0xFFFFFFFF);
    s.write_from_read(SCTLR, set | 0xD, 0);  // M, C, W with the caller's bits
    s.read(SCTLR);
}

// A kernel_destination of 0x80008000 expects 0x80004000 in TTBR0. The bits set in SCTLR are 0x5030
// | 0xD = 0x503D.
void mmu_v4_enable(Script& s, const RoutineInputs& in)
{
    s.write(CP15DSB, 0);
    s.write(TLBIALL, 0);
    s.read(SCTLR);
    turn_on_mmu(s, boot_table_base(in.kernel_destination), 0x5030);
    s.write(TLBIALL, 0);
}

// The CP15 barrier operations are undefined while this bit is clear, so it comes before the first
// CP15DSB. The read is expected in both cases, the write only when the bit was clear.
void ensure_cp15ben(Script& s)
{
    if ((s.read(SCTLR) & cp15ben) == 0)
        s.write_from_read(SCTLR, cp15ben, 0);
}

const std::map<std::string, std::function<void(Script&, const RoutineInputs&)>> scripts = {
    {ret, [](Script&, const RoutineInputs&) {}},
    {"mmu_v4_enable", mmu_v4_enable},
    {"v6_enable",
     [](Script& s, const RoutineInputs& in) {
         // mmu_v4_enable has SCTLR read again, so its own write builds on the value after this
         // change.
         s.read(SCTLR);
         s.write_from_read(SCTLR, 0x400000, 0x2);  // U set, A clear
         mmu_v4_enable(s, in);
     }},
    {"faraday_enable",
     [](Script& s, const RoutineInputs& in) {
         s.write(INV_ID_CACHES, 0);
         s.write(CP15DSB, 0);
         s.write(TLBIALL, 0);
         s.read(SCTLR);
         turn_on_mmu(s, boot_table_base(in.kernel_destination), 0x1000);
         s.write(TLBIALL, 0);
     }},
    {"mmu_v7_enable",
     [](Script& s, const RoutineInputs& in) {
         ensure_cp15ben(s);
         // A zero field means no MMU: the TLB, table base, domain and TTBCR steps drop out, and
         // bit 0 of SCTLR is not set below.
         const bool mmu = (s.read(ID_MMFR0) & 0xF) != 0;
         s.write(CP15DSB, 0);
         if (mmu)
             s.write(TLBIALL, 0);
         s.read(SCTLR);
         if (mmu) {
             s.write(TTBR0, boot_table_base(in.kernel_destination));
             // Domain 0 is client (01), so its descriptors' permissions are checked; the other
             // fifteen are manager (11).
             s.write(DACR, 0xFFFFFFFD);
             s.read(TTBCR);
             // N = 0 makes TTBR0 cover the whole address space and EAE = 0 selects short
             // descriptors, both needed before the MMU goes on.
             s.write_from_read(TTBCR, 0, 0x80000017);  // EAE, PD0, N
         }
         s.write(CP15ISB, 0);
         s.write_from_read(SCTLR, 0x40503C | (mmu ? 1u : 0u), 0x10000002);
         s.read(SCTLR);
         s.write(CP15ISB, 0);
     }},
    {"mpu_v4_enable",
     [](Script& s, const RoutineInputs&) {
         // 0x3F is an enabled region with size field 31, which is 4 GiB from address 0. In the
         // masks below region 7 is bit 7 (0x80), and its two access bits are 15 and 14 (0xC000).
         s.write(PU_REGION7_D, 0x3F);
         s.write(PU_REGION7_I, 0x3F);
         s.write(PU_CACHEABLE_D, 0x80);
         s.write(PU_CACHEABLE_I, 0x80);
         s.write(PU_BUFFERABLE, 0x80);
         s.write(PU_ACCESS_I, 0xC000);
         s.write(PU_ACCESS_D, 0xC000);
         s.write(CP15DSB, 0);
         s.write(ICIALLU, 0);
         s.write(INV_DCACHE, 0);
         s.read(SCTLR);
         s.write_from_read(SCTLR, 0x102D, 0);
         s.write(ICIALLU, 0);
         s.write(INV_DCACHE, 0);
     }},
    {"mpu_v3_enable",
     [](Script& s, const RoutineInputs&) {
         s.write(PU_REGION7_D, 0x3F);
         s.write(PU_CACHEABLE_D, 0x80);
         s.write(PU_BUFFERABLE, 0x80);
         s.write(PU_ACCESS_D, 0xC000);
         s.write(FLUSH_V3, 0);
         s.read(SCTLR);
         s.write_from_read(SCTLR, 0xD, 0);
         s.write(FLUSH_V3, 0);
     }},
    {"mmu_v4_disable",
     [](Script& s, const RoutineInputs&) {
         s.read(SCTLR);
         s.write_from_read(SCTLR, 0, 0xD);
         s.write(INV_ID_CACHES, 0);
         s.write(TLBIALL, 0);
     }},
    {"mpu_v4_disable",
     [](Script& s, const RoutineInputs&) {
         s.read(SCTLR);
         s.write_from_read(SCTLR, 0, 0xD);
         s.write(CP15DSB, 0);
         s.write(INV_DCACHE, 0);
         s.write(ICIALLU, 0);
     }},
    {"mpu_v3_disable",
     [](Script& s, const RoutineInputs&) {
         s.read(SCTLR);
         s.write_from_read(SCTLR, 0, 0xD);
         s.write(FLUSH_V3, 0);
     }},
    {"mmu_v7_disable",
     [](Script& s, const RoutineInputs&) {
         s.read(SCTLR);
         s.write_from_read(SCTLR, 0, 0x5);
         s.write(TLBIALL, 0);
         s.write(BPIALL, 0);
         s.write(CP15DSB, 0);
         s.write(CP15ISB, 0);
     }},
    {"v7_flush",
     [](Script& s, const RoutineInputs& in) {
         ensure_cp15ben(s);
         // Deferred skips just the data-cache part; the instruction-cache invalidation and the
         // barriers are still due.
         if (!in.deferred) {
             if (s.read(ID_MMFR1) & 0xF0000) {
                 s.write(CLEAN_INV_DCACHE, 0);
             } else {
                 // The CTR field is the log2 of the smallest data line in words: 4 gives 4 << 4 =
                 // 64 bytes.
                 const uint32_t line = 4u << ((s.read(CTR) >> 16) & 0xF);
                 for (uint32_t a : expected_line_walk(in.start, in.end, line))
                     s.write(DCCIMVAC, a);
             }
         }
         s.write(CP15DSB, 0);
         s.write(ICIALLU, 0);
         s.write(CP15DSB, 0);
         s.write(CP15ISB, 0);
     }},
    {"v6_flush",
     [](Script& s, const RoutineInputs& in) {
         if (!in.deferred)
             s.write(CLEAN_INV_DCACHE, 0);
         s.write(ICIALLU, 0);
         if (!in.deferred)
             s.write(CLEAN_INV_UCACHE, 0);
         s.write(CP15DSB, 0);
     }},
    {"faraday_flush",
     [](Script& s, const RoutineInputs& in) {
         if (in.deferred)
             return;
         s.write(CLEAN_INV_DCACHE, 0);
         s.write(ICIALLU, 0);
         s.write(CP15DSB, 0);
     }},
    {"v5tej_flush",
     [](Script& s, const RoutineInputs& in) {
         if (in.deferred)
             return;
         // Reads repeat until bit 30 reports a clean cache. After a mismatch read() returns 0, and
         // peek_is() then keeps this from looping forever.
         while ((s.read(TEST_CLEAN_INV) & 0x40000000) == 0 && s.peek_is(TEST_CLEAN_INV, false)) {
         }
         s.write(ICIALLU, 0);
         s.write(CP15DSB, 0);
     }},
    {"v4_flush",
     [](Script& s, const RoutineInputs& in) {
         if (in.deferred)
             return;
         s.read(CTR);
         s.write(ICIALLU, 0);
         s.write(INV_DCACHE, 0);
         s.write(CP15DSB, 0);
     }},
    {"mpu_v4_flush",
     [](Script& s, const RoutineInputs& in) {
         if (in.deferred)
             return;
         // Expects 8 * 64 = 512 writes, from 0xFC0000E0 (index 63, segment 7) down to 0.
         // Decrementing inside the condition lets the unsigned counters include 0.
         for (uint32_t seg = 8; seg-- > 0;) {
             for (uint32_t index = 64; index-- > 0;)
                 s.write(DCCISW, index << 26 | seg << 5);
         }
         s.write(ICIALLU, 0);
         s.write(CP15DSB, 0);
     }},
    {"prepare_hyp_mode_in_hyp",
     [](Script& s, const RoutineInputs& in) {
         s.write(HVBAR, in.hyp_vectors);
         s.write(HCR, 0);
         s.write(HCPTR, 0);
         s.write(HSTR, 0);
         s.write(HSCTLR, 0);
         s.read(HDCR);
         s.write_from_read(HDCR, 0, ~0x1Fu);  // HPMN kept, every trap cleared
         s.read(SCTLR);
         s.write_from_read(SCTLR, 0x20, 0x180180);  // CP15BEN; ITD, SED, WXN, UWXN clear
         s.read(MIDR);
         s.write_read_of(VPIDR, MIDR);
         s.read(MPIDR);
         s.write_read_of(VMPIDR, MPIDR);
         if (s.read(ID_PFR1) & 0xF0000000) {
             s.read(ICC_HSRE);
             s.write_from_read(ICC_HSRE, 0x9, 0);
             // The second read shows whether bit 0 really stuck; ICH_HCR may be written only if it
             // did.
             if (s.read(ICC_HSRE) & 1)
                 s.write(ICH_HCR, 0);
         }
     }},
    {"v3_flush",
     [](Script& s, const RoutineInputs& in) {
         if (!in.deferred)
             s.write(FLUSH_V3, 0);
     }},
};

}  // namespace

// The line size must be a power of two. For 0x1010 up to 0x1081 and 64-byte lines the result is
// 0x1000, 0x1040, 0x1080.
std::vector<uint32_t> expected_line_walk(uint32_t start, uint32_t end, uint32_t line)
{
    std::vector<uint32_t> lines;
    if (start == end)
        return lines; // an empty range holds no byte, even at address 0
    const uint32_t first = start & ~(line - 1);
    // An end of 0 with a non-zero start wraps to 0xFFFFFFFF here and so means the top of the
    // address space.
    const uint32_t last = (end - 1) & ~(line - 1);
    if (first > last)
        return lines;
    // Stops on equality, since a <= last would never fail when last is the topmost line: the next
    // step wraps to 0.
    for (uint32_t a = first;; a += line) {
        lines.push_back(a);
        if (a == last)
            break;
    }
    return lines;
}

Trace routines_trace(const ElfFile& elf)
{
    std::vector<std::string> names = {
        "enable_cache_and_mmu", "dispatch_by_cpu_id", "cpu_cache_ops_table",
        "disable_cache_and_mmu", "clean_and_invalidate_caches", "turn_on_mmu",
        "prepare_hyp_mode", "request_hyp_vector_base", "request_hyp_jump",
        "hyp_service_vectors", "handle_hyp_service_call"};
    for (const auto& row : cpu_rows) {
        for (const char* routine : {row.enable, row.disable, row.flush}) {
            if (std::string(routine) != ret)
                names.push_back(routine);
        }
    }
    // Start address to exclusive end. The map's ordering is what lets the merge below compare with
    // the last range alone, and routines shared by several rows collapse into one entry.
    std::map<uint32_t, uint32_t> ranges;
    for (const auto& name : names) {
        const auto& s = elf.symbol(name);
        auto& end = ranges[s.value];
        // Names at the same address keep the largest end; a new entry starts at 0.
        end = std::max(end, s.value + s.size);
    }
    Trace trace;
    for (const auto& [start, end] : ranges) {
        // Touching ranges merge as well: 0x100-0x140 and 0x140-0x180 become 0x100-0x180.
        if (!trace.ranges.empty() && trace.ranges.back().second >= start)
            trace.ranges.back().second = std::max(trace.ranges.back().second, end);
        else
            trace.ranges.emplace_back(start, end);
    }
    return trace;
}

bool check_routine_ops(const std::string& routine, const RoutineInputs& inputs,
                       const std::vector<Cp15Access>& seen, bool through_entry)
{
    auto it = scripts.find(routine);
    if (it == scripts.end()) {
        ADD_FAILURE() << "no script for " << routine;
        return false;
    }
    Script s(routine, seen);
    // Entering through the dispatch puts its MIDR read ahead of the routine's own accesses; a
    // direct call has none.
    if (through_entry)
        s.read(MIDR);  // the dispatch
    it->second(s, inputs);
    return s.finish();
}

}  // namespace bench
