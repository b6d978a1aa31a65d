"""The boot-loader road entered in HYP: the image installs its HYP stub, decompresses in SVC
(moving itself first where the kernel would overwrite it, with the HYP vector base moved to
the copy before the bytes), and enters the kernel in HYP through kernel_launch_vectors.

Two payloads: the test kernel (hand-over registers, every byte, the boot page table) and
the HYP probe kernel of tests/bench (HSCTLR and HVBAR at its entry; it then makes an HVC
itself, which slot 0x08 of kernel_launch_vectors answers by turning HYP's MMU and data
cache off and entering the kernel again).

Ways into HYP: QEMU's own loader on virt with virtualization=on (image placed low: it
moves), and "-M none" with cores that start in HYP (cortex-a15 and cortex-a7 with
has_el3=off), where the test loader enters the image in place, moved, or moved with the
caches deferred.
"""
import os
import unittest

import dorva_qemu as dq
from dorva_qemu import MODE_HYP, PSR_A, PSR_F, PSR_I, Placement

RAM = 0x10000000
TREE = 0x0F000000
MACHINE = 0x0E0F
VIRT = "virt,virtualization=on,dtb-randomness=off"
VIRT_IMAGE_BASE = 0x40010000
VIRT_TREE = 0x48000000

PLACEMENTS = [
    ("in place", 0x04000000, False, False),
    ("moved", 0x00010000, True, False),
    ("moved, deferred", 0x00000000, True, True),
]


def probe_image():
    base = os.path.join(dq.arm_build_dir(), "tests", "bench", "image-hyp-probe-semihosting")
    return dq.BootImage(base + ".img", base + ".elf")


class HypBootTest(unittest.TestCase, dq.BootAssertions):
    @classmethod
    def setUpClass(cls):
        cls.image = dq.BootImage.find("small", "semihosting")
        cls.probe = probe_image()
        cls.tree = dq.compile_dts(dq.memory_dts([(0, RAM)]))

    def check_test_kernel(self, report, image, base, boot_data, r1, r2, before):
        kdest = dq.kernel_destination(image, base, boot_data)
        plan = dq.road_plan(image, base, kdest)
        self.assertKernelEntered(report, kdest, r1, r2, mode=MODE_HYP)
        self.assertEqual(report.hsctlr, 0, "HSCTLR at the kernel's entry")
        self.assertEqual(report.cpsr & (PSR_A | PSR_I | PSR_F), PSR_A | PSR_I | PSR_F,
                         f"CPSR {report.cpsr:#010x}: A, I and F masked after leaving HYP")
        self.assertBootPageTable(image, plan, report, report.file("below.bin"), before)
        return plan

    def check_probe(self, report, base, boot_data, r1, r2):
        image = self.probe
        kdest = dq.kernel_destination(image, base, boot_data)
        plan = dq.road_plan(image, base, kdest)
        ctx = "\n" + report.describe()
        self.assertTrue(report.entered, ctx)
        self.assertEqual(report.entry, kdest, ctx)
        self.assertEqual((report.r0, report.r1, report.r2), (0, r1 & 0xFFFFFFFF, r2), ctx)
        self.assertEqual(report.mode, MODE_HYP, ctx)
        self.assertEqual(report.hsctlr, 0, "HSCTLR at the kernel's entry" + ctx)
        launch = dq.running_address(image, plan, "kernel_launch_vectors")
        self.assertEqual(report.value("hvbar"), launch,
                         f"HVBAR does not name the running copy's kernel_launch_vectors "
                         f"{launch:#x}{ctx}")
        # The HVC made in HYP came back as a second entry with HYP's MMU and cache off.
        self.assertIn("kernel.again", report.output, "no second entry after the HVC" + ctx)
        self.assertNotIn("kernel.hvc_returned", report.output, ctx)
        again = {k: report.value("again_" + k) for k in ("r0", "r1", "r2", "cpsr", "hsctlr",
                                                           "entry")}
        self.assertEqual((again["r0"], again["r1"], again["r2"], again["entry"]),
                         (0, r1 & 0xFFFFFFFF, r2, kdest), ctx)
        self.assertEqual(again["cpsr"] & 0x1F, MODE_HYP, ctx)
        self.assertEqual(again["hsctlr"] & (dq.SCTLR_M | dq.SCTLR_C), 0,
                         "slot 0x08 left HYP's MMU or data cache on" + ctx)
        self.assertEqual(report.returncode, 0, ctx)
        return plan

    # ---------------------------------------------------------------- virt, QEMU's loader

    def test_virt_test_kernel_entered_in_hyp_after_the_move(self):
        report = dq.boot(VIRT, "cortex-a15", self.image, memory="512M",
                         kernel_args=["bootdata", "below"])
        tree = report.file("bootdata.bin")
        plan = self.check_test_kernel(report, self.image, VIRT_IMAGE_BASE, tree, 0xFFFFFFFF,
                                      VIRT_TREE, bytes(dq.BOOT_PAGE_TABLE_SIZE))
        self.assertTrue(plan.moved, "QEMU's placement must call for the self-copy")

    def test_virt_probe_sees_kernel_launch_vectors(self):
        report = dq.boot(VIRT, "cortex-a15", self.probe, memory="512M")
        plan = self.check_probe(report, VIRT_IMAGE_BASE, None, 0xFFFFFFFF, VIRT_TREE)
        self.assertTrue(plan.moved)

    # ---------------------------------------------------------------- -M none, started in HYP

    def bare(self, cpu, image, base, kernel_args=()):
        blobs = [Placement(TREE, self.tree, "tree")]
        report = dq.boot_bare(cpu, image, base, r1=MACHINE, r2=TREE, placements=blobs,
                              memory=f"{RAM >> 20}M", kernel_args=kernel_args)
        placed = [Placement(base, image.data, "image"), *blobs]
        return report, placed

    def check_bare(self, cpu):
        for name, base, moved, deferred in PLACEMENTS:
            with self.subTest(placement=name, kernel="test kernel"):
                kdest = dq.kernel_destination(self.image, base, self.tree)
                plan = dq.road_plan(self.image, base, kdest)
                self.assertEqual((plan.moved, plan.deferred), (moved, deferred))
                report, placed = self.bare(cpu, self.image, base, ["below"])
                before = dq.initial_memory(placed, kdest - dq.BOOT_PAGE_TABLE_SIZE,
                                           dq.BOOT_PAGE_TABLE_SIZE)
                self.check_test_kernel(report, self.image, base, self.tree, MACHINE, TREE,
                                       before)
            with self.subTest(placement=name, kernel="probe"):
                report, _ = self.bare(cpu, self.probe, base)
                plan = self.check_probe(report, base, self.tree, MACHINE, TREE)
                self.assertEqual(plan.moved, moved)

    def test_none_cortex_a15_started_in_hyp(self):
        self.check_bare("cortex-a15,has_el3=off")

    def test_none_cortex_a7_started_in_hyp(self):
        self.check_bare("cortex-a7,has_el3=off")


if __name__ == "__main__":
    unittest.main()
