"""The test kernel's "uefi" command against a hand-over that the host made itself: QEMU's own
loader boots the image with a device tree whose /chosen names a system table, a memory map
and an initrd that the host placed in RAM. So the kernel's walk (tree, map, the virtual
ConfigurationTable pointer translated through a runtime descriptor, each vendor table) and
the host's readers of what it wrote are checked on known bytes, independently of the stub."""
import random
import struct
import unittest
import uuid

import uefi_qemu as uq
from uefi_qemu import dq

RAM = 0x40000000
SYSTEM_TABLE = 0x5E000000
RUNTIME_PHYSICAL, RUNTIME_VIRTUAL = 0x5E101000, 0x20001000
CONFIG_OFFSET = 0x40
CPU_RECORD, RESERVATION_HEAD, FIRMWARE_TREE = 0x5E200000, 0x5E200100, 0x5E300000
MEMORY_MAP = 0x5E400000
INITRD = 0x5E500000
DESC_SIZE = 48


def descriptor(kind, physical, virtual, pages, attribute):
    return struct.pack("<I4x4Q", kind, physical, virtual, pages, attribute).ljust(DESC_SIZE,
                                                                                  b"\0")


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


class KernelUefiChecksTest(unittest.TestCase):
    def test_kernel_reports_a_fabricated_handover(self):
        rng = random.Random(7)
        initrd = bytes(rng.randrange(256) for _ in range(10007))
        firmware_tree = uq.compile_dts('/dts-v1/; / { model = "firmware"; };')
        cpu_record = struct.pack("<4I", 0x600001D3, 0x00C5187D, 0x600001D3, 0x00C5187C)
        tables = [(uq.DORVA_EFI_ENTRY_CPU_REGS_GUID, CPU_RECORD),
                  (uq.DORVA_EFI_RESERVATION_LIST_GUID, RESERVATION_HEAD),
                  (uq.EFI_DTB_TABLE_GUID, FIRMWARE_TREE)]
        config = b"".join(guid_bytes(g) + struct.pack("<I", a) for g, a in tables)
        system_table = bytearray(72)
        system_table[0:8] = b"IBI SYST"
        struct.pack_into("<II", system_table, 64, len(tables), RUNTIME_VIRTUAL + CONFIG_OFFSET)
        memory_map = (descriptor(7, RAM, 0, 0x1E000, 0xF)
                      + descriptor(6, RUNTIME_PHYSICAL, RUNTIME_VIRTUAL, 1,
                                   uq.EFI_MEMORY_RUNTIME | 0xF)
                      + descriptor(2, CPU_RECORD, 0, 1, 0xF)
                      + descriptor(2, INITRD, 0, 3, 0xF))
        tree = uq.compile_dts(f"""/dts-v1/;
            / {{ #address-cells = <2>; #size-cells = <2>;
              chosen {{
                bootargs = "dorva.efi console=ttyAMA0";
                dorva,initrd-start = /bits/ 64 <{INITRD:#x}>;
                dorva,initrd-end = /bits/ 64 <{INITRD + len(initrd):#x}>;
                dorva,uefi-system-table = /bits/ 64 <{SYSTEM_TABLE:#x}>;
                dorva,uefi-mmap-start = /bits/ 64 <{MEMORY_MAP:#x}>;
                dorva,uefi-mmap-size = <{len(memory_map):#x}>;
                dorva,uefi-mmap-desc-size = <{DESC_SIZE}>;
                dorva,uefi-mmap-desc-ver = <1>;
              }};
            }};""")
        blobs = [("systab", SYSTEM_TABLE, bytes(system_table)),
                 ("config", RUNTIME_PHYSICAL + CONFIG_OFFSET, config),
                 ("cpu", CPU_RECORD, cpu_record), ("head", RESERVATION_HEAD, bytes(16)),
                 ("fwtree", FIRMWARE_TREE, firmware_tree), ("mmap", MEMORY_MAP, memory_map),
                 ("initrd", INITRD, initrd)]
        image = dq.BootImage.find("small", "semihosting")
        extra = []
        for name, address, _ in blobs:
            extra += ["-device", f"loader,file=in-{name},addr={address:#x},force-raw=on"]
        args = dq.board_args("virt,dtb-randomness=off", "cortex-a15", "512M", image,
                             "in-boot.dtb", extra)
        q = dq.start_qemu(args, kernel_args=["uefi=0x2000"],
                          inputs=[("boot.dtb", tree)] + [(n, d) for n, _, d in blobs])
        report = dq._finish(q)
        self.assertEqual(report.returncode, 0, report.describe())
        r2 = report.r2

        self.assertEqual(uq.tree_nodes(report.file("uefi-tree.dtb"))["/chosen"]["bootargs"],
                         b"dorva.efi console=ttyAMA0\0")
        self.assertEqual(report.value("uefi_tree_size"), len(report.file("uefi-tree.dtb")))
        self.assertEqual(r2, 0x48000000)
        self.assertEqual(report.file("uefi-mmap.bin"), memory_map)
        self.assertEqual(report.file("uefi-initrd.bin"), initrd)
        self.assertEqual(report.file("uefi-systab.bin"), bytes(system_table))
        self.assertEqual(report.value("uefi_config_pointer"), RUNTIME_VIRTUAL + CONFIG_OFFSET)
        self.assertEqual(report.value("uefi_config_table"), RUNTIME_PHYSICAL + CONFIG_OFFSET)
        found = uq.configuration_tables(report)
        self.assertEqual([(g, a) for g, a, _ in found], tables)
        self.assertEqual([data[:16] for _, _, data in found[:2]], [cpu_record, bytes(16)])
        self.assertEqual(found[2][2], firmware_tree)
        # 0x2000 bytes asked for, cut at the end of the one page that the map gives them.
        self.assertEqual([len(data) for _, _, data in found[:2]], [0x1000, 0xF00])

        descriptors = uq.memory_map(report.file("uefi-mmap.bin"), DESC_SIZE)
        self.assertEqual([d.type for d in descriptors], [7, 6, 2, 2])
        self.assertTrue(uq.covered(descriptors, INITRD, INITRD + len(initrd), 2))
        self.assertFalse(uq.covered(descriptors, INITRD, INITRD + 0x4000, 2))


class PlacementRuleTest(unittest.TestCase):
    def test_runtime_regions_from_the_base(self):
        # 3 pages in a 64 KiB frame, a 2 MiB-aligned 2 MiB region, 16 pages at 2 MiB.
        regions = [uq.Descriptor(5, 0x8F001000, 0, 3, uq.EFI_MEMORY_RUNTIME),
                   uq.Descriptor(7, 0x8F100000, 0, 16, 0),
                   uq.Descriptor(6, 0x8F400000, 0, 512, uq.EFI_MEMORY_RUNTIME),
                   uq.Descriptor(6, 0x8FE00000, 0, 16, uq.EFI_MEMORY_RUNTIME)]
        self.assertEqual(uq.runtime_virtual_starts(regions),
                         [0x20001000, 0x20200000, 0x20400000])


if __name__ == "__main__":
    unittest.main()
