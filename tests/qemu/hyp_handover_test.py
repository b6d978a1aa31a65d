"""The UEFI hand-over entry in the states firmware may leave the core in, HYP ones above all:
a firmware double (tests/bench/handover_shim.S) turns the MMU and caches of its mode on or
leaves them off, unmasks IRQ and FIQ as firmware does, and calls firmware_handover_entry
on "-M none" (cortex-a15 with has_el3=off starts in HYP, without it in SVC).

At the kernel's entry, by state:
- HYP, HYP's MMU off: the stub installed, decompression in SVC on the image's own MMU, the
  kernel entered in HYP with HSCTLR = 0 and asynchronous aborts, IRQ and FIQ masked;
- HYP, HYP's MMU on: the image stays in HYP on the firmware's translation and enters the
  kernel through slot 0x08 of kernel_launch_vectors: HSCTLR.M, C and TE clear, its other
  bits as the firmware left them, no page table built. The image writes no mask itself,
  but the HVC that enters the kernel is an exception taken to HYP, which masks
  asynchronous aborts, IRQ and FIQ (with no monitor routing them elsewhere);
- another mode, MMU off: the image's own MMU, the kernel entered in that mode, masks untouched;
- another mode, MMU on: the firmware's translation, no page table, masks untouched.
"""
import os
import struct
import unittest

import dorva_qemu as dq
from dorva_qemu import MODE_HYP, MODE_SVC, PSR_A, PSR_F, PSR_I, Placement

RAM = 0x10000000
IMAGE_BASE = 0x04000000       # where "firmware" loaded the image (4 KiB aligned)
KDEST = 0x00208000            # kernel_base 0x200000 + 0x8000
TREE = 0x0F000000
SHIM = 0x0FE00000
FIRMWARE_TABLE = 0x0FD00000   # the double's own translation table
HYP_CPU = "cortex-a15,has_el3=off"
SVC_CPU = "cortex-a15"
SCTLR_I = 0x1000
HSCTLR_TE = 0x40000000

FLAG_MMU_ON, FLAG_UNMASK = 1, 2
SHIM_PARAMS = struct.Struct("<6I")   # entry, kdest, tree, size, flags, table at 0x08
SHIM_RESULT = 0x20


def shim(image, tree_size, mmu_on):
    path = os.path.join(dq.arm_build_dir(), "tests", "bench", "handover-shim.bin")
    with open(path, "rb") as f:
        blob = bytearray(f.read())
    if blob[4:8] != b"DHOS":
        raise AssertionError(f"{path} has no parameter block")
    flags = FLAG_UNMASK | (FLAG_MMU_ON if mmu_on else 0)
    SHIM_PARAMS.pack_into(blob, 0x08, IMAGE_BASE + image.sym("firmware_handover_entry"), KDEST,
                          TREE, tree_size, flags, FIRMWARE_TABLE)
    return bytes(blob)


def probe_image():
    base = os.path.join(dq.arm_build_dir(), "tests", "bench", "image-hyp-probe-semihosting")
    return dq.BootImage(base + ".img", base + ".elf")


class HandoverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = dq.BootImage.find("small", "semihosting")
        cls.probe = probe_image()
        cls.tree = dq.compile_dts(dq.memory_dts([(0, RAM)]))

    def hand_over(self, cpu, image, mmu_on, kernel_args=()):
        blobs = [Placement(IMAGE_BASE, image.data, "image"), Placement(TREE, self.tree, "tree"),
                 Placement(SHIM, shim(image, len(self.tree), mmu_on), "shim")]
        dump = image is self.image  # the probe kernel writes no files
        args = [*kernel_args, f"dump=shim@{SHIM:#x}+0x24"] if dump else list(kernel_args)
        report = dq.boot_bare(cpu, None, SHIM, placements=blobs, memory=f"{RAM >> 20}M",
                              kernel_args=args)
        ctx = "\n" + report.describe()
        self.assertTrue(report.entered, "the kernel was never entered" + ctx)
        self.assertEqual(report.entry, KDEST, ctx)
        self.assertEqual((report.r0, report.r1, report.r2), (0, 0xFFFFFFFF, TREE), ctx)
        firmware_control = None
        if dump:
            firmware_control = struct.unpack_from("<I", report.file("shim"), SHIM_RESULT)[0]
            if mmu_on:
                self.assertEqual(firmware_control & 0x1005, 0x1005,
                                 f"the double did not turn its MMU on: {firmware_control:#x}")
        return report, blobs, firmware_control, ctx

    def check_test_kernel(self, cpu, mmu_on, mode):
        report, blobs, firmware, ctx = self.hand_over(cpu, self.image, mmu_on, ["below"])
        self.assertEqual(report.mode, mode, ctx)
        self.assertTrue(report.bytes_intact, ctx)
        self.assertEqual(report.returncode, 0, ctx)
        control = report.hsctlr if mode == MODE_HYP else report.sctlr
        self.assertEqual(control & (dq.SCTLR_M | dq.SCTLR_C), 0,
                         f"MMU or data cache on at the kernel's entry: {control:#x}{ctx}")
        # The image's own page table exactly when the entry mode's MMU was off.
        plan = dq.RoadPlan(IMAGE_BASE, KDEST, self.image.kernel_size, deferred=not mmu_on,
                           moved=False)
        below = report.file("below.bin")
        before = dq.initial_memory(blobs, KDEST - dq.BOOT_PAGE_TABLE_SIZE,
                                   dq.BOOT_PAGE_TABLE_SIZE)
        if mmu_on:
            self.assertEqual(below, before, "a page table was built on the firmware's MMU")
        else:
            expected = dq.page_table_expectation(self.image, plan, report.midr, report.id_mmfr0)
            self.assertIsNotNone(expected)
            self.assertEqual(below, expected[1], "boot page table")
        return report, firmware, ctx

    def test_hyp_with_hyp_mmu_off(self):
        report, _, ctx = self.check_test_kernel(HYP_CPU, False, MODE_HYP)
        self.assertEqual(report.hsctlr, 0, ctx)
        self.assertEqual(report.cpsr & (PSR_A | PSR_I | PSR_F), PSR_A | PSR_I | PSR_F,
                         "leaving HYP masks asynchronous aborts, IRQ and FIQ" + ctx)
        probe, _, _, ctx = self.hand_over(HYP_CPU, self.probe, False)
        self.assertEqual(probe.value("hvbar"), IMAGE_BASE + self.probe.sym("kernel_launch_vectors"),
                         ctx)
        self.assertEqual(probe.value("again_hsctlr") & 0x5, 0, ctx)

    def test_hyp_with_hyp_mmu_on(self):
        report, firmware, ctx = self.check_test_kernel(HYP_CPU, True, MODE_HYP)
        self.assertEqual(report.hsctlr, firmware & ~(dq.SCTLR_M | dq.SCTLR_C | HSCTLR_TE),
                         f"HSCTLR: only M, C and TE cleared (firmware left {firmware:#x}){ctx}")
        self.assertEqual(report.cpsr & (PSR_A | PSR_I | PSR_F), PSR_A | PSR_I | PSR_F,
                         "the HVC into HYP masks asynchronous aborts, IRQ and FIQ" + ctx)
        probe, _, _, ctx = self.hand_over(HYP_CPU, self.probe, True)
        self.assertEqual(probe.value("hvbar"), IMAGE_BASE + self.probe.sym("kernel_launch_vectors"),
                         ctx)
        self.assertIn("kernel.again", probe.output, ctx)
        self.assertEqual(probe.value("again_hsctlr") & 0x5, 0, ctx)

    def test_svc_with_mmu_off(self):
        report, _, ctx = self.check_test_kernel(SVC_CPU, False, MODE_SVC)
        self.assertEqual(report.cpsr & (PSR_I | PSR_F), 0, "the image changed the masks" + ctx)

    def test_svc_with_mmu_on(self):
        report, firmware, ctx = self.check_test_kernel(SVC_CPU, True, MODE_SVC)
        self.assertEqual(report.cpsr & (PSR_I | PSR_F), 0, "the image changed the masks" + ctx)
        self.assertEqual(report.sctlr & SCTLR_I, firmware & SCTLR_I,
                         "the disable touched the instruction cache bit" + ctx)


if __name__ == "__main__":
    unittest.main()
