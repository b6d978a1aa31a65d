// Bare-metal bench for the image's cache, MMU and HYP routines.
//
// Runs under QEMU with the scenario and its values on the semihosting command line
// ("bench SCENARIO key=value ..."), calls the routines through bench_call with chosen
// registers, and reports what it saw as "bench.KEY=VALUE" lines on the semihosting
// console, between "bench.start" and "bench.end". Memory the host has to check in full
// (a page table) goes to a file in QEMU's working directory. The host decides what is
// right; the bench only reports.
//
// Scenarios:
//   contract kd=K start=S end=E [sctlr_or=V] the three entry points and prepare_hyp_mode
//                                            in the image's order, on the running core
//                                            (sctlr_or: SCTLR bits to set first, for
//                                            bits a real core reads as one and QEMU not)
//   row                                      which row the dispatch picks for this MIDR
//   pagetable kd=K attrs=A [copy=ADDR]       build_boot_page_table alone (optionally run
//                                            from a copy of its code at ADDR)
//   flush start=S end=E [flag=1] [sctlr_bic=V]  clean_and_invalidate_caches over a range
//                                            (sctlr_bic: SCTLR bits to clear first)
//   v4flush [r9=V | r9=ctr] [flag=1]         v4_flush with a chosen "MIDR" in r9
//   hyp                                      the HYP stub on a core started in HYP
//   hyp_gic                                  prepare_hyp_mode's GIC step (virt, GICv3)
#include <stddef.h>
#include <stdint.h>

#include "bench_abi.h"
#include "cp15_access.h"
#include "cpu_cache_ops.h"

extern "C" {
void bench_call(bench_regs* io, uint32_t target);
uint32_t semihosting_call(uint32_t op, uint32_t arg);
void bench_install_low_vectors();
void bench_leave_hyp();

// The routines under test (image/*.S) and the bench's HYP helpers (hyp_bench.S).
extern const char enable_cache_and_mmu[], disable_cache_and_mmu[],
    clean_and_invalidate_caches[], cpu_cache_ops_table[], build_boot_page_table[], v4_flush[],
    prepare_hyp_mode[], request_hyp_vector_base[], request_hyp_jump[], hyp_service_vectors[];
extern const char bench_hvc[], hyp_target_read_hvbar[], hyp_target_cpsr[],
    hyp_target_set_vpidr[], hyp_target_thumb[], bench_hyp_vectors[];
extern uint32_t bench_hyp_trap_count;
// Linker symbol: 1 when the vectors are at address 0 (weak, so its address is not folded).
extern const char bench_low_vectors[] __attribute__((weak));
}

namespace {

enum : uint32_t {
    sys_open = 0x01,
    sys_close = 0x02,
    sys_writec = 0x03,
    sys_write0 = 0x04,
    sys_write = 0x05,
    sys_get_cmdline = 0x15,
    sys_exit_extended = 0x20,
    open_mode_wb = 5,
    adp_stopped_application_exit = 0x20026,
};

uint32_t addr(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

uint32_t semihost(uint32_t op, const void* arg)
{
    return semihosting_call(op, addr(arg));
}

// ---------------------------------------------------------------- output

char line[512];
size_t line_length;

void put(const char* text)
{
    while (*text && line_length + 2 < sizeof line)
        line[line_length++] = *text++;
}

void put_hex(uint32_t value)
{
    char digits[11];
    digits[0] = '0';
    digits[1] = 'x';
    for (int i = 0; i < 8; ++i)
        digits[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
    digits[10] = 0;
    put(digits);
}

void end_line()
{
    line[line_length++] = '\n';
    line[line_length] = 0;
    semihost(sys_write0, line);
    line_length = 0;
}

void report(const char* key, uint32_t value)
{
    put("bench.");
    put(key);
    put("=");
    put_hex(value);
    end_line();
}

void report_text(const char* key, const char* text)
{
    put("bench.");
    put(key);
    put("=");
    put(text);
    end_line();
}

[[noreturn]] void finish(uint32_t status)
{
    semihost(sys_write0, "bench.end\n");
    uint32_t block[2] = {adp_stopped_application_exit, status};
    semihost(sys_exit_extended, block);
    for (;;)
        asm volatile("");
}

// "bench.call.NAME.in=r0 ... r12" and "bench.call.NAME.out=r0 ... r12 sp_in sp_out lr
// cpsr_in cpsr_out".
void report_call(const char* name, const bench_regs& in, const bench_regs& out)
{
    put("bench.call.");
    put(name);
    put(".in=");
    for (int i = 0; i < 13; ++i) {
        put_hex(in.r[i]);
        put(" ");
    }
    end_line();
    put("bench.call.");
    put(name);
    put(".out=");
    for (int i = 0; i < 13; ++i) {
        put_hex(out.r[i]);
        put(" ");
    }
    put_hex(out.sp_in);
    put(" ");
    put_hex(out.sp_out);
    put(" ");
    put_hex(out.lr_out);
    put(" ");
    put_hex(out.cpsr_in);
    put(" ");
    put_hex(out.cpsr_out);
    end_line();
}

void write_file(const char* name, uint32_t address, uint32_t length)
{
    uint32_t name_length = 0;
    while (name[name_length])
        ++name_length;
    uint32_t open_args[3] = {addr(name), open_mode_wb, name_length};
    uint32_t handle = semihost(sys_open, open_args);
    if (handle == 0xFFFFFFFF) {
        report_text("file_error", name);
        return;
    }
    uint32_t write_args[3] = {handle, address, length};
    uint32_t left = semihost(sys_write, write_args);
    semihost(sys_close, &handle);
    report_text(left == 0 ? "file" : "file_short", name);
}

// ---------------------------------------------------------------- command line

char command_line[512];
const char* words[16];
int word_count;

void read_command_line()
{
    uint32_t args[2] = {addr(command_line), sizeof command_line - 1};
    if (semihost(sys_get_cmdline, args) != 0)
        return;
    char* p = command_line;
    while (*p && word_count < 16) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        words[word_count++] = p;
        while (*p && *p != ' ')
            ++p;
        if (*p)
            *p++ = 0;
    }
}

bool same(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Value of "key=VALUE" (hex with 0x, or decimal); "ctr" stands for the cache type
// register; fallback when absent.
uint32_t arg(const char* key, uint32_t fallback)
{
    for (int w = 2; w < word_count; ++w) {
        const char* p = words[w];
        const char* k = key;
        while (*k && *p == *k) {
            ++p;
            ++k;
        }
        if (*k || *p != '=')
            continue;
        ++p;
        if (same(p, "ctr"))
            return cp15_read(CTR);
        uint32_t value = 0;
        if (p[0] == '0' && p[1] == 'x') {
            for (p += 2; *p; ++p) {
                uint32_t d = (*p >= 'a') ? uint32_t(*p - 'a' + 10)
                             : (*p >= 'A') ? uint32_t(*p - 'A' + 10)
                                           : uint32_t(*p - '0');
                value = (value << 4) | d;
            }
        } else {
            for (; *p; ++p)
                value = value * 10 + uint32_t(*p - '0');
        }
        return value;
    }
    return fallback;
}

// ---------------------------------------------------------------- calls

// Registers with values no routine produces by chance: 0xB0nnRR0R, n = call number.
void pattern(bench_regs& regs, uint32_t call)
{
    for (uint32_t i = 0; i < 13; ++i)
        regs.r[i] = 0xB0000000 | (call << 16) | (i << 8) | i;
}

uint32_t call_number;

bench_regs call(const char* name, const char* target, bench_regs in)
{
    bench_regs out = in;
    bench_call(&out, addr(target));
    report_call(name, in, out);
    return out;
}

bench_regs patterned()
{
    bench_regs regs;
    pattern(regs, ++call_number);
    return regs;
}

uint32_t table_base(uint32_t kd)
{
    return (kd - BOOT_TABLE_BYTES) & ~uint32_t(BOOT_TABLE_BYTES - 1);
}

void fill(uint32_t address, uint32_t length, uint32_t value)
{
    auto* p = reinterpret_cast<volatile uint32_t*>(address);
    for (uint32_t i = 0; i < length / 4; ++i)
        p[i] = value;
}

// ---------------------------------------------------------------- scenarios

void report_identity()
{
    report("midr", cp15_read(MIDR));
    report("cpsr", read_cpsr());
    report("sctlr", cp15_read(SCTLR));
    report("table", addr(cpu_cache_ops_table));
}

void scenario_contract()
{
    const uint32_t kd = arg("kd", 0x00408000);
    const uint32_t base = table_base(kd);
    fill(base, BOOT_TABLE_BYTES, 0xA5A5A5A5);
    if (const uint32_t bits = arg("sctlr_or", 0))
        cp15_write(SCTLR, cp15_read(SCTLR) | bits);
    report_identity();

    bench_regs regs = patterned();
    call("prepare_hyp_mode", prepare_hyp_mode, regs);
    report("sctlr.after_prepare", cp15_read(SCTLR));

    regs = patterned();
    regs.r[4] = kd;
    call("enable", enable_cache_and_mmu, regs);
    report("sctlr.after_enable", cp15_read(SCTLR));

    regs = patterned();
    regs.r[0] = arg("start", 0x00200000);
    regs.r[1] = arg("end", 0x00200100);
    regs.r[4] = kd;
    call("flush", clean_and_invalidate_caches, regs);

    regs = patterned();
    regs.r[0] = arg("start", 0x00200000);
    regs.r[1] = arg("end", 0x00200100);
    regs.r[4] = kd | CACHE_ENABLE_DEFERRED;
    call("flush_deferred", clean_and_invalidate_caches, regs);
    report("sctlr.after_flush", cp15_read(SCTLR));

    regs = patterned();
    call("disable", disable_cache_and_mmu, regs);
    report("sctlr.after_disable", cp15_read(SCTLR));
    report("table_base", base);
    write_file("table.bin", base, BOOT_TABLE_BYTES);
}

void scenario_row()
{
    report_identity();
    bench_regs regs = patterned();
    regs.r[0] = 0x00200000;
    regs.r[1] = 0x00200040;
    regs.r[4] = 0x00408000 | CACHE_ENABLE_DEFERRED;  // leave the data cache alone
    call("row", clean_and_invalidate_caches, regs);
}

void scenario_pagetable()
{
    const uint32_t kd = arg("kd", 0x00408000);
    const uint32_t copy = arg("copy", 0);
    const char* target = build_boot_page_table;
    if (copy) {
        // Position independence: run the routine from elsewhere. It is much shorter than
        // the bytes copied and reaches nothing outside itself.
        const auto* from = reinterpret_cast<const volatile uint32_t*>(build_boot_page_table);
        auto* to = reinterpret_cast<volatile uint32_t*>(copy);
        for (int i = 0; i < 64; ++i)
            to[i] = from[i];
        target = reinterpret_cast<const char*>(copy);
    }
    fill(table_base(kd), BOOT_TABLE_BYTES, 0xA5A5A5A5);
    report("code", addr(target));
    bench_regs regs = patterned();
    regs.r[4] = kd;
    regs.r[6] = arg("attrs", SECTION_ATTRS_V4);
    bench_regs out = call("pagetable", target, regs);
    report("table_base", out.r[3]);
    write_file("table.bin", table_base(kd), BOOT_TABLE_BYTES);
}

void scenario_flush()
{
    if (const uint32_t bits = arg("sctlr_bic", 0))
        cp15_write(SCTLR, cp15_read(SCTLR) & ~bits);
    report_identity();
    bench_regs regs = patterned();
    regs.r[0] = arg("start", 0);
    regs.r[1] = arg("end", 0);
    regs.r[4] = 0x00408000 | (arg("flag", 0) ? CACHE_ENABLE_DEFERRED : 0);
    call("flush", clean_and_invalidate_caches, regs);
}

void scenario_v4flush()
{
    report_identity();
    report("ctr", cp15_read(CTR));
    report("v4_flush", addr(v4_flush));
    bench_regs regs = patterned();
    regs.r[4] = 0x00408000 | (arg("flag", 0) ? CACHE_ENABLE_DEFERRED : 0);
    regs.r[9] = arg("r9", cp15_read(MIDR));
    call("v4flush", v4_flush, regs);
}

void report_hyp_state(const char* when)
{
    struct {
        const char* name;
        uint32_t value;
    } const regs[] = {
        {"hvbar", cp15_read(HVBAR)},   {"hcr", cp15_read(HCR)},
        {"hdcr", cp15_read(HDCR)},     {"hcptr", cp15_read(HCPTR)},
        {"hstr", cp15_read(HSTR)},     {"hsctlr", cp15_read(HSCTLR)},
        {"sctlr", cp15_read(SCTLR)},   {"vpidr", cp15_read(VPIDR)},
        {"vmpidr", cp15_read(VMPIDR)},
    };
    for (const auto& r : regs) {
        put("bench.");
        put(when);
        put(".");
        put(r.name);
        put("=");
        put_hex(r.value);
        end_line();
    }
}

void scenario_hyp()
{
    report_identity();
    report("mpidr", cp15_read(MPIDR));
    report("id_pfr1", cp15_read(ID_PFR1));
    report("hyp_service_vectors", addr(hyp_service_vectors));
    report("bench_hyp_vectors", addr(bench_hyp_vectors));
    if ((read_cpsr() & MODE_MASK) != MODE_HYP) {
        report_text("error", "not-started-in-hyp");
        finish(1);
    }

    // Everything prepare_hyp_mode must neutralise, set to something else first.
    cp15_write(HCR, 0x000C2000);  // TSC, TID3, TWI
    cp15_write(HCPTR, 0x00000C00);  // TCP10, TCP11
    cp15_write(HSTR, 0x00008000);  // T15
    cp15_write(HSCTLR, cp15_read(HSCTLR) | SCTLR_I);
    cp15_write(HDCR, (cp15_read(HDCR) & HDCR_HPMN_MASK) | 0x00000140);  // TPM, TDE
    cp15_write(VPIDR, 0x12345678);
    cp15_write(VMPIDR, 0x80000ABC);
    cp15_write(SCTLR, (cp15_read(SCTLR) & ~SCTLR_CP15BEN) | SCTLR_ITD | SCTLR_SED | SCTLR_WXN |
                          SCTLR_UWXN);
    report_hyp_state("before");

    bench_regs regs = patterned();
    call("prepare_in_hyp", prepare_hyp_mode, regs);
    report_hyp_state("after");

    bench_leave_hyp();
    report("svc.cpsr", read_cpsr());
    report("svc.midr", cp15_read(MIDR));  // PL1's view, through VPIDR

    regs = patterned();
    regs.r[0] = addr(hyp_target_read_hvbar);
    call("jump_hvbar", request_hyp_jump, regs);

    regs = patterned();
    regs.r[0] = addr(hyp_target_cpsr);
    call("jump_cpsr", request_hyp_jump, regs);

    regs = patterned();
    regs.r[0] = addr(hyp_target_thumb) | 1;
    call("jump_thumb", request_hyp_jump, regs);

    // Function numbers the service does not know.
    regs = patterned();
    regs.r[0] = 2;
    regs.r[1] = 0xFEEDF00D;
    call("bad_2", bench_hvc, regs);
    regs = patterned();
    regs.r[0] = 0xFFFFFFFF;
    call("bad_max", bench_hvc, regs);
    regs = patterned();
    regs.r[0] = addr(hyp_target_read_hvbar);
    call("hvbar_after_bad", request_hyp_jump, regs);

    // Function 0 by a bare HVC: the next HVC goes to the new table, whose trap entry
    // counts it and hands it on; that one moves the base back.
    regs = patterned();
    regs.r[0] = HYP_SET_VECTOR_BASE;
    regs.r[1] = addr(bench_hyp_vectors);
    call("set_base_raw", bench_hvc, regs);
    report("trap_count.after_set", bench_hyp_trap_count);
    regs = patterned();
    regs.r[0] = HYP_SET_VECTOR_BASE;
    regs.r[1] = addr(hyp_service_vectors);
    call("set_base_back", bench_hvc, regs);
    report("trap_count.after_back", bench_hyp_trap_count);

    // The same through request_hyp_vector_base.
    regs = patterned();
    regs.r[0] = addr(bench_hyp_vectors);
    call("request_base", request_hyp_vector_base, regs);
    regs = patterned();
    regs.r[0] = addr(hyp_service_vectors);
    call("request_base_back", request_hyp_vector_base, regs);
    report("trap_count.after_request", bench_hyp_trap_count);
    regs = patterned();
    regs.r[0] = addr(hyp_target_read_hvbar);
    call("hvbar_final", request_hyp_jump, regs);

    // Outside HYP, prepare_hyp_mode must write nothing: PL1's MIDR (VPIDR) stays.
    regs = patterned();
    regs.r[0] = addr(hyp_target_set_vpidr);
    regs.r[2] = 0x0DEC0DED;
    call("set_vpidr", request_hyp_jump, regs);
    const uint32_t sctlr = cp15_read(SCTLR);
    regs = patterned();
    call("prepare_in_svc", prepare_hyp_mode, regs);
    report("svc.midr_after_prepare", cp15_read(MIDR));
    report("svc.sctlr_before_prepare", sctlr);
    report("svc.sctlr_after_prepare", cp15_read(SCTLR));
    regs = patterned();
    regs.r[0] = addr(hyp_target_read_hvbar);
    call("hvbar_after_svc_prepare", request_hyp_jump, regs);
}

void scenario_hyp_gic()
{
    report_identity();
    report("id_pfr1", cp15_read(ID_PFR1));
    if ((read_cpsr() & MODE_MASK) != MODE_HYP) {
        report_text("error", "not-started-in-hyp");
        finish(1);
    }
    cp15_write(ICH_HCR, 1);  // virtual CPU interface on, to see it switched off
    report("before.ich_hcr", cp15_read(ICH_HCR));
    bench_regs regs = patterned();
    call("prepare_in_hyp", prepare_hyp_mode, regs);
    report("after.icc_hsre", cp15_read(ICC_HSRE));
    report("after.ich_hcr", cp15_read(ICH_HCR));
}

}  // namespace

extern "C" [[noreturn]] void bench_exception(uint32_t vector, uint32_t lr)
{
    report("exception.vector", vector);
    report("exception.lr", lr);
    finish(0x70 + vector);
}

extern "C" [[noreturn]] void bench_main()
{
    if (addr(bench_low_vectors))
        bench_install_low_vectors();
    semihost(sys_write0, "bench.start\n");
    read_command_line();
    const char* scenario = word_count > 1 ? words[1] : "";
    report_text("scenario", scenario);

    struct {
        const char* name;
        void (*run)();
    } const scenarios[] = {
        {"contract", scenario_contract}, {"row", scenario_row},
        {"pagetable", scenario_pagetable}, {"flush", scenario_flush},
        {"v4flush", scenario_v4flush},   {"hyp", scenario_hyp},
        {"hyp_gic", scenario_hyp_gic},
    };
    for (const auto& s : scenarios) {
        if (same(scenario, s.name)) {
            s.run();
            finish(0);
        }
    }
    report_text("error", "unknown-scenario");
    finish(2);
}

// The compiler may emit calls to these for block copies and clears.
extern "C" void* memset(void* dst, int c, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dst);
    while (n--)
        *d++ = static_cast<uint8_t>(c);
    return dst;
}

extern "C" void* memcpy(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}
