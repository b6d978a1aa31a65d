"""Host-side harness for booting Dorva images under QEMU.

Two ways in:

- boot(machine, cpu, image, ...) starts the image with QEMU's own loader (-kernel), on a real
  board model;
- boot_bare(cpu, image, image_base, ...) uses "-M none": the harness places the image, the
  boot data and any other blobs in RAM and starts the test loader (tests/loaders), which
  enters the image with the r1, r2 and processor mode asked for.

Both return a Report: what the test kernel said about its entry (registers, modes, whether
its bytes arrived), the files it wrote (boot data, memory dumps), QEMU's output and status.
start_qemu() keeps QEMU running for tests that look at a machine that never reaches the
kernel (through the gdb stub: GdbStub).

Expectations are computed from the image's ELF, never from the running code:
kernel_destination(), RoadPlan (page-table test, self-copy, where each routine runs),
cache_row() (the processor table row a MIDR selects) and expected_boot_page_table().

A boot test reads, for example:

    image = BootImage.find("small", "semihosting")
    report = boot("vexpress-a9", None, image, memory=256, kernel_args=["bootdata", "below"])
    kdest = kernel_destination(image, 0x60010000, report.file("bootdata.bin"))
    plan = road_plan(image, 0x60010000, kdest)
    self.assertKernelEntered(report, kdest, 0x8E0, 0x60000100)      # BootAssertions
    self.assertBootPageTable(image, plan, report, report.file("below.bin"), bytes(0x4000))

The test kernel's command line (kernel_args) asks for files: "bootdata" (the device tree
at r2), "bootdata=LEN" (LEN bytes at r2), "below" (the 16 KiB under its entry),
"dump=NAME@ADDR+LEN" (any range); see tests/kernel/kernel.cpp.

A run ends when QEMU ends, at the timeout, or as soon as the core is found stopped for
good while the harness waits: the harness asks QEMU's monitor for the PC every half second,
and a core that sits on a branch to itself (fatal_halt's loop, an unused vector slot) or
keeps taking an exception at a vector, twice in a row, ends the wait (Report.halted says
where). A broken image thus fails in seconds, not after the whole timeout.

Environment: DORVA_ARM_BUILD_DIR (the cross build tree, required), DORVA_QEMU (the
emulator, default qemu-system-arm), DORVA_QEMU_TIMEOUT (seconds, default 180),
DORVA_KEEP_RUNS=1 (keep each run's working directory for inspection).
"""
import dataclasses
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
import make_test_kernel  # noqa: E402  (the kernel's own builder: header and filler)

QEMU = os.environ.get("DORVA_QEMU", "qemu-system-arm")
DEFAULT_TIMEOUT = float(os.environ.get("DORVA_QEMU_TIMEOUT", "180"))

KERNEL_ENTRY_OFFSET = 0x8000
MEMORY_GUESS_MASK = 0xF8000000
BOOT_PAGE_TABLE_SIZE = 0x4000
DECOMPRESSOR_HEAP_SIZE = 0x10000
PAGE_TABLE_BOUND = 0x103FF8
FDT_MAGIC = 0xD00DFEED

MODE_USR, MODE_FIQ, MODE_IRQ, MODE_SVC = 0x10, 0x11, 0x12, 0x13
MODE_ABT, MODE_HYP, MODE_UND, MODE_SYS = 0x17, 0x1A, 0x1B, 0x1F
PSR_F, PSR_I, PSR_A = 0x40, 0x80, 0x100
SCTLR_M, SCTLR_C = 0x1, 0x4

MOV_PC_LR = 0xE1A0F00E


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def be32(data, offset):
    return struct.unpack_from(">I", data, offset)[0]


def arm_build_dir():
    path = os.environ.get("DORVA_ARM_BUILD_DIR")
    if not path:
        raise RuntimeError("DORVA_ARM_BUILD_DIR must name the cross build tree (<build>/arm)")
    return path


# --------------------------------------------------------------------------- build outputs

class Elf:
    """Symbols of a 32-bit little-endian ELF file: name -> (value, size, is_function)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
        sections = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
        self.symbols = {}
        for sec in sections:
            if sec[1] != 2:  # SHT_SYMTAB
                continue
            strtab = sections[sec[6]]
            for off in range(sec[4], sec[4] + sec[5], 16):
                name_off, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", data, off)
                end = data.index(b"\0", strtab[4] + name_off)
                name = data[strtab[4] + name_off:end].decode()
                kind = info & 0xF
                if not name or name.startswith("$") or kind in (3, 4) or shndx == 0:
                    continue  # mapping symbols, sections, files, undefined
                # Globals win over locals of the same name.
                if name not in self.symbols or (info >> 4) == 1:
                    self.symbols[name] = (value, size, kind == 2)

    def function_at(self, address):
        for name, (value, size, is_function) in self.symbols.items():
            if is_function and value <= address < value + max(size, 1):
                return name
        return None


@dataclasses.dataclass
class CacheRow:
    """The row of cpu_cache_ops_table that a MIDR selects, with its routines' names."""
    index: int        # 1-based, in table order
    value: int
    mask: int
    enable: str       # routine name, or None where the entry returns at once
    disable: str
    flush: str


class BootImage:
    """A built boot image and the symbols of its ELF."""

    def __init__(self, path, elf_path):
        self.path = path
        self.elf_path = elf_path
        with open(path, "rb") as f:
            self.data = f.read()
        self.elf = Elf(elf_path)

    @classmethod
    def find(cls, kernel="small", console="semihosting"):
        """An image built by the cross build around the test kernel of that name."""
        base = os.path.join(arm_build_dir(), "tests", "kernel", f"image-{kernel}-{console}")
        return cls(base + ".img", base + ".elf")

    def sym(self, name):
        try:
            return self.elf.symbols[name][0]
        except KeyError:
            raise KeyError(f"{self.elf_path} has no symbol {name}") from None

    def has_sym(self, name):
        return name in self.elf.symbols

    def function_range(self, name):
        value, size, _ = self.elf.symbols[name]
        return value, value + size

    @property
    def kernel_size(self):
        return u32(self.data, self.sym("decompressed_size_word"))

    @property
    def payload_range(self):
        return self.sym("payload"), self.sym("decompressed_size_word")

    def variant(self, directory, name, data):
        """The same image with other bytes (same layout and symbols), written to directory."""
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        other = BootImage.__new__(BootImage)
        other.path, other.elf_path, other.data, other.elf = path, self.elf_path, bytes(data), self.elf
        return other

    def cache_row(self, midr):
        table = self.sym("cpu_cache_ops_table")
        for index in range(64):
            row = table + 20 * index
            value, mask = u32(self.data, row), u32(self.data, row + 4)
            if (midr ^ value) & mask == 0:
                names = [self._entry_target(row + offset) for offset in (8, 12, 16)]
                return CacheRow(index + 1, value, mask, *names)
        raise AssertionError("cpu_cache_ops_table has no row that matches every MIDR")

    def _entry_target(self, address):
        word = u32(self.data, address)
        if word == MOV_PC_LR:
            return None
        if word >> 24 != 0xEA:
            raise AssertionError(f"cpu_cache_ops_table entry at {address:#x} is {word:#010x}, "
                                 "neither a branch nor a return")
        offset = (word & 0xFFFFFF) << 2
        if offset & 0x2000000:
            offset -= 0x4000000
        target = address + 8 + offset
        return self.elf.function_at(target) or f"code@{target:#x}"


class TestKernel:
    """A built test kernel: its bytes and header (see tests/kernel/make_test_kernel.py)."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        self.header = make_test_kernel.header_fields(self.data)

    @classmethod
    def find(cls, name="small"):
        return cls(os.path.join(arm_build_dir(), "tests", "kernel", f"test-kernel-{name}.bin"))

    @property
    def size(self):
        return len(self.data)

    @property
    def scratch(self):
        return self.header["scratch_start"], self.header["scratch_end"]


def loader_binary():
    with open(os.path.join(arm_build_dir(), "tests", "loaders", "loader.bin"), "rb") as f:
        return f.read()


# Test loader parameter block (tests/loaders/loader.S).
LOADER_MAGIC_OFFSET = 0x04
LOADER_PARAMS = struct.Struct("<5I")       # entry, r1, r2, cpsr, flags at 0x08
LOADER_RESULTS = struct.Struct("<5I")      # svc requests, return, spsr, fault vector, fault lr
LOADER_RESULTS_OFFSET = 0x1C
LOADER_FLAG_VECTORS = 1


def patched_loader(entry, r1, r2, cpsr=0, vectors=False):
    blob = bytearray(loader_binary())
    if blob[LOADER_MAGIC_OFFSET:LOADER_MAGIC_OFFSET + 4] != b"DLDR":
        raise AssertionError("tests/loaders/loader.bin has no parameter block")
    LOADER_PARAMS.pack_into(blob, 0x08, entry, r1 & 0xFFFFFFFF, r2 & 0xFFFFFFFF, cpsr,
                            LOADER_FLAG_VECTORS if vectors else 0)
    return bytes(blob)


def loader_results(blob):
    svc_requests, svc_return, svc_spsr, fault_vector, fault_lr = \
        LOADER_RESULTS.unpack_from(blob, LOADER_RESULTS_OFFSET)
    return dict(svc_requests=svc_requests, svc_return=svc_return, svc_spsr=svc_spsr,
                fault_vector=fault_vector, fault_lr=fault_lr)


# --------------------------------------------------------------------------- device trees

@dataclasses.dataclass
class FdtNode:
    path: str
    props: dict


def parse_fdt(blob):
    """Nodes of a flattened device tree in document order (raw property values)."""
    if be32(blob, 0) != FDT_MAGIC:
        raise ValueError("not a flattened device tree")
    off_struct, off_strings = be32(blob, 8), be32(blob, 12)
    nodes, stack, pos = [], [], off_struct
    while True:
        token = be32(blob, pos)
        pos += 4
        if token == 1:  # FDT_BEGIN_NODE
            end = blob.index(b"\0", pos)
            name = blob[pos:end].decode()
            pos = (end + 4) & ~3
            path = "/" if not stack else (stack[-1].path.rstrip("/") + "/" + name)
            node = FdtNode(path, {})
            nodes.append(node)
            stack.append(node)
        elif token == 2:  # FDT_END_NODE
            stack.pop()
        elif token == 3:  # FDT_PROP
            length, name_off = be32(blob, pos), be32(blob, pos + 4)
            pos += 8
            name_end = blob.index(b"\0", off_strings + name_off)
            stack[-1].props[blob[off_strings + name_off:name_end].decode()] = blob[pos:pos + length]
            pos = (pos + length + 3) & ~3
        elif token == 4:  # FDT_NOP
            pass
        elif token == 9:  # FDT_END
            return nodes
        else:
            raise ValueError(f"bad device-tree token {token:#x}")


def compile_dts(source):
    """Device-tree source to blob, with dtc."""
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"],
                          input=source.encode(), check=True, capture_output=True).stdout


def memory_dts(ranges, address_cells=1, size_cells=1, usable=None, extra=""):
    """A small device tree with one memory node holding ranges ((base, size), ...)."""
    def cells(values):
        out = []
        for value, count in values:
            out += [(value >> 32) & 0xFFFFFFFF, value & 0xFFFFFFFF][2 - count:]
        return " ".join(f"{c:#x}" for c in out)
    reg = cells([v for base, size in ranges for v in ((base, address_cells), (size, size_cells))])
    usable_prop = ""
    if usable is not None:
        u = cells([v for base, size in usable for v in ((base, address_cells), (size, size_cells))])
        usable_prop = f"\t\tdorva,usable-memory = <{u}>;\n"
    return (f"/dts-v1/;\n/ {{\n\t#address-cells = <{address_cells}>;\n"
            f"\t#size-cells = <{size_cells}>;\n\tmodel = \"dorva-test\";\n"
            f"\tmemory@{ranges[0][0]:x} {{\n\t\tdevice_type = \"memory\";\n"
            f"\t\treg = <{reg}>;\n{usable_prop}\t}};\n\tchosen {{ }};\n{extra}}};\n")


def parse_tag_list(blob):
    """QEMU's boot tag list: [(tag, payload words)] up to the end tag."""
    tags, pos = [], 0
    while pos + 8 <= len(blob):
        size, tag = struct.unpack_from("<II", blob, pos)
        if size == 0 or tag == 0:
            break
        words = struct.unpack_from(f"<{size - 2}I", blob, pos + 8) if size > 2 else ()
        tags.append((tag, words))
        pos += 4 * size
    return tags


TAG_CORE, TAG_MEM, TAG_CMDLINE = 0x54410001, 0x54410002, 0x54410009


# --------------------------------------------------------------------------- expectations

def memory_start(guess, blob):
    """Where the image must find the start of RAM: the guess unless the device tree's
    memory nodes say otherwise (an independent model of the image's search)."""
    if blob is None or len(blob) < 4 or be32(blob, 0) != FDT_MAGIC:
        return guess
    try:
        nodes = parse_fdt(blob)
    except (ValueError, IndexError, struct.error):
        return guess

    def root_cells(name):
        value = nodes[0].props.get(name)
        return be32(value, 0) if value is not None and len(value) >= 4 else 1

    ac, sc = root_cells("#address-cells"), root_cells("#size-cells")
    if ac > 2 or sc > 2 or ac == 0 or sc == 0:
        return guess
    lowest = 0xFFFFFFFF
    for node in nodes:
        if node.props.get("device_type", b"").split(b"\0")[0] != b"memory":
            continue
        ranges = node.props.get("dorva,usable-memory", node.props.get("reg"))
        if ranges is None:
            continue
        cells = [be32(ranges, 4 * i) for i in range(len(ranges) // 4)]
        for i in range(0, len(cells) - (ac + sc) + 1, ac + sc):
            address, size_cells = cells[i:i + ac], cells[i + ac:i + ac + sc]
            size = size_cells[-1] | ((size_cells[0] << 32) if sc == 2 else 0)
            if size == 0 or (ac == 2 and address[0] != 0):
                continue
            base = address[-1]
            if base <= guess < base + size:
                return guess
            if base > 0xFFE00000:
                continue  # rounds up past 4 GiB: no start of RAM
            lowest = min(lowest, base)
    if lowest == 0xFFFFFFFF:
        return guess
    return (((lowest - 1) & 0xFFFFFFFF) | 0x1FFFFF) + 1 & 0xFFFFFFFF


def kernel_destination(image, image_base, boot_data):
    """kernel_destination for an image placed at image_base, given the boot data bytes
    (None when r2 points to nothing readable)."""
    guess = (image_base + image.sym("image_entry")) & MEMORY_GUESS_MASK
    return memory_start(guess, boot_data) + KERNEL_ENTRY_OFFSET


@dataclasses.dataclass
class RoadPlan:
    """What the boot-loader road does for one placement, derived from the image's layout."""
    image_base: int
    kernel_destination: int
    kernel_size: int
    deferred: bool            # caches and MMU turned on only after bss is cleared
    moved: bool
    copy_destination: int = 0
    copy_source: int = 0
    copy_length: int = 0

    @property
    def copy_offset(self):
        return self.copy_destination - self.copy_source if self.moved else 0

    @property
    def kernel_end(self):
        return self.kernel_destination + self.kernel_size


def road_plan(image, image_base, kdest):
    size = image.kernel_size
    run = lambda name: image_base + image.sym(name)
    test_pc = run("page_table_test") if image.has_sym("page_table_test") else run("image_entry")
    deferred = test_pc < kdest < image_base + image.sym("bss_end") + PAGE_TABLE_BOUND
    stack_end = run("stack_end")
    if (kdest >= stack_end + DECOMPRESSOR_HEAP_SIZE + BOOT_PAGE_TABLE_SIZE
            or kdest + size <= run("prepare_and_decompress")):
        return RoadPlan(image_base, kdest, size, deferred, False)
    destination = (kdest + size + 0x900) & ~0xFF
    source = run("relocation_reentry") & ~31
    length = (run("data_file_end") - source + 31) & ~31
    return RoadPlan(image_base, kdest, size, deferred, True, destination, source, length)


def running_address(image, plan, name, after_move=True):
    """Where the routine `name` runs: in the moved copy once the image has moved."""
    return plan.image_base + image.sym(name) + (plan.copy_offset if after_move else 0)


def expected_boot_page_table(kdest, code_address, section_attributes):
    """(base, bytes) of the boot page table: a flat map in 1 MiB sections, cacheable in the
    256 MiB window from just below kernel_destination and in the two sections of the code
    that built it, uncached elsewhere."""
    base = (kdest - BOOT_PAGE_TABLE_SIZE) & ~0x3FFF & 0xFFFFFFFF
    window = base & ~0x3FFFF
    window_end = (window + 0x10000000) & 0xFFFFFFFF
    entries = []
    for i in range(4096):
        section = i << 20
        attributes = section_attributes if window <= section < window_end else 0x10
        entries.append(section | 0xC02 | attributes)
    c = code_address >> 20
    for i in (c, c + 1):
        if i < 4096:
            entries[i] = (i << 20) | 0xC04 | section_attributes
    return base, struct.pack("<4096I", *entries)


V4_STYLE_ENABLES = ("mmu_v4_enable", "v6_enable", "faraday_enable")


def page_table_expectation(image, plan, midr, id_mmfr0=None):
    """(base, bytes) of the page table the image builds on this core, or None when its row
    builds none (no enable routine, a protection unit, or a v7 core without an MMU)."""
    row = image.cache_row(midr)
    if row.enable in V4_STYLE_ENABLES:
        attributes = 0x1E
    elif row.enable == "mmu_v7_enable" and id_mmfr0 is not None and id_mmfr0 & 0xF:
        attributes = 0x0E
    else:
        return None
    builder = "build_boot_page_table" if image.has_sym("build_boot_page_table") else row.enable
    # Built at once by the original, or after bss is cleared by whichever copy runs then.
    code = running_address(image, plan, builder, after_move=plan.deferred)
    return expected_boot_page_table(plan.kernel_destination, code, attributes)


# --------------------------------------------------------------------------- running QEMU

@dataclasses.dataclass
class Report:
    argv: list
    returncode: int
    lines: list               # [(seconds since QEMU started, text)], the guest's output
    stderr: str
    files: dict               # files the kernel wrote: name -> bytes
    timed_out: bool
    elapsed: float
    values: dict = dataclasses.field(default_factory=dict)
    halted: "Halt" = None     # set when the run was ended early because the core had stopped

    def __post_init__(self):
        for _, line in self.lines:
            m = re.match(r"kernel\.(\w+)=(\S+)$", line)
            if m:
                self.values.setdefault(m.group(1), m.group(2))

    @property
    def output(self):
        return "\n".join(line for _, line in self.lines)

    @property
    def entered(self):
        return any(line == "kernel.entered" for _, line in self.lines)

    @property
    def entry_seconds(self):
        """Seconds from QEMU's start to the kernel's first words, or None."""
        return next((t for t, line in self.lines if line == "kernel.entered"), None)

    def value(self, key):
        if key not in self.values:
            raise AssertionError(f"the kernel did not report {key}\n{self.describe()}")
        return int(self.values[key], 0)

    r0 = property(lambda self: self.value("r0"))
    r1 = property(lambda self: self.value("r1"))
    r2 = property(lambda self: self.value("r2"))
    cpsr = property(lambda self: self.value("cpsr"))
    sctlr = property(lambda self: self.value("sctlr"))
    hsctlr = property(lambda self: self.value("hsctlr"))
    midr = property(lambda self: self.value("midr"))
    entry = property(lambda self: self.value("entry"))
    # Reported only by cores with the CPUID scheme.
    id_mmfr0 = property(lambda self: self.value("id_mmfr0") if "id_mmfr0" in self.values
                        else None)

    @property
    def mode(self):
        return self.cpsr & 0x1F

    @property
    def bytes_intact(self):
        return self.values.get("bytes") == "intact"

    def file(self, name):
        if name not in self.files:
            raise AssertionError(f"the kernel wrote no file {name}\n{self.describe()}")
        return self.files[name]

    def describe(self, tail=40):
        out = "\n".join(line for _, line in self.lines[-tail:])
        err = "\n".join(self.stderr.splitlines()[-tail:])
        if self.halted is not None:
            state = f"stopped early: {self.halted}"
        else:
            state = "timed out" if self.timed_out else f"exit status {self.returncode}"
        return (f"QEMU {state} after {self.elapsed:.1f} s\n  command: {' '.join(self.argv)}\n"
                f"  guest output (last lines):\n{out}\n  QEMU stderr:\n{err}")


BRANCH_TO_SELF = 0xEAFFFFFE
VECTOR_PAGES = (0x00000000, 0xFFFF0000)
HALT_POLL_SECONDS = 0.5


@dataclasses.dataclass
class Halt:
    """Where a core that can no longer go anywhere was found."""
    pc: int
    cpsr: int
    reason: str

    def __str__(self):
        return f"{self.reason} at PC {self.pc:#010x} (CPSR {self.cpsr:#010x})"


EFI_MEMORY_RUNTIME = 1 << 63


@dataclasses.dataclass
class Descriptor:
    type: int
    physical: int
    virtual: int
    pages: int
    attribute: int

    @property
    def end(self):
        return self.physical + self.pages * 0x1000

    @property
    def runtime(self):
        return bool(self.attribute & EFI_MEMORY_RUNTIME)


def memory_map(blob, desc_size):
    """The descriptors of a UEFI memory map, walked with the firmware's stride."""
    out = []
    for off in range(0, len(blob) - desc_size + 1, desc_size):
        kind, = struct.unpack_from("<I", blob, off)
        physical, virtual, pages, attribute = struct.unpack_from("<4Q", blob, off + 8)
        out.append(Descriptor(kind, physical, virtual, pages, attribute))
    return out


def connect_unix(path, timeout):
    """A stream socket connected to the unix socket at path, waiting up to timeout seconds
    for QEMU to create it; reads and writes then time out after the same time."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    while True:
        try:
            sock.connect(path)
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            if time.monotonic() > deadline:
                sock.close()
                raise
            time.sleep(0.05)


class Monitor:
    """QEMU's human monitor on its unix socket: register and memory reads of a running
    guest, without stopping it (the gdb stub stays free for the tests)."""

    PROMPT = b"(qemu) "

    def __init__(self, path, timeout=10):
        self.sock = connect_unix(path, timeout)
        self._buffer = b""
        self._until_prompt()

    def _until_prompt(self):
        while self.PROMPT not in self._buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("QEMU's monitor closed the connection")
            self._buffer += chunk
        out, _, self._buffer = self._buffer.partition(self.PROMPT)
        # The monitor echoes the line with terminal escapes: keep the plain text.
        return re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", out).decode(errors="replace")

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self._until_prompt()

    def pc_and_cpsr(self):
        text = self.command("info registers")
        pc = re.search(r"R15=([0-9a-fA-F]{8})", text)
        psr = re.search(r"PSR=([0-9a-fA-F]{8})", text)
        if not pc or not psr:
            raise ConnectionError(f"no PC or PSR in the monitor's answer {text!r}")
        return int(pc.group(1), 16), int(psr.group(1), 16)

    def word(self, address):
        """The word at a physical address (the image's own maps are flat)."""
        text = self.command(f"xp /1wx {address:#x}")
        m = re.search(r":\s*0x([0-9a-fA-F]+)", text)
        if not m:
            raise ConnectionError(f"no word in the monitor's answer {text!r}")
        return int(m.group(1), 16)

    def close(self):
        self.sock.close()


def stopped_core(monitor):
    """A Halt when the core sits where nothing but a reset moves it: a branch to itself
    (fatal_halt's loop, the unused slots of the HYP vectors) or, in abort or undefined
    mode, a vector slot (an exception that keeps recurring); otherwise None."""
    pc, cpsr = monitor.pc_and_cpsr()
    if monitor.word(pc) == BRANCH_TO_SELF:
        return Halt(pc, cpsr, "branch to itself")
    if cpsr & 0x1F in (MODE_ABT, MODE_UND) and (pc & ~0x1F) in VECTOR_PAGES:
        return Halt(pc, cpsr, "exception loop at a vector")
    return None


class Qemu:
    """A running QEMU whose guest output is read line by line with timestamps.

    While the harness waits (wait(), wait_for_output()), it looks at the core through the
    monitor every HALT_POLL_SECONDS: a core found stopped (stopped_core) at the same place
    twice in a row cannot reach anything more, so the wait ends then instead of at the
    timeout. halt_watch=False waits for the end or the timeout alone."""

    def __init__(self, argv, workdir, timeout, halt_watch=True):
        self.argv, self.workdir, self.timeout = argv, workdir, timeout
        self.halt_watch = halt_watch and any("monitor.sock" in a for a in argv)
        self.halted = None
        self._monitor = None
        self._last_stop = None
        self.lines, self._partial = [], b""
        self._cond = threading.Condition()
        self.start = time.monotonic()
        self.proc = subprocess.Popen(argv, cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._stderr = []
        self._threads = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._threads:
            t.start()

    def _read_stdout(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            now = time.monotonic() - self.start
            with self._cond:
                data = self._partial + chunk
                *complete, self._partial = data.split(b"\n")
                for line in complete:
                    self.lines.append((now, line.decode(errors="replace").rstrip("\r")))
                self._cond.notify_all()
        with self._cond:
            if self._partial:
                self.lines.append((time.monotonic() - self.start,
                                   self._partial.decode(errors="replace")))
                self._partial = b""
            self._cond.notify_all()

    def _read_stderr(self):
        self._stderr.append(self.proc.stderr.read().decode(errors="replace"))

    def text(self):
        with self._cond:
            return "\n".join(line for _, line in self.lines) + "\n" + \
                self._partial.decode(errors="replace")

    def check_halted(self):
        """Looks at the core once; returns the Halt once it has been found stopped at the
        same place on two looks in a row (and keeps it in self.halted), else None."""
        if not self.halt_watch or self.halted is not None:
            return self.halted
        try:
            if self._monitor is None:
                self._monitor = Monitor(os.path.join(self.workdir, "monitor.sock"))
            stop = stopped_core(self._monitor)
        except (OSError, ConnectionError):
            return None                        # QEMU is ending, or not up yet
        last, self._last_stop = self._last_stop, stop
        if stop is not None and last is not None and (stop.pc, stop.cpsr) == (last.pc, last.cpsr):
            self.halted = stop
        return self.halted

    def wait_for_output(self, text, timeout=None):
        """True once the guest has printed text (across line ends); False on exit, on
        timeout, or once the core has stopped without printing it (QEMU is left running)."""
        deadline = time.monotonic() + (timeout or self.timeout)
        next_look = time.monotonic() + HALT_POLL_SECONDS
        with self._cond:
            while True:
                joined = "\n".join(line for _, line in self.lines) + "\n" + \
                    self._partial.decode(errors="replace")
                if text in joined:
                    return True
                if self.proc.poll() is not None and not self._threads[0].is_alive():
                    return False
                now = time.monotonic()
                left = deadline - now
                if left <= 0:
                    return False
                if now >= next_look:
                    next_look = now + HALT_POLL_SECONDS
                    self._cond.release()
                    try:
                        halted = self.check_halted()
                    finally:
                        self._cond.acquire()
                    if halted is not None:
                        # Output written before the stop may still be in the pipe.
                        self._cond.wait(0.2)
                        joined = "\n".join(line for _, line in self.lines) + "\n" + \
                            self._partial.decode(errors="replace")
                        return text in joined
                self._cond.wait(min(left, next_look - now, 0.5))

    def wait_until_halted(self, timeout=None):
        """Waits until the core has stopped (returns the Halt) or QEMU has ended or the
        timeout has passed (returns None). QEMU is left running."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.check_halted() is not None:
                return self.halted
            time.sleep(HALT_POLL_SECONDS)
        return None

    def wait(self, timeout=None):
        """Waits for QEMU to end, and kills it on timeout or once the core is found
        stopped for good (self.halted). Returns True when it ended by itself."""
        deadline = time.monotonic() + (timeout or self.timeout)
        ended = False
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                self.proc.wait(timeout=min(left, HALT_POLL_SECONDS))
                ended = True
                break
            except subprocess.TimeoutExpired:
                pass
            if self.check_halted() is not None:
                break
        self.stop()
        return ended

    def read_memory(self, address, length):
        """length bytes of physical memory from address, read through the monitor while
        the guest runs or sits stopped."""
        name = f"in-memory-{address:x}-{length:x}.bin"
        path = os.path.join(self.workdir, name)
        if self._monitor is None:
            self._monitor = Monitor(os.path.join(self.workdir, "monitor.sock"))
        self._monitor.command(f"pmemsave {address:#x} {length:#x} {name}")
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        if len(data) != length:
            raise ConnectionError(f"the monitor saved {len(data)} of {length:#x} bytes")
        return data

    def stop(self):
        if self._monitor is not None:
            self._monitor.close()
            self._monitor = None
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._threads:
            t.join(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                stream.close()

    def gdb(self):
        return GdbStub(os.path.join(self.workdir, "gdb.sock"))

    def report(self, timed_out):
        files = {}
        for name in os.listdir(self.workdir):
            path = os.path.join(self.workdir, name)
            if os.path.isfile(path) and not name.endswith(".sock") and not name.startswith("in-"):
                with open(path, "rb") as f:
                    files[name] = f.read()
        return Report(self.argv, self.proc.returncode, list(self.lines),
                      "".join(self._stderr), files, timed_out and self.halted is None,
                      time.monotonic() - self.start, halted=self.halted)

    def remove_workdir(self):
        if os.environ.get("DORVA_KEEP_RUNS") == "1":
            print(f"run kept in {self.workdir}", file=sys.stderr)
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.remove_workdir()


class GdbStub:
    """A minimal client of QEMU's gdb stub over its unix socket. Connecting stops the guest;
    close() detaches and lets it run on."""

    def __init__(self, path, timeout=30):
        self.timeout = timeout
        self.sock = connect_unix(path, timeout)
        self._buffer = b""
        self.command("?")

    def _send(self, payload):
        body = payload.encode()
        self.sock.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xFF))
        while True:
            ack = self._read(1)
            if ack == b"+":
                return
            if ack == b"-":
                self.sock.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xFF))

    def _read(self, n):
        while len(self._buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("gdb stub closed the connection")
            self._buffer += chunk
        out, self._buffer = self._buffer[:n], self._buffer[n:]
        return out

    def _receive(self):
        while self._read(1) != b"$":
            pass
        body = b""
        while True:
            c = self._read(1)
            if c == b"#":
                break
            body += c
        self._read(2)
        self.sock.sendall(b"+")
        return body.decode()

    def command(self, payload):
        self._send(payload)
        return self._receive()

    def resume(self):
        """Lets the guest run on, without waiting for it to stop."""
        self._send("c")

    def wait_stop(self, seconds):
        """The stop reply of a resumed guest, or None while it still runs after seconds."""
        self.sock.settimeout(seconds)
        try:
            return self._receive()
        except socket.timeout:
            return None
        finally:
            self.sock.settimeout(self.timeout)

    def interrupt(self):
        """Stops a resumed guest; returns its stop reply."""
        self.sock.sendall(b"\x03")
        return self._receive()

    def registers(self):
        """r0-r15 and CPSR, from the 'g' packet (the core layout without a target
        description: r0-r15, eight 12-byte FPA registers, FPS, CPSR)."""
        raw = bytes.fromhex(self.command("g"))
        if len(raw) < 168:
            raise ConnectionError(f"gdb stub gave {len(raw)} bytes of registers")
        return list(struct.unpack_from("<16I", raw)) + [u32(raw, 164)]

    def pc(self):
        return self.registers()[15]

    def cpsr(self):
        return self.registers()[16]

    def read_memory(self, address, length):
        out = bytearray()
        while length:
            n = min(length, 0x800)
            reply = self.command(f"m{address:x},{n:x}")
            if reply.startswith("E"):
                raise ConnectionError(f"gdb stub cannot read {address:#x}: {reply}")
            out += bytes.fromhex(reply)
            address, length = address + n, length - n
        return bytes(out)

    def close(self):
        try:
            self._send("D")
            self._receive()
        except (OSError, ConnectionError):
            pass
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _workdir():
    # Unix socket paths are short: keep the directory name short too.
    base = os.environ.get("TMPDIR", "/tmp")
    if len(base) > 60:
        base = "/tmp"
    return tempfile.mkdtemp(prefix="dorva-qemu-", dir=base)


def _semihosting_args(kernel_args, userspace=False):
    words = ["dorva-test-kernel"] + list(kernel_args)
    config = "enable=on,target=native,chardev=con0"
    if userspace:
        config += ",userspace=on"
    for word in words:
        config += ",arg=" + word.replace(",", ",,")
    return ["-semihosting-config", config]


def qemu_command(machine_args, semihosting=True, kernel_args=(), gdb=False, userspace=False):
    argv = [QEMU, *machine_args, "-display", "none",
            "-monitor", "unix:monitor.sock,server=on,wait=off",
            "-chardev", "stdio,id=con0,mux=on"]
    if semihosting:
        argv += _semihosting_args(kernel_args, userspace)
    if gdb:
        argv += ["-gdb", "unix:gdb.sock,server=on,wait=off"]
    return argv


def board_args(machine, cpu=None, memory="512M", image=None, dtb=None, extra=()):
    args = ["-M", machine, "-m", str(memory), "-nic", "none", "-audiodev", "none,id=snd0",
            "-serial", "chardev:con0"]
    if cpu:
        args += ["-cpu", cpu]
    if image is not None:
        args += ["-kernel", image.path if isinstance(image, BootImage) else image]
    if dtb is not None:
        args += ["-dtb", dtb]
    return args + list(extra)


def start_qemu(machine_args, semihosting=True, kernel_args=(), gdb=False, userspace=False,
               timeout=None, workdir=None, inputs=()):
    """Starts QEMU in a fresh working directory (where the kernel's files land). inputs are
    (name, bytes) written there first, as "in-NAME", and may be named in machine_args as
    such."""
    workdir = workdir or _workdir()
    for name, data in inputs:
        with open(os.path.join(workdir, "in-" + name), "wb") as f:
            f.write(data)
    argv = qemu_command(machine_args, semihosting, kernel_args, gdb, userspace)
    return Qemu(argv, workdir, timeout or DEFAULT_TIMEOUT)


def _finish(q):
    ended = q.wait()
    report = q.report(timed_out=not ended)
    q.remove_workdir()
    return report


def boot(machine, cpu, image, dtb=None, memory="512M", extra=(), semihosting=True,
         kernel_args=(), timeout=None):
    """Boots with QEMU's own loader (-kernel). dtb is a blob (bytes) or None; image a
    BootImage or a path (a raw kernel, for comparisons). Waits for QEMU to end."""
    inputs = [("boot.dtb", dtb)] if dtb is not None else []
    args = board_args(machine, cpu, memory, image, "in-boot.dtb" if dtb is not None else None,
                      extra)
    return _finish(start_qemu(args, semihosting, kernel_args, timeout=timeout, inputs=inputs))


@dataclasses.dataclass
class Placement:
    address: int
    data: bytes
    name: str = "blob"


def address_pattern(start, length):
    """A fill whose every word depends on its address (never zero in practice), so that a
    stray write, a misplaced copy or a part left unwritten shows."""
    first = start & ~3
    count = (start + length - first + 3) // 4
    words = (((a * 0x9E3779B1) ^ 0xC0DEC0DE) & 0xFFFFFFFF for a in range(first, first + 4 * count, 4))
    data = struct.pack(f"<{count}I", *words)
    return data[start - first:start - first + length]


def initial_memory(placements, start, length):
    """What [start, start + length) holds when QEMU starts: the placements' bytes, zero
    elsewhere (QEMU's RAM starts zeroed)."""
    out = bytearray(length)
    for p in placements:
        low, high = max(start, p.address), min(start + length, p.address + len(p.data))
        if low < high:
            out[low - start:high - start] = p.data[low - p.address:high - p.address]
    return bytes(out)


def bare_args(cpu, memory, placements, loader_address, cpu_extra=""):
    args = ["-M", "none", "-nodefaults", "-cpu", cpu + cpu_extra, "-m", str(memory)]
    for i, p in enumerate(placements):
        args += ["-device", f"loader,file=in-{i}-{p.name},addr={p.address:#x},force-raw=on"]
    args += ["-device", f"loader,file=in-loader,addr={loader_address:#x},force-raw=on,cpu-num=0"]
    return args


def start_bare(cpu, image, image_base, r1=0, r2=0, cpsr=0, vectors=False, memory="256M",
               placements=(), loader_address=0x0FF00000, semihosting=True, kernel_args=(),
               gdb=False, userspace=False, timeout=None, cpu_extra="", held=False):
    """Starts "-M none" with the test loader entering the image at image_base. placements
    are further Placement blobs (boot data, canary windows); image may be None when a
    placement already holds it. held: the core waits for the gdb stub's first "c"."""
    blobs = list(placements)
    if image is not None:
        blobs.insert(0, Placement(image_base, image.data, "image"))
    inputs = [(f"{i}-{p.name}", p.data) for i, p in enumerate(blobs)]
    inputs.append(("loader", patched_loader(image_base, r1, r2, cpsr, vectors)))
    args = bare_args(cpu, memory, blobs, loader_address, cpu_extra)
    if held:
        args.append("-S")
    return start_qemu(args, semihosting, kernel_args, gdb, userspace, timeout, inputs=inputs)


def boot_bare(cpu, image, image_base, **kwargs):
    """Like start_bare, and waits for QEMU to end."""
    return _finish(start_bare(cpu, image, image_base, **kwargs))


def machine_dtb(machine_args):
    """The device tree that QEMU hands over for these machine arguments (after its own
    fix-ups), through dumpdtb."""
    workdir = _workdir()
    try:
        args = list(machine_args)
        i = args.index("-M")
        args[i + 1] += ",dumpdtb=machine.dtb"
        subprocess.run([QEMU, *args, "-display", "none", "-chardev", "null,id=con0"],
                       cwd=workdir, check=True, capture_output=True, timeout=DEFAULT_TIMEOUT)
        with open(os.path.join(workdir, "machine.dtb"), "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# --------------------------------------------------------------------------- assertions

class BootAssertions:
    """Mix-in for unittest.TestCase: the checks every successful boot must pass."""

    def assertKernelEntered(self, report, kdest, r1, r2, mode=MODE_SVC):
        """Entered at kdest by the boot hand-over convention with every byte in place."""
        self.assertTrue(report.entered, f"the kernel was never entered\n{report.describe()}")
        ctx = f"\n{report.describe()}"
        self.assertEqual(report.entry, kdest,
                         f"kernel entered at {report.entry:#x}, not at kernel_destination "
                         f"{kdest:#x}{ctx}")
        self.assertEqual(report.r0, 0, f"r0 = {report.r0:#x} at the kernel's entry{ctx}")
        self.assertEqual(report.r1, r1 & 0xFFFFFFFF,
                         f"r1 = {report.r1:#x}, not the machine number {r1:#x}{ctx}")
        self.assertEqual(report.r2, r2, f"r2 = {report.r2:#x}, not the boot data {r2:#x}{ctx}")
        self.assertEqual(report.mode, mode,
                         f"kernel entered in mode {report.mode:#x}, not {mode:#x}{ctx}")
        control = report.hsctlr if mode == MODE_HYP else report.sctlr
        self.assertEqual(control & (SCTLR_M | SCTLR_C), 0,
                         f"MMU or data cache still on at the kernel's entry "
                         f"(control register {control:#010x}){ctx}")
        self.assertEqual(report.cpsr & (PSR_I | PSR_F), PSR_I | PSR_F,
                         f"IRQ and FIQ not both masked (CPSR {report.cpsr:#010x}){ctx}")
        self.assertEqual(report.values.get("bytes"), "intact",
                         f"the kernel's bytes did not all arrive: code "
                         f"{report.values.get('code')}, filler {report.values.get('filler')} "
                         f"(first bad byte at {report.values.get('filler_bad_at')}), "
                         f"scratch {report.values.get('scratch')}{ctx}")
        self.assertEqual(report.returncode, 0, f"the kernel's exit status{ctx}")

    def assertBootPageTable(self, image, plan, report, below, before):
        """below: the 16 KiB under the kernel's entry as the kernel found them; before: what
        was there when QEMU started. Where the core's row builds a page table it must be
        exactly right; otherwise the region must be untouched. Returns whether a table was
        expected."""
        row = image.cache_row(report.midr)
        expected = page_table_expectation(image, plan, report.midr, report.id_mmfr0)
        where = (f"row {row.index} ({row.enable or 'no enable routine'}) for MIDR "
                 f"{report.midr:#010x}, deferred={plan.deferred}, moved={plan.moved}")
        if expected is None:
            self.assertTrue(below == before, f"no boot page table is due on {where}, yet the "
                            f"16 KiB below kernel_destination changed")
            return False
        table_base, table = expected
        self.assertEqual(table_base, plan.kernel_destination - BOOT_PAGE_TABLE_SIZE)
        if below != table:
            bad = next(i for i in range(0, len(table), 4) if below[i:i + 4] != table[i:i + 4])
            self.fail(f"boot page table differs at entry {bad // 4} (section "
                      f"{(bad // 4) << 20:#010x}): {u32(below, bad):#010x}, expected "
                      f"{u32(table, bad):#010x}; {where}")
        return True
