"""A payload the decoder rejects must end in fatal_halt, in the copy of the image that runs,
and never reach the kernel."""
import shutil
import struct
import tempfile
import time
import unittest
import zlib

import dorva_qemu as dq

HALTED = "\n\n -- System halted"


def set_check_type(payload, check):
    """The stream with another check type in its header flags (header CRC kept valid)."""
    out = bytearray(payload)
    out[7] = check
    struct.pack_into("<I", out, 8, zlib.crc32(bytes(out[6:8])))
    return out


# (case, change to the .xz stream, message of the decoder's answer)
CORRUPTIONS = [
    ("wrong magic", lambda p: p[:0] + bytes([p[0] ^ 0xFF]) + p[1:],
     "Input is not in the XZ format (wrong magic bytes)"),
    ("unsupported check", lambda p: set_check_type(p, 0x0A),
     "Input was encoded with settings that are not supported by this XZ decoder"),
    ("flipped byte in the compressed data",
     lambda p: p[:len(p) // 2] + bytes([p[len(p) // 2] ^ 0x01]) + p[len(p) // 2 + 1:],
     "XZ-compressed data is corrupt"),
    # The whole kernel is written before the stream's end shows the damage.
    ("damaged stream footer", lambda p: p[:-2] + bytes([p[-2] ^ 0xFF]) + p[-1:],
     "XZ-compressed data is corrupt"),
]


def corrupted(image, directory, change):
    start, end = image.payload_range
    payload = bytes(change(bytes(image.data[start:end])))
    assert len(payload) == end - start
    return image.variant(directory, "corrupt.img", image.data[:start] + payload + image.data[end:])


class FatalHaltTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = {console: dq.BootImage.find("small", console)
                      for console in ("semihosting", "none")}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dorva-fatal-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def halt_range(self, image, plan):
        start, end = image.function_range("_Z10fatal_haltPKc")
        offset = plan.image_base + plan.copy_offset
        return start + offset, end + offset

    def assertStopsInFatalHalt(self, q, image, plan, message=None):
        low, high = self.halt_range(image, plan)
        deadline = time.monotonic() + q.timeout
        if message is not None:
            self.assertTrue(q.wait_for_output("\n\n" + message + HALTED),
                            f"no fatal message {message!r}:\n{q.text()}")
        # A silent image gives no sign: look until the processor stays in the loop.
        while True:
            with q.gdb() as gdb:
                registers = gdb.registers()
            pc, cpsr = registers[15], registers[16]
            if low <= pc < high:
                break
            self.assertLess(time.monotonic(), deadline,
                            f"PC {pc:#x} never settled in fatal_halt [{low:#x}, {high:#x})")
            time.sleep(0.5)
        self.assertNotIn("kernel.entered", q.text(), "the kernel was entered")
        self.assertEqual(cpsr & 0x1F, dq.MODE_SVC, f"fatal_halt runs in mode {cpsr & 0x1F:#x}")
        return pc

    def test_corrupt_payloads_stop_in_the_moved_copy(self):
        image = self.images["semihosting"]
        for name, change, message in CORRUPTIONS:
            with self.subTest(case=name):
                bad = corrupted(image, self.dir, change)
                base = 0x40000000 + 0x10000
                plan = dq.road_plan(bad, base, 0x40008000)
                self.assertTrue(plan.moved)
                with dq.start_qemu(dq.board_args("virt", "cortex-a15", "512M", bad),
                                   gdb=True) as q:
                    self.assertStopsInFatalHalt(q, bad, plan, message)

    def test_silent_image_stops_in_fatal_halt_in_place(self):
        # Release console (no messages) and an image that does not move.
        image = self.images["none"]
        tree = dq.compile_dts(dq.memory_dts([(0, 0x10000000)]))
        bad = corrupted(image, self.dir, CORRUPTIONS[2][1])
        base = 0x04000000
        plan = dq.road_plan(bad, base, dq.kernel_destination(bad, base, tree))
        self.assertFalse(plan.moved)
        with dq.start_bare("cortex-a15", bad, base, r2=0x0F000000, gdb=True,
                           placements=[dq.Placement(0x0F000000, tree, "tree")]) as q:
            self.assertStopsInFatalHalt(q, bad, plan)
            self.assertEqual(q.text().strip(), "", "the release image printed something")


if __name__ == "__main__":
    unittest.main()
