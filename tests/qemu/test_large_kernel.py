"""A kernel of realistic size (16 MiB, about 6 MiB compressed) on virt, the demo's boot.
Also prints how long QEMU takes to reach the kernel's first instruction compared with the
same kernel loaded uncompressed by QEMU's loader: a figure for the log, never asserted."""
import sys
import unittest

import dorva_qemu as dq

MACHINE = "virt,dtb-randomness=off"


class LargeKernelTest(unittest.TestCase, dq.BootAssertions):
    def test_sixteen_mib_kernel_on_virt(self):
        kernel = dq.TestKernel.find("large")
        self.assertGreaterEqual(kernel.size, 16 << 20)
        timings = {}
        for console in ("semihosting", "none"):
            with self.subTest(console=console):
                image = dq.BootImage.find("large", console)
                self.assertEqual(image.kernel_size, kernel.size)
                report = dq.boot(MACHINE, "cortex-a15", image, memory="1024M",
                                 kernel_args=["below"])
                base = 0x40000000 + 0x10000
                kdest = dq.kernel_destination(image, base, None)
                plan = dq.road_plan(image, base, kdest)
                self.assertTrue(plan.moved)
                self.assertKernelEntered(report, kdest, 0xFFFFFFFF, 0x48000000)
                self.assertBootPageTable(image, plan, report, report.file("below.bin"),
                                         bytes(dq.BOOT_PAGE_TABLE_SIZE))
                timings[f"boot image ({console} console)"] = report.entry_seconds
        # The same kernel without the image: QEMU enters it where it loaded it.
        raw = dq.boot(MACHINE, "cortex-a15", kernel.path, memory="1024M")
        self.assertTrue(raw.entered and raw.bytes_intact, raw.describe())
        self.assertEqual(raw.entry, 0x40010000)
        timings["uncompressed kernel"] = raw.entry_seconds
        print("\nQEMU start to kernel entry, 16 MiB kernel on virt:", file=sys.stderr)
        for name, seconds in timings.items():
            print(f"  {name:32} {seconds:7.3f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
