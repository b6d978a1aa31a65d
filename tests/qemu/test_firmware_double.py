"""The whole UEFI road, from the PE entry point to the kernel, in processor states that the
real firmware never offers, through a firmware double (tests/firmware_double) on "-M none".

The hand-over test loader (tests/loaders/handover_loader.S) sets the processor state up (HYP
with its MMU on through a long-descriptor map, HYP with it off, PL1 with the MMU on or off,
the masks a firmware leaves) and jumps to the double, which builds its system table over a
memory map of its own, loads the boot image from the file the host placed, as firmware
loads a PE32 application (4 KiB-aligned pages), and calls uefi_image_entry(image handle,
system table). Each firmware call the image makes is logged ("double.call NAME
field=value ..."); a boot-service or console call after ExitBootServices is a violation.

What a run must show, whatever the state:
- the road's calls in their order, ExitBootServices succeeding with the key of the last map
  the image fetched, nothing but runtime services after it, no call that the double does
  not serve, nothing freed that was not so allocated;
- the test kernel entered at kernel_destination (kernel_base + 0x8000, kernel_base from the
  34 MiB block the image took at the lowest free address) with r0 = 0, r1 = 0xFFFFFFFF,
  r2 = the hand-over tree, every byte of the kernel in place, in the mode and with the
  control register that the hand-over's table gives for that state;
- the hand-over tree: /chosen names the double's system table, the final map (its buffer,
  size, descriptor size and version), the load options as "bootargs", no memory
  reservation, the board's memory node kept; it lies in 2 MiB of EfiLoaderData pages;
- the final map as the image left it is the double's own map at the exit, with the
  runtime regions given their virtual addresses from 0x20000000 up, and the same virtual
  map went to SetVirtualAddressMap.

Variants of the road (ROAD_CASES): other PL1 modes, HSCTLR.TE, the image below the kernel,
the release image, load options beyond ASCII or none, "quiet", a device tree from "dtb="
files of the boot volume, an initrd through the load-file protocol, Secure Boot refusing
"dtb=", a TPM's event log, a random-number generator and an earlier stage's seed, a
graphics device, the runtime map's variants (identity, none, refused), a configuration
table without room, the PCI bus-master shutdown, a stale map key at the exit, a map larger
than the image's first buffer, memory above 4 GiB. With the MMU off every data access goes
to strongly-ordered memory, where the hardware faults on any unaligned access: cases
marked "alignment checked" have the emulator check alignment as long as the image runs
under boot services.

If the entry point returns, the double reports the status and the run ends there: starts
that fail (FAILURES) must give back all they took but their configuration tables. A machine
that halts (a branch to itself under the program counter) ends its run at once.
"""
import dataclasses
import os
import random
import re
import struct
import tempfile
import time
import unittest

import dorva_qemu as dq
import test_handover as th
from dorva_qemu import MODE_HYP, MODE_SVC, PSR_A, PSR_F, PSR_I, Placement

RAM = 0x10000000              # -m 256M, RAM from 0
LOADER = th.LOADER            # 0x0FF00000, the state set-up
STAGING = 0x0E000000          # the firmware's own data: the image file, the tree, the options
STAGING_END = 0x0E800000
TREE = 0x0E700000
OPTIONS = 0x0E780000
LOW_RESERVED = 0x200000       # the loaders' maps leave the first 1 or 2 MiB unmapped

EFI_PAGE = 0x1000
DESCRIPTOR_SIZE = 48
EFI_MEMORY_RUNTIME = 1 << 63
(EfiReservedMemoryType, EfiLoaderCode, EfiLoaderData, EfiBootServicesCode,
 EfiBootServicesData, EfiRuntimeServicesCode, EfiRuntimeServicesData,
 EfiConventionalMemory) = range(8)
AllocateAnyPages, AllocateMaxAddress, AllocateAddress = range(3)
EFI_SUCCESS = 0
EFI_INVALID_PARAMETER = 0x80000002
EFI_UNSUPPORTED = 0x80000003
EFI_NOT_FOUND = 0x8000000E
FLAG_STALE_KEY_AT_EXIT, FLAG_STALE_KEY_ALWAYS = 1, 2
FLAG_PROPERTIES_NX_DATA, FLAG_NO_VIRTUAL_MAP_SERVICE, FLAG_REFUSE_VIRTUAL_MAP = 4, 8, 16
FLAG_SECURE_BOOT_ON, FLAG_RNG, FLAG_EARLIER_SEED, FLAG_TCG2, FLAG_GRAPHICS = 32, 64, 128, 256, 512
FLAG_ALIGNMENT_CHECKS = 1024
CONTROL_A = 0x2
FRAME_BUFFER = 0x0D000000     # the graphics device's (graphics.cpp)
EfiMemoryMappedIO = 11
EFI_OUT_OF_RESOURCES = 0x80000009
EFI_LOAD_ERROR = 0x80000001

GUID = {
    "loaded_image": "5b1b31a1-9562-11d2-8e3f-00a0c969723b",
    "graphics_output": "9042a9de-23dc-4a38-96fb-7aded080516a",
    "tcg2": "607f766c-7455-42be-930b-e4d76db2720f",
    "pci_io": "4cf5b200-68b8-4ca5-9eec-b23e3f50029a",
    "rng": "3152bca5-eade-433d-862e-c01cdc291f44",
    "load_file2": "4006c0c1-fcb3-403e-996d-4a6c8724e06d",
    "initrd_media": "5568e427-68fc-4f3d-ac74-ca555231cc68",
    "global_variable": "8be4df61-93ca-11d2-aa0d-00e098032b8c",
    "cpu_regs": "ef79e4aa-3c3d-4989-b902-07a943e550d2",
    "reservation_list": "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2",
    "seed": "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b",
    "rng_raw": "e43176d7-b6e8-4827-b784-7ffdc4b68561",
    "measured_boot_log": "b7799cb0-eca2-4943-9667-1fae07b747fa",
    "screen": "e03fc20a-85dc-406e-b90e-4ab502371d95",
}
EfiACPIReclaimMemory = 9

RESULT_NAMES = ("magic", "system_table", "image_handle", "image_base", "image_entry",
                "returned", "return_status", "boot_service_calls", "violations",
                "unsupported_calls", "exit_calls", "exited", "exit_map_key", "final_map",
                "final_map_size", "virtual_map_calls", "virtual_map_status",
                "virtual_map_count", "map_count", "bad_frees", "table_count", "stack_used")
RESULTS = struct.Struct(f"<{len(RESULT_NAMES)}I")   # the result block's header words
MAX_DESCRIPTORS = 128
MAPS_OFFSET = 128
TABLES_OFFSET = MAPS_OFFSET + 2 * MAX_DESCRIPTORS * DESCRIPTOR_SIZE
MAX_TABLES, TABLE_RECORD = 16, 320
RESULTS_SIZE = TABLES_OFFSET + MAX_TABLES * TABLE_RECORD
PARAMS = struct.Struct("<11I")
MAX_BOARD_REGIONS = 16
MAX_FILES = 2
FILES_AT = 0x0E400000         # boot-volume files, then the initrd, in the staging area
INITRD_AT = 0x0E500000
TPM_LOG_AT = 0x0E6F0000       # the TPM's event log, then its final-events table
TPM_FINAL_AT = 0x0E6F8000
BRANCH_TO_SELF = 0xEAFFFFFE

LOAD_OPTIONS = "root=/dev/ram0 efi=debug dorva.test=double"
RUNTIME_BASE = 0x20000000


# --------------------------------------------------------------------------- the double

class FirmwareDouble:
    """The built double: its binary, its symbols, its parameter block."""

    def __init__(self):
        base = os.path.join(dq.arm_build_dir(), "tests", "firmware_double", "firmware-double")
        with open(base + ".bin", "rb") as f:
            self.data = f.read()
        self.elf = dq.Elf(base + ".elf")
        self.base = self.sym("double_start")

    def sym(self, name):
        return self.elf.symbols[name][0]

    def patched(self, image_size, load_address, tree, options_size, flags, regions,
                table_capacity=0, files=(), initrd=(0, 0), tpm=(0, 0, 0), high_ram=0):
        blob = bytearray(self.data)
        if blob[4:8] != b"DFWD":
            raise AssertionError("firmware-double.bin has no parameter block")
        offset = self.sym("double_params") - self.base
        PARAMS.pack_into(blob, offset, STAGING, image_size, load_address, tree, OPTIONS,
                         options_size, 0, RAM, flags, table_capacity, len(regions))
        for i, (start, pages, kind, runtime) in enumerate(regions):
            struct.pack_into("<4I", blob, offset + PARAMS.size + 16 * i, start, pages, kind,
                             1 if runtime else 0)
        at = offset + PARAMS.size + 16 * MAX_BOARD_REGIONS
        for i, (name, address, size) in enumerate(files):
            struct.pack_into("<40sII", blob, at + 48 * i, name.encode(), address, size)
        struct.pack_into("<6I", blob, at + 48 * MAX_FILES, *initrd, *tpm, high_ram // EFI_PAGE)
        return bytes(blob)


def descriptors(blob, count, stride=DESCRIPTOR_SIZE):
    return dq.memory_map(blob[:count * stride], stride)


@dataclasses.dataclass
class Call:
    name: str
    fields: dict
    text: str

    def __getitem__(self, key):
        return self.fields[key]

    @property
    def status(self):
        return self.fields.get("status")


def parse_log(output):
    """The double's records in order: ("call", Call), ("violation", name), ("console",
    text), ("unsupported", name), ("returned", status), and the other double.* lines."""
    events = []
    for line in output.splitlines():
        m = re.match(r"double\.(\w+) ?(.*)$", line)
        if not m:
            continue
        kind, rest = m.groups()
        if kind == "call":
            name, _, tail = rest.partition(" ")
            fields = {}
            for key, value in re.findall(r"(\w+)=(\S+)", tail):
                fields[key] = int(value, 0) if value.startswith("0x") else re.sub(
                    r"\\u([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), value)
            events.append(("call", Call(name, fields, line)))
        elif kind == "returned":
            events.append(("returned", int(rest.split("=")[1], 0)))
        else:
            events.append((kind, rest))
    return events


def runtime_virtual_addresses(final):
    """The virtual address each runtime region must get: upward from 0x20000000 in map
    order, each keeping its offset within its 64 KiB frame, the frame on a 2 MiB boundary
    when the region starts on one and spans at least 2 MiB."""
    base, out = RUNTIME_BASE, {}
    for d in final:
        if not d.runtime:
            continue
        frame = d.physical & ~0xFFFF
        size = d.pages * EFI_PAGE + (d.physical - frame)
        align = 0x200000 if d.physical % 0x200000 == 0 and size >= 0x200000 else 0x10000
        base = (base + align - 1) & ~(align - 1)
        out[d.physical] = base + (d.physical - frame)
        base += size
    return out


def guid_text(raw):
    d1, d2, d3 = struct.unpack_from("<IHH", raw)
    rest = raw[8:16].hex()
    return f"{d1:08x}-{d2:04x}-{d3:04x}-{rest[:4]}-{rest[4:]}"


def pe32_application(code):
    """A PE32 EFI application for 32-bit ARM around flat code linked at 0x1000: the headers
    in the first page, the code as its one section, the entry point at its start."""
    text_size = (len(code) + 0xFFF) & ~0xFFF
    image = bytearray(0x1000 + text_size)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 2, 0, text_size, 0, 0,
                           0x1000, 0x1000, 0, 0, 0x1000, 0x200, 0, 0, 0, 0, 0, 0, 0,
                           0x1000 + text_size, 0x1000, 0, 10, 0, 0, 0, 0, 0, 0, 0)
    struct.pack_into("<HHIIIHH", image, 0x44, 0x1C2, 1, 0, 0, 0, len(optional), 0x0102)
    image[0x58:0x58 + len(optional)] = optional
    struct.pack_into("<8sIIIIIIHHI", image, 0x58 + len(optional), b".text", text_size, 0x1000,
                     text_size, 0x1000, 0, 0, 0, 0, 0x60000020)
    image[0x1000:0x1000 + len(code)] = code
    return bytes(image)


def tpm_event2(pcr, kind, data, digest_byte):
    """A crypto-agile event with one SHA-256 digest."""
    return (struct.pack("<III", pcr, kind, 1) + struct.pack("<H", 0x000B) +
            bytes([digest_byte]) * 32 + struct.pack("<I", len(data)) + data)


def tpm_log():
    """(event log, offset of its last event, final-events table, its events' bytes): a
    crypto-agile log (its header event, then two events) and one event measured after it
    was first read."""
    spec_id = (b"Spec ID Event03\0" + struct.pack("<IBBBB", 0, 0, 2, 0, 1) +
               struct.pack("<I", 1) + struct.pack("<HH", 0x000B, 32) + b"\0")
    header = struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(spec_id)) + spec_id
    first = tpm_event2(0, 8, b"dorva-boot", 0x11)
    last = tpm_event2(4, 0x80000003, bytes(range(16)), 0x22)
    final_event = tpm_event2(9, 0x80000001, b"late", 0x33)
    final = struct.pack("<QQ", 1, 1) + final_event
    return header + first + last, len(header) + len(first), final, len(final_event)


def utf16_options(text):
    return (text + "\0").encode("utf-16-le")


# --------------------------------------------------------------------------- one run

def watch(q, timeout):
    """Lets the guest run until QEMU ends; every second the gdb stub stops it and looks at
    the instruction under the program counter: a branch to itself means that the machine
    has halted for good (a fatal stop, a loader's trap), and the run ends at once.
    Returns (outcome, pc): "ended", "looping" or "timeout"."""
    deadline = time.monotonic() + timeout
    try:
        gdb = dq.GdbStub(os.path.join(q.workdir, "gdb.sock"), timeout=30)
    except OSError:
        return "ended", None
    try:
        while True:
            gdb.resume()
            reply = gdb.wait_stop(1.0)
            if reply is not None:
                return ("ended" if reply[:1] in ("W", "X") else f"stopped {reply}"), None
            reply = gdb.interrupt()
            if reply[:1] in ("W", "X"):
                return "ended", None
            pc = gdb.pc()
            if dq.u32(gdb.read_memory(pc, 4), 0) == BRANCH_TO_SELF:
                return "looping", pc
            if time.monotonic() > deadline:
                return "timeout", pc
    except (ConnectionError, OSError):
        return "ended", None
    finally:
        try:
            gdb.sock.close()
        except OSError:
            pass


@dataclasses.dataclass
class Case:
    name: str
    cpu: str
    mode: int                  # MODE_HYP: stay in HYP, the reset mode of these cores
    mmu: bool
    masks: int = PSR_A         # what firmware leaves: IRQ and FIQ unmasked
    flags: int = 0             # the double's
    te: bool = False           # HSCTLR.TE set, as firmware built for Thumb leaves it
    load_address: int = 0      # where the double loads the image; 0: its choice (top down)
    console: str = "semihosting"   # which build of the image: "none" is the release one
    options: str = LOAD_OPTIONS
    table_capacity: int = 0    # configuration-table entries the double has room for; 0: 16
    files: tuple = ()          # names on the boot volume; together they hold VOLUME_TREE
    initrd_size: int = 0       # an initrd of that size offered through the load-file protocol
    tpm: bool = False          # a TPM with the event log of tpm_log()
    high_ram: int = 0          # bytes of free memory at 4 GiB (only listed in the map)
    regions: tuple = ()        # more board memory kept from the image: (start, size, type)


@dataclasses.dataclass
class Run:
    case: Case
    report: dq.Report
    outcome: str
    pc: int
    events: list
    calls: list
    results: dict
    map_at_exit: list
    caller_map: list
    tables: dict               # configuration tables at the exit: GUID -> (address, bytes)
    loader: dict
    ctx: str

    def console(self):
        return [text for kind, text in self.events if kind == "console"]

    def outstanding(self):
        """Pool blocks (addresses) and pages (page numbers) that the image allocated and
        did not give back."""
        pool, pages = set(), set()
        for c in self.calls:
            if c.status != EFI_SUCCESS:
                continue
            if c.name == "AllocatePool":
                pool.add(c["buffer"])
            elif c.name == "FreePool":
                pool.discard(c["buffer"])
            elif c.name in ("AllocatePages", "FreePages"):
                span = set(range(c["address"] // EFI_PAGE, c["address"] // EFI_PAGE + c["pages"]))
                pages = pages | span if c.name == "AllocatePages" else pages - span
        return pool, pages


class DoubleTestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = {console: dq.BootImage.find("small", console)
                      for console in ("semihosting", "none")}
        cls.image = cls.images["semihosting"]
        cls.double = FirmwareDouble()
        cls.tree = dq.compile_dts(dq.memory_dts([(0, RAM)]))
        # A tree of the boot volume: the board's memory, a node of its own, a memory
        # reservation (which the hand-over tree must lose) and a "bootargs" to be replaced.
        source = dq.memory_dts([(0, RAM)], extra='\tfrom-volume { note = "dtb= file"; };\n')
        source = source.replace("/dts-v1/;\n", "/dts-v1/;\n/memreserve/ 0xe000000 0x1000;\n", 1)
        cls.volume_tree = dq.compile_dts(source.replace("chosen { }", 'chosen { bootargs = "old"; }'))

    def volume(self, case):
        """The boot volume's files, (name, bytes): the volume tree in as many parts."""
        n, tree = len(case.files), self.volume_tree
        if n == 0:
            return []
        cuts = [len(tree) * i // n for i in range(n + 1)]
        return [(name, tree[cuts[i]:cuts[i + 1]]) for i, name in enumerate(case.files)]

    def initrd(self, case):
        return random.Random(case.initrd_size).randbytes(case.initrd_size)

    def board_regions(self, case):
        loader_pages = (RAM - LOADER) // EFI_PAGE
        return [(0, LOW_RESERVED // EFI_PAGE, EfiReservedMemoryType, False),
                (STAGING, (STAGING_END - STAGING) // EFI_PAGE, EfiBootServicesData, False),
                (LOADER, loader_pages, EfiBootServicesCode, False),
                *((start, size // EFI_PAGE, kind, False) for start, size, kind in case.regions),
                *([(FRAME_BUFFER, 0x400000 // EFI_PAGE, EfiMemoryMappedIO, False)]
                  if case.flags & FLAG_GRAPHICS else [])]

    def start(self, case, image):
        options = utf16_options(case.options)
        options_size = len(options) if case.options else 0   # none at all: size 0
        files, placed_files, at = [], [], FILES_AT
        for name, data in self.volume(case):
            files.append((name, at, len(data)))
            placed_files.append(Placement(at, data, "file"))
            at = (at + len(data) + 0xFFF) & ~0xFFF
        self.assertLessEqual(at, INITRD_AT)
        self.assertLessEqual(INITRD_AT + case.initrd_size, TREE)
        flags = case.flags | (FLAG_TCG2 if case.tpm else 0)
        double = self.double.patched(len(image.data), case.load_address, TREE, options_size,
                                     flags, self.board_regions(case), case.table_capacity,
                                     files, (INITRD_AT, case.initrd_size),
                                     (TPM_LOG_AT, TPM_LOG_AT + tpm_log()[1], TPM_FINAL_AT)
                                     if case.tpm else (0, 0, 0), case.high_ram)
        loader = th.patched_loader(self.double.base, 0, 0, 0, case.mode, case.masks,
                                   (th.FLAG_MMU_ON if case.mmu else 0) |
                                   (th.FLAG_HYP_TE if case.te else 0))
        placed = [Placement(STAGING, image.data, "image"), Placement(TREE, self.tree, "tree"),
                  Placement(OPTIONS, options, "options"),
                  Placement(self.double.base, double, "double"), *placed_files]
        if case.initrd_size:
            placed.append(Placement(INITRD_AT, self.initrd(case), "initrd"))
        if case.tpm:
            log, _, final, _ = tpm_log()
            placed += [Placement(TPM_LOG_AT, log, "tpm-log"),
                       Placement(TPM_FINAL_AT, final, "tpm-final")]
        results = self.double.sym("double_results")
        kernel_args = ["bootdata", "uefi", f"dump=double@{results:#x}+{RESULTS_SIZE:#x}",
                       f"dump=loader@{LOADER:#x}+0x40"]
        inputs = [(f"{i}-{p.name}", p.data) for i, p in enumerate(placed)]
        inputs.append(("loader", loader))
        cpu_name, _, extra = case.cpu.partition(",")
        args = dq.bare_args(cpu_name, f"{RAM >> 20}M", placed, LOADER,
                            "," + extra if extra else "")
        args.append("-S")                      # held until the watch has begun
        return dq.start_qemu(args, kernel_args=kernel_args, gdb=True, inputs=inputs)

    def run_case(self, case, image=None, halt_expected=False):
        q = self.start(case, image or self.images[case.console])
        outcome, pc = "not watched", None
        try:
            outcome, pc = watch(q, q.timeout)
        finally:
            ended = outcome == "ended" and q.wait(timeout=60)
            if not ended:
                q.stop()
            report = q.report(timed_out=not ended)
            q.remove_workdir()
        events = parse_log(report.output)
        calls = [e for kind, e in events if kind == "call"]
        ctx = (f"\n{case.name} ({case.cpu}): {outcome}"
               + (f" at pc {pc:#x}" if pc is not None else "")
               + self.fault_place(report, case, image or self.images[case.console])
               + f"\n{report.describe(60)}")
        results, map_at_exit, caller_map, tables, loader = {}, [], [], {}, {}
        if "double" in report.files:
            blob = report.files["double"]
            results = dict(zip(RESULT_NAMES, RESULTS.unpack_from(blob, 0)))
            count = min(results["map_count"], MAX_DESCRIPTORS)
            map_at_exit = descriptors(blob[MAPS_OFFSET:], count)
            caller_count = min(results["final_map_size"] // DESCRIPTOR_SIZE, MAX_DESCRIPTORS)
            caller_map = descriptors(blob[MAPS_OFFSET + MAX_DESCRIPTORS * DESCRIPTOR_SIZE:],
                                     caller_count)
            for i in range(min(results["table_count"], MAX_TABLES)):
                record = blob[TABLES_OFFSET + i * TABLE_RECORD:][:TABLE_RECORD]
                tables[guid_text(record)] = (dq.u32(record, 16), record[20:])
        if "loader" in report.files:
            loader = th.loader_results(report.files["loader"])
        if not halt_expected:
            self.assertNotEqual(outcome, "looping", f"the machine halted in a loop{ctx}")
            self.assertEqual(outcome, "ended", f"the run did not end{ctx}")
        return Run(case, report, outcome, pc, events, calls, results, map_at_exit, caller_map,
                   tables, loader, ctx)

    def fault_place(self, report, case, image):
        """Where an exception that the loader caught was taken, as a routine of the image
        (data aborts at PL1 report the instruction + 8, HYP reports the instruction)."""
        m = re.search(r"unexpected exception, vector (\w+), return address 0x(\w+)",
                      report.output)
        base = re.search(r"double\.load base=(\S+)", report.output)
        if not m or not base:
            return ""
        vector, at = int(m.group(1), 16), int(m.group(2), 16)
        back = 0 if case.mode == MODE_HYP else {4: 8, 3: 4, 1: 4}.get(vector, 0)
        offset = at - back - int(base.group(1), 0)
        name = image.elf.function_at(offset) if 0 <= offset < len(image.data) else None
        kind = {1: "undefined instruction", 3: "prefetch abort", 4: "data abort"}.get(
            vector, f"exception {vector}")
        return (f"\n  {kind} at image offset {offset:#x} ({name or 'not in the image'})"
                if name or 0 <= offset < len(image.data) else f"\n  {kind} outside the image")

    # ----------------------------------------------------------------- checks

    def calls_named(self, run, name):
        return [c for c in run.calls if c.name == name]

    def check_no_misuse(self, run):
        kinds = [kind for kind, _ in run.events]
        self.assertNotIn("violation", kinds, f"firmware calls after ExitBootServices{run.ctx}")
        self.assertNotIn("unsupported", kinds, f"calls the double does not serve{run.ctx}")
        self.assertNotIn("error", kinds, run.ctx)
        frees = [c.text for c in run.calls if c.name in ("FreePool", "FreePages")
                 and c.status != EFI_SUCCESS]
        self.assertEqual(frees, [], f"memory released that was not so allocated{run.ctx}")

    def check_road_calls(self, run):
        """The road's calls in their order (a subsequence of all calls), with results.
        The TPM log, Secure Boot, initrd and seed steps are checked in their places when the
        image makes them (their firmware-facing code may not have landed yet); the rest
        must all be there."""
        def match(call, name, want):
            return call.name == name and all(call.fields.get(k) == v for k, v in want.items())
        reservation_status = EFI_OUT_OF_RESOURCES if run.case.table_capacity else EFI_SUCCESS
        def identity(want):
            return {k: v for k, v in want.items() if k in ("protocol", "guid", "name")}
        expected = [
            ("InstallConfigurationTable", dict(guid=GUID["cpu_regs"], status=EFI_SUCCESS), True),
            ("HandleProtocol", dict(handle=run.results["image_handle"],
                                    protocol=GUID["loaded_image"], status=EFI_SUCCESS), True),
            ("LocateHandle", dict(protocol=GUID["graphics_output"], status=0x80000005
                                  if run.case.flags & FLAG_GRAPHICS else EFI_NOT_FOUND), True),
            ("AllocatePages", dict(type=AllocateAddress, memory=EfiLoaderData, pages=0x2200,
                                   status=EFI_SUCCESS), True),
            ("LocateProtocol", dict(protocol=GUID["tcg2"], status=EFI_SUCCESS
                                    if run.case.tpm else EFI_NOT_FOUND), False),
            ("GetVariable", dict(name="SecureBoot", guid=GUID["global_variable"]), False),
            ("LocateDevicePath", dict(protocol=GUID["load_file2"], vendor=GUID["initrd_media"],
                                      status=EFI_SUCCESS if run.case.initrd_size
                                      else EFI_NOT_FOUND), False),
            ("LocateProtocol", dict(protocol=GUID["rng"], status=EFI_SUCCESS
                                    if run.case.flags & FLAG_RNG else EFI_NOT_FOUND), False),
            ("InstallConfigurationTable", dict(guid=GUID["reservation_list"],
                                               status=reservation_status), True),
            ("AllocatePages", dict(type=AllocateMaxAddress, memory=EfiLoaderData, pages=0x200,
                                   status=EFI_SUCCESS), True),
            ("GetMemoryMap", dict(status=EFI_SUCCESS), True),
            ("ExitBootServices", dict(status=EFI_SUCCESS), True),
        ]
        if self.virtual_map_plan(run.case, run.map_at_exit)[2]:
            refused = run.case.flags & FLAG_REFUSE_VIRTUAL_MAP
            expected.append(("SetVirtualAddressMap",
                             dict(status=EFI_UNSUPPORTED if refused else EFI_SUCCESS), True))
        position = 0
        for name, want, required in expected:
            if not required and not any(match(c, name, identity(want)) for c in run.calls):
                continue
            while position < len(run.calls) and not match(run.calls[position], name, want):
                position += 1
            self.assertLess(position, len(run.calls),
                            f"no {name} {want} after the calls before it in the road{run.ctx}")
            position += 1

        high = [c.text for c in self.calls_named(run, "AllocatePages")
                if c.status == EFI_SUCCESS and c["address"] + c["pages"] * EFI_PAGE > 1 << 32]
        self.assertEqual(high, [], f"pages beyond 32-bit addresses{run.ctx}")
        exits = self.calls_named(run, "ExitBootServices")
        self.assertEqual(exits[-1].status, EFI_SUCCESS, run.ctx)
        self.assertEqual([c.status for c in exits[:-1]],
                         [EFI_INVALID_PARAMETER] * (len(exits) - 1), run.ctx)
        done = run.calls.index(exits[-1])
        after = [c.name for c in run.calls[done + 1:]]
        self.assertTrue(set(after) <= {"SetVirtualAddressMap", "GetVariable"},
                        f"calls after ExitBootServices: {after}{run.ctx}")
        console_after = [e for i, (kind, e) in enumerate(run.events) if kind == "console"
                         and i > run.events.index(("call", exits[-1]))]
        self.assertEqual(console_after, [], f"printed after ExitBootServices{run.ctx}")
        # The key that ended boot services is that of the last map the image fetched.
        maps = [c for c in run.calls[:done] if c.name == "GetMemoryMap" and c.status == 0]
        self.assertEqual(exits[-1]["map_key"], maps[-1]["key"], run.ctx)
        self.assertEqual((run.results["final_map"], run.results["final_map_size"]),
                         (maps[-1]["buffer"], maps[-1]["needed"]), run.ctx)
        self.assertEqual((run.results["exited"], run.results["violations"],
                          run.results["bad_frees"]), (1, 0, 0), run.ctx)

    def kernel_destination(self, run):
        """kernel_base + 0x8000, kernel_base from the 34 MiB block the image took."""
        block = next(c for c in run.calls if c.name == "AllocatePages"
                     and c["pages"] == 0x2200 and c.status == EFI_SUCCESS)["address"]
        base = block & ~0x1FFFFF if block % 0x200000 <= 0x3000 else (block | 0x1FFFFF) + 1
        return base + dq.KERNEL_ENTRY_OFFSET

    def check_kernel_entry(self, run):
        report, case = run.report, run.case
        self.assertTrue(report.entered, f"the kernel was never entered{run.ctx}")
        kdest = self.kernel_destination(run)
        self.assertEqual(report.entry, kdest, f"kernel entered at {report.entry:#x}{run.ctx}")
        tree = report.file("bootdata.bin")
        self.assertEqual((report.r0, report.r1), (0, 0xFFFFFFFF), run.ctx)
        self.assertTrue(report.bytes_intact, f"the kernel's bytes did not all arrive{run.ctx}")
        self.assertEqual(report.returncode, 0, run.ctx)
        self.assertEqual(report.mode, case.mode, f"kernel entered in mode {report.mode:#x}{run.ctx}")
        left = run.loader["control"]
        self.assertEqual(run.loader["cpsr"] & 0x1F, case.mode, run.ctx)
        self.assertEqual(bool(left & dq.SCTLR_M), case.mmu, f"loader left {left:#x}{run.ctx}")
        self.assertEqual(report.sctlr & (dq.SCTLR_M | dq.SCTLR_C), 0,
                         f"SCTLR {report.sctlr:#010x}: MMU or data cache on{run.ctx}")
        aif = PSR_A | PSR_I | PSR_F
        if case.mode != MODE_HYP:
            self.assertEqual(report.cpsr & aif, case.masks,
                             f"CPSR {report.cpsr:#010x}: the image changed the masks{run.ctx}")
        elif not case.mmu:
            self.assertEqual(report.hsctlr, 0, f"HSCTLR {report.hsctlr:#010x}{run.ctx}")
            self.assertEqual(report.cpsr & aif, aif, f"CPSR {report.cpsr:#010x}{run.ctx}")
        else:
            expected = left & ~(dq.SCTLR_M | dq.SCTLR_C | th.HSCTLR_TE)
            self.assertEqual(report.hsctlr, expected,
                             f"HSCTLR {report.hsctlr:#010x}, expected {expected:#010x}{run.ctx}")
            self.assertEqual(report.cpsr & aif, aif, f"CPSR {report.cpsr:#010x}{run.ctx}")
        return kdest, tree

    def check_handover_tree(self, run, tree, kdest):
        r2 = run.report.r2
        self.assertNotEqual(r2, TREE, f"the kernel got the board's tree, not a copy{run.ctx}")
        nodes = {n.path: n.props for n in dq.parse_fdt(tree)}
        chosen = nodes.get("/chosen")
        self.assertIsNotNone(chosen, f"no /chosen in the hand-over tree{run.ctx}")
        be64 = lambda v: struct.unpack(">Q", v)[0]
        be32 = lambda v: struct.unpack(">I", v)[0]
        self.assertEqual(be64(chosen["dorva,uefi-system-table"]), run.results["system_table"],
                         run.ctx)
        self.assertEqual(be64(chosen["dorva,uefi-mmap-start"]), run.results["final_map"], run.ctx)
        self.assertEqual(be32(chosen["dorva,uefi-mmap-size"]), run.results["final_map_size"],
                         run.ctx)
        self.assertEqual(be32(chosen["dorva,uefi-mmap-desc-size"]), DESCRIPTOR_SIZE, run.ctx)
        self.assertEqual(be32(chosen["dorva,uefi-mmap-desc-ver"]), 1, run.ctx)
        if run.case.options:
            self.assertEqual(chosen.get("bootargs"), run.case.options.encode() + b"\0", run.ctx)
        else:
            self.assertNotIn("bootargs", chosen, run.ctx)
        if not run.case.initrd_size:
            self.assertNotIn("dorva,initrd-start", chosen, run.ctx)
            self.assertNotIn("dorva,initrd-end", chosen, run.ctx)
        board = {n.path: n.props for n in dq.parse_fdt(self.tree)}
        self.assertEqual(nodes["/memory@0"], board["/memory@0"], run.ctx)
        self.assertEqual(dq.be32(tree, 4), len(tree), run.ctx)
        self.assertEqual(struct.unpack_from(">QQ", tree, dq.be32(tree, 16)), (0, 0),
                         f"memory reservations left{run.ctx}")
        # Where the image put things, in the map it handed over.
        final = run.map_at_exit
        def inside(start, length, kind):
            return any(d.type == kind and d.physical <= start and start + length <= d.end
                       for d in final)
        self.assertTrue(inside(r2, 0x200000, EfiLoaderData),
                        f"the tree at {r2:#x} is not in 2 MiB of EfiLoaderData{run.ctx}")
        self.assertTrue(inside(kdest - 0x5000, 0x2000000, EfiLoaderData),
                        f"the kernel's 32 MiB at {kdest - 0x5000:#x} are not reserved{run.ctx}")
        self.assertTrue(inside(run.results["final_map"], run.results["final_map_size"],
                               EfiLoaderData), run.ctx)
        self.assertTrue(inside(run.results["image_base"], 0x1000, EfiLoaderCode), run.ctx)

    def virtual_map_plan(self, case, final):
        """(virtual address of each runtime region in the map the image holds at the exit,
        the same as the kernel finds it, whether SetVirtualAddressMap is called)."""
        runtime = [d.physical for d in final if d.runtime]
        identity = {pa: pa for pa in runtime}
        if case.flags & FLAG_NO_VIRTUAL_MAP_SERVICE or "novamap" in case.options:
            return identity, identity, False
        if case.flags & FLAG_PROPERTIES_NX_DATA:
            return identity, identity, True
        placed = runtime_virtual_addresses(final)
        if case.flags & FLAG_REFUSE_VIRTUAL_MAP:
            return placed, {pa: 0 for pa in runtime}, True
        return placed, placed, True

    def check_final_map(self, run, kernel_view):
        """The final map as the image left it at the exit and as the kernel finds it: the
        double's own map, with the runtime regions' virtual addresses the plan gives."""
        final = run.map_at_exit
        at_exit, in_kernel, called = self.virtual_map_plan(run.case, final)
        self.assertGreaterEqual(len(at_exit), 2, "the double offers two runtime regions")
        for seen, plan, where in ((run.caller_map, at_exit, "at the exit"),
                                  (kernel_view, in_kernel, "at the kernel's entry")):
            self.assertEqual(len(seen), len(final), run.ctx)
            for mine, theirs in zip(final, seen):
                expected = dataclasses.replace(mine, virtual=plan.get(mine.physical, 0))
                self.assertEqual(theirs, expected, f"final map entry {where}{run.ctx}")
        entries = [(int(m.group(1), 0), int(m.group(2), 0), int(m.group(3), 0))
                   for m in re.finditer(r"double\.virtual physical=(\S+) virtual=(\S+) "
                                        r"pages=(\S+)$", run.report.output, re.M)]
        if not called:
            self.assertEqual((run.results["virtual_map_calls"], entries), (0, []), run.ctx)
            return
        self.assertEqual(entries, [(d.physical, at_exit[d.physical], d.pages) for d in final
                                   if d.runtime], run.ctx)
        refused = run.case.flags & FLAG_REFUSE_VIRTUAL_MAP
        self.assertEqual((run.results["virtual_map_calls"], run.results["virtual_map_status"]),
                         (1, EFI_UNSUPPORTED if refused else EFI_SUCCESS), run.ctx)

    def check_processor_record(self, run):
        """The stub's own account of the state it was started in: the mode line, and the
        entry words of its processor-state table (the hand-over words are written after
        boot services, out of the double's sight)."""
        case = run.case
        mode = "HYP" if case.mode == MODE_HYP else "SVC"
        line = f"EFI stub: Entering in {mode} mode with MMU {'en' if case.mmu else 'dis'}abled"
        self.assertEqual(run.console()[0], line, run.ctx)
        address, raw = run.tables[GUID["cpu_regs"]]
        cpsr, control = struct.unpack_from("<2I", raw)
        self.assertEqual(cpsr & 0x1FF, run.loader["cpsr"] & 0x1FF,
                         f"cpsr_at_entry {cpsr:#x}, the loader left {run.loader['cpsr']:#x}{run.ctx}")
        checked = CONTROL_A if case.flags & FLAG_ALIGNMENT_CHECKS else 0
        self.assertEqual(control, run.loader["control"] | checked,
                         f"sctlr_at_entry {control:#x}{run.ctx}")
        if GUID["reservation_list"] in run.tables:
            address, raw = run.tables[GUID["reservation_list"]]
            self.assertEqual(raw[:16], bytes(16), run.ctx)

    def kernel_view(self, run):
        """What the kernel finds once boot services are over, where the double no longer
        looks (the test kernel's "uefi" command writes it out): the processor-state table's
        four words, the final map, the initrd's bytes."""
        files = run.report.files
        config = files.get("uefi-config.bin", b"")
        index = next((i for i in range(len(config) // 20)
                      if guid_text(config[20 * i:20 * i + 16]) == GUID["cpu_regs"]), None)
        self.assertIsNotNone(index, f"the kernel found no processor-state table{run.ctx}")
        words = struct.unpack_from("<4I", run.report.file(f"uefi-table-{index}.bin"))
        final = run.report.file("uefi-mmap.bin")
        if run.case.initrd_size:
            self.assertEqual(run.report.file("uefi-initrd.bin"), self.initrd(run.case),
                             f"the initrd's bytes at the kernel's entry{run.ctx}")
        else:
            self.assertNotIn("uefi-initrd.bin", files, run.ctx)
        return words, descriptors(final, len(final) // DESCRIPTOR_SIZE)

    def check_handover_record(self, run, words):
        cpsr_entry, control_entry, cpsr, control = words
        self.assertEqual(cpsr & 0x1FF, cpsr_entry & 0x1FF,
                         f"cpsr_at_handover {cpsr:#x}, at entry {cpsr_entry:#x}{run.ctx}")
        # The double turns its alignment checks off again when boot services end.
        checked = CONTROL_A if run.case.flags & FLAG_ALIGNMENT_CHECKS else 0
        self.assertEqual(control, control_entry & ~checked,
                         f"sctlr_at_handover {control:#x}, at entry {control_entry:#x}{run.ctx}")

    def check_files_closed(self, run):
        """Every file of the boot volume that was opened (its root included) was closed
        again, once."""
        open_now = set()
        for c in run.calls:
            if c.status != EFI_SUCCESS:
                continue
            if c.name in ("OpenVolume", "File.Open"):
                open_now.add(c["file"] if c.name == "OpenVolume" else c["opened"])
            elif c.name == "File.Close":
                self.assertIn(c["file"], open_now, f"closed twice{run.ctx}")
                open_now.discard(c["file"])
        self.assertEqual(open_now, set(), f"files left open{run.ctx}")

    def check_volume_and_initrd(self, run, tree, kdest):
        """A device tree from "dtb=" files of the boot volume (unless Secure Boot is in
        force) and the initrd from the load-file protocol, as the hand-over tree has them."""
        case, console = run.case, run.console()
        nodes = {n.path: n.props for n in dq.parse_fdt(tree)}
        opens = self.calls_named(run, "File.Open")
        secure = case.flags & FLAG_SECURE_BOOT_ON
        if case.files and not secure:
            self.assertIn("EFI stub: Using DTB from command line", console, run.ctx)
            self.assertIn("/from-volume", nodes, f"the hand-over tree is not the volume's{run.ctx}")
            self.assertEqual(len(self.calls_named(run, "OpenVolume")), 1, run.ctx)
            self.assertEqual([(c["name"], c.status) for c in opens],
                             [(name, EFI_SUCCESS) for name in case.files], run.ctx)
            self.check_files_closed(run)
            pages = (len(self.volume_tree) + 0xFFF) // 0x1000
            block = [c for c in run.calls if c.name == "AllocatePages" and c.status == 0
                     and c["type"] == AllocateMaxAddress and c["pages"] == pages]
            self.assertEqual(len(block), 1, run.ctx)
            self.assertFalse(any(c.name == "FreePages" and c["address"] == block[0]["address"]
                                 for c in run.calls), "the tree read from files was released"
                             + run.ctx)
        else:
            self.assertNotIn("/from-volume", nodes, run.ctx)
            self.assertEqual(opens, [], run.ctx)
        variables = [(c["name"], c["size"]) for c in self.calls_named(run, "GetVariable")]
        if any(c.name == "GetVariable" for c in run.calls) or secure:
            read = ["SecureBoot", "SetupMode", "MokSBStateRT"] if secure else ["SecureBoot"]
            self.assertEqual(variables, [(name, 1) for name in read], run.ctx)
        if secure:
            self.assertIn("EFI stub: UEFI Secure Boot is enabled.", console, run.ctx)
            if "dtb=" in case.options:
                self.assertIn("EFI stub: ERROR: Ignoring DTB from command line.", console, run.ctx)
        if case.initrd_size:
            self.assertIn("EFI stub: Loaded initrd from DORVA_EFI_INITRD_MEDIA_GUID device path",
                          console, run.ctx)
            load = [c for c in self.calls_named(run, "LoadFile2.LoadFile") if c.status == 0]
            self.assertEqual(len(load), 1, run.ctx)
            start = load[0]["buffer"]
            chosen = nodes["/chosen"]
            self.assertEqual((struct.unpack(">Q", chosen["dorva,initrd-start"])[0],
                              struct.unpack(">Q", chosen["dorva,initrd-end"])[0]),
                             (start, start + case.initrd_size), run.ctx)
            # Below the 4 MiB frame of the kernel plus 512 MiB.
            limit = (kdest & ~0x3FFFFF) + 0x20000000 - 1
            pages = [c for c in run.calls if c.name == "AllocatePages" and c.status == 0
                     and c["address"] == start]
            self.assertEqual([(c["type"], c["requested"]) for c in pages],
                             [(AllocateMaxAddress, limit)], run.ctx)

    def check_seed(self, run):
        """The seed table: 32 bytes from the generator (its default algorithm once the raw
        one is refused), then those of an earlier stage's table, which is wiped and
        released; without a generator an earlier table stays as it was."""
        flags = run.case.flags
        earlier = [int(m, 0) for m in re.findall(r"double\.seed earlier table at (\S+)",
                                                 run.report.output)]
        old_bytes = bytes(range(0xE0, 0xF0))
        seed = run.tables.get(GUID["seed"])
        if not flags & FLAG_RNG:
            if earlier:
                self.assertEqual(seed, (earlier[0], seed[1]), run.ctx)
                self.assertEqual(seed[1][:20], struct.pack("<I", 16) + old_bytes, run.ctx)
            else:
                self.assertIsNone(seed, run.ctx)
            return
        self.assertEqual([(c["algorithm"], c["length"], c.status)
                          for c in self.calls_named(run, "Rng.GetRNG")],
                         [(GUID["rng_raw"], 32, EFI_UNSUPPORTED), ("null", 32, EFI_SUCCESS)],
                         run.ctx)
        kept = 16 if earlier else 0
        self.assertIsNotNone(seed, f"no seed table{run.ctx}")
        address, raw = seed
        fresh = bytes((0x5A + 7 * i) & 0xFF for i in range(32))
        self.assertEqual(raw[:4 + 32 + kept],
                         struct.pack("<I", 32 + kept) + fresh + old_bytes[:kept], run.ctx)
        block = [c for c in self.calls_named(run, "AllocatePool") if c["buffer"] == address]
        self.assertEqual([(c["memory"], c["size"]) for c in block][-1:],
                         [(EfiACPIReclaimMemory, 4 + 32 + kept)], run.ctx)
        if earlier:
            freed = [c for c in self.calls_named(run, "FreePool") if c["buffer"] == earlier[0]]
            # Wiped before release: only its count word may be left.
            self.assertEqual([(c.status, c["nonzero"]) for c in freed], [(EFI_SUCCESS, 1)],
                             run.ctx)

    def check_tpm_log(self, run):
        """The TPM's event log copied for the kernel, with the bytes of the events the
        final-events table already held."""
        record = run.tables.get(GUID["measured_boot_log"])
        if not run.case.tpm:
            self.assertIsNone(record, run.ctx)
            return
        self.assertEqual([c["format"] for c in self.calls_named(run, "Tcg2.GetEventLog")], [2],
                         run.ctx)
        log, _, _, final_bytes = tpm_log()
        self.assertIsNotNone(record, f"no copy of the TPM log{run.ctx}")
        address, raw = record
        self.assertEqual(raw[:9 + len(log)],
                         struct.pack("<IIB", len(log), final_bytes, 2) + log, run.ctx)
        block = [c for c in self.calls_named(run, "AllocatePool") if c["buffer"] == address]
        self.assertEqual([(c["memory"], c["size"]) for c in block][-1:],
                         [(EfiLoaderData, len(log) + 12)], run.ctx)

    def check_screen(self, run):
        """The screen description of the mode in force after the image's request: the
        firmware's mode 0 (800 x 600 blue-green-red, 832 pixels a line) unless the load
        options ask for 1024x768, the 16-bit bit-mask mode 1."""
        record = run.tables.get(GUID["screen"])
        if not run.case.flags & FLAG_GRAPHICS:
            self.assertIsNone(record, run.ctx)
            return
        self.assertIsNotNone(record, f"no screen description{run.ctx}")
        address, raw = record
        if "efifb:1024x768" in run.case.options:
            width, height, depth, line = 1024, 768, 16, 2048
            colours = bytes([5, 11, 6, 5, 5, 0, 0, 0])
            self.assertEqual([c["mode"] for c in self.calls_named(run, "Gop.SetMode")], [1],
                             run.ctx)
        else:
            width, height, depth, line = 800, 600, 32, 832 * 4
            colours = bytes([8, 16, 8, 8, 8, 0, 8, 24])
            self.assertEqual(self.calls_named(run, "Gop.SetMode"), [], run.ctx)
        expected = bytearray(64)
        expected[0x0F] = 0x70
        struct.pack_into("<HHHII", expected, 0x12, width, height, depth, FRAME_BUFFER,
                         line * height)
        struct.pack_into("<H", expected, 0x24, line)
        expected[0x26:0x2E] = colours
        struct.pack_into("<H", expected, 0x32, 1)
        struct.pack_into("<II", expected, 0x36, 1, 0)
        self.assertEqual(raw[:64].hex(), bytes(expected).hex(), f"screen description{run.ctx}")
        block = [c for c in self.calls_named(run, "AllocatePool") if c["buffer"] == address]
        self.assertEqual([(c["memory"], c["size"]) for c in block][-1:],
                         [(EfiRuntimeServicesData, 64)], run.ctx)
        infos = {c["info"] for c in self.calls_named(run, "Gop.QueryMode") if c.status == 0}
        freed = {c["buffer"] for c in self.calls_named(run, "FreePool") if c.status == 0}
        self.assertLessEqual(infos, freed, f"mode information left allocated{run.ctx}")

    def check_whole_road(self, case):
        run = self.run_case(case)
        self.assertFalse("unexpected exception" in run.report.output,
                         f"an exception was taken on the road{run.ctx}")
        self.assertFalse("double.returned" in run.report.output,
                         f"the entry point returned{run.ctx}")
        self.assertEqual(run.results.get("returned"), 0,
                         f"the entry point returned {run.results.get('return_status', 0):#x}"
                         f"{run.ctx}")
        self.check_no_misuse(run)
        self.check_road_calls(run)
        kdest, tree = self.check_kernel_entry(run)
        self.check_handover_tree(run, tree, kdest)
        self.check_volume_and_initrd(run, tree, kdest)
        self.check_seed(run)
        self.check_tpm_log(run)
        self.check_screen(run)
        self.check_processor_record(run)
        words, kernel_view = self.kernel_view(run)
        self.check_final_map(run, kernel_view)
        self.check_handover_record(run, words)
        return run


HYP_CPU = "cortex-a15,has_el3=off"
NS_SVC_CPU = "cortex-a15,has_el3=off,has_el2=off"

ROAD_CASES = [
    Case("HYP, HYP MMU on", HYP_CPU, MODE_HYP, True),
    Case("HYP, HYP MMU off", HYP_CPU, MODE_HYP, False),
    Case("SVC, MMU off", NS_SVC_CPU, MODE_SVC, False),
    # What the real firmware gives, for comparison.
    Case("SVC, MMU on", NS_SVC_CPU, MODE_SVC, True),
    Case("HYP on cortex-a7, HYP MMU on, HSCTLR.TE set", "cortex-a7,has_el3=off", MODE_HYP,
         True, te=True),
    # The image in the lowest free pages: the kernel's block starts above it, off a 2 MiB
    # boundary, and kernel_base is rounded up.
    Case("HYP, HYP MMU off, image below the kernel", HYP_CPU, MODE_HYP, False,
         load_address=LOW_RESERVED),
    Case("release image, HYP, HYP MMU on", HYP_CPU, MODE_HYP, True, console="none"),
    # Load options: beyond ASCII (UTF-8 in "bootargs"), and none at all.
    Case("SVC, MMU off, load options beyond ASCII", NS_SVC_CPU, MODE_SVC, False,
         options="root=/dev/ram0 efi=debug title=caf\u00e9 \u20ac \U0001F600"),
    Case("HYP, HYP MMU off, no load options", HYP_CPU, MODE_HYP, False, options=""),
    # The device tree from two "dtb=" files of the boot volume, and an initrd.
    Case("HYP, HYP MMU off, device tree from the volume, initrd", HYP_CPU, MODE_HYP, False,
         options="root=/dev/ram0 efi=debug dtb=/dtbs/half1 dtb=dtbs\\half2",
         files=("dtbs\\half1", "dtbs\\half2"), initrd_size=0x23456),
    Case("SVC, MMU off, device tree from the volume", NS_SVC_CPU, MODE_SVC, False,
         options="root=/dev/ram0 dtb=board.dtb", files=("board.dtb",)),
    # Secure Boot in force: "dtb=" files are refused, the firmware's tree is used.
    Case("HYP, HYP MMU on, Secure Boot, dtb= refused, initrd", HYP_CPU, MODE_HYP, True,
         options="root=/dev/ram0 dtb=board.dtb", files=("board.dtb",), initrd_size=0x1000,
         flags=FLAG_SECURE_BOOT_ON),
    # A TPM: its event log copied into a table for the kernel.
    Case("HYP, HYP MMU off, TPM event log", HYP_CPU, MODE_HYP, False, tpm=True),
    Case("SVC, MMU off, TPM event log, generator", NS_SVC_CPU, MODE_SVC, False, tpm=True,
         flags=FLAG_RNG),
    # A random-number generator: a seed table of its own, then one that takes over an
    # earlier stage's seed; without the generator the earlier table stays.
    Case("HYP, HYP MMU on, random-number generator", HYP_CPU, MODE_HYP, True, flags=FLAG_RNG),
    Case("SVC, MMU off, generator and an earlier seed", NS_SVC_CPU, MODE_SVC, False,
         flags=FLAG_RNG | FLAG_EARLIER_SEED),
    Case("HYP, HYP MMU off, an earlier seed, no generator", HYP_CPU, MODE_HYP, False,
         flags=FLAG_EARLIER_SEED),
    # A map of more than 26 descriptors: the image's first buffer is too small for it.
    Case("SVC, MMU off, a map larger than the first buffer", NS_SVC_CPU, MODE_SVC, False,
         regions=tuple((0x0F100000 + i * 0x10000, 0x1000, EfiReservedMemoryType)
                       for i in range(13))),
    # Free memory at 4 GiB as well: nothing of the road may go there.
    Case("HYP, HYP MMU on, memory above 4 GiB", HYP_CPU, MODE_HYP, True, high_ram=0x40000000),
    # A graphics device: the mode in force described, or the one the options ask for.
    Case("SVC, MMU off, graphics", NS_SVC_CPU, MODE_SVC, False, flags=FLAG_GRAPHICS),
    Case("HYP, HYP MMU off, graphics, video=efifb:1024x768", HYP_CPU, MODE_HYP, False,
         options="root=/dev/ram0 video=efifb:1024x768", flags=FLAG_GRAPHICS),
    Case("HYP, HYP MMU on, graphics", HYP_CPU, MODE_HYP, True, flags=FLAG_GRAPHICS),
    # With the MMU off the hardware faults on every unaligned data access; the double has
    # the emulator check alignment for as long as the image runs under boot services.
    Case("SVC, MMU off, alignment checked", NS_SVC_CPU, MODE_SVC, False,
         flags=FLAG_ALIGNMENT_CHECKS),
    Case("HYP, HYP MMU off, alignment checked, generator, earlier seed, volume, initrd",
         HYP_CPU, MODE_HYP, False,
         flags=FLAG_ALIGNMENT_CHECKS | FLAG_RNG | FLAG_EARLIER_SEED,
         options="root=/dev/ram0 efi=debug dtb=/dtbs/half1 dtb=dtbs\\half2",
         files=("dtbs\\half1", "dtbs\\half2"), initrd_size=0x23456),
    Case("HYP, HYP MMU off, alignment checked, TPM event log", HYP_CPU, MODE_HYP, False,
         flags=FLAG_ALIGNMENT_CHECKS, tpm=True),
    Case("SVC, MMU off, alignment checked, graphics", NS_SVC_CPU, MODE_SVC, False,
         flags=FLAG_ALIGNMENT_CHECKS | FLAG_GRAPHICS),
    # "quiet", and the bus-master shutdown before the exit.
    Case("HYP, HYP MMU on, quiet, PCI bus masters off", HYP_CPU, MODE_HYP, True,
         options="quiet root=/dev/ram0 efi=disable_early_pci_dma"),
    # Other PL1 modes run the road as SVC does (FIQ banks r8-r12).
    Case("SYS, MMU on", NS_SVC_CPU, dq.MODE_SYS, True),
    Case("FIQ, MMU off, FIQ masked", NS_SVC_CPU, dq.MODE_FIQ, False, masks=PSR_A | PSR_F),
    # The runtime map: identity when runtime data must not be executable, none without the
    # service or with "efi=novamap", and no virtual addresses when the firmware refuses it.
    Case("HYP, HYP MMU off, runtime data not executable", HYP_CPU, MODE_HYP, False,
         flags=FLAG_PROPERTIES_NX_DATA),
    Case("SVC, MMU off, no SetVirtualAddressMap service", NS_SVC_CPU, MODE_SVC, False,
         flags=FLAG_NO_VIRTUAL_MAP_SERVICE),
    Case("HYP, HYP MMU on, efi=novamap", HYP_CPU, MODE_HYP, True,
         options="root=/dev/ram0 efi=debug,novamap"),
    Case("HYP, HYP MMU on, virtual map refused", HYP_CPU, MODE_HYP, True,
         flags=FLAG_REFUSE_VIRTUAL_MAP),
    # No room for the memory-reservation table: the boot goes on without it.
    Case("SVC, MMU off, configuration table full", NS_SVC_CPU, MODE_SVC, False,
         table_capacity=2),
    # The map changes between the image's last GetMemoryMap and ExitBootServices: the
    # first exit fails on the stale key, the image reads the map again and retries.
    Case("HYP, HYP MMU on, stale map key at the exit", HYP_CPU, MODE_HYP, True,
         flags=FLAG_STALE_KEY_AT_EXIT),
    Case("HYP, HYP MMU off, IRQ and FIQ masked, stale map key", "cortex-a7,has_el3=off",
         MODE_HYP, False, masks=PSR_A | PSR_I | PSR_F, flags=FLAG_STALE_KEY_AT_EXIT),
]


@dataclasses.dataclass
class Failure:
    case: Case
    status: int                # what the entry point returns
    messages: list             # the console's last lines
    kept_tables: tuple         # configuration tables whose pool blocks stay allocated
    keeps_final_map: bool      # the map fetched for the exit stays allocated too


FAILURES = [
    # Nothing but 32 MiB pieces of free memory: no 34 MiB block for the kernel.
    Failure(Case("no room for the kernel", HYP_CPU, MODE_HYP, True,
                 regions=((LOW_RESERVED, 0x0C000000 - LOW_RESERVED, EfiReservedMemoryType),)),
            EFI_NOT_FOUND,
            ["EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.",
             "EFI stub: ERROR: Failed to relocate kernel"],
            ("cpu_regs",), False),
    # "dtb=" names a file the boot volume lacks (Secure Boot off: the file is looked for).
    Failure(Case("dtb= names a missing file", HYP_CPU, MODE_HYP, False,
                 options="root=/dev/ram0 dtb=missing.dtb", files=("board.dtb",)),
            EFI_NOT_FOUND,
            ["EFI stub: ERROR: Failed to open file: missing.dtb",
             "EFI stub: ERROR: Failed to load device tree!"],
            ("cpu_regs",), False),
    # Room for the kernel only at 4 GiB, where 32-bit addresses cannot reach.
    Failure(Case("room for the kernel only above 4 GiB", NS_SVC_CPU, MODE_SVC, False,
                 regions=((LOW_RESERVED, 0x0C000000 - LOW_RESERVED, EfiReservedMemoryType),),
                 high_ram=0x10000000),
            EFI_NOT_FOUND,
            ["EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.",
             "EFI stub: ERROR: Failed to relocate kernel"],
            ("cpu_regs",), False),
    # The map changes before every ExitBootServices: the retry fails as well.
    Failure(Case("boot services never end", NS_SVC_CPU, MODE_SVC, False,
                 flags=FLAG_STALE_KEY_ALWAYS),
            EFI_LOAD_ERROR,
            ["EFI stub: ERROR: Exit boot services failed.",
             "EFI stub: ERROR: Failed to update FDT and exit boot services"],
            ("cpu_regs", "reservation_list"), True),
]


class FailedStartTest(DoubleTestBase):
    """A step that ends the boot: the entry point returns its status to the double, having
    given back everything but what outlives a failed start (its configuration tables)."""

    def test_failed_starts(self):
        for failure in FAILURES:
            with self.subTest(case=failure.case.name):
                run = self.run_case(failure.case)
                self.assertEqual(run.events[-1], ("returned", failure.status), run.ctx)
                self.assertEqual(run.report.returncode, 3, run.ctx)
                self.assertFalse(run.report.entered, run.ctx)
                self.assertEqual(run.console()[-len(failure.messages):], failure.messages,
                                 run.ctx)
                self.check_no_misuse(run)
                self.check_files_closed(run)
                self.assertFalse(any(c.name == "ExitBootServices" and c.status == EFI_SUCCESS
                                     for c in run.calls), run.ctx)
                pool, pages = run.outstanding()
                installed = {c["guid"]: c["table"] for c in run.calls
                             if c.name == "InstallConfigurationTable" and c.status == EFI_SUCCESS}
                kept = {installed[GUID[name]] for name in failure.kept_tables}
                if failure.keeps_final_map:
                    maps = [c for c in run.calls if c.name == "GetMemoryMap" and c.status == 0]
                    final = maps[-1]["buffer"]
                    self.assertIn(final, pool, f"the final map's buffer {final:#x} was released "
                                  f"after the refused exit{run.ctx}")
                    kept.add(final)
                self.assertEqual(pool, kept, f"pool blocks left allocated: "
                                 f"{sorted(hex(b) for b in pool)}{run.ctx}")
                self.assertEqual(pages, set(), f"pages left allocated: {len(pages)}{run.ctx}")


    def test_corrupt_payload_stops_after_the_exit(self):
        """Once boot services are over a payload the decoder rejects can only stop the
        machine: in fatal_halt of the loaded image, the kernel never entered."""
        start, end = self.image.payload_range
        data = bytearray(self.image.data)
        data[start] ^= 0xFF                     # no longer the .xz magic
        with tempfile.TemporaryDirectory(prefix="dorva-double-") as directory:
            bad = self.image.variant(directory, "corrupt.img", bytes(data))
            run = self.run_case(Case("HYP, HYP MMU off", HYP_CPU, MODE_HYP, False), bad,
                                halt_expected=True)
        self.assertEqual(run.outcome, "looping", run.ctx)
        low, high = self.image.function_range("_Z10fatal_haltPKc")
        base = run.results.get("image_base") or next(
            int(m, 0) for m in re.findall(r"double\.load base=(\S+)", run.report.output))
        self.assertTrue(base + low <= run.pc < base + high,
                        f"stopped at {run.pc:#x}, not in fatal_halt{run.ctx}")
        self.assertIn("Input is not in the XZ format", run.report.output, run.ctx)
        self.assertFalse(run.report.entered, run.ctx)
        exits = self.calls_named(run, "ExitBootServices")
        self.assertEqual([c.status for c in exits], [EFI_SUCCESS], run.ctx)
        self.check_no_misuse(run)


class DoubleWatchTest(DoubleTestBase):
    """The double itself: an application that leaves boot services and then still asks for
    pool memory and prints is caught at both calls, and its status comes back."""

    def test_calls_after_the_exit_are_violations(self):
        path = os.path.join(dq.arm_build_dir(), "tests", "firmware_double", "misbehaving-app.bin")
        with open(path, "rb") as f:
            app = dataclasses.make_dataclass("App", ["data"])(pe32_application(f.read()))
        run = self.run_case(Case("HYP, HYP MMU on", HYP_CPU, MODE_HYP, True), app)
        self.assertEqual([c.name for c in run.calls],
                         ["GetMemoryMap", "ExitBootServices"], run.ctx)
        self.assertEqual(self.calls_named(run, "ExitBootServices")[0].status, EFI_SUCCESS,
                         run.ctx)
        violations = [text for kind, text in run.events if kind == "violation"]
        self.assertEqual(violations, ["AllocatePool after ExitBootServices",
                                      "ConOut.OutputString after ExitBootServices"], run.ctx)
        self.assertEqual(run.console(), [], run.ctx)
        self.assertEqual(run.events[-1], ("returned", 0x1234), run.ctx)
        with self.assertRaises(AssertionError):
            self.check_no_misuse(run)


class UefiRoadTest(DoubleTestBase):
    def test_whole_road_in_each_state(self):
        for case in ROAD_CASES:
            with self.subTest(case=case.name):
                run = self.check_whole_road(case)
                if case.table_capacity:
                    self.assertIn("EFI stub: ERROR: Failed to install memreserve config table!",
                                  run.console(), run.ctx)
                    refused = next(c for c in run.calls if c.name == "InstallConfigurationTable"
                                   and c["guid"] == GUID["reservation_list"])
                    after = run.calls[run.calls.index(refused):]
                    freed = [c for c in after if c.name == "FreePool"
                             and c["buffer"] == refused["table"]]
                    self.assertEqual(freed, [], "the reservation head was released although the "
                                     f"boot goes on with it allocated{run.ctx}")
                maps = self.calls_named(run, "GetMemoryMap")
                if maps[0].status == 0x80000005:
                    # Fetched again into a buffer 8 descriptors larger than the map.
                    first = run.calls.index(maps[0])
                    self.assertEqual([(c.name, c.fields.get("size")) for c in
                                      run.calls[first + 1:first + 4]],
                                     [("FreePool", None),
                                      ("AllocatePool", maps[0]["needed"] + 8 * DESCRIPTOR_SIZE),
                                      ("GetMemoryMap", maps[0]["needed"] + 8 * DESCRIPTOR_SIZE)],
                                     run.ctx)
                self.assertEqual(maps[0].status == 0x80000005, bool(case.regions), run.ctx)
                exit_at = run.calls.index(self.calls_named(run, "ExitBootServices")[0])
                if "disable_early_pci_dma" in case.options:
                    # Right before the exit, after the final map: the bus-master shutdown,
                    # which finds no PCI device here.
                    self.assertEqual([(c.name, c["protocol"], c.status)
                                      for c in run.calls[exit_at - 1:exit_at]],
                                     [("LocateHandle", GUID["pci_io"], EFI_NOT_FOUND)], run.ctx)
                    self.assertEqual(run.calls[exit_at - 2].name, "GetMemoryMap", run.ctx)
                else:
                    self.assertFalse(any(c.name == "LocateHandle" and c["protocol"] ==
                                         GUID["pci_io"] for c in run.calls), run.ctx)
                if " quiet" in " " + case.options:
                    # Only the mode line, printed before the options are read.
                    self.assertEqual(len(run.console()), 1, run.ctx)
                if case.flags & FLAG_STALE_KEY_AT_EXIT:
                    exits = self.calls_named(run, "ExitBootServices")
                    self.assertEqual([c.status for c in exits],
                                     [EFI_INVALID_PARAMETER, EFI_SUCCESS], run.ctx)
                    # Read again into the same buffer, no new allocation in between.
                    first = run.calls.index(exits[0])
                    between = [c.name for c in run.calls[first + 1:run.calls.index(exits[1])]]
                    self.assertEqual(between, ["GetMemoryMap"], run.ctx)


if __name__ == "__main__":
    unittest.main()
