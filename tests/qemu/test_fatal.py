"""A payload the decoder rejects, or a size word that no kernel can have, must end in
fatal_halt, in the copy of the image that runs, and never reach the kernel; nothing may be
written past the kernel's declared size or over the image that still runs."""
import shutil
import struct
import tempfile
import unittest
import zlib

import dorva_qemu as dq
from dorva_qemu import MODE_SVC

HALTED = "\n\n -- System halted"
CORRUPT = "XZ-compressed data is corrupt"
WRAPS = "kernel or image copy would pass the 4 GiB boundary"
RAM = 0x10000000            # "-M none -m 256M": RAM from 0
TREE = 0x0F000000
TOP = 1 << 32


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


def with_size_word(image, directory, size):
    """The image with another decompressed_size_word (the stream itself unchanged)."""
    at = image.sym("decompressed_size_word")
    data = image.data[:at] + struct.pack("<I", size) + image.data[at + 4:]
    return image.variant(directory, f"size-{size:08x}.img", data)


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
        if message is not None:
            self.assertTrue(q.wait_for_output("\n\n" + message + HALTED),
                            f"no fatal message {message!r}:\n{q.text()}")
        # A silent image gives no sign: wait until the core has stopped, wherever that is.
        halt = q.wait_until_halted()
        self.assertIsNotNone(halt, f"the core never stopped:\n{q.text()}")
        self.assertTrue(low <= halt.pc < high,
                        f"{halt}, not in fatal_halt [{low:#x}, {high:#x})")
        self.assertNotIn("kernel.entered", q.text(), "the kernel was entered")
        self.assertEqual(halt.cpsr & 0x1F, dq.MODE_SVC,
                         f"fatal_halt runs in mode {halt.cpsr & 0x1F:#x}")
        return halt.pc

    def test_corrupt_payloads_stop_in_the_moved_copy(self):
        image = self.images["semihosting"]
        for name, change, message in CORRUPTIONS:
            with self.subTest(case=name):
                bad = corrupted(image, self.dir, change)
                base = 0x40000000 + 0x10000
                plan = dq.road_plan(bad, base, 0x40008000)
                self.assertTrue(plan.moved)
                with dq.start_qemu(dq.board_args("virt", "cortex-a15", "512M", bad)) as q:
                    self.assertStopsInFatalHalt(q, bad, plan, message)

    def test_silent_image_stops_in_fatal_halt_in_place(self):
        # Release console (no messages) and an image that does not move.
        image = self.images["none"]
        tree = dq.compile_dts(dq.memory_dts([(0, 0x10000000)]))
        bad = corrupted(image, self.dir, CORRUPTIONS[2][1])
        base = 0x04000000
        plan = dq.road_plan(bad, base, dq.kernel_destination(bad, base, tree))
        self.assertFalse(plan.moved)
        with dq.start_bare("cortex-a15", bad, base, r2=0x0F000000,
                           placements=[dq.Placement(0x0F000000, tree, "tree")]) as q:
            self.assertStopsInFatalHalt(q, bad, plan)
            self.assertEqual(q.text().strip(), "", "the release image printed something")


class HostileSizeWordTest(unittest.TestCase):
    """decompressed_size_word is outside input too: the image places the kernel, its page
    table and its moved copy by it. A stream that decodes to more than the word says is
    cut off there as corrupt; a word that puts the kernel or the copy past 4 GiB stops the
    boot before anything is written. The image runs at 0x10000 with RAM from 0, so the
    kernel goes to 0x8000, under the image."""
    BASE = 0x00010000
    KDEST = 0x00008000

    @classmethod
    def setUpClass(cls):
        cls.image = dq.BootImage.find("small", "semihosting")
        cls.tree = dq.compile_dts(dq.memory_dts([(0, RAM)]))

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dorva-size-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def start(self, image, fills=()):
        """Starts the image with pattern-filled ranges [(start, end)] around it."""
        placements = [dq.Placement(TREE, self.tree, "tree")]
        placements += [dq.Placement(low, dq.address_pattern(low, high - low), f"fill{low:x}")
                       for low, high in fills]
        return dq.start_bare("cortex-a15", image, self.BASE, r2=TREE, placements=placements,
                             memory=f"{RAM >> 20}M")

    def assertSameBytes(self, got, expected, start, what):
        if got != expected:
            bad = next(i for i in range(len(expected)) if got[i:i + 1] != expected[i:i + 1])
            self.fail(f"{what}: {len(got)} bytes from {start:#x} differ first at "
                      f"{start + bad:#x} ({got[bad:bad + 8].hex()} instead of "
                      f"{expected[bad:bad + 8].hex()})")

    def assertHaltsWith(self, q, image, offset, message):
        halt = q.wait_until_halted()
        self.assertIsNotNone(halt, f"the image never stopped:\n{q.text()}")
        low, high = image.function_range("_Z10fatal_haltPKc")
        self.assertTrue(low + offset <= halt.pc < high + offset,
                        f"{halt}, not in fatal_halt at [{low + offset:#x}, {high + offset:#x})")
        self.assertIn("\n\n" + message + HALTED, q.text())
        self.assertNotIn("kernel.entered", q.text())

    def test_stream_longer_than_its_size_word_stops_at_the_word(self):
        real = self.image.kernel_size
        # (case, size word, whether the image moves above the declared end)
        for name, size, moved in [("one byte short: the copy sits above", real - 1, True),
                                  ("a page: the image stays above", 0x1000, False)]:
            with self.subTest(case=name):
                image = with_size_word(self.image, self.dir, size)
                plan = dq.road_plan(image, self.BASE, self.KDEST)
                self.assertEqual(plan.moved, moved)
                # From the declared end up to the image that runs nothing may change.
                bound = self.KDEST + size
                low, high = bound & ~3, plan.copy_destination if moved else self.BASE
                with self.start(image, fills=[(low, high)]) as q:
                    self.assertHaltsWith(q, image, plan.image_base + plan.copy_offset, CORRUPT)
                    after = q.read_memory(bound, high - bound)
                    self.assertSameBytes(after, dq.address_pattern(low, high - low)[bound - low:],
                                         bound, f"written at or past kernel_destination + "
                                         f"{size:#x}")

    def test_size_word_that_wraps_past_4_gib_stops_before_writing(self):
        # From the copy's first byte to its heap's end.
        source = (self.BASE + self.image.sym("relocation_reentry")) & ~31
        copy_reach = self.BASE + self.image.sym("footprint_end") - source
        cases = [
            ("kernel end past 4 GiB", TOP - self.KDEST + 0x1000),
            ("kernel end exactly at 4 GiB", TOP - self.KDEST),
            ("copy destination past 4 GiB", 0xFFFFF800 - self.KDEST),
            ("copy destination exactly at 4 GiB", TOP - 0x900 - self.KDEST),
            # The copy itself would fit; its heap would end 32 KiB past the top.
            ("heap of the copy past 4 GiB", TOP - copy_reach + 0x8000 - 0x900 - self.KDEST),
        ]
        kernel_room = (self.KDEST, self.BASE)   # the page table below it is built at once
        for name, size in cases:
            with self.subTest(case=name):
                image = with_size_word(self.image, self.dir, size)
                with self.start(image, fills=[kernel_room]) as q:
                    self.assertHaltsWith(q, image, self.BASE, WRAPS)
                    self.assertSameBytes(q.read_memory(self.BASE, len(image.data)), image.data,
                                         self.BASE, "the image's file changed")
                    low, high = kernel_room
                    self.assertSameBytes(q.read_memory(low, high - low),
                                         dq.address_pattern(low, high - low), low,
                                         "written at the kernel's place, under the image")

    def test_page_table_band_that_reaches_past_4_gib_keeps_the_table_out_of_the_image(self):
        # The large image sits at the top of a 4 GiB RAM, so the end of the page-table band
        # (end of bss + 1 MiB + 16 KiB - 8) lies past 4 GiB, or exactly at it; RAM starts at
        # the next 2 MiB above the image's entry, so the kernel's page table would land
        # inside the image's payload. The band must count as reaching the top: the table is
        # deferred, and the 16 MiB kernel, which cannot fit under 4 GiB, stops the boot with
        # the file intact.
        image = dq.BootImage.find("large", "semihosting")
        band = image.sym("bss_end") + dq.PAGE_TABLE_BOUND
        for name, base in [("past 4 GiB", (TOP - image.sym("footprint_end") - 0x1000) & ~0xFFFF),
                           ("exactly at 4 GiB", TOP - band)]:
            with self.subTest(band_end=name):
                self.assertGreaterEqual(base + band, TOP)
                self.assertLessEqual(base + image.sym("footprint_end"), TOP)
                memory = (base + image.sym("page_table_test") + 0x1FFFFF) & ~0x1FFFFF
                kdest = memory + dq.KERNEL_ENTRY_OFFSET
                self.assertLess(kdest - dq.BOOT_PAGE_TABLE_SIZE, base + len(image.data))
                tree = dq.compile_dts(dq.memory_dts([(memory, TOP - memory)]))
                with dq.start_bare("cortex-a15", image, base, r2=TREE, memory="4096M",
                                   placements=[dq.Placement(TREE, tree, "tree")]) as q:
                    self.assertHaltsWith(q, image, base, WRAPS)
                    self.assertSameBytes(q.read_memory(base, len(image.data)), image.data,
                                         base, "the image's file changed: a page table was "
                                         "built inside it")

    def test_firmware_road_stops_on_a_size_word_that_wraps(self):
        # The UEFI stub places the kernel without the size word: the common tail checks it.
        import test_handover as th
        kdest, base, tree_at = 0x08008000, 0x04000000, 0x0E000000
        image = with_size_word(self.image, self.dir, TOP - kdest + 0x10)
        tree = th.handover_tree()
        room = (kdest - dq.BOOT_PAGE_TABLE_SIZE, kdest + 0x10000)
        placed = [dq.Placement(base, image.data, "image"), dq.Placement(tree_at, tree, "tree"),
                  dq.Placement(room[0], dq.address_pattern(room[0], room[1] - room[0]), "room")]
        loader = th.patched_loader(base + image.sym("firmware_handover_entry"), kdest, tree_at,
                                   len(tree), MODE_SVC, dq.PSR_A, 0)
        inputs = [(f"{i}-{p.name}", p.data) for i, p in enumerate(placed)] + [("loader", loader)]
        args = dq.bare_args("cortex-a15", f"{RAM >> 20}M", placed, th.LOADER, th.NS_PL1)
        with dq.start_qemu(args, inputs=inputs) as q:
            self.assertHaltsWith(q, image, base, WRAPS)
            self.assertSameBytes(q.read_memory(room[0], room[1] - room[0]),
                                 dq.address_pattern(room[0], room[1] - room[0]), room[0],
                                 "written at the kernel's place")


if __name__ == "__main__":
    unittest.main()
