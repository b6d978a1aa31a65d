"""Boots through QEMU's own loader (-kernel) on board models with different RAM bases.
QEMU puts the image 64 KiB above the start of RAM, so the kernel (0x8000 above it) would
overwrite the image: every boot here runs the self-copy."""
import os
import tempfile
import unittest

import dorva_qemu as dq

# (machine, cpu, RAM base, machine number QEMU passes)
TAG_LIST_BOARDS = [
    ("vexpress-a9", None, 0x60000000, 0x8E0),
    ("versatilepb", None, 0x00000000, 0x183),
]
MEMORY = 256 << 20
IMAGE_OFFSET = 0x10000        # where QEMU's loader puts the image, above the start of RAM


# QEMU's loader replaces every root memory node by one for the real RAM, which always holds
# the guess: memory away from the guess is only tested where the harness places the tree
# itself (test_bare). The memory node here is a decoy.
DECOY_TREE = dq.memory_dts([(0x1000, 0x1000)])


class BoardBootTest(unittest.TestCase, dq.BootAssertions):
    @classmethod
    def setUpClass(cls):
        cls.images = {console: dq.BootImage.find("small", console)
                      for console in ("semihosting", "none")}

    def check(self, report, image, ram_base, machine_number, r2, boot_data):
        base = ram_base + IMAGE_OFFSET
        kdest = dq.kernel_destination(image, base, boot_data)
        plan = dq.road_plan(image, base, kdest)
        self.assertTrue(plan.moved, "QEMU's placement must call for the self-copy")
        self.assertKernelEntered(report, kdest, machine_number, r2)
        self.assertBootPageTable(image, plan, report, report.file("below.bin"),
                                 bytes(dq.BOOT_PAGE_TABLE_SIZE))
        return kdest

    def tree_file(self, blob):
        with tempfile.NamedTemporaryFile(suffix=".dtb", delete=False) as f:
            f.write(blob)
        self.addCleanup(os.unlink, f.name)
        return f.name

    def test_virt_passes_its_generated_device_tree(self):
        machine = "virt,dtb-randomness=off"
        for console, image in self.images.items():
            with self.subTest(console=console):
                report = dq.boot(machine, "cortex-a15", image, memory="512M",
                                 kernel_args=["bootdata", "below"])
                tree = report.file("bootdata.bin")
                kdest = self.check(report, image, 0x40000000, 0xFFFFFFFF, 0x48000000, tree)
                self.assertEqual(kdest, 0x40008000)
                expected = dq.machine_dtb(dq.board_args(machine, "cortex-a15", "512M", image))
                self.assertEqual(tree, expected, "the device tree changed on the way")
                if console == "semihosting":
                    self.assertIn("Uncompressing Dorva... done, booting the kernel.\n"
                                  "kernel.entered", report.output + "\n")
                else:
                    self.assertTrue(report.output.startswith("kernel.entered"),
                                    "the release image must say nothing:\n" + report.output)

    def test_boards_pass_their_tag_list(self):
        image = self.images["semihosting"]
        for machine, cpu, ram_base, number in TAG_LIST_BOARDS:
            with self.subTest(machine=machine):
                report = dq.boot(machine, cpu, image, memory=MEMORY >> 20,
                                 kernel_args=["bootdata=0x100", "below"])
                tags = report.file("bootdata.bin")
                # No tree: the kernel goes 0x8000 above the 128 MiB-aligned guess.
                kdest = self.check(report, image, ram_base, number, ram_base + 0x100, tags)
                self.assertEqual(kdest, ram_base + 0x8000)
                parsed = dq.parse_tag_list(tags)
                self.assertEqual(parsed[0][0], dq.TAG_CORE, f"tag list: {parsed}")
                self.assertIn((dq.TAG_MEM, (MEMORY, ram_base)), parsed,
                              "the tag list lost its memory tag on the way")

    def test_boards_pass_a_device_tree_they_fixed_up(self):
        image = self.images["semihosting"]
        tree = dq.compile_dts(DECOY_TREE)
        for machine, cpu, ram_base, number in TAG_LIST_BOARDS + [
                ("virt", "cortex-a15", 0x40000000, 0xFFFFFFFF)]:
            with self.subTest(machine=machine):
                report = dq.boot(machine, cpu, image, dtb=tree, memory=MEMORY >> 20,
                                 kernel_args=["bootdata", "below"])
                received = report.file("bootdata.bin")
                # QEMU puts the tree at min(RAM / 2, 128 MiB) above the start of RAM.
                self.check(report, image, ram_base, number, ram_base + (128 << 20), received)
                args = dq.board_args(machine, cpu, MEMORY >> 20, image, dtb=self.tree_file(tree))
                self.assertEqual(received, dq.machine_dtb(args), "the tree changed on the way")
                memory = [n for n in dq.parse_fdt(received) if n.path.startswith("/memory")]
                self.assertEqual([n.props["reg"] for n in memory],
                                 [bytes.fromhex(f"{ram_base:08x}{MEMORY:08x}")])


if __name__ == "__main__":
    unittest.main()
