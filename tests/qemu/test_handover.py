"""The UEFI road's hand-over: firmware_handover_entry called the way the UEFI stub calls it
once boot services are over, in each processor state firmware may leave the core in.

On "-M none" the harness places the image where firmware would have loaded it (4 KiB
aligned, not necessarily 64 KiB), a device tree, and the hand-over loader
(tests/loaders/handover_loader.S), which sets the processor state up and makes the call.
Every run is watched through QEMU's gdb stub: a breakpoint on each routine of the road
records the order in which they run and their arguments, so that the test sees that the
image did not look for the start of memory, did not test for page-table room, did not move
itself, and cleaned the code run, the tree and the kernel with the right cache flag.

At the kernel's entry, whatever the state: r0 = 0, r1 = 0xFFFFFFFF, r2 = the tree (its bytes
unchanged), entry at kernel_destination, every byte of the kernel in place, the image's code
untouched, nothing written above the kernel. By state:
- PL1 mode, MMU off: the image builds its boot page table in the 16 KiB below
  kernel_destination and turns its MMU on only after bss is cleared; the kernel runs in the
  same mode with the MMU and data cache off and the masks the loader left;
- PL1 mode, MMU and caches on through the loader's identity map: no page table (the 16 KiB
  below kernel_destination keep what was there), decompression on the loader's translation;
- HYP, HSCTLR.M clear: the image installs its HYP stub, decompresses in SVC with A, I and F
  masked on its own MMU and enters the kernel in HYP through slot 0x14 of
  kernel_launch_vectors: HSCTLR = 0, HVBAR = kernel_launch_vectors;
- HYP, HSCTLR.M set through the loader's long-descriptor map: the image stays in HYP on that
  map, builds no page table and enters the kernel through slot 0x08, from the HVC made inside
  request_hyp_vector_base: HSCTLR M, C and TE clear and every other bit as the loader left
  it. The image sets no mask itself, but that HVC is an exception taken to HYP, which masks
  asynchronous aborts, IRQ and FIQ (nothing routes them to a monitor here).
"""
import dataclasses
import os
import random
import re
import socket
import struct
import unittest

import dorva_qemu as dq
from dorva_qemu import MODE_HYP, MODE_SVC, PSR_A, PSR_F, PSR_I, Placement

RAM = 0x10000000              # -m 256M: RAM from 0
LOADER = 0x0FF00000           # the hand-over loader (16 KiB aligned, its tables inside)
LOADER_MAGIC = b"DHLD"
LOADER_PARAMS = struct.Struct("<7I")   # entry, kdest, tree, size, mode, masks, flags at 0x08
LOADER_RESULTS = struct.Struct("<6I")  # control, cpsr, returned, fault, fault at, fault psr
LOADER_RESULTS_OFFSET = 0x24
FLAG_MMU_ON, FLAG_HYP_TE, FLAG_STALE_SPSR = 1, 2, 4

MODE_ABT, MODE_FIQ, MODE_SYS, MODE_UND = dq.MODE_ABT, dq.MODE_FIQ, dq.MODE_SYS, dq.MODE_UND
MODE_NAMES = {0x11: "FIQ", 0x13: "SVC", 0x17: "ABT", 0x1A: "HYP", 0x1B: "UND", 0x1F: "SYS"}
PSR_AIF = PSR_A | PSR_I | PSR_F
SCTLR_I = 0x1000
HSCTLR_TE = 0x40000000
MACHINE_NONE = 0xFFFFFFFF
HVC0 = 0xE1400070
ABOVE_WINDOW = 0x10000        # checked above the kernel's end: where a self-copy would go

# Cores of the UEFI road (the kernel needs the long-descriptor format). Firmware on QEMU's
# virt board runs in Non-secure PL1 without EL2; Secure SVC is what "-M none" gives a
# cortex-a15 with its defaults; has_el3=off alone starts in HYP.
NS_PL1 = ",has_el3=off,has_el2=off"
HYP_START = ",has_el3=off"


def loader_binary():
    path = os.path.join(dq.arm_build_dir(), "tests", "loaders", "handover_loader.bin")
    with open(path, "rb") as f:
        return f.read()


def patched_loader(entry, kdest, tree, size, mode=0, masks=0, flags=0):
    blob = bytearray(loader_binary())
    if blob[4:8] != LOADER_MAGIC:
        raise AssertionError("handover_loader.bin has no parameter block")
    LOADER_PARAMS.pack_into(blob, 0x08, entry, kdest, tree, size, mode, masks, flags)
    return bytes(blob)


def loader_results(blob):
    names = ("control", "cpsr", "returned", "fault", "fault_at", "fault_psr")
    return dict(zip(names, LOADER_RESULTS.unpack_from(blob, LOADER_RESULTS_OFFSET)))


def junk(seed, length):
    return random.Random(seed).randbytes(length)


def handover_tree():
    """A tree that is no multiple of a cache line long and whose memory node names a start
    of RAM the boot-loader road would pick (0x8000): the hand-over must ignore it."""
    extra = '\thandover { note = "hand-over tree"; odd = [01 02 03]; };\n'
    return dq.compile_dts(dq.memory_dts([(0, RAM)], extra=extra))


# --------------------------------------------------------------------------- gdb stub

def system_register_numbers(gdb):
    """name -> gdb register number of the core's system registers, from the stub's target
    description (QEMU names HVBAR VBAR_EL2 and HSCTLR SCTLR_EL2)."""
    def read(annex):
        out, offset = "", 0
        while True:
            reply = gdb.command(f"qXfer:features:read:{annex}:{offset:x},800")
            if reply[:1] not in ("m", "l"):
                raise ConnectionError(f"gdb stub gave no {annex}: {reply!r}")
            out += reply[1:]
            offset += len(reply) - 1
            if reply[0] == "l":
                return out
    numbers = {}
    for annex in re.findall(r'href="([^"]+)"', read("target.xml")):
        for name, size, number in re.findall(
                r'<reg name="([^"]+)" bitsize="(\d+)" regnum="(\d+)"', read(annex)):
            if size == "32":
                numbers.setdefault(name, int(number))
    return numbers


def core_registers(gdb):
    """r0-r15 and CPSR. Once the target description has been read, the stub's 'g' packet
    leaves the old floating-point registers out and CPSR follows r15 directly."""
    raw = bytes.fromhex(gdb.command("g"))
    if len(raw) >= 168:
        return list(struct.unpack_from("<16I", raw)) + [dq.u32(raw, 164)]
    if len(raw) >= 68:
        return list(struct.unpack_from("<17I", raw))
    raise ConnectionError(f"gdb stub gave {len(raw)} bytes of registers")


def read_register(gdb, number):
    reply = gdb.command(f"p{number:x}")
    if len(reply) != 8:
        raise ConnectionError(f"gdb stub gave {reply!r} for register {number}")
    return dq.u32(bytes.fromhex(reply), 0)


@dataclasses.dataclass
class Hit:
    name: str
    regs: list                 # r0-r15, CPSR
    sysregs: dict

    r = property(lambda self: self.regs)
    cpsr = property(lambda self: self.regs[16])


def run_traced(q, points, sysregs_at=(), sysreg_names=()):
    """Lets the guest run to its end under breakpoints at points ({address: name}).
    Returns the hits in order and whether the guest ended by itself (False: it was still
    running when QEMU's timeout had passed). At the addresses in sysregs_at the system
    registers named in sysreg_names are read as well."""
    hits = []
    with dq.GdbStub(os.path.join(q.workdir, "gdb.sock"), timeout=q.timeout) as gdb:
        numbers = system_register_numbers(gdb) if sysreg_names else {}
        for address in points:
            if gdb.command(f"Z0,{address:x},4") != "OK":
                raise ConnectionError(f"gdb stub refused a breakpoint at {address:#x}")
        while True:
            try:
                reply = gdb.command("c")
            except socket.timeout:
                return hits, False
            except (ConnectionError, OSError):
                return hits, True              # QEMU has ended
            if reply[:1] in ("W", "X"):
                return hits, True
            regs = core_registers(gdb)
            pc = regs[15]
            if pc not in points:
                raise AssertionError(f"the guest stopped at {pc:#x} ({reply}), no breakpoint")
            values = {}
            if pc in sysregs_at:
                values = {name: read_register(gdb, numbers[name]) for name in sysreg_names}
            hits.append(Hit(points[pc], regs, values))
            # Step off the breakpoint with it removed, then put it back.
            gdb.command(f"z0,{pc:x},4")
            gdb.command("s")
            gdb.command(f"Z0,{pc:x},4")


# --------------------------------------------------------------------------- cases

@dataclasses.dataclass
class Layout:
    """Where firmware put the image, the kernel and the tree."""
    image_base: int
    kdest: int
    tree: int


def layouts(image):
    size = image.kernel_size
    footprint = image.sym("footprint_end")
    tight_kdest = 0x06008000
    low_kdest = 0x00408000
    return {
        # Image 64 KiB aligned, far below the kernel.
        "kernel above": Layout(0x04000000, 0x08008000, 0x0E000000),
        # Image only 4 KiB aligned, above the kernel; tree not on a cache-line boundary.
        "4 KiB aligned above the kernel": Layout(0x04011000, 0x00208000, 0x0E000008),
        # The image's heap ends just under the boot page table's 16 KiB.
        "footprint just under the page table":
            Layout((tight_kdest - dq.BOOT_PAGE_TABLE_SIZE - footprint) & ~0xFFF, tight_kdest,
                   0x0C000000),
        # The image starts at the first page after the kernel's end.
        "image just above the kernel's end":
            Layout((low_kdest + size + 0xFFF) & ~0xFFF, low_kdest, 0x0E100040),
        # kernel_base 0: the boot page table takes 0x4000-0x7FFF, its window starts at 0.
        # (Only with the MMU off: firmware leaves address 0 unmapped.)
        "kernel at the bottom of RAM": Layout(0x04000000, 0x00008000, 0x0E000000),
    }


@dataclasses.dataclass
class Case:
    name: str
    cpu: str
    mode: int                  # mode of the call; MODE_HYP: stay in the reset mode (HYP)
    masks: int                 # A, I and F as left for the call
    mmu: bool                  # MMU and caches on in the calling mode
    layout: str
    te: bool = False           # HSCTLR.TE set (HYP only)
    stale_spsr: bool = False   # the calling mode's SPSR claims a HYP entry
    console: str = "semihosting"   # which build of the image: "none" is the release one

    @property
    def cpu_name(self):
        return self.cpu.split(",")[0]

    @property
    def cpu_extra(self):
        return self.cpu[len(self.cpu_name):]


# A firmware application starts with IRQ and FIQ unmasked and asynchronous aborts masked.
FIRMWARE_MASKS = PSR_A

PL1_CASES = [
    Case("SVC, MMU off", "cortex-a15" + NS_PL1, MODE_SVC, FIRMWARE_MASKS, False, "kernel above"),
    Case("SVC, MMU on", "cortex-a15" + NS_PL1, MODE_SVC, FIRMWARE_MASKS, True,
         "4 KiB aligned above the kernel"),
    Case("Secure SVC, MMU on, all masked", "cortex-a15", MODE_SVC, PSR_AIF, True,
         "footprint just under the page table"),
    Case("SVC on cortex-a7, MMU off, nothing masked", "cortex-a7" + NS_PL1, MODE_SVC, 0, False,
         "image just above the kernel's end"),
    Case("SVC on cortex-a7, MMU on", "cortex-a7" + NS_PL1, MODE_SVC, FIRMWARE_MASKS, True,
         "kernel above"),
    Case("SYS, MMU on", "cortex-a15" + NS_PL1, MODE_SYS, FIRMWARE_MASKS, True,
         "image just above the kernel's end"),
    Case("SYS, MMU off", "cortex-a15" + NS_PL1, MODE_SYS, FIRMWARE_MASKS, False,
         "4 KiB aligned above the kernel"),
    # SYS mode has no SPSR (the emulator keeps one anyway): whatever it holds, the kernel
    # is entered in SYS, not through the HYP launch.
    Case("SYS, MMU on, stale SPSR claiming HYP", "cortex-a15" + NS_PL1, MODE_SYS,
         FIRMWARE_MASKS, True, "kernel above", stale_spsr=True),
    Case("ABT, MMU on, IRQ and FIQ masked", "cortex-a7" + NS_PL1, MODE_ABT, PSR_I | PSR_F, True,
         "footprint just under the page table"),
    Case("UND, MMU off", "cortex-a15" + NS_PL1, MODE_UND, FIRMWARE_MASKS, False,
         "footprint just under the page table"),
    Case("SVC, MMU off, kernel at the bottom of RAM", "cortex-a15" + NS_PL1, MODE_SVC,
         FIRMWARE_MASKS, False, "kernel at the bottom of RAM"),
    # FIQ mode banks r8-r12, which the image uses throughout.
    Case("FIQ, MMU off, FIQ masked", "cortex-a15" + NS_PL1, MODE_FIQ, PSR_F, False,
         "kernel above"),
    Case("FIQ, MMU on", "cortex-a15" + NS_PL1, MODE_FIQ, PSR_A | PSR_F, True,
         "image just above the kernel's end"),
]

HYP_CASES = [
    Case("HSCTLR.M clear, nothing masked", "cortex-a15" + HYP_START, MODE_HYP, 0, False,
         "kernel above"),
    Case("HSCTLR.M clear on cortex-a7, all masked", "cortex-a7" + HYP_START, MODE_HYP, PSR_AIF,
         False, "4 KiB aligned above the kernel"),
    Case("HSCTLR.M clear, firmware masks", "cortex-a15" + HYP_START, MODE_HYP, FIRMWARE_MASKS,
         False, "footprint just under the page table"),
    Case("HSCTLR.M clear, kernel at the bottom of RAM", "cortex-a7" + HYP_START, MODE_HYP,
         FIRMWARE_MASKS, False, "kernel at the bottom of RAM"),
    Case("HSCTLR.M set, nothing masked", "cortex-a15" + HYP_START, MODE_HYP, 0, True,
         "4 KiB aligned above the kernel"),
    # Firmware built for Thumb leaves TE set: the launch vectors are ARM code.
    Case("HSCTLR.M and TE set", "cortex-a15" + HYP_START, MODE_HYP, FIRMWARE_MASKS, True,
         "footprint just under the page table", te=True),
    Case("HSCTLR.M set on cortex-a7", "cortex-a7" + HYP_START, MODE_HYP, FIRMWARE_MASKS, True,
         "image just above the kernel's end"),
    Case("HSCTLR.M and TE set on cortex-a7", "cortex-a7" + HYP_START, MODE_HYP, PSR_AIF, True,
         "kernel above", te=True),
]

TRACED = ["image_entry", "select_memory_start", "page_table_test", "relocation_reentry",
          "firmware_handover_entry", "prepare_hyp_mode", "prepare_and_decompress",
          "enable_cache_and_mmu", "clean_and_invalidate_caches", "unpack_kernel_image",
          "disable_cache_and_mmu", "request_hyp_vector_base", "hyp_mmu_off_and_launch",
          "launch_kernel"]
NEVER_ON_THIS_ROAD = ("image_entry", "select_memory_start", "page_table_test",
                      "relocation_reentry")


class HandoverTestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = {console: dq.BootImage.find("small", console)
                      for console in ("semihosting", "none")}
        cls.tree = handover_tree()

    def expected_road(self, case):
        """The routines in the order they must run, and whether the image's own MMU is
        still to come when the tree is cleaned (cache_enable_deferred)."""
        if case.mode != MODE_HYP:
            own_mmu = not case.mmu
            road = ["firmware_handover_entry", "clean_and_invalidate_caches",
                    "clean_and_invalidate_caches", "clean_and_invalidate_caches",
                    "prepare_and_decompress",
                    *(["enable_cache_and_mmu"] if own_mmu else []),
                    "unpack_kernel_image", "clean_and_invalidate_caches",
                    "disable_cache_and_mmu", "launch_kernel", "kernel"]
        elif not case.mmu:
            own_mmu = True
            road = ["firmware_handover_entry", "clean_and_invalidate_caches",
                    "clean_and_invalidate_caches", "prepare_hyp_mode",
                    "clean_and_invalidate_caches", "prepare_and_decompress",
                    "enable_cache_and_mmu", "unpack_kernel_image", "clean_and_invalidate_caches",
                    "disable_cache_and_mmu", "request_hyp_vector_base", "second hvc",
                    "launch_kernel", "kernel"]
        else:
            own_mmu = False
            road = ["firmware_handover_entry", "clean_and_invalidate_caches",
                    "clean_and_invalidate_caches", "clean_and_invalidate_caches",
                    "prepare_and_decompress",
                    "unpack_kernel_image", "clean_and_invalidate_caches",
                    "disable_cache_and_mmu", "request_hyp_vector_base", "hyp_mmu_off_and_launch",
                    "launch_kernel", "kernel"]
        return road, own_mmu

    def run_case(self, case):
        image, tree = self.images[case.console], self.tree
        layout = layouts(image)[case.layout]
        base, kdest, size = layout.image_base, layout.kdest, image.kernel_size
        kend = kdest + size
        self.assertEqual(base % 0x1000, 0)
        self.assertEqual((kdest - dq.KERNEL_ENTRY_OFFSET) % 0x200000, 0)
        self.assertLessEqual(base + image.sym("footprint_end"), RAM)

        # What firmware leaves in memory: the loaded image with junk where its bss, stack
        # and heap go (the image clears bss itself), junk under and over the kernel's
        # place, the tree, the loader.
        footprint = (base + image.sym("data_file_end"), base + image.sym("footprint_end"))
        placed = [
            Placement(base, image.data, "image"),
            Placement(footprint[0], junk(1, footprint[1] - footprint[0]), "footprint"),
            Placement(kdest - dq.BOOT_PAGE_TABLE_SIZE, junk(2, dq.BOOT_PAGE_TABLE_SIZE),
                      "below"),
            Placement(kdest, junk(3, size), "kernel-room"),
            Placement(layout.tree, tree, "tree"),
        ]
        others = [(p.address, p.address + len(p.data)) for p in placed if p.name != "kernel-room"]
        others.append((LOADER, LOADER + len(loader_binary())))
        for low, high in others:
            self.assertTrue(high <= kdest - dq.BOOT_PAGE_TABLE_SIZE or low >= kend or
                            (low, high) == (kdest - dq.BOOT_PAGE_TABLE_SIZE, kdest),
                            f"layout {case.layout}: {low:#x}-{high:#x} overlaps the kernel's "
                            "region")
        # Up to the next placement where that comes sooner (the image itself is checked
        # on its own).
        window_end = min([kend + ABOVE_WINDOW] + [low for low, _ in others if low >= kend])
        self.assertGreater(window_end, kend)
        placed.insert(4, Placement(kend, junk(4, window_end - kend), "above"))

        entry = base + image.sym("firmware_handover_entry")
        flags = ((FLAG_MMU_ON if case.mmu else 0) | (FLAG_HYP_TE if case.te else 0) |
                 (FLAG_STALE_SPSR if case.stale_spsr else 0))
        loader = patched_loader(entry, kdest, layout.tree, len(tree), case.mode, case.masks,
                                flags)
        text_end = image.sym("text_end")
        kernel_args = ["bootdata", "below", f"dump=loader@{LOADER:#x}+0x40",
                       f"dump=above@{kend:#x}+{window_end - kend:#x}",
                       f"dump=text@{base:#x}+{text_end:#x}"]
        inputs = [(f"{i}-{p.name}", p.data) for i, p in enumerate(placed)]
        inputs.append(("loader", loader))
        args = dq.bare_args(case.cpu_name, f"{RAM >> 20}M", placed, LOADER, case.cpu_extra)
        args.append("-S")                      # held until the breakpoints are in

        points = {base + image.sym(name): name for name in TRACED}
        second_hvc = base + image.sym("launch_vectors_anchor") + 8
        self.assertEqual(dq.u32(image.data, second_hvc - base), HVC0,
                         "no HVC #0 after the vector-base request in prepare_and_decompress")
        points[second_hvc] = "second hvc"
        points[kdest] = "kernel"
        sysreg_names = ("VBAR_EL2", "SCTLR_EL2") if case.mode == MODE_HYP else ()

        q = dq.start_qemu(args, kernel_args=kernel_args, gdb=True, inputs=inputs)
        ended = False
        try:
            hits, ended = run_traced(q, points, sysregs_at=(kdest,), sysreg_names=sysreg_names)
        finally:
            if ended:
                ended = q.wait()
            else:
                q.stop()                       # hung, or the trace failed: no more waiting
            report = q.report(timed_out=not ended)
            q.remove_workdir()

        ctx = (f"\n{case.name} ({case.cpu}, {case.layout}, image at {base:#x}, kernel "
               f"at {kdest:#x})\n  routines that ran: {', '.join(h.name for h in hits)}"
               f"\n{report.describe()}")
        self.assertTrue(report.entered, f"the kernel was never entered{ctx}")
        left = self.check_loader(case, report, ctx)
        self.check_kernel_entry(case, report, layout, left, ctx)
        self.check_memory(image, report, placed, layout, window_end, ctx)
        self.check_road(image, case, hits, layout, ctx)
        self.check_page_table(image, case, report, placed, layout, ctx)
        return report, hits, left

    def check_loader(self, case, report, ctx):
        """What the loader left for the call; returns its result words."""
        results = loader_results(report.file("loader"))
        self.assertEqual(results["fault"], 0, f"unexpected exception: {results}{ctx}")
        self.assertEqual(results["returned"], 0, f"firmware_handover_entry returned{ctx}")
        self.assertEqual(results["cpsr"] & 0x1F, case.mode, ctx)
        self.assertEqual(results["cpsr"] & PSR_AIF, case.masks, ctx)
        control = results["control"]
        if case.mmu:
            self.assertEqual(control & (dq.SCTLR_M | dq.SCTLR_C | SCTLR_I),
                             dq.SCTLR_M | dq.SCTLR_C | SCTLR_I,
                             f"the loader's control register {control:#010x}{ctx}")
        else:
            self.assertEqual(control & dq.SCTLR_M, 0, f"control register {control:#010x}{ctx}")
        self.assertEqual(bool(control & HSCTLR_TE), case.te, ctx)
        return results

    def check_kernel_entry(self, case, report, layout, left, ctx):
        self.assertEqual(report.entry, layout.kdest, f"entered at {report.entry:#x}{ctx}")
        self.assertEqual((report.r0, report.r1, report.r2), (0, MACHINE_NONE, layout.tree),
                         f"r0-r2 at the kernel's entry{ctx}")
        self.assertEqual(report.mode, case.mode,
                         f"kernel entered in {MODE_NAMES.get(report.mode, hex(report.mode))}"
                         f", not {MODE_NAMES[case.mode]}{ctx}")
        self.assertEqual(report.sctlr & (dq.SCTLR_M | dq.SCTLR_C), 0,
                         f"SCTLR {report.sctlr:#010x}: MMU or data cache on{ctx}")
        if case.mode != MODE_HYP:
            self.assertEqual(report.cpsr & PSR_AIF, case.masks,
                             f"CPSR {report.cpsr:#010x}: masks changed from {case.masks:#x}{ctx}")
        elif not case.mmu:
            self.assertEqual(report.hsctlr, 0, f"HSCTLR at the kernel's entry{ctx}")
            self.assertEqual(report.cpsr & PSR_AIF, PSR_AIF,
                             f"CPSR {report.cpsr:#010x}: A, I and F masked on leaving HYP{ctx}")
        else:
            expected = left["control"] & ~(dq.SCTLR_M | dq.SCTLR_C | HSCTLR_TE)
            self.assertEqual(report.hsctlr, expected,
                             f"HSCTLR {report.hsctlr:#010x} at the kernel's entry, expected "
                             f"{expected:#010x} (the loader left {left['control']:#010x}){ctx}")
            self.assertEqual(report.cpsr & PSR_AIF, PSR_AIF,
                             f"CPSR {report.cpsr:#010x}: the HVC into HYP masks A, I and F{ctx}")
        self.assertEqual(report.values.get("bytes"), "intact",
                         f"the kernel's bytes did not all arrive{ctx}")
        self.assertEqual(report.returncode, 0, f"the kernel's exit status{ctx}")

    def check_memory(self, image, report, placed, layout, window_end, ctx):
        self.assertEqual(report.file("bootdata.bin"), self.tree, f"the tree changed{ctx}")
        self.assertEqual(report.file("text"), image.data[:image.sym("text_end")],
                         f"the image's code changed where it was loaded{ctx}")
        kend = layout.kdest + image.kernel_size
        self.assertEqual(report.file("above"), dq.initial_memory(placed, kend, window_end - kend),
                         f"something was written above the kernel's end{ctx}")

    def check_road(self, image, case, hits, layout, ctx):
        base, kdest = layout.image_base, layout.kdest
        names = [h.name for h in hits]
        for name in NEVER_ON_THIS_ROAD:
            self.assertNotIn(name, names, f"{name} ran on the hand-over road{ctx}")
        road, own_mmu = self.expected_road(case)
        self.assertEqual(names, road, f"routines in the order they ran{ctx}")
        run = lambda name: base + image.sym(name)
        by_name = {}
        for h in hits:
            by_name.setdefault(h.name, []).append(h)

        cleans = [(h.r[0], h.r[1], h.r[4] & 1) for h in by_name["clean_and_invalidate_caches"]]
        tree, tree_end = layout.tree, layout.tree + len(self.tree)
        expected = [
            (run("cpu_run_start"), run("hyp_text_end"), 0),      # the code run, the HYP stub
            (run("uncached_tail"), run("uncached_tail_end"), 0),  # what runs with the cache off
            (tree, tree_end, 1 if own_mmu else 0),                # the tree
            (kdest, kdest + image.kernel_size, 0),                # the kernel
        ]
        self.assertEqual(cleans, expected,
                         "clean_and_invalidate_caches (start, end, cache_enable_deferred): "
                         f"{[tuple(hex(v) for v in c) for c in cleans]}{ctx}")

        prep = by_name["prepare_and_decompress"][0]
        self.assertEqual(prep.r[15], run("prepare_and_decompress"),
                         f"prepare_and_decompress ran elsewhere than in the loaded image{ctx}")
        self.assertEqual((prep.r[4], prep.r[7], prep.r[8], prep.r[13]),
                         (kdest | (1 if own_mmu else 0), MACHINE_NONE, tree, run("stack_end")),
                         "r4, r7, r8 and sp handed to prepare_and_decompress: "
                         f"{[hex(prep.r[i]) for i in (4, 7, 8, 13)]}{ctx}")
        if case.mode == MODE_HYP and not case.mmu:
            work_mode, work_masks = MODE_SVC, PSR_AIF
        else:
            work_mode, work_masks = case.mode, case.masks
        self.assertEqual(prep.cpsr & 0x1F, work_mode,
                         f"decompression ran in mode {prep.cpsr & 0x1F:#x}{ctx}")
        self.assertEqual(prep.cpsr & PSR_AIF, work_masks,
                         f"masks while decompressing: CPSR {prep.cpsr:#010x}{ctx}")

        if own_mmu:
            enable = by_name["enable_cache_and_mmu"][0]
            self.assertEqual(enable.r[4], kdest, f"enable_cache_and_mmu got r4 "
                             f"{enable.r[4]:#x}: the deferred flag must be cleared first{ctx}")
        unpack = by_name["unpack_kernel_image"][0]
        heap = run("stack_end")
        self.assertEqual(unpack.r[0:4], [kdest, heap, heap + dq.DECOMPRESSOR_HEAP_SIZE,
                                         MACHINE_NONE],
                         f"unpack_kernel_image arguments {[hex(v) for v in unpack.r[0:4]]}{ctx}")
        if case.mode == MODE_HYP:
            request = by_name["request_hyp_vector_base"][0]
            self.assertEqual(request.r[0], run("kernel_launch_vectors"), ctx)
            kernel = by_name["kernel"][0]
            self.assertEqual(kernel.sysregs["VBAR_EL2"], run("kernel_launch_vectors"),
                             f"HVBAR {kernel.sysregs['VBAR_EL2']:#x} at the kernel's entry{ctx}")
            self.assertEqual(kernel.sysregs["SCTLR_EL2"] & (dq.SCTLR_M | dq.SCTLR_C), 0, ctx)

    def check_page_table(self, image, case, report, placed, layout, ctx):
        below = report.file("below.bin")
        before = dq.initial_memory(placed, layout.kdest - dq.BOOT_PAGE_TABLE_SIZE,
                                   dq.BOOT_PAGE_TABLE_SIZE)
        if case.mmu:
            self.assertTrue(below == before, "the 16 KiB below kernel_destination changed "
                            f"although the firmware's MMU was on{ctx}")
            return
        # The image's own table, built after bss is cleared by the copy that was loaded.
        plan = dq.RoadPlan(layout.image_base, layout.kdest, image.kernel_size,
                           deferred=True, moved=False)
        expected = dq.page_table_expectation(image, plan, report.midr, report.id_mmfr0)
        self.assertIsNotNone(expected, f"no page table due on MIDR {report.midr:#x}{ctx}")
        table_base, table = expected
        self.assertEqual(table_base, layout.kdest - dq.BOOT_PAGE_TABLE_SIZE)
        if below != table:
            bad = next(i for i in range(0, len(table), 4) if below[i:i + 4] != table[i:i + 4])
            self.fail(f"boot page table differs at entry {bad // 4}: {dq.u32(below, bad):#010x}, "
                      f"expected {dq.u32(table, bad):#010x}{ctx}")


# The release image (no console) in the two states the firmware is most likely to leave.
RELEASE_CASES = [
    Case("release image, SVC, MMU on", "cortex-a15" + NS_PL1, MODE_SVC, FIRMWARE_MASKS, True,
         "4 KiB aligned above the kernel", console="none"),
    Case("release image, HYP, HSCTLR.M set", "cortex-a15" + HYP_START, MODE_HYP,
         FIRMWARE_MASKS, True, "kernel above", console="none"),
]


class Pl1HandoverTest(HandoverTestBase):
    def test_every_pl1_state(self):
        for case in PL1_CASES:
            with self.subTest(case=case.name):
                self.run_case(case)


class HypHandoverTest(HandoverTestBase):
    def test_every_hyp_state(self):
        for case in HYP_CASES:
            with self.subTest(case=case.name):
                self.run_case(case)


class ReleaseImageHandoverTest(HandoverTestBase):
    def test_release_image(self):
        for case in RELEASE_CASES:
            with self.subTest(case=case.name):
                self.run_case(case)


if __name__ == "__main__":
    unittest.main()
