"""Boots on "-M none", where the harness places the image and the boot data itself and the
test loader enters the image: placements QEMU's own loader never makes, entry in every
processor mode, boot data of every kind, and a canary check of everything the image may
not write."""
import os
import random
import shutil
import struct
import tempfile
import unittest

import dorva_qemu as dq
from dorva_qemu import MODE_SVC, Placement

CPU = os.environ.get("DORVA_BARE_CPU", "cortex-a15")
RAM = 0x10000000            # -m 256M: RAM from 0
LOADER = 0x0FF00000         # the test loader, out of everyone's way
TREE = 0x0F000000           # boot data
MACHINE = 0x1234            # an arbitrary machine number


def ram_tree():
    return dq.compile_dts(dq.memory_dts([(0, RAM)]))


def free_parts(low, high, taken):
    """[low, high) without the ranges in taken, as a list of ranges."""
    parts = [(low, high)]
    for t_low, t_high in taken:
        parts = [piece for s, e in parts
                 for piece in ((s, min(e, t_low)), (max(s, t_high), e)) if piece[0] < piece[1]]
    return parts


def crc32_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return struct.pack("<256I", *table)


class BareBootTest(unittest.TestCase, dq.BootAssertions):
    """Every boot starts with a pattern, not QEMU's zeros, where the kernel, its page table
    and the image's bss, stack and heap (of the original and of the copy) go, so that the
    kernel sees whether each was written as it must be: every kernel byte, bss cleared
    before the decompressor filled in its words, the heap used no further than the
    decoder's blocks."""

    # The decoder's three heap blocks take at most this much (the cross-built decoder asks
    # for 1200 + 48 + 28452 bytes, see tests/image: decoder_blocks_on_the_target).
    DECODER_HEAP_BYTES = 29720

    @classmethod
    def setUpClass(cls):
        cls.image = dq.BootImage.find("small", "semihosting")
        cls.kernel = dq.TestKernel.find("small")

    def boot(self, image_base, tree, kernel_args=(), r2=TREE, placements=(), image=None,
             fills=(), trace=None, memory=f"{RAM >> 20}M", **kwargs):
        """Boots image (the class's by default) at image_base. fills: further ranges to
        start with the pattern; trace: names of routines to break on (the hits are kept in
        self.hits, see test_handover.run_traced)."""
        image = image or self.image
        self.booted = image
        blobs = list(placements)
        if tree is not None:
            blobs.append(Placement(TREE, tree, "tree"))
        boot_data = tree if tree is not None else next(
            (p.data for p in placements if p.address == r2), None)
        kdest = dq.kernel_destination(image, image_base, boot_data)
        self.plan = plan = dq.road_plan(image, image_base, kdest)
        taken = [(image_base, image_base + len(image.data)), (LOADER, LOADER + 0x1000)]
        taken += [(p.address, p.address + len(p.data)) for p in blobs]
        ranges = [(kdest - dq.BOOT_PAGE_TABLE_SIZE, plan.kernel_end),
                  (image_base + image.sym("data_file_end"), image_base + image.sym("footprint_end")),
                  *fills]
        if plan.moved:
            ranges.append((dq.running_address(image, plan, "data_file_end"),
                           dq.running_address(image, plan, "footprint_end")))
        for low, high in ranges:
            for f_low, f_high in free_parts(low, high, taken):
                blobs.append(Placement(f_low, dq.address_pattern(f_low, f_high - f_low),
                                       f"fill{f_low:x}"))
                taken.append((f_low, f_high))
        self.placed = [Placement(image_base, image.data, "image"), *blobs]
        bss = dq.running_address(image, plan, "bss_start")
        heap = dq.running_address(image, plan, "stack_end")
        args = ["below", f"dump=bss@{bss:#x}+{image.sym('stack_end') - image.sym('bss_start'):#x}",
                f"dump=heap@{heap:#x}+{dq.DECOMPRESSOR_HEAP_SIZE:#x}", *kernel_args]
        if trace is None:
            return dq.boot_bare(CPU, image, image_base, r1=MACHINE, r2=r2, placements=blobs,
                                memory=memory, kernel_args=args, **kwargs)
        from test_handover import run_traced
        points = {}
        for name in trace:
            points[image_base + image.sym(name)] = name
            if plan.moved:
                points[dq.running_address(image, plan, name)] = name + " (copy)"
        # Hits after the launch may be the kernel's own code at the same addresses.
        points[dq.running_address(image, plan, "launch_kernel")] = "launch_kernel"
        q = dq.start_bare(CPU, image, image_base, r1=MACHINE, r2=r2, placements=blobs,
                          memory=memory, kernel_args=args, gdb=True, held=True,
                          **kwargs)
        with q:
            hits, ended = run_traced(q, points)
            names = [h.name for h in hits]
            self.hits = hits[:names.index("launch_kernel")] if "launch_kernel" in names else hits
            ended = q.wait() if ended else False
            report = q.report(timed_out=not ended)
        return report

    def check_boot(self, report, image_base, boot_data, r2=TREE):
        image, plan = self.booted, self.plan
        kdest = dq.kernel_destination(image, image_base, boot_data)
        self.assertEqual(plan.kernel_destination, kdest)
        self.assertKernelEntered(report, kdest, MACHINE, r2)
        before = dq.initial_memory(self.placed, kdest - dq.BOOT_PAGE_TABLE_SIZE,
                                   dq.BOOT_PAGE_TABLE_SIZE)
        self.assertBootPageTable(image, plan, report, report.file("below.bin"), before)
        self.check_bss_and_heap(report)
        return plan

    def check_bss_and_heap(self, report):
        """bss of the copy that ran: cleared, then the decompressor's words; the heap beyond
        the decoder's blocks as it was."""
        image, plan = self.booted, self.plan
        sym = lambda name: image.sym(name) - image.sym("bss_start")
        stack_end = dq.running_address(image, plan, "stack_end")
        bss_length = image.sym("bss_end") - image.sym("bss_start")
        cleared = (bss_length + 15) & ~15      # cleared 16 bytes at a time
        expected = bytearray(cleared)
        for name, value in [("heap_end", stack_end + dq.DECOMPRESSOR_HEAP_SIZE),
                            ("heap_start", stack_end), ("output_address", plan.kernel_destination),
                            ("machine_number", MACHINE), ("heap_live_count", 0),
                            ("heap_cursor", stack_end)]:
            struct.pack_into("<I", expected, sym(name), value)
        expected[sym("crc32_byte_table"):sym("crc32_byte_table") + 1024] = crc32_table()
        got = report.file("bss")[:cleared]
        if got != bytes(expected):
            bad = next(i for i in range(cleared) if got[i] != expected[i])
            self.fail(f"bss of the running copy differs at offset {bad:#x} "
                      f"({got[bad & ~3:(bad & ~3) + 4].hex()} instead of "
                      f"{bytes(expected[bad & ~3:(bad & ~3) + 4]).hex()}): not cleared, or a "
                      f"decompressor word wrong")
        heap = report.file("heap")
        untouched = dq.address_pattern(stack_end, len(heap))[self.DECODER_HEAP_BYTES:]
        self.assertTrue(heap[self.DECODER_HEAP_BYTES:] == untouched,
                        "the heap was written beyond the decoder's blocks")

    def test_image_far_above_the_kernel_runs_where_it_was_placed(self):
        base = 0x04000000
        tree = ram_tree()
        kdest = dq.kernel_destination(self.image, base, tree)
        plan = dq.road_plan(self.image, base, kdest)
        self.assertFalse(plan.moved, "placement must not call for the self-copy")
        fixups = base + self.image.sym("address_fixup_table")
        count = (self.image.sym("address_fixup_table_end") - self.image.sym("address_fixup_table"))
        would_copy = plan.kernel_end
        report = self.boot(base, tree, [f"dump=fixups@{fixups:#x}+{count:#x}",
                                        f"dump=above@{would_copy:#x}+{0x100000:#x}"])
        self.check_boot(report, base, tree)
        # It ran in place: its own fix-up table holds link addresses + its load address...
        stored = struct.unpack(f"<{count // 4}I", self.image.data[fixups - base:fixups - base + count])
        ran = struct.unpack(f"<{count // 4}I", report.file("fixups"))
        self.assertEqual(ran, tuple((w + base) & 0xFFFFFFFF for w in stored),
                         "address_fixup_table was not adjusted by the load offset in place")
        # ...and nothing was copied above the kernel.
        self.assertEqual(report.file("above"), bytes(0x100000),
                         "something was written above the kernel although the image stays")

    def test_user_mode_entry_asks_the_debugger_for_supervisor_mode(self):
        # The loader answers the semihosting request itself; QEMU must not see it (no
        # userspace semihosting), yet the image's own semihosting calls from SVC work.
        base = 0x00010000
        tree = ram_tree()
        report = self.boot(base, tree, [f"dump=loader@{LOADER:#x}+0x30"], cpsr=dq.MODE_USR,
                           vectors=True)
        plan = self.check_boot(report, base, tree)
        self.assertTrue(plan.moved)
        results = dq.loader_results(report.file("loader"))
        self.assertEqual(results["fault_vector"], 0,
                         f"unexpected exception in the loader's vectors: {results}")
        self.assertEqual(results["svc_requests"], 1, "one supervisor-mode request expected")
        self.assertEqual(results["svc_spsr"] & 0x1F, dq.MODE_USR,
                         "the request must come from user mode")
        entry, reentry = (base + self.image.sym(n) for n in ("image_entry", "relocation_reentry"))
        self.assertTrue(entry < results["svc_return"] <= reentry,
                        f"request made from {results['svc_return']:#x}, outside image_entry")

    def test_every_privileged_entry_mode_reaches_the_kernel_in_svc(self):
        # Entry with IRQ and FIQ unmasked (the loader clears them), in each mode with banked
        # registers of its own; FIQ mode banks r8-r12.
        tree = ram_tree()
        for name, mode in [("svc", 0x13), ("sys", 0x1F), ("abt", 0x17), ("und", 0x1B),
                           ("irq", 0x12), ("fiq", 0x11)]:
            with self.subTest(mode=name):
                report = self.boot(0x00010000, tree, cpsr=mode)
                self.check_boot(report, 0x00010000, tree)

    def test_kernel_destination_follows_the_device_tree(self):
        # (case, image base, device tree, expected kernel_destination, moved, deferred):
        # deferred means the page table would land in the band just above the image, so
        # caches and MMU are turned on only after bss is cleared.
        cases = [
            ("memory away from the guess", 0x01000000,
             dq.memory_dts([(0x06000000, 0x08000000)]), 0x06008000, False, False),
            ("base rounded up to 2 MiB", 0x01000000,
             dq.memory_dts([(0x06100000, 0x08000000)]), 0x06208000, False, False),
            ("usable memory overrides reg", 0x01000000,
             dq.memory_dts([(0, RAM)], usable=[(0x05000000, 0x02000000)]), 0x05008000,
             False, False),
            ("two address and size cells", 0x01000000,
             dq.memory_dts([(0x06000000, 0x08000000)], 2, 2), 0x06008000, False, False),
            ("kernel in the band above the image", 0x00700000,
             dq.memory_dts([(0x00800000, 0x08000000)]), 0x00808000, False, True),
            # Memory starts above the image, which runs at its link address: no fix-up.
            ("image at its link address", 0x00000000,
             dq.memory_dts([(0x08000000, 0x07000000)]), 0x08008000, False, False),
            # The kernel lands on the image's own code: the copy builds the page table,
            # over what was the original's code.
            ("image at 0 under its kernel", 0x00000000,
             dq.memory_dts([(0, RAM)]), 0x00008000, True, True),
        ]
        for name, base, source, expected, moved, deferred in cases:
            with self.subTest(case=name):
                tree = dq.compile_dts(source)
                self.assertEqual(dq.kernel_destination(self.image, base, tree), expected,
                                 "harness model disagrees with the case")
                plan = dq.road_plan(self.image, base, expected)
                self.assertEqual((plan.moved, plan.deferred), (moved, deferred),
                                 "the case does not take the road it is meant to")
                report = self.boot(base, tree)
                self.check_boot(report, base, tree)

    def test_boot_data_that_is_not_a_device_tree_is_passed_on_untouched(self):
        # The image runs 1 MiB into the second 128 MiB: the guess, 0x08000000, is not the
        # start of RAM, so a tree that was wrongly used would show.
        base = 0x08100000
        rng = random.Random(2)
        noise = bytes(rng.randrange(256) for _ in range(0x1000))
        tag_list = struct.pack("<5I", 5, dq.TAG_CORE, 0, 0x1000, 0) + \
            struct.pack("<4I", 4, dq.TAG_MEM, RAM, 0) + struct.pack("<2I", 0, 0)
        real = ram_tree()
        bad_header = real[:4] + bytes(rng.randrange(256) for _ in range(60)) + real[64:]
        cases = [("tag list", tag_list), ("random bytes", noise),
                 ("tree magic with a corrupt header", bad_header), ("address 0", None)]
        for name, blob in cases:
            with self.subTest(boot_data=name):
                r2 = TREE if blob is not None else 0
                length = len(blob) if blob is not None else 0x100
                report = self.boot(base, None, [f"bootdata={length:#x}"], r2=r2,
                                   placements=[Placement(TREE, blob, "data")] if blob else ())
                self.check_boot(report, base, blob, r2=r2)
                self.assertEqual(report.entry, 0x08008000)
                if blob is not None:
                    self.assertEqual(report.file("bootdata.bin"), blob,
                                     "the boot data changed on the way to the kernel")

    # ------------------------------------------------------------------ boundaries
    # RAM from MEM by the tree, so kernel_destination is MEM + 0x8000 and the image is
    # placed to the byte around it.
    MEM = 0x02000000
    KDEST = MEM + dq.KERNEL_ENTRY_OFFSET

    def mem_tree(self):
        return dq.compile_dts(dq.memory_dts([(self.MEM, RAM - self.MEM)]))

    def with_size_word(self, size):
        at = self.image.sym("decompressed_size_word")
        data = self.image.data[:at] + struct.pack("<I", size) + self.image.data[at + 4:]
        directory = tempfile.mkdtemp(prefix="dorva-bare-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        return self.image.variant(directory, "sized.img", data)

    def assertMovedOrNot(self, report, image, plan, moved):
        """Where the copy goes (or would go), the kernel finds the copy's code exactly when
        the image moved, and what was placed there otherwise."""
        dest = (plan.kernel_end + 0x900) & ~0xFF
        source = (plan.image_base + image.sym("relocation_reentry")) & ~31
        window = report.file("window")
        if moved:
            self.assertTrue(window == image.data[source - plan.image_base:][:len(window)],
                            f"no copy of the image at {dest:#x}: it did not move")
        else:
            self.assertTrue(window == dq.initial_memory(self.placed, dest, len(window)),
                            f"{dest:#x} changed: the image moved although it need not")

    def test_overlap_test_at_its_boundaries(self):
        image = self.image
        heap_edge = self.KDEST - dq.DECOMPRESSOR_HEAP_SIZE - dq.BOOT_PAGE_TABLE_SIZE - \
            image.sym("stack_end")
        # A size word that puts the kernel's end on a 32-byte boundary at
        # prepare_and_decompress (the stream itself decodes to fewer bytes, as before).
        pad = image.sym("prepare_and_decompress")
        size = image.kernel_size + ((pad - self.KDEST - image.kernel_size) % 32)
        sized = self.with_size_word(size)
        code_edge = self.KDEST + size - pad
        # (case, image, image base, moves)
        cases = [
            ("kernel exactly at the heap's end + 16 KiB", image, heap_edge, False),
            ("kernel 8 bytes below that", image, heap_edge + 8, True),
            ("kernel ends exactly at prepare_and_decompress", sized, code_edge, False),
            ("kernel ends 32 bytes past it", sized, code_edge - 32, True),
        ]
        tree = self.mem_tree()
        for name, img, base, moved in cases:
            with self.subTest(case=name):
                self.assertEqual(base % 8, 0)
                plan = dq.road_plan(img, base, self.KDEST)
                self.assertEqual(plan.moved, moved, "the case does not take the road meant")
                dest = (plan.kernel_end + 0x900) & ~0xFF
                report = self.boot(base, tree, [f"dump=window@{dest:#x}+0x100"], image=img,
                                   fills=[(dest, dest + 0x100)])
                self.check_boot(report, base, tree)
                self.assertMovedOrNot(report, img, plan, moved)

    def test_heap_end_exactly_16_kib_below_4_gib(self):
        # In a 4 GiB RAM the image's heap ends 16 KiB below the top, so its end + 16 KiB is
        # 4 GiB exactly: no kernel_destination lies at or above that, and the kernel, which
        # a size word makes end just past prepare_and_decompress, calls for the copy.
        image = self.image
        top = 1 << 32
        base = top - dq.BOOT_PAGE_TABLE_SIZE - image.sym("footprint_end")
        memory = base & ~0x1FFFFF
        kdest = memory + dq.KERNEL_ENTRY_OFFSET
        sized = self.with_size_word(base + image.sym("prepare_and_decompress") + 0x100 - kdest)
        tree = dq.compile_dts(dq.memory_dts([(memory, top - memory)]))
        plan = dq.road_plan(sized, base, kdest)
        self.assertTrue(plan.moved)
        self.assertLess(dq.running_address(sized, plan, "footprint_end"), top)
        dest = plan.copy_destination
        report = self.boot(base, tree, [f"dump=window@{dest:#x}+0x100"], image=sized,
                           memory="4096M")
        self.check_boot(report, base, tree)
        self.assertMovedOrNot(report, sized, plan, True)

    def test_page_table_band_at_its_edges(self):
        # Caches and MMU are turned on at once (enable_cache_and_mmu called from the entry
        # code) or only after bss is cleared (from prepare_and_decompress), by where
        # kernel_destination lies against the running page-table test and the end of bss
        # + 1 MiB + 16 KiB - 8.
        image = self.image
        band_end = self.KDEST - image.sym("bss_end") - dq.PAGE_TABLE_BOUND
        cases = [
            ("kernel exactly at the band's end", band_end, False),
            ("kernel 8 bytes inside the band", band_end + 8, True),
            ("kernel at the page-table test", self.KDEST - image.sym("page_table_test"), False),
            ("kernel just past the test", self.KDEST - image.sym("relocation_reentry"), True),
        ]
        tree = self.mem_tree()
        for name, base, deferred in cases:
            with self.subTest(case=name):
                plan = dq.road_plan(image, base, self.KDEST)
                self.assertEqual(plan.deferred, deferred, "the harness model disagrees")
                report = self.boot(base, tree, trace=["enable_cache_and_mmu"])
                self.check_boot(report, base, tree)
                calls = [h for h in self.hits if h.name.startswith("enable_cache_and_mmu")]
                self.assertEqual(len(calls), 1, f"enable_cache_and_mmu ran {len(calls)} times")
                caller = calls[0].regs[14]
                from_entry = base + image.sym("image_entry") < caller <= \
                    base + image.sym("relocation_reentry")
                self.assertEqual(not from_entry, deferred,
                                 f"enable_cache_and_mmu called from {caller:#x}: "
                                 f"{'at once' if from_entry else 'after bss was cleared'}")


canary = dq.address_pattern


class CanaryTest(unittest.TestCase, dq.BootAssertions):
    """RAM from 0 up to WINDOW is filled with a canary before the image is placed in it; at
    the kernel's entry only the kernel, the boot page table and the image's own footprint
    (moved or not) may differ."""
    WINDOW = 0x00480000
    TREE_AT = 0x00300000

    @classmethod
    def setUpClass(cls):
        cls.image = dq.BootImage.find("small", "semihosting")
        cls.kernel = dq.TestKernel.find("small")

    def run_canary(self, base):
        image = self.image
        tree = ram_tree()
        window = bytearray(canary(0, self.WINDOW))
        window[base:base + len(image.data)] = image.data
        window[self.TREE_AT:self.TREE_AT + len(tree)] = tree
        before = bytes(window)
        report = dq.boot_bare(CPU, None, base, r1=MACHINE, r2=self.TREE_AT,
                              placements=[Placement(0, before, "window")],
                              memory=f"{RAM >> 20}M",
                              kernel_args=[f"dump=window@0+{self.WINDOW:#x}"])
        kdest = dq.kernel_destination(image, base, tree)
        plan = dq.road_plan(image, base, kdest)
        self.assertKernelEntered(report, kdest, MACHINE, self.TREE_AT)
        after = report.file("window")
        self.assertEqual(len(after), self.WINDOW)

        allowed = []  # (start, end, what)
        kernel = self.kernel
        scratch = [kdest + s for s in kernel.scratch]
        allowed.append((kdest, kdest + kernel.size, "kernel"))
        self.assertEqual(after[kdest:scratch[0]], kernel.data[:scratch[0] - kdest])
        self.assertEqual(after[scratch[1]:kdest + kernel.size], kernel.data[scratch[1] - kdest:])
        table = kdest - dq.BOOT_PAGE_TABLE_SIZE
        self.assertBootPageTable(image, plan, report, after[table:kdest], before[table:kdest])
        allowed.append((table, kdest, "boot page table"))
        data_start = image.sym("address_fixup_table")
        if plan.moved:
            dest, src = plan.copy_destination, plan.copy_source
            allowed.append((dest, base + image.sym("footprint_end") + plan.copy_offset,
                            "moved copy with its bss, stack and heap"))
            allowed.append((base + image.sym("bss_end"), base + image.sym("stack_end"),
                            "the original's stack (used before the copy)"))
            self.assertEqual(plan.copy_length, base + image.sym("data_file_end") - src)
            code_length = base + data_start - src
            self.assertEqual(after[dest:dest + code_length], before[src:src + code_length],
                             "the moved copy's code and payload differ from the original")
            running_data = dest + code_length
        else:
            allowed.append((base + data_start, base + image.sym("footprint_end"),
                            "the image's data, bss, stack and heap"))
            running_data = base + data_start
        # .data of the copy that ran: the fix-up table raised by that copy's load offset,
        # the rest as built.
        data = image.data[data_start:image.sym("data_file_end")]
        fixups = image.sym("address_fixup_table_end") - data_start
        offset = running_data - data_start
        words = struct.unpack_from(f"<{fixups // 4}I", data)
        expected = struct.pack(f"<{fixups // 4}I", *((w + offset) & 0xFFFFFFFF for w in words))
        self.assertEqual(after[running_data:running_data + len(data)], expected + data[fixups:],
                         f".data of the running copy at {running_data:#x} is not the built .data "
                         f"with its fix-up table raised by {offset:#x}")

        stray = self.changed_ranges(before, after)
        for a_start, a_end, _ in allowed:
            stray = [piece for s, e in stray
                     for piece in ((s, min(e, a_start)), (max(s, a_end), e)) if piece[0] < piece[1]]
        self.assertEqual(stray, [], "written outside the kernel, the page table and the image's "
                         "footprint: " + ", ".join(f"[{s:#x}, {e:#x})" for s, e in stray[:8]) +
                         "\nallowed: " + ", ".join(f"{w} [{s:#x}, {e:#x})" for s, e, w in allowed))
        return plan

    @staticmethod
    def changed_ranges(before, after, granule=16):
        """Runs of granules that differ, merged, at granule resolution."""
        ranges, start = [], None
        for off in range(0, len(before), granule):
            differs = before[off:off + granule] != after[off:off + granule]
            if differs and start is None:
                start = off
            elif not differs and start is not None:
                ranges.append((start, off))
                start = None
        if start is not None:
            ranges.append((start, len(before)))
        # Refine the ends to the byte.
        refined = []
        for s, e in ranges:
            while before[s] == after[s]:
                s += 1
            while before[e - 1] == after[e - 1]:
                e -= 1
            refined.append((s, e))
        return refined

    def test_moved_image_writes_only_its_copy_and_the_kernel(self):
        plan = self.run_canary(0x00010000)
        self.assertTrue(plan.moved)

    def test_image_in_place_writes_only_its_footprint_and_the_kernel(self):
        plan = self.run_canary(0x00380000)
        self.assertFalse(plan.moved)


if __name__ == "__main__":
    unittest.main()
