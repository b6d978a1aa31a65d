// Host side of the bare-metal bench: running it under QEMU, reading its report, its ELF
// file and QEMU's execution trace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// ------------------------------------------------------------------ ELF file

struct Symbol {
    uint32_t value = 0;
    uint32_t size = 0;
};

class ElfFile {
public:
    explicit ElfFile(const std::filesystem::path& path);
    const Symbol& symbol(const std::string& name) const;
    bool has_symbol(const std::string& name) const { return symbols_.count(name) != 0; }
    uint32_t address(const std::string& name) const { return symbol(name).value; }
    uint32_t word(uint32_t address) const;  // from the allocated sections' contents

private:
    struct Section {
        uint32_t address, size;
        std::vector<uint8_t> bytes;
    };
    std::map<std::string, Symbol> symbols_;
    std::vector<Section> sections_;
};

// ------------------------------------------------------------------ QEMU runs

struct BenchRun {
    int status = -1;                      // QEMU's exit status (the bench's code)
    std::string output;                   // console (semihosting) output
    std::filesystem::path dir;            // QEMU's working directory
    std::map<std::string, std::string> values;  // "bench.KEY=VALUE"

    bool has(const std::string& key) const { return values.count(key) != 0; }
    uint32_t value(const std::string& key) const;  // fails the test when absent
    std::vector<uint32_t> words(const std::string& key) const;
    std::vector<uint8_t> file(const std::string& name) const;
};

struct Registers {
    uint32_t in[13];
    uint32_t out[13];
    uint32_t sp_in, sp_out, lr_out, cpsr_in, cpsr_out;
};

// The record of a routine called through bench_call ("bench.call.NAME.in/out").
Registers call_record(const BenchRun& run, const std::string& name);

struct Machine {
    std::string machine = "none";  // "-M" value
    std::string cpu;               // "-cpu" value, properties included
    std::string memory = "128M";
    bool virt_link = false;        // the bench linked for RAM at 0x40000000 (-kernel)
};

struct Trace {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [start, end) to log
};

// Runs "bench SCENARIO ARGS..." and parses its report. With a trace, QEMU logs the
// registers before every instruction executed inside the ranges (trace.log).
BenchRun run_bench(const Machine& machine, const std::string& scenario,
              const std::vector<std::string>& args = {},
              const std::optional<Trace>& trace = std::nullopt);

// Removes the run's working directory (called when a test has passed).
void discard(const BenchRun& run);

std::filesystem::path bench_elf(bool virt_link);

// ------------------------------------------------------------------ execution trace

struct Step {
    uint32_t r[16];
    uint32_t psr;
    uint32_t pc() const { return r[15]; }
};

std::vector<Step> read_trace(const BenchRun& run);

// A coprocessor 15 register or operation: opc1, CRn, CRm, opc2.
struct Cp15 {
    uint32_t opc1, crn, crm, opc2;
    bool operator==(const Cp15&) const = default;
};
std::string to_string(const Cp15& reg);

// A CP15 access seen in a trace: for a write the value written, for a read the value
// read (the N, Z, C, V flags for a read into APSR_nzcv).
struct Cp15Access {
    Cp15 reg;
    bool write;
    uint32_t value;
    uint32_t pc;
};

std::optional<std::pair<Cp15, bool>> decode_cp15(uint32_t insn, unsigned* rt = nullptr);

// The CP15 accesses of steps [first, last), in order.
std::vector<Cp15Access> cp15_accesses(const ElfFile& elf, const std::vector<Step>& steps,
                                      size_t first, size_t last);

std::string hex(uint32_t value);

}  // namespace bench
