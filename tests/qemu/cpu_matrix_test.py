"""The boot image on one emulated core per row of cpu_cache_ops_table: a real QEMU core where
QEMU has one for the row, else QEMU's midr property on a core that can run the row's
routines. Each core boots three placements on "-M none" through the test loader:

- in place: the image far above the kernel, caches and MMU turned on at once;
- moved: the image just above the kernel's start, turned on at once, then self-copied;
- moved, deferred: the image at 0 under its own kernel, turned on in the copy after bss.

At the kernel's entry: the hand-over registers, SVC with IRQ and FIQ masked, every byte of
the kernel, SCTLR with M and C clear and I as the row leaves it, and the 16 KiB below the
kernel: exactly the boot page table where the row builds one, untouched where it does not.

ARM11 MPCore is left to the bench (tests/bench): the real core reads SCTLR[6:4] as ones,
QEMU resets them to zero, so its row's first ISB is undefined under QEMU and nothing here
can set those bits before the image runs.
"""
import unittest

import dorva_qemu as dq
from dorva_qemu import Placement

RAM = 0x10000000            # -m 256M: RAM from 0
TREE = 0x0F000000
MACHINE = 0x5678

# (row, test name, QEMU core, midr override or None)
CORES = [
    (1, "row01_arm610_on_arm926", "arm926", 0x41560600),
    (2, "row02_arm7_on_arm926", "arm926", 0x41007100),
    (3, "row03_arm720t_on_arm926", "arm926", 0x41807200),
    (4, "row04_arm740t_on_arm946", "arm946", 0x41807400),
    (5, "row05_arm946", "arm946", None),
    (6, "row06_arm926", "arm926", None),
    (7, "row07_other_arm7_on_arm926", "arm926", 0x44007000),
    (8, "row08_sa1100", "sa1100", None),
    (9, "row09_sa1110", "sa1110", None),
    (10, "row10_marvell_on_arm926", "arm926", 0x56056930),
    (11, "row11_marvell_on_arm926", "arm926", 0x56158123),
    (12, "row12_marvell_v5_on_arm926", "arm926", 0x56251310),
    (13, "row13_fa526_on_arm926", "arm926", 0x66015261),
    (14, "row14_ti925t", "ti925t", None),
    (15, "row15_pxa250", "pxa250", None),
    (15, "row15_pxa255", "pxa255", None),
    (15, "row15_pxa270", "pxa270", None),
    (16, "row16_arm1026", "arm1026", None),
    (17, "row17_arm1136", "arm1136", None),
    (17, "row17_arm1136_r2", "arm1136-r2", None),
    (18, "row18_arm1176", "arm1176", None),
    (18, "row18_cortex_a7", "cortex-a7", None),
    (18, "row18_cortex_a8", "cortex-a8", None),
    (18, "row18_cortex_a9", "cortex-a9", None),
    (18, "row18_cortex_a15", "cortex-a15", None),
    (18, "row18_cortex_r5_no_mmu", "cortex-r5", None),
    (19, "row19_unknown_on_arm926", "arm926", 0x12345678),
]

# (name, image base, moved, deferred)
PLACEMENTS = [
    ("in place", 0x04000000, False, False),
    ("moved", 0x00010000, True, False),
    ("moved, deferred", 0x00000000, True, True),
]

# Enable routines that set SCTLR.I; the disable routines never touch it.
SETS_I = ("mmu_v4_enable", "v6_enable", "faraday_enable", "mmu_v7_enable", "mpu_v4_enable")
SCTLR_I = 0x1000


class CpuMatrixTest(unittest.TestCase, dq.BootAssertions):
    @classmethod
    def setUpClass(cls):
        cls.image = dq.BootImage.find("small", "semihosting")
        cls.tree = dq.compile_dts(dq.memory_dts([(0, RAM)]))

    def check_core(self, row, cpu, midr):
        image, tree = self.image, self.tree
        extra = f",midr={midr:#x}" if midr is not None else ""
        for name, base, moved, deferred in PLACEMENTS:
            with self.subTest(placement=name):
                kdest = dq.kernel_destination(image, base, tree)
                plan = dq.road_plan(image, base, kdest)
                self.assertEqual((plan.moved, plan.deferred), (moved, deferred),
                                 "the placement does not take the road it is meant to")
                blobs = [Placement(TREE, tree, "tree")]
                report = dq.boot_bare(cpu, image, base, r1=MACHINE, r2=TREE, placements=blobs,
                                      memory=f"{RAM >> 20}M", kernel_args=["below"],
                                      cpu_extra=extra)
                self.assertKernelEntered(report, kdest, MACHINE, TREE)
                if midr is not None:
                    self.assertEqual(report.midr, midr)
                chosen = image.cache_row(report.midr)
                self.assertEqual(chosen.index, row, f"MIDR {report.midr:#010x}")
                # QEMU resets SCTLR.I to 0 on all these cores: I is on at the kernel's
                # entry exactly when the row's enable routine turned it on.
                expected_i = SCTLR_I if chosen.enable in SETS_I else 0
                self.assertEqual(report.sctlr & SCTLR_I, expected_i,
                                 f"SCTLR {report.sctlr:#010x} at the kernel's entry, row {row} "
                                 f"enable {chosen.enable}")
                placed = [Placement(base, image.data, "image"), *blobs]
                before = dq.initial_memory(placed, kdest - dq.BOOT_PAGE_TABLE_SIZE,
                                           dq.BOOT_PAGE_TABLE_SIZE)
                self.assertBootPageTable(image, plan, report, report.file("below.bin"), before)


def _make_test(row, cpu, midr):
    def test(self):
        self.check_core(row, cpu, midr)
    return test


for _row, _name, _cpu, _midr in CORES:
    setattr(CpuMatrixTest, "test_" + _name, _make_test(_row, _cpu, _midr))


if __name__ == "__main__":
    unittest.main()
