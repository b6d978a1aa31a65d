"""The harness's own expectations, checked against worked examples, so that a boot test
never agrees with the image for the wrong reason; and its early end of a run whose core has
stopped, on two guests of one instruction."""
import struct
import unittest

import dorva_qemu as dq


def descriptor(table, section):
    return struct.unpack_from("<I", table, 4 * (section >> 20))[0]


class PageTableModelTest(unittest.TestCase):
    def test_window_starts_just_below_kernel_destination(self):
        # (kernel_destination, table base, first and last cacheable section)
        for kdest, base, first, last in [(0x80008000, 0x80004000, 0x80000000, 0x8FF00000),
                                         (0x40048000, 0x40044000, 0x40100000, 0x50000000)]:
            with self.subTest(kdest=hex(kdest)):
                code = 0x20000000   # far from the window: its two sections stand apart
                got_base, table = dq.expected_boot_page_table(kdest, code, 0x1E)
                self.assertEqual(got_base, base)
                cacheable = [i << 20 for i in range(4096) if descriptor(table, i << 20) & 0xC]
                self.assertEqual(cacheable, [code, code + 0x100000] +
                                 list(range(first, last + 0x100000, 0x100000)))
                self.assertEqual(descriptor(table, first), first | 0xC1E)
                self.assertEqual(descriptor(table, code), code | 0xC1E)
                self.assertEqual(descriptor(table, 0), 0xC12)

    def test_code_in_the_last_section_stores_nothing_past_the_table(self):
        _, table = dq.expected_boot_page_table(0x40008000, 0xFFF00000, 0x0E)
        self.assertEqual(len(table), 0x4000)
        self.assertEqual(descriptor(table, 0xFFF00000), 0xFFF00C0E)


class MemoryStartModelTest(unittest.TestCase):
    def test_examples(self):
        # (guess, memory ranges, address cells, size cells, expected start)
        cases = [(0x80000000, [(0x80000000, 0x20000000)], 1, 1, 0x80000000),
                 (0x60000000, [(0x80000000, 0x20000000)], 1, 1, 0x80000000),
                 (0x60000000, [(0x80100000, 0x20000000)], 1, 1, 0x80200000),
                 (0xF8000000, [(0x80000000, 0x100000000)], 2, 2, 0xF8000000),
                 (0x08000000, [(0x100000000, 0x1000)], 2, 2, 0x08000000),
                 # A base that rounds up past 4 GiB is no start of RAM.
                 (0x40000000, [(0xFFF00000, 0x100000)], 1, 1, 0x40000000),
                 (0x40000000, [(0xFFE00000, 0x200000)], 1, 1, 0xFFE00000)]
        for guess, ranges, ac, sc, expected in cases:
            with self.subTest(guess=hex(guess), ranges=ranges):
                tree = dq.compile_dts(dq.memory_dts(ranges, ac, sc))
                self.assertEqual(dq.memory_start(guess, tree), expected)
        self.assertEqual(dq.memory_start(0x08000000, b"\0" * 64), 0x08000000)


class HaltWatchTest(unittest.TestCase):
    """A run whose core can go nowhere ends while the harness waits, long before the
    timeout, with the place in Report.halted."""
    UDF = 0xE7F000F0

    def run_guest(self, words):
        """words: {address: instruction}; the core starts at the lowest address."""
        args = ["-M", "none", "-nodefaults", "-cpu", "cortex-a15", "-m", "16M"]
        for address, word in sorted(words.items()):
            args += ["-device", f"loader,addr={address:#x},data={word:#x},data-len=4"]
        args += ["-device", f"loader,addr={min(words):#x},cpu-num=0"]
        q = dq.start_qemu(args, semihosting=False, timeout=600)
        with q:
            ended = q.wait()
            return q.report(timed_out=not ended)

    def test_branch_to_itself(self):
        report = self.run_guest({0x1000: dq.BRANCH_TO_SELF})
        self.assertIsNotNone(report.halted, report.describe())
        self.assertEqual((report.halted.pc, report.halted.reason), (0x1000, "branch to itself"))
        self.assertFalse(report.timed_out)

    def test_exception_that_keeps_recurring_at_a_vector(self):
        # An undefined instruction at the entry and at the undefined-instruction vector.
        report = self.run_guest({0x0004: self.UDF, 0x1000: self.UDF})
        self.assertIsNotNone(report.halted, report.describe())
        self.assertEqual(report.halted.pc, 0x0004)
        self.assertEqual(report.halted.cpsr & 0x1F, dq.MODE_UND)
        self.assertFalse(report.timed_out)


if __name__ == "__main__":
    unittest.main()
