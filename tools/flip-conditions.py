#!/usr/bin/env python3
"""Flips the condition of each conditional instruction of the boot road's entry, launch and
cache-dispatch code, one at a time (to its inverse, and an ordered comparison also to its
twin across the boundary, bhs to bhi), rebuilds the image and runs the fast QEMU tests
against it; a flip that every test survives is listed. Run by hand, not by CI:

    tools/flip-conditions.py [--jobs N] [--list] [--only FILE:LINE ...] [--out FILE]
                             [--tests-rev REV] [--with-large] [--scratch DIR]

Each of the N workers (at most 4) gets its own copy of the source tree and its own cross
build (small test kernel only, unless --with-large) under a scratch directory, so that the flips build and run
side by side; the worktree itself is never changed. A flip is "killed" when its build fails
or any test fails or errors, "survived" when all of them pass. The first failing test stops
a flip's run, and a run whose core stops or strays ends early or at a short QEMU timeout.

--list only shows the flips; --only runs just those (FILE:LINE as --list shows them).
--tests-rev runs the QEMU tests of an older revision against today's image, to see which
flips the newer tests kill. --scratch keeps the copies and builds for a later run.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = ["image/entry.S", "image/launch.S", "image/cache_dispatch.S"]
DEPS = os.environ.get("DORVA_DEPS_DIR", "/work/deps-shared")
MAX_JOBS = 4

# The fast QEMU subset: every boot of the small image (boards, bare placements, the
# processor table, HYP, the firmware hand-over, the fatal stops). Left out: the large
# kernel and what needs it (unless --with-large), the harness's own models, the UEFI
# firmware boot.
TEST_MODULES = ["test_bare", "test_fatal", "test_boards", "test_handover", "hyp_boot_test",
                "hyp_handover_test", "cpu_matrix_test"]
SKIPPED_TESTS = ["test_page_table_band_that_reaches_past_4_gib"]   # builds on "large"

INVERSE = {"eq": "ne", "ne": "eq", "cs": "cc", "cc": "cs", "hs": "lo", "lo": "hs",
           "mi": "pl", "pl": "mi", "vs": "vc", "vc": "vs", "hi": "ls", "ls": "hi",
           "ge": "lt", "lt": "ge", "gt": "le", "le": "gt"}
# The same comparison one step off at the boundary: equality moves to the other side.
BOUNDARY = {"hs": "hi", "cs": "hi", "hi": "hs", "lo": "ls", "cc": "ls", "ls": "lo",
            "ge": "gt", "gt": "ge", "lt": "le", "le": "lt"}
COND = "|".join(INVERSE)
# Base mnemonics and what may follow the condition (unified syntax) or precede it.
BRANCHES = {"b", "bl", "bx", "blx"}
DATA = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "tst", "teq", "cmp", "cmn",
        "orr", "mov", "bic", "mvn", "mul", "mla", "lsl", "lsr", "asr", "ror", "clz"}
MEMORY = {"ldr", "str"}
MULTIPLE = {"ldm", "stm"}
OTHER = {"mrs", "msr", "mcr", "mrc", "svc", "hvc", "nop", "eret", "isb", "dsb", "dmb",
         "push", "pop", "udf", "smc", "wfi"}
MEMORY_SIZES = "b|h|sb|sh|d|t|bt"
MODES = "ia|ib|da|db|fd|fa|ed|ea"


def split_mnemonic(word):
    """(base, condition, start of the condition in word) for a conditional mnemonic, else
    None. The longest base that leaves a valid rest wins ("bls" is b + ls, "blls" bl + ls)."""
    for base in sorted(BRANCHES | DATA | MEMORY | MULTIPLE | OTHER, key=len, reverse=True):
        if not word.startswith(base):
            continue
        rest = word[len(base):]
        if base in BRANCHES or base in OTHER:
            forms = [rf"(?P<c>{COND})"]
        elif base in DATA:
            forms = [rf"s?(?P<c>{COND})s?"]
        elif base in MEMORY:
            forms = [rf"(?:{MEMORY_SIZES})?(?P<c>{COND})", rf"(?P<c>{COND})(?:{MEMORY_SIZES})?"]
        else:
            forms = [rf"(?:{MODES})?(?P<c>{COND})", rf"(?P<c>{COND})(?:{MODES})?"]
        for form in forms:
            m = re.fullmatch(form, rest)
            if m:
                return base, m.group("c"), len(base) + m.start("c")
    return None


def flips():
    """[(file, line number, old line, new line)] for every conditional instruction: the
    inverse condition, and for an ordered comparison also its boundary twin (hs <-> hi,
    lo <-> ls and the signed ones), which only differs when the two values are equal."""
    out = []
    for name in FILES:
        with open(os.path.join(ROOT, name)) as f:
            lines = f.read().split("\n")
        in_comment = False
        for number, line in enumerate(lines, 1):
            code = line
            if in_comment:
                if "*/" not in code:
                    continue
                code = " " * (code.index("*/") + 2) + code[code.index("*/") + 2:]
                in_comment = False
            if "/*" in code and "*/" not in code[code.index("/*"):]:
                code = code[:code.index("/*")]
                in_comment = True
            code = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group()), code)
            code = code.split("@")[0]
            m = re.match(r"^(\s*(?:[\w.]+:\s*)?)([a-z]+)(?=\s|$)", code)
            if not m or code.lstrip().startswith(("#", ".")):
                continue
            split = split_mnemonic(m.group(2))
            if not split:
                continue
            _, cond, at = split
            start = m.start(2) + at
            for table in (INVERSE, BOUNDARY):
                if cond in table:
                    new = line[:start] + table[cond] + line[start + len(cond):]
                    out.append((name, number, line, new))
    return out


class Worker:
    """A copy of the tree and a cross build of its own."""

    def __init__(self, scratch, index, tests_rev=None, large=False):
        self.tests_rev = tests_rev
        self.large = large
        self.dir = os.path.join(scratch, f"w{index}")
        self.src = os.path.join(self.dir, "src")
        self.build = os.path.join(self.dir, "arm")

    def prepare(self):
        """A fresh copy of the tree; the build is kept from an earlier run in the same
        scratch directory (ninja then rebuilds what the copy changed)."""
        shutil.rmtree(self.src, ignore_errors=True)
        # Fresh modification times (no copy2): a build kept from an earlier run may hold
        # a flip's objects, newer than the files' own times.
        shutil.copytree(ROOT, self.src, copy_function=shutil.copy, ignore=shutil.ignore_patterns(
            ".git", "build", "build-*", "__pycache__"))
        if self.tests_rev:
            # The QEMU tests as they were at another revision, against today's image.
            shutil.rmtree(os.path.join(self.src, "tests", "qemu"))
            archive = subprocess.run(["git", "-C", ROOT, "archive", self.tests_rev, "tests/qemu"],
                                     capture_output=True, check=True).stdout
            subprocess.run(["tar", "-x", "-C", self.src], input=archive, check=True)
        if os.path.exists(os.path.join(self.build, "build.ninja")):
            ok, log = self.rebuild()
            if not ok:
                raise RuntimeError(f"the unchanged tree does not build:\n{log}")
            return
        self.run(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja",
                  f"-DCMAKE_TOOLCHAIN_FILE={self.src}/cmake/arm-none-eabi.cmake",
                  f"-DDORVA_DEPS_DIR={DEPS}", "-DCMAKE_BUILD_TYPE=Release",
                  "-DDORVA_TEST_KERNEL_SIZES=small=0x100A53" +
                  (";large=0x1000000" if self.large else "")], "configure")
        ok, log = self.rebuild()
        if not ok:
            raise RuntimeError(f"the unchanged tree does not build:\n{log}")

    def run(self, argv, what, timeout=1800, env=None):
        p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
        if p.returncode != 0 and what == "configure":
            raise RuntimeError(f"{what} failed:\n{p.stdout}\n{p.stderr}")
        return p

    def rebuild(self):
        p = self.run(["ninja", "-C", self.build, "-j1"], "build")
        return p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]

    def tests(self, qemu_timeout):
        env = dict(os.environ, DORVA_ARM_BUILD_DIR=self.build,
                   PYTHONPATH=os.path.join(self.src, "tests", "qemu"),
                   PYTHONDONTWRITEBYTECODE="1", DORVA_QEMU_TIMEOUT=str(qemu_timeout))
        runner = ("import sys, unittest\n"
                  f"skipped = {[] if self.large else SKIPPED_TESTS!r}\n"
                  "suite = unittest.TestSuite()\n"
                  "def walk(s):\n"
                  "    for t in s:\n"
                  "        if isinstance(t, unittest.TestSuite): walk(t)\n"
                  "        elif not any(k in t.id() for k in skipped): suite.addTest(t)\n"
                  f"walk(unittest.defaultTestLoader.loadTestsFromNames({TEST_MODULES!r}))\n"
                  "r = unittest.TextTestRunner(failfast=True, verbosity=1).run(suite)\n"
                  "sys.exit(0 if r.wasSuccessful() else 1)\n")
        work = tempfile.mkdtemp(prefix="run-", dir=self.dir)
        try:
            p = subprocess.run([sys.executable, "-c", runner], cwd=work, env=env,
                               capture_output=True, text=True, timeout=3600)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return p.returncode == 0, p.stderr[-4000:]

    def try_flip(self, flip, qemu_timeout):
        name, number, old, new = flip
        path = os.path.join(self.src, name)
        with open(path) as f:
            original = f.read()
        lines = original.split("\n")
        assert lines[number - 1] == old, f"{name}:{number} is not {old!r} in the copy"
        lines[number - 1] = new
        with open(path, "w") as f:
            f.write("\n".join(lines))
        started = time.monotonic()
        try:
            built, log = self.rebuild()
            if not built:
                return "killed (build)", log, time.monotonic() - started
            passed, log = self.tests(qemu_timeout)
            return ("survived" if passed else "killed"), log, time.monotonic() - started
        finally:
            with open(path, "w") as f:
                f.write(original)
            # The build now holds the flip: make sure the next build sees the file as new.
            now = time.time() + 1
            os.utime(path, (now, now))


def describe(flip):
    name, number, old, new = flip
    strip = lambda text: re.sub(r"\s+", " ", text.split("@")[0]).strip()
    return f"{name}:{number}: {strip(old)}  ->  {strip(new)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=MAX_JOBS)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--only", nargs="*", default=[])
    parser.add_argument("--qemu-timeout", type=int, default=30,
                        help="seconds per QEMU run (a good boot takes about one)")
    parser.add_argument("--out", help="also write the results to this file")
    parser.add_argument("--scratch", help="directory for the copies (default: a fresh one)")
    parser.add_argument("--with-large", action="store_true",
                        help="build the large test kernel too and run what needs it (each "
                        "flip then takes about a minute longer to build)")
    parser.add_argument("--tests-rev", help="run the QEMU tests of this git revision instead "
                        "(to see what newer tests kill)")
    args = parser.parse_args()

    todo = flips()
    if args.only:
        todo = [f for f in todo if f"{f[0]}:{f[1]}" in args.only]
    if args.list:
        for flip in todo:
            print(describe(flip))
        print(f"{len(todo)} flips")
        return 0
    jobs = max(1, min(args.jobs, MAX_JOBS, len(todo)))
    scratch = args.scratch or tempfile.mkdtemp(prefix="dorva-flip-")
    workers = [Worker(scratch, i, args.tests_rev, args.with_large) for i in range(jobs)]
    print(f"{len(todo)} flips, {jobs} workers in {scratch}", flush=True)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(Worker.prepare, workers))
    # The unchanged tree must pass the subset, or every flip would look killed.
    passed, log = workers[0].tests(args.qemu_timeout)
    if not passed:
        print(f"the unchanged tree fails the subset:\n{log}")
        return 2

    results = {}
    free = list(workers)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        pending = {}
        queue = list(todo)
        while queue or pending:
            while queue and free:
                flip, worker = queue.pop(0), free.pop()
                pending[pool.submit(worker.try_flip, flip, args.qemu_timeout)] = (flip, worker)
            done, _ = concurrent.futures.wait(pending, return_when="FIRST_COMPLETED")
            for future in done:
                flip, worker = pending.pop(future)
                free.append(worker)
                outcome, log, seconds = future.result()
                results[flip] = (outcome, log)
                print(f"{outcome:14} {seconds:6.0f} s  {describe(flip)}", flush=True)

    survivors = [f for f in todo if results[f][0] == "survived"]
    lines = [f"{len(todo)} flips, {len(todo) - len(survivors)} killed, "
             f"{len(survivors)} survived:"] + ["  " + describe(f) for f in survivors]
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            for flip in todo:
                f.write(f"{results[flip][0]:14} {describe(flip)}\n")
            f.write("\n".join(lines) + "\n")
    if not args.scratch:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
