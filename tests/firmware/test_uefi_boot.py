"""Real UEFI boots: AAVMF32 on QEMU `virt` starts the image from its shell with load options
(tests/firmware/uefi_qemu.py), the stub hands over, the decompressor enters the test kernel,
and the kernel writes out what it was given (its "uefi" command). Each case of the table is
one boot; the boots run side by side, each in a directory of its own, and every test then
checks one of them.

Every successful boot is checked the same way: the kernel entered by the hand-over
convention (r0 = 0, r1 = 0xFFFFFFFF, r2 = the hand-over tree, MMU and data cache off, the
interrupt masks as the firmware left them) at kernel_base + 0x8000 with its bytes intact; a
packed tree in r2 without reservations, built from the tree the stub started from, whose
/chosen holds the command line, the initrd, the system table and the final memory map; in
that map the kernel's reserved region, the initrd, the tree and the map itself as
EfiLoaderData and every runtime region at the virtual address the placement rule gives (or
at its physical address under "novamap"), with the system table's own pointers converted to
match; among the configuration tables the processor-state record and the empty reservation
list head, and the seed, screen and event-log tables exactly when their device is there;
the stub's console lines. The case adds what its options and devices change.

DORVA_UEFI_PARALLEL (default 4) sets how many boots run at a time."""
import concurrent.futures
import dataclasses
import os
import random
import struct
import unittest

import uefi_qemu as uq
from uefi_qemu import dq

MODE_SVC = 0x13
PSR_MASKS = 0x1C0                     # A, I, F
SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000
KERNEL_BASE_ALIGN = 0x200000
KERNEL_RESERVE_OFFSET, KERNEL_RESERVE_SIZE = 0x3000, 0x2000000
HANDOVER_TREE_SIZE = 0x200000
PLACEHOLDER_32 = 0xFFFFFFFF
STUB_CHOSEN = ("bootargs", "dorva,initrd-start", "dorva,initrd-end", "dorva,uefi-system-table",
               "dorva,uefi-mmap-start", "dorva,uefi-mmap-size", "dorva,uefi-mmap-desc-size",
               "dorva,uefi-mmap-desc-ver")

# A board tree of the test's own: two reservations the stub must drop, a /chosen whose
# bootargs it must replace and whose other property it must keep.
BOARD_DTS = """/dts-v1/;
/memreserve/ 0x48000000 0x1000;
/memreserve/ 0x49000000 0x2000;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  model = "dorva-test-board";
  compatible = "dorva,test-board";
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; };
  chosen { bootargs = "from the file"; dorva,test-marker = "kept"; };
};
"""

BARE_DTS = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>; model = "dorva-bare-board"; };
"""

RNG_BEHIND_BRIDGE = ("-device", "pcie-root-port,id=rp0,bus=pcie.0,chassis=1",
                     "-device", "virtio-rng-pci,bus=rp0")
# Configuration space of virt's PCIe host (ECAM at 0x3f000000 with this firmware): the first
# four functions of bus 0, and function 0 of bus 1, behind the root port.
ECAM, PCI_DEVICES = 0x3F000000, 4
PCI_DUMPS = (f"dump=pci-bus0.bin@{ECAM:#x}+{PCI_DEVICES << 15:#x}",
             f"dump=pci-bus1.bin@{ECAM + (1 << 20):#x}+0x1000")
# EfiLoaderData that may stay behind a failed boot: the records left installed.
RECORD_PAGES = 16
# What the kernel writes of each configuration table (enough for the TPM's event logs).
TABLE_BYTES = 0x4000
PCI_BUS_MASTER = 0x4
PCI_CLASS_BRIDGE = 0x0604


def initrd_bytes(size=300 * 1024 + 123):
    rng = random.Random(size)
    return bytes(rng.getrandbits(8) for _ in range(size))


@dataclasses.dataclass
class Case:
    name: str
    options: str
    tree: str = "firmware"            # where the hand-over tree comes from: "file", "firmware"
    initrd: bytes = None              # installed with the shell's initrd command
    files: dict = dataclasses.field(default_factory=dict)
    quiet: bool = False
    image: tuple = ("small", "semihosting")   # test kernel, console of the image
    removable: bool = False           # started by the boot manager as EFI/BOOT/BOOTARM.EFI
    cpu: str = "cortex-a15"
    extra: tuple = ()                 # further QEMU arguments (devices)
    answers: dict = None              # the stub's prompts and the keys typed at them
    screen: tuple = None              # (width, height) of the screen description expected
    pci: bool = False                 # the kernel dumps PCI configuration space (PCI_DUMPS)
    tpm: bool = False                 # a software TPM 2.0 on the TPM-TIS device
    # ERROR lines of a case that still boots, or of one that must not boot; for the latter
    # also the image's status when it returns.
    errors: tuple = ()
    status: int = None
    bootargs_length: int = None       # where the command line is cut, if it is

    @property
    def bootargs(self):
        text = f"{uq.IMAGE_NAME} {self.options}".encode()
        return text[:self.bootargs_length] + b"\0"

    @property
    def novamap(self):
        return "efi=novamap" in self.options.split()

    @property
    def initrd_expected(self):
        return self.initrd is not None and "noinitrd" not in self.options.split()


CASES = [
    Case("dtb_file_with_initrd", "dtb=board.dtb console=ttyAMA0", tree="file",
         initrd=initrd_bytes(), files={"board.dtb": uq.compile_dts(BOARD_DTS)}),
    Case("firmware_tree_with_initrd", "console=ttyAMA0 rw", initrd=initrd_bytes(4097)),
    Case("firmware_tree_without_initrd_release_image", "console=ttyAMA0",
         image=("small", "none")),
    Case("cortex_a7", "console=ttyAMA0", initrd=initrd_bytes(), cpu="cortex-a7"),
    # No load options at all: the command line is empty and no "bootargs" is written.
    Case("removable_media_file_without_options", "", removable=True),
    # Options typed in a UTF-16 script reach the kernel as UTF-8; a line of 1024 bytes or
    # more is cut at its last space before the limit.
    Case("non_ascii_options", "console=ttyAMA0 greeting=grüße€ \U0001D11E"),
    Case("long_command_line", " ".join(["abcdefghi"] * 110), bootargs_length=1019,
         errors=("ERROR: Command line is too long: truncated to 1019 bytes",)),
    # A linear framebuffer (ramfb): the mode list, its key wait ended by a key, and the
    # screen description of the current mode.
    Case("graphics_mode_list", "video=efifb:list console=ttyAMA0", extra=("-device", "ramfb"),
         answers={"Press any key to continue": b"\r"}, screen=(800, 600)),
    # The modes offered are 640x480, 800x600 (current) and 1024x768.
    Case("graphics_mode_by_resolution", "video=efifb:1024x768 console=ttyAMA0",
         extra=("-device", "ramfb"), screen=(1024, 768)),
    Case("graphics_mode_auto", "video=efifb:auto", extra=("-device", "ramfb"),
         screen=(1024, 768)),
    Case("graphics_mode_by_number", "video=efifb:mode=0", extra=("-device", "ramfb"),
         screen=(640, 480)),
    Case("graphics_mode_out_of_range", "video=efifb:mode=9", extra=("-device", "ramfb"),
         screen=(800, 600), errors=("ERROR: Requested mode is invalid",)),
    # A random-number generator behind a PCIe root port: 32 fresh seed bytes in ACPI-reclaim
    # memory. Bus mastering stays as the firmware left it, unless the stub is asked to shut
    # it down: then the bridge loses it and the driver of the device behind it is
    # disconnected (which turns the device's own bus mastering off).
    Case("rng_seed_behind_a_bridge", "console=ttyAMA0", initrd=initrd_bytes(),
         extra=RNG_BEHIND_BRIDGE, pci=True),
    Case("pci_dma_shut_down", "efi=disable_early_pci_dma console=ttyAMA0",
         extra=RNG_BEHIND_BRIDGE, pci=True),
    # A TPM: the firmware's event log, copied whole, in a table of the stub's own.
    Case("tpm_event_log", "console=ttyAMA0", tpm=True),
    Case("noinitrd", "noinitrd console=ttyAMA0", initrd=initrd_bytes()),
    Case("novamap", "efi=novamap console=ttyAMA0", initrd=initrd_bytes()),
    Case("quiet", "quiet console=ttyAMA0", initrd=initrd_bytes(), quiet=True),
    # A tree without /chosen gets one; the 16 MiB kernel of the demo fits its reserved region.
    Case("dtb_file_without_chosen_large_kernel", "dtb=bare.dtb", tree="file",
         files={"bare.dtb": uq.compile_dts(BARE_DTS)}, image=("large", "none")),
    # Boots that must fail hand back what they took: the shell's memory map before and after
    # differs by no more than the records that stay installed (a few pages), where the kernel's
    # reserved region alone is 8192 pages, the tree's buffer 512 and the initrd 76.
    Case("dtb_file_not_a_tree", "dtb=junk.dtb", files={"junk.dtb": bytes(range(256)) * 4},
         initrd=initrd_bytes(), status=0x80000001,
         errors=("ERROR: Device Tree header not valid!",
                 "ERROR: Unable to construct new device tree.",
                 "ERROR: Failed to update FDT and exit boot services")),
    Case("dtb_file_missing", "dtb=absent.dtb", initrd=initrd_bytes(), status=0x8000000E,
         errors=("ERROR: Failed to open file: absent.dtb",
                 "ERROR: Failed to load device tree!")),
]

_reports = {}


def boot_all():
    workers = min(len(CASES), int(os.environ.get("DORVA_UEFI_PARALLEL", "4")))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {case.name: pool.submit(uq.boot_uefi, dq.BootImage.find(*case.image),
                                          case.options, case.files, case.initrd,
                                          removable=case.removable, cpu=case.cpu,
                                          extra=case.extra, answers=case.answers,
                                          tpm=case.tpm, memmap=case.status is not None,
                                          kernel_args=(f"uefi={TABLE_BYTES:#x}",)
                                          + (PCI_DUMPS if case.pci else ()))
                   for case in CASES}
        for name, future in futures.items():
            _reports[name] = future.result()


class UefiBootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not _reports:
            boot_all()

    # ------------------------------------------------------------------ checks

    def check_case(self, case):
        report = _reports[case.name]
        ctx = "\n" + report.describe()
        if case.status is not None:
            self.assertEqual(report.outcome, "returned", ctx)
            self.assertEqual(report.status, case.status,
                             f"image status {report.status_name}{ctx}")
            for line in case.errors:
                self.assertIn(line, report.stub_lines, ctx)
            self.assertFalse(report.entered, ctx)
            pages = report.loader_data_pages()
            self.assertEqual(len(pages), 2, f"the shell's memory maps{ctx}")
            self.assertLess(pages[1] - pages[0], RECORD_PAGES,
                            f"EfiLoaderData grew from {pages[0]} to {pages[1]} pages while the "
                            f"image failed{ctx}")
            return
        self.assertEqual(report.outcome, "kernel-exit", ctx)
        self.check_entry(report, ctx)
        tree = report.file("uefi-tree.dtb")
        chosen = self.check_tree(case, report, tree, ctx)
        descriptors = self.check_memory_map(case, report, chosen, ctx)
        tables = self.check_configuration_tables(report, chosen, ctx)
        self.check_runtime_addresses(case, report, descriptors, tables, ctx)
        self.check_screen(case, report, tables, ctx)
        self.check_seed(case, report, descriptors, ctx)
        if case.pci:
            self.check_pci(case, report, ctx)
        self.check_tpm_log(case, tables, ctx)
        self.check_console(case, report, ctx)

    def check_entry(self, report, ctx):
        self.assertEqual(report.returncode, 0, f"the kernel's bytes did not all arrive{ctx}")
        self.assertEqual(report.values.get("bytes"), "intact", ctx)
        self.assertEqual(report.r0, 0, ctx)
        self.assertEqual(report.r1, 0xFFFFFFFF, ctx)
        self.assertEqual(report.mode, MODE_SVC, f"CPSR {report.cpsr:#x}{ctx}")
        self.assertEqual(report.sctlr & (SCTLR_M | SCTLR_C), 0,
                         f"MMU or data cache on at the kernel's entry: SCTLR "
                         f"{report.sctlr:#x}{ctx}")
        self.assertTrue(report.sctlr & SCTLR_I,
                        f"the instruction cache the firmware left on was turned off{ctx}")
        self.assertEqual(report.entry % KERNEL_BASE_ALIGN, dq.KERNEL_ENTRY_OFFSET,
                         f"kernel entered at {report.entry:#x}, not kernel_base + 0x8000{ctx}")

    def check_tree(self, case, report, tree, ctx):
        self.assertEqual(dq.be32(tree, 0), dq.FDT_MAGIC, ctx)
        self.assertEqual(report.value("uefi_tree_size"), dq.be32(tree, 4), ctx)
        self.assertLess(len(tree), HANDOVER_TREE_SIZE, f"the tree was not packed{ctx}")
        self.assertEqual(uq.reservations(tree), [], f"reservations left in the tree{ctx}")
        nodes = uq.tree_nodes(tree)
        chosen = nodes.get("/chosen")
        self.assertIsNotNone(chosen, f"no /chosen in the hand-over tree{ctx}")

        # The tree the stub started from, and everything of it but /chosen kept as it was.
        if case.tree == "file":
            given = case.files[case.options.split()[0][len("dtb="):]]
        else:
            given = next((data for guid, _, data in uq.configuration_tables(report)
                          if guid == uq.EFI_DTB_TABLE_GUID), None)
            self.assertIsNotNone(given, f"the firmware installed no device tree{ctx}")
        given_nodes = uq.tree_nodes(given)
        self.assertEqual(sorted(set(nodes) - {"/chosen"}), sorted(set(given_nodes) - {"/chosen"}),
                         ctx)
        for path, props in given_nodes.items():
            if path != "/chosen":
                self.assertEqual(nodes[path], props, f"node {path} changed{ctx}")
        for name, value in given_nodes.get("/chosen", {}).items():
            if name not in STUB_CHOSEN or (name.startswith("dorva,initrd")
                                           and not case.initrd_expected):
                self.assertEqual(chosen.get(name), value, f"/chosen {name} not kept{ctx}")

        if case.removable:
            given_bootargs = given_nodes.get("/chosen", {}).get("bootargs")
            self.assertEqual(chosen.get("bootargs"), given_bootargs,
                             f"bootargs written from empty load options{ctx}")
        else:
            self.assertEqual(chosen.get("bootargs"), case.bootargs, ctx)
        self.assertEqual(chosen["dorva,uefi-mmap-desc-ver"], struct.pack(">I", 1), ctx)
        for name in ("dorva,uefi-mmap-size", "dorva,uefi-mmap-desc-size"):
            self.assertNotEqual(dq.be32(chosen[name], 0), PLACEHOLDER_32,
                                f"{name} still holds its placeholder{ctx}")
        for name in ("dorva,uefi-system-table", "dorva,uefi-mmap-start"):
            self.assertEqual(len(chosen[name]), 8, ctx)
            self.assertEqual(dq.be32(chosen[name], 0), 0, f"{name} above 4 GiB{ctx}")
        if case.initrd_expected:
            for name in ("dorva,initrd-start", "dorva,initrd-end"):
                self.assertIn(name, chosen, f"no {name} in /chosen{ctx}")
            start = struct.unpack(">Q", chosen["dorva,initrd-start"])[0]
            end = struct.unpack(">Q", chosen["dorva,initrd-end"])[0]
            self.assertEqual(end - start, len(case.initrd), ctx)
            self.assertEqual(report.file("uefi-initrd.bin"), case.initrd,
                             f"the initrd's bytes differ from the file's{ctx}")
            limit = (report.entry & ~0x3FFFFF) + 0x20000000
            self.assertLessEqual(end, limit, f"initrd above its limit {limit:#x}{ctx}")
        else:
            for name in ("dorva,initrd-start", "dorva,initrd-end"):
                if name not in given_nodes.get("/chosen", {}):
                    self.assertNotIn(name, chosen, ctx)
        return chosen

    def check_memory_map(self, case, report, chosen, ctx):
        desc_size = dq.be32(chosen["dorva,uefi-mmap-desc-size"], 0)
        self.assertGreaterEqual(desc_size, 40, ctx)
        blob = report.file("uefi-mmap.bin")
        self.assertEqual(len(blob), dq.be32(chosen["dorva,uefi-mmap-size"], 0), ctx)
        descriptors = uq.memory_map(blob, desc_size)
        kernel_base = report.entry - dq.KERNEL_ENTRY_OFFSET
        mmap_start = report.value("uefi_mmap_start")
        regions = {
            "the kernel's reserved region": (kernel_base + KERNEL_RESERVE_OFFSET,
                                             kernel_base + KERNEL_RESERVE_OFFSET
                                             + KERNEL_RESERVE_SIZE),
            "the hand-over tree": (report.r2, report.r2 + HANDOVER_TREE_SIZE),
            "the memory map": (mmap_start, mmap_start + len(blob)),
        }
        if case.initrd_expected:
            start = report.value("uefi_initrd_start")
            regions["the initrd"] = (start, report.value("uefi_initrd_end"))
        for what, (start, end) in regions.items():
            self.assertTrue(uq.covered(descriptors, start, end, uq.EFI_LOADER_DATA),
                            f"{what} [{start:#x}, {end:#x}) is not EfiLoaderData in the final "
                            f"map{ctx}")
        return descriptors

    def check_configuration_tables(self, report, chosen, ctx):
        systab = report.file("uefi-systab.bin")
        self.assertEqual(systab[:8], b"IBI SYST", ctx)
        self.assertEqual(report.value("uefi_system_table"),
                         dq.be32(chosen["dorva,uefi-system-table"], 4), ctx)
        tables = uq.configuration_tables(report)
        by_guid = {guid: data for guid, _, data in tables}
        cpu = by_guid.get(uq.DORVA_EFI_ENTRY_CPU_REGS_GUID)
        self.assertIsNotNone(cpu, f"no processor-state record among "
                             f"{[g for g, _, _ in tables]}{ctx}")
        cpsr_entry, sctlr_entry, cpsr_handover, sctlr_handover = struct.unpack_from("<4I", cpu)
        state = (f"processor-state record {cpsr_entry:#x} {sctlr_entry:#x} {cpsr_handover:#x} "
                 f"{sctlr_handover:#x}")
        # The firmware starts the image in SVC on its own translation with the caches on;
        # the stub hands over in the same state.
        self.assertEqual(cpsr_entry & 0x1F, MODE_SVC, state + ctx)
        self.assertEqual(cpsr_handover & 0x1F, MODE_SVC, state + ctx)
        for sctlr in (sctlr_entry, sctlr_handover):
            self.assertEqual(sctlr & (SCTLR_M | SCTLR_C | SCTLR_I),
                             SCTLR_M | SCTLR_C | SCTLR_I, state + ctx)
        # The image touches the interrupt masks only when it leaves HYP.
        self.assertEqual(report.cpsr & PSR_MASKS, cpsr_handover & PSR_MASKS,
                         f"kernel entered with CPSR {report.cpsr:#x}, masks unlike the "
                         f"firmware's; {state}{ctx}")
        self.assertEqual(by_guid.get(uq.DORVA_EFI_RESERVATION_LIST_GUID, b"")[:16], bytes(16),
                         f"reservation list head{ctx}")
        return by_guid

    def check_runtime_addresses(self, case, report, descriptors, tables, ctx):
        runtime = [d for d in descriptors if d.runtime]
        self.assertTrue(runtime, f"the final map has no runtime regions{ctx}")
        properties = tables.get(uq.EFI_PROPERTIES_TABLE_GUID)
        flat = properties is not None and struct.unpack_from("<Q", properties, 8)[0] & 1
        rt_properties = tables.get(uq.EFI_RT_PROPERTIES_TABLE_GUID)
        offered = (rt_properties is None or struct.unpack_from("<I", rt_properties, 4)[0]
                   & uq.EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)
        actual = [d.virtual for d in runtime]
        if case.novamap or not offered or flat:
            expected = [d.physical for d in runtime]
        else:
            expected = uq.runtime_virtual_starts(descriptors)
            self.assertNotEqual(actual, [0] * len(runtime),
                                f"runtime VirtualStart cleared: SetVirtualAddressMap "
                                f"failed{ctx}")
        self.assertEqual([f"{v:#x}" for v in actual], [f"{v:#x}" for v in expected],
                         f"runtime regions' VirtualStart (physical "
                         f"{[f'{d.physical:#x}' for d in runtime]}){ctx}")
        # The firmware converts the system table's own pointers when it switches to the
        # virtual map: they show whether SetVirtualAddressMap was called, and with this map.
        systab = report.file("uefi-systab.bin")
        for what, offset in (("RuntimeServices", 56), ("ConfigurationTable", 68)):
            pointer, = struct.unpack_from("<I", systab, offset)
            if expected == [d.physical for d in runtime]:
                inside = any(d.physical <= pointer < d.end for d in runtime)
            else:
                inside = any(d.virtual <= pointer < d.virtual + d.pages * uq.PAGE
                             for d in runtime)
            self.assertTrue(inside, f"system table {what} {pointer:#x} is not an address "
                            f"of the runtime map handed to the firmware{ctx}")

    def check_screen(self, case, report, tables, ctx):
        record = tables.get(uq.DORVA_EFI_SCREEN_DESCRIPTION_GUID)
        if case.screen is None:
            self.assertIsNone(record, f"a screen description without a framebuffer{ctx}")
            return
        self.assertIsNotNone(record, f"no screen description{ctx}")
        width, height = case.screen
        if "video=efifb:list" in case.options.split():
            self.assertIn(f"* : Resolution {width}x{height}-bgr", report.console, ctx)
        kind, = struct.unpack_from("<B", record, 0x0F)
        frame_width, frame_height, depth, base, size = struct.unpack_from("<3H2I", record, 0x12)
        line_bytes, = struct.unpack_from("<H", record, 0x24)
        self.assertEqual((kind, frame_width, frame_height, depth), (0x70, width, height, 32),
                         ctx)
        self.assertEqual((line_bytes, size), (width * 4, width * 4 * height), ctx)
        self.assertNotEqual(base, 0, ctx)

    def check_seed(self, case, report, descriptors, ctx):
        seed = [(address, data) for guid, address, data in uq.configuration_tables(report)
                if guid == uq.DORVA_EFI_BOOT_SEED_GUID]
        if not any(arg.startswith("virtio-rng-pci") for arg in case.extra):
            self.assertEqual(seed, [], f"a seed table without a generator{ctx}")
            return
        self.assertEqual(len(seed), 1, f"seed tables {seed}{ctx}")
        address, data = seed[0]
        count, = struct.unpack_from("<I", data)
        self.assertEqual(count, 32, ctx)
        self.assertNotEqual(data[4:36], bytes(32), ctx)
        self.assertTrue(uq.covered(descriptors, address, address + 4 + count,
                                   uq.EFI_ACPI_RECLAIM_MEMORY),
                        f"seed table at {address:#x} is not ACPI-reclaim memory{ctx}")

    def check_pci(self, case, report, ctx):
        shut_down = "efi=disable_early_pci_dma" in case.options.split()
        functions = []
        bus0 = report.file("pci-bus0.bin")
        for device in range(PCI_DEVICES):
            functions.append((0, device, bus0[device << 15:(device << 15) + 0x40]))
        functions.append((1, 0, report.file("pci-bus1.bin")[:0x40]))
        bridges = 0
        for bus, device, config in functions:
            vendor, command = struct.unpack_from("<H2xH", config)
            class_pair, = struct.unpack_from("<H", config, 0x0A)
            if vendor == 0xFFFF:
                continue
            where = f"{bus:02x}:{device:02x}.0 class {class_pair:#06x} command {command:#x}"
            if class_pair == PCI_CLASS_BRIDGE:
                bridges += 1
            if class_pair == PCI_CLASS_BRIDGE or bus != 0:
                self.assertEqual(bool(command & PCI_BUS_MASTER), not shut_down, where + ctx)
        self.assertEqual(bridges, 1, ctx)

    def check_tpm_log(self, case, tables, ctx):
        record = tables.get(uq.DORVA_EFI_MEASURED_BOOT_LOG_GUID)
        if not case.tpm:
            self.assertIsNone(record, f"an event log without a TPM{ctx}")
            return
        self.assertIsNotNone(record, f"no event log table{ctx}")
        count, final_bytes, log_format = struct.unpack_from("<IIB", record)
        self.assertEqual(log_format, 2, f"not the crypto-agile log{ctx}")
        self.assertLessEqual(9 + count + 3, len(record), f"log of {count} bytes cut{ctx}")
        log = record[9:9 + count]
        self.assertEqual(record[9 + count:12 + count], bytes(3), ctx)
        # The first event names the digests of all the others.
        pcr, kind = struct.unpack_from("<II", log)
        header_size, = struct.unpack_from("<I", log, 28)
        self.assertEqual((pcr, kind, log[8:28], log[32:48]),
                         (0, 3, bytes(20), b"Spec ID Event03\0"), ctx)
        algorithms, = struct.unpack_from("<I", log, 56)
        digest_sizes = dict(struct.unpack_from("<HH", log, 60 + 4 * i)
                            for i in range(algorithms))

        def event_size(data, offset):
            digests, = struct.unpack_from("<I", data, offset + 8)
            p = offset + 12
            for _ in range(digests):
                algorithm, = struct.unpack_from("<H", data, p)
                p += 2 + digest_sizes[algorithm]
            size, = struct.unpack_from("<I", data, p)
            return p + 4 + size - offset

        offset, events = 32 + header_size, 0
        while offset < count:
            offset += event_size(log, offset)
            events += 1
        self.assertEqual(offset, count, f"the copy does not end with the log's last event{ctx}")
        self.assertGreater(events, 0, ctx)
        # The final-events table may have grown since the copy: the record counts a prefix.
        final = tables.get(uq.EFI_TCG2_FINAL_EVENTS_TABLE_GUID)
        prefixes, total = [0], 0
        if final is not None:
            number, = struct.unpack_from("<Q", final, 8)
            offset = 16
            for _ in range(number):
                size = event_size(final, offset)
                offset += size
                total += size
                prefixes.append(total)
        self.assertIn(final_bytes, prefixes, ctx)

    def check_console(self, case, report, ctx):
        lines = report.stub_lines
        errors = [line for line in lines if line.startswith("ERROR")]
        self.assertEqual(errors, list(case.errors), ctx)
        self.assertIn("Entering in SVC mode with MMU enabled", lines, ctx)
        information = ["Booting Dorva Kernel...", "Exiting boot services...",
                       "Using DTB from command line" if case.tree == "file"
                       else "Using DTB from configuration table"]
        if case.initrd_expected:
            information.append("Loaded initrd from DORVA_EFI_INITRD_MEDIA_GUID device path")
        if case.quiet:
            # Only the processor line comes before the options are read.
            self.assertEqual(lines, ["Entering in SVC mode with MMU enabled"], ctx)
        else:
            for line in information:
                self.assertIn(line, lines, ctx)
        if not case.initrd_expected:
            self.assertFalse(any("Loaded initrd" in line for line in lines), ctx)
        # Nothing reaches the firmware's console once boot services are left: after the
        # stub's last line come only the decompressor's and the kernel's.
        console = report.console
        entered = console.index("kernel.entered")
        last = console.rindex(uq.STUB_PREFIX, 0, entered)
        after = console[console.index("\n", last) + 1:entered]
        self.assertEqual(after.replace("Uncompressing Dorva... done, booting the kernel.", "")
                         .strip(), "", f"printed after the stub's last line{ctx}")


def _case_test(case):
    def test(self):
        self.check_case(case)
    test.__doc__ = f"{case.name}: {uq.IMAGE_NAME} {case.options}"
    return test


for _case in CASES:
    setattr(UefiBootTest, f"test_{_case.name}", _case_test(_case))


if __name__ == "__main__":
    unittest.main()
