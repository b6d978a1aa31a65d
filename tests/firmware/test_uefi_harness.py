"""The firmware harness decides a run by what happens, not by its timeout: an image whose
entry point is a dead loop is found halted (with IRQs masked at once, with IRQs open once
it has sat longer than any wait for an event), one whose entry point is an undefined
instruction ends on the firmware's exception dump, and one that returns a status at once is
found returned with that status, from the shell and from the boot manager. The images are
the test image with its PE entry point's first words replaced."""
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
RETURN_UNSUPPORTED = (0xE3A0010E, 0xE1A0F00E)  # mov r0, #0x80000003; mov pc, lr
EFI_UNSUPPORTED = 0x80000003

# name, first words of the entry point, started as the removable-media file, outcome, status
CASES = [("dead_loop_irqs_masked", (MASK_IRQ_FIQ, BRANCH_TO_SELF), False, "halted", None),
         ("dead_loop_irqs_open", (BRANCH_TO_SELF,), False, "halted", None),
         ("undefined_instruction", (UNDEFINED,), False, "failure", None),
         ("returns_to_the_shell", RETURN_UNSUPPORTED, False, "returned", EFI_UNSUPPORTED),
         ("returns_to_the_boot_manager", RETURN_UNSUPPORTED, True, "returned",
          EFI_UNSUPPORTED)]


class UefiHarnessTest(unittest.TestCase):
    def test_runs_end_on_their_outcome(self):
        image = dq.BootImage.find("small", "semihosting")
        entry = image.sym("uefi_image_entry")
        directory = tempfile.mkdtemp(prefix="dorva-uefi-harness-")
        try:
            variants = {}
            for name, words, _, _, _ in CASES:
                data = bytearray(image.data)
                struct.pack_into(f"<{len(words)}I", data, entry, *words)
                variants[name] = image.variant(directory, name + ".efi", bytes(data))
            with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
                reports = {name: pool.submit(uq.boot_uefi, variants[name],
                                             "" if removable else "console=ttyAMA0",
                                             timeout=120, removable=removable)
                           for name, _, removable, _, _ in CASES}
                reports = {name: future.result() for name, future in reports.items()}
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        for name, _, _, outcome, status in CASES:
            with self.subTest(name):
                report = reports[name]
                self.assertEqual(report.outcome, outcome, report.describe())
                self.assertEqual(report.status, status, report.describe())
                self.assertFalse(report.timed_out, report.describe())
                self.assertFalse(report.entered, report.describe())


if __name__ == "__main__":
    unittest.main()
