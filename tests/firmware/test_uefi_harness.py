"""The firmware harness decides a run by what happens, not by its timeout: an image whose
entry point is a dead loop is found halted (with IRQs masked at once, with IRQs open once
it has sat longer than any wait for an event), one whose entry point is an undefined
instruction ends on the firmware's exception dump. The images are the test image with its
PE entry point's first words replaced."""
import concurrent.futures
import shutil
import struct
import tempfile
import unittest

import uefi_qemu as uq
from uefi_qemu import dq

BRANCH_TO_SELF = 0xEAFFFFFE
MASK_IRQ_FIQ = 0xF10C00C0          # cpsid if
UNDEFINED = 0xE7F000F0

CASES = [("dead_loop_irqs_masked", (MASK_IRQ_FIQ, BRANCH_TO_SELF), "halted"),
         ("dead_loop_irqs_open", (BRANCH_TO_SELF,), "halted"),
         ("undefined_instruction", (UNDEFINED,), "failure")]


class UefiHarnessTest(unittest.TestCase):
    def test_runs_end_on_their_outcome(self):
        image = dq.BootImage.find("small", "semihosting")
        entry = image.sym("uefi_image_entry")
        directory = tempfile.mkdtemp(prefix="dorva-uefi-harness-")
        try:
            variants = {}
            for name, words, _ in CASES:
                data = bytearray(image.data)
                struct.pack_into(f"<{len(words)}I", data, entry, *words)
                variants[name] = image.variant(directory, name + ".efi", bytes(data))
            with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
                reports = {name: pool.submit(uq.boot_uefi, variants[name], "console=ttyAMA0",
                                             timeout=120)
                           for name, _, _ in CASES}
                reports = {name: future.result() for name, future in reports.items()}
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        for name, _, outcome in CASES:
            with self.subTest(name):
                report = reports[name]
                self.assertEqual(report.outcome, outcome, report.describe())
                self.assertFalse(report.timed_out, report.describe())
                self.assertFalse(report.entered, report.describe())


if __name__ == "__main__":
    unittest.main()
