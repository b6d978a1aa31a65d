/*
 * Runs the bench ELF under QEMU through a shell command and turns what it leaves behind into data
 * that tests can check. run_bench gives each run a fresh directory and parses the console output
 * there into key/value pairs, which call_record and the BenchRun accessors read. read_trace loads
 * the register log from the same directory, and cp15_accesses looks up each logged pc in an
 * ElfFile, so that must be the ELF that was run. discard deletes the directory, so traces and
 * files have to be read before it.
 */
#include "bench_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace bench {

namespace fs = std::filesystem;

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// ------------------------------------------------------------------ ELF file

namespace {

// memcpy lets a field sit at an unaligned offset. The bytes are taken in host order, so the result
// is right only on a little-endian host.
template <typename T>
T read_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value{};
    if (offset + sizeof(T) > bytes.size())
        throw std::runtime_error("ELF file truncated");
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

std::vector<uint8_t> slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ElfFile::ElfFile(const fs::path& path)
{
    const auto bytes = slurp(path);
    // 52 bytes is the size of an ELF32 header, so the fixed-offset reads below stay inside the
    // file. The literal is split because a hex escape takes every hex digit that follows and would
    // swallow the E.
    if (bytes.size() < 52 || std::memcmp(bytes.data(), "\x7f" "ELF\x01\x01", 6) != 0)
        throw std::runtime_error(path.string() + " is not a little-endian ELF32 file");
    const auto shoff = read_at<uint32_t>(bytes, 32);
    const auto shentsize = read_at<uint16_t>(bytes, 46);
    const auto shnum = read_at<uint16_t>(bytes, 48);
    struct Header {
        uint32_t type, flags, addr, offset, size, link, entsize;
    };
    // Kept in file order with no entry skipped, because a symbol table's link field is an index
    // into this list.
    std::vector<Header> headers;
    for (unsigned i = 0; i < shnum; ++i) {
        const size_t h = shoff + size_t(i) * shentsize;
        headers.push_back({read_at<uint32_t>(bytes, h + 4), read_at<uint32_t>(bytes, h + 8),
                           read_at<uint32_t>(bytes, h + 12), read_at<uint32_t>(bytes, h + 16),
                           read_at<uint32_t>(bytes, h + 20), read_at<uint32_t>(bytes, h + 24),
                           read_at<uint32_t>(bytes, h + 36)});
    }
    constexpr uint32_t sht_progbits = 1, sht_symtab = 2, shf_alloc = 2;
    for (const auto& h : headers) {
        // Sections such as .bss occupy no file bytes and are not progbits, so word() throws for
        // addresses in them.
        if (h.type == sht_progbits && (h.flags & shf_alloc) && h.size) {
            Section s{h.addr, h.size, {}};
            s.bytes.assign(bytes.begin() + h.offset, bytes.begin() + h.offset + h.size);
            sections_.push_back(std::move(s));
        }
        if (h.type == sht_symtab) {
            const auto& strtab = headers.at(h.link);
            for (uint32_t off = 0; off + 16 <= h.size; off += 16) {
                const size_t e = h.offset + off;
                const auto name = read_at<uint32_t>(bytes, e);
                const char* text =
                    reinterpret_cast<const char*>(bytes.data() + strtab.offset + name);
                // Unnamed entries are skipped. When a name occurs twice, as local symbols may, the
                // later entry replaces the earlier one.
                if (*text)
                    symbols_[text] = {read_at<uint32_t>(bytes, e + 4),
                                      read_at<uint32_t>(bytes, e + 8)};
            }
        }
    }
}

const Symbol& ElfFile::symbol(const std::string& name) const
{
    auto it = symbols_.find(name);
    if (it == symbols_.end())
        throw std::runtime_error("no symbol " + name);
    return it->second;
}

uint32_t ElfFile::word(uint32_t address) const
{
    for (const auto& s : sections_) {
        // The whole word must lie inside one section: with a section at 0x8000 of size 8, 0x8004
        // passes (4 + 4 <= 8) and 0x8005 does not.
        if (address >= s.address && address - s.address + 4 <= s.size)
            return read_at<uint32_t>(s.bytes, address - s.address);
    }
    throw std::runtime_error("no contents at " + hex(address));
}

// ------------------------------------------------------------------ QEMU runs

namespace {

// Single quotes keep the shell from interpreting anything in the word. An embedded quote closes
// the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& word)
{
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

fs::path make_run_dir(const std::string& scenario)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "run";
    // Parameterized test names contain slashes, which would otherwise name subdirectories that do
    // not exist.
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            c = '_';
    }
    fs::path parent = fs::path(DORVA_BENCH_WORK_DIR);
    fs::create_directories(parent);
    std::string templ = (parent / (name + "." + scenario + ".XXXXXX")).string();
    // mkdtemp overwrites the X characters in place, so templ holds the final path afterwards. The
    // unique suffix keeps repeated or parallel runs of a test apart.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    return templ;
}

}  // namespace

fs::path bench_elf(bool virt_link)
{
    return fs::path(DORVA_BENCH_ELF_DIR) / (virt_link ? "bench-virt.elf" : "bench-none.elf");
}

BenchRun run_bench(const Machine& machine, const std::string& scenario,
              const std::vector<std::string>& args, const std::optional<Trace>& trace)
{
    BenchRun run;
    run.dir = make_run_dir(scenario);
    const fs::path elf = bench_elf(machine.virt_link);

    // QEMU splits this option at commas, so neither the scenario nor an argument may contain one.
    std::string semihosting = "enable=on,target=native,arg=bench,arg=" + scenario;
    for (const auto& a : args)
        semihosting += ",arg=" + a;
    std::vector<std::string> cmd = {DORVA_QEMU_ARM, "-M", machine.machine, "-cpu", machine.cpu,
                                    "-m", machine.memory, "-display", "none", "-monitor",
                                    "none", "-serial", "none", "-nodefaults",
                                    "-semihosting-config", semihosting};
    if (machine.virt_link) {
        cmd.insert(cmd.end(), {"-kernel", elf.string()});
    } else {
        // Besides loading the ELF, cpu-num=0 makes the loader device start CPU 0 at its entry
        // point.
        cmd.insert(cmd.end(), {"-device", "loader,file=" + elf.string() + ",cpu-num=0"});
    }
    if (trace) {
        std::string filter;
        for (const auto& [start, end] : trace->ranges) {
            if (!filter.empty())
                filter += ",";
            // QEMU's range includes its end while Trace's does not, hence the minus one: [0x8000,
            // 0x8010) becomes 0x00008000..0x0000800f.
            filter += hex(start) + ".." + hex(end - 1);
        }
        // One instruction per translation block, with no chaining between blocks, is what gives a
        // register dump for each instruction instead of one for each block.
        cmd.insert(cmd.end(), {"-singlestep", "-d", "cpu,nochain", "-dfilter", filter, "-D",
                               (run.dir / "trace.log").string()});
    }

    // Generous time limit: the machines are shared and a traced run is slow. A file-size
    // limit stops a routine that never ends from filling the disk with its trace (the
    // longest legitimate trace is a few MiB).
    std::string shell = "cd " + quote(run.dir.string()) + " && ulimit -f 262144 && exec timeout -k 10 600";
    for (const auto& c : cmd)
        shell += " " + quote(c);
    shell += " >output.txt 2>&1 </dev/null";
    const int rc = std::system(shell.c_str());
    // A shell ended by a signal gives -1. When the time limit expires, the status is that of
    // timeout (normally 124), not one chosen by the bench.
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;

    std::ifstream in(run.dir / "output.txt");
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        // Other console lines stay in output only. For example, "bench.call.f.in=1 2" is stored
        // under "call.f.in" as "1 2"; a line without = still makes has() true, and a repeated key
        // keeps its last value.
        if (line.rfind("bench.", 0) != 0)
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            run.values[line.substr(6)] = "";
        else
            run.values[line.substr(6, eq - 6)] = line.substr(eq + 1);
    }
    return run;
}

void discard(const BenchRun& run)
{
    if (std::getenv("DORVA_BENCH_KEEP"))  // keep every run's files for a look
        return;
    // With an error_code, remove_all reports a failure there instead of throwing, so a leftover
    // directory cannot fail a test.
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

uint32_t BenchRun::value(const std::string& key) const
{
    auto it = values.find(key);
    if (it == values.end()) {
        ADD_FAILURE() << "the bench reported no " << key << "; output:\n" << output;
        return 0xDEADDEAD;
    }
    // Base 0 accepts decimal and 0x-prefixed numbers. A key that is present but has no number
    // makes stoul throw, unlike an absent key, which records a test failure and returns a filler.
    return static_cast<uint32_t>(std::stoul(it->second, nullptr, 0));
}

std::vector<uint32_t> BenchRun::words(const std::string& key) const
{
    std::vector<uint32_t> out;
    auto it = values.find(key);
    if (it == values.end()) {
        ADD_FAILURE() << "the bench reported no " << key << "; output:\n" << output;
        return out;
    }
    std::istringstream in(it->second);
    for (std::string w; in >> w;)
        out.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 0)));
    return out;
}

std::vector<uint8_t> BenchRun::file(const std::string& name) const
{
    return slurp(dir / name);
}

Registers call_record(const BenchRun& run, const std::string& name)
{
    Registers regs{};
    const auto in = run.words("call." + name + ".in");
    const auto out = run.words("call." + name + ".out");
    // The in list holds r0 to r12. The out list holds the same thirteen followed by sp_in, sp_out,
    // lr_out, cpsr_in and cpsr_out. On any other length the caller gets an all-zero record and a
    // failed test.
    if (in.size() != 13 || out.size() != 18) {
        ADD_FAILURE() << "incomplete record of call " << name;
        return regs;
    }
    for (int i = 0; i < 13; ++i) {
        regs.in[i] = in[i];
        regs.out[i] = out[i];
    }
    regs.sp_in = out[13];
    regs.sp_out = out[14];
    regs.lr_out = out[15];
    regs.cpsr_in = out[16];
    regs.cpsr_out = out[17];
    return regs;
}

// ------------------------------------------------------------------ execution trace

std::vector<Step> read_trace(const BenchRun& run)
{
    std::vector<Step> steps;
    std::ifstream in(run.dir / "trace.log");
    Step step{};
    for (std::string token; in >> token;) {
        // Matches register tokens with two-digit numbers, so "R15=00008004" sets r[15] to 0x8004.
        if (token.size() > 4 && token[0] == 'R' && token[3] == '=') {
            const int n = std::stoi(token.substr(1, 2));
            if (n >= 0 && n < 16)
                step.r[n] = static_cast<uint32_t>(std::stoul(token.substr(4), nullptr, 16));
        } else if (token.rfind("PSR=", 0) == 0) {
            // PSR closes a register dump, so a step is stored only here and a dump cut off before
            // it is dropped. A missing log gives an empty list.
            step.psr = static_cast<uint32_t>(std::stoul(token.substr(4), nullptr, 16));
            steps.push_back(step);
            step = Step{};
        }
    }
    return steps;
}

std::string to_string(const Cp15& reg)
{
    return "p15," + std::to_string(reg.opc1) + ",c" + std::to_string(reg.crn) + ",c" +
           std::to_string(reg.crm) + "," + std::to_string(reg.opc2);
}

// Returns the register and true for a write, or nothing for other instructions. For example,
// 0xEE110F10 masks to 0xEE100F10, a read, and yields opc1 0, CRn 1, CRm 0, opc2 0 with rt 0.
std::optional<std::pair<Cp15, bool>> decode_cp15(uint32_t insn, unsigned* rt)
{
    // MCR/MRC, condition "always": cond 1110 opc1 L CRn Rt 1111 opc2 1 CRm
    if ((insn & 0xFF100F10) != 0xEE000F10 && (insn & 0xFF100F10) != 0xEE100F10)
        return std::nullopt;
    if (rt)
        *rt = (insn >> 12) & 0xF;
    Cp15 reg{(insn >> 21) & 7, (insn >> 16) & 0xF, insn & 0xF, (insn >> 5) & 7};
    const bool write = (insn & 0x00100000) == 0;
    return std::make_pair(reg, write);
}

std::vector<Cp15Access> cp15_accesses(const ElfFile& elf, const std::vector<Step>& steps,
                                      size_t first, size_t last)
{
    std::vector<Cp15Access> out;
    for (size_t i = first; i < last; ++i) {
        unsigned rt = 0;
        // Throws if a step's pc lies outside the ELF's stored sections. The caller must keep last
        // within steps.size().
        const auto op = decode_cp15(elf.word(steps[i].pc()), &rt);
        if (!op)
            continue;
        Cp15Access access{op->first, op->second, 0, steps[i].pc()};
        if (access.write) {
            // Registers are logged before the instruction executes, so the step itself already
            // holds the value being written. A read needs the following step, which may lie beyond
            // last; at the very end of the trace its value stays 0.
            access.value = steps[i].r[rt];
        } else if (i + 1 < steps.size()) {
            // The value read shows in the next logged step (the routines do not branch
            // away right after a read).
            access.value = rt == 15 ? (steps[i + 1].psr & 0xF0000000) : steps[i + 1].r[rt];
        }
        out.push_back(access);
    }
    return out;
}

}  // namespace bench
