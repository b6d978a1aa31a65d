#!/usr/bin/env python3
"""Plants single-token faults in the UEFI stub's C++ (uefi/*.cpp), one at a time, and runs
the stub's tests against each; a fault that every test survives is listed. Run by hand, not
by CI:

    tools/plant-faults.py [--jobs N] [--list] [--files FILE ...] [--only FILE:LINE[:N] ...]
                          [--out FILE] [--scratch DIR] [--host-only] [--with-large]
                          [--build-jobs N] [--host-timeout S] [--qemu-timeout S]
                          [--boot-timeout S] [--boot-parallel N]

The faults:
  relation   < and <=, > and >= across the boundary; < and >=, > and <= to the opposite;
             == and != swapped;
  logic      && and || swapped;
  not        a logical not (!) removed;
  literal    an integer or character literal that is a whole operand of a comparison, one
             off: only the side that the boundary fault does not give already (x < 8 becomes
             x < 7, as x < 9 is x <= 8); both sides for == and != (none below 0);
  call       a call statement removed (foo(...); bs->FreePool(x); (void)f(x);), left as {};
  success    in a function that returns EFI_STATUS, an error return made a success: return
             EFI_NOT_FOUND; anywhere, return status; under a condition, both to
             return EFI_SUCCESS;.
A small tokenizer finds them: comments, strings, preprocessor lines, template brackets
(static_cast<uint32_t>, the stub's own templates), static_assert, attributes and operator
names are left alone.

Each fault runs through three stages and stops at the first that fails:
  host       the host build of uefi_stub_tests and its run (gtest's exit status);
  sanitize   the same built with AddressSanitizer and UndefinedBehaviorSanitizer;
  boots      the cross-built image, the check of the stub's objects in it, and the emulated
             boots that start the image as a UEFI application: the firmware double's failed
             starts and its whole road (tests/qemu/test_firmware_double.py) and the AAVMF32
             boots (tests/firmware/test_uefi_boot.py; its case with the 16 MiB kernel only
             with --with-large, which costs some 30 s more per fault for the image).
Left out, as they never run the stub: the bare-metal boots (the rest of label qemu), the
double's watch test (it starts an application of its own), the firmware harness's test and
the kernel's checks of a hand-over that the host fabricates.
A fault is "killed" when a build fails or a stage fails or runs past its timeout, and the
stage is recorded; "survived" when every stage passes.

Each of the N workers (at most 4) keeps a copy of the tree and three builds of its own (host,
sanitizer, cross) under a scratch directory; the worktree itself is never changed. A fault
rebuilds only the file it changes, and the file is restored afterwards. --scratch keeps the
copies and builds: a later run with the same directory rebuilds only what changed since.

--list only shows the faults (FILE:LINE:N, N counting the faults of one line); --only runs
just those (FILE:LINE for all of a line); --files searches only these files; --host-only
skips the boots stage.
"""
import argparse
import bisect
import collections
import concurrent.futures
import filecmp
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPS = os.environ.get("DORVA_DEPS_DIR", os.path.join(ROOT, "build", "deps"))
MAX_JOBS = 4
SMALL_KERNEL, LARGE_KERNEL = "small=0x100A53", "large=0x1000000"

# The cross build's outputs that the boots stage needs (the benchmark kernel's image, some
# 30 s of compression, is not among them).
ARM_TARGETS = ["libdorva_image.a", "tests/kernel/image-small-none.img",
               "tests/kernel/image-small-semihosting.img", "tests/firmware_double/firmware_double",
               "tests/loaders/handover_loader", "tests/loaders/test_loader"]
LARGE_TARGETS = ["tests/kernel/image-large-none.img"]
BOOT_TESTS = ["test_firmware_double.FailedStartTest", "test_firmware_double.UefiRoadTest",
              "test_uefi_boot"]
OBJECTS_TEST = "uefi_stub_objects_are_position_independent"

# ----------------------------------------------------------------------------- tokens

PUNCTUATORS = sorted("<<= >>= <=> ->* ... :: -> ++ -- << >> <= >= == != && || += -= *= /= "
                     "%= &= |= ^= ## .* { } [ ] ( ) < > ; : , . ? ! ~ = + - * / % & | ^ #"
                     .split(), key=len, reverse=True)
TOKEN = re.compile(
    r"(?P<space>\s+)"
    r"|(?P<comment>//[^\n]*|/\*.*?\*/)"
    r'|(?P<string>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"'
    r'|(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")'
    r"|(?P<char>(?:u8|[uUL])?'(?:\\.|[^'\\\n])+')"
    r"|(?P<number>\.?\d(?:[eEpP][+-]|'(?=\w)|[\w.])*)"
    r"|(?P<ident>[A-Za-z_]\w*)"
    r"|(?P<punct>" + "|".join(re.escape(p) for p in PUNCTUATORS) + ")", re.S)
DIRECTIVE = re.compile(r"#(?:\\\n|[^\n])*")

Token = collections.namedtuple("Token", "kind text start end")

KEYWORDS = set("""alignas alignof asm auto bool break case catch char char8_t char16_t char32_t
class co_await co_return co_yield concept const consteval constexpr constinit const_cast
continue decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept nullptr
operator private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true
try typedef typeid typename union unsigned using virtual void volatile wchar_t while
__asm__ __asm __attribute__ __builtin_offsetof""".split())
CASTS = {"static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "bit_cast"}
CONTROL = {"if", "for", "while", "switch", "catch"}
RELATIONS = {"<", ">", "<=", ">="}
EQUALITIES = {"==", "!="}
BOUNDARY = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
OPPOSITE = {"<": ">=", ">=": "<", ">": "<=", "<=": ">", "==": "!=", "!=": "=="}
# The literal step that the boundary fault already gives, by operator and the literal's side:
# x < 8 -> x <= 8 is x < 9, so only x < 7 is new.
SAME_AS_BOUNDARY = {("<", "right"): +1, ("<=", "right"): -1, (">", "right"): -1,
                    (">=", "right"): +1, ("<", "left"): -1, ("<=", "left"): +1,
                    (">", "left"): +1, (">=", "left"): -1}
# What may stand right after a literal that is the whole right operand of a comparison, and
# right before one that is the whole left operand.
AFTER_OPERAND = {")", "]", "}", ";", ",", "?", ":", "&&", "||", "&", "|", "^", "==", "!="}
BEFORE_OPERAND = {"(", "[", "{", ";", ",", "?", ":", "&&", "||", "&", "|", "^", "=", "==",
                  "!=", "return", "+=", "-=", "|=", "&="}
QUALIFIERS = {"const", "noexcept", "override", "final", "mutable", "volatile"}


def tokenize(text):
    """The tokens of a C++ source, without space, comments and preprocessor lines."""
    tokens = []
    at, line_start = 0, True
    while at < len(text):
        if line_start and text[at] == "#":
            at = DIRECTIVE.match(text, at).end()
            continue
        m = TOKEN.match(text, at)
        if not m:
            raise ValueError(f"cannot read the source at offset {at}: {text[at:at + 20]!r}")
        kind = m.lastgroup if m.lastgroup != "delim" else "string"
        if kind == "space":
            if "\n" in m.group():
                line_start = True
        elif kind != "comment":
            tokens.append(Token(kind, m.group(), m.start(), m.end()))
            line_start = False
        at = m.end()
    return tokens


def declared_templates(paths):
    """Names that the stub's own sources and headers declare as templates."""
    names = set()
    for path in paths:
        with open(path) as f:
            tokens = tokenize(f.read())
        for i, t in enumerate(tokens):
            if t.text != "template" or i + 1 >= len(tokens) or tokens[i + 1].text != "<":
                continue
            depth, k = 0, i + 1
            while k < len(tokens):
                depth += {"<": 1, ">": -1, ">>": -2}.get(tokens[k].text, 0)
                k += 1
                if depth <= 0:
                    break
            name = None
            while k < len(tokens) and tokens[k].text not in ("(", "{", ";", "="):
                if tokens[k].text in ("struct", "class", "union") and k + 1 < len(tokens):
                    name = tokens[k + 1].text
                    break
                if tokens[k].kind == "ident":
                    name = tokens[k].text
                k += 1
            if name:
                names.add(name)
    return names


# ----------------------------------------------------------------------------- faults

Fault = collections.namedtuple("Fault", "file line index kind start old new text")


class Source:
    """One file's tokens and what the search needs to know about them: bracket pairs,
    template brackets and the spans left alone."""

    def __init__(self, name, text, templates):
        self.name, self.text = name, text
        self.tokens = tokenize(text)
        self.lines = [0] + [m.end() for m in re.finditer(r"\n", text)]
        self.pair = {}
        stack = []
        for i, t in enumerate(self.tokens):
            if t.text in "([{" and t.kind == "punct":
                stack.append(i)
            elif t.text in ")]}" and t.kind == "punct":
                j = stack.pop()
                self.pair[i], self.pair[j] = j, i
        self.template_close = {}
        self.skipped = set()
        self.find_templates(templates)
        self.find_skipped()

    def line_of(self, offset):
        return bisect.bisect_right(self.lines, offset)

    def line_text(self, number):
        end = self.text.find("\n", self.lines[number - 1])
        return self.text[self.lines[number - 1]:end if end >= 0 else None]

    def closing_angle(self, i):
        """The index of the > that closes the template bracket at i, or None."""
        toks, depth, k = self.tokens, 0, i
        while k < len(toks):
            text = toks[k].text
            if text in ("(", "["):
                k = self.pair[k]
            elif text == "<":
                depth += 1
            elif text == ">":
                depth -= 1
            elif text == ">>":
                depth -= 2
            elif text in (";", "{", "}", "&&", "||", ")", "]") or toks[k].kind == "string":
                return None
            if depth <= 0:
                return k if depth == 0 or text == ">>" else None
            k += 1
        return None

    def looks_like_arguments(self, i, close):
        """A bracket after a name that holds only type words and is followed by what a
        template's use is followed by: f<T>(x), Name<T>::value."""
        inner = self.tokens[i + 1:close]
        ok = all(t.kind in ("ident", "number") or t.text in ("::", "*", "&", ",", "<", ">")
                 for t in inner)
        follows = self.tokens[close + 1].text if close + 1 < len(self.tokens) else ""
        return ok and inner and follows in ("(", "::", "{")

    def find_templates(self, templates):
        toks = self.tokens
        for i, t in enumerate(toks):
            if t.text != "<" or i == 0 or i in self.skipped:
                continue
            before = toks[i - 1]
            if before.kind != "ident" and before.text != "template":
                continue
            close = self.closing_angle(i)
            if close is None:
                continue
            if (before.text in CASTS or before.text == "template" or before.text in templates
                    or self.looks_like_arguments(i, close)):
                self.template_close[i] = close
                self.skipped.update(range(i, close + 1))

    def find_skipped(self):
        toks = self.tokens
        for i, t in enumerate(toks):
            nxt = toks[i + 1].text if i + 1 < len(toks) else ""
            if t.text in ("static_assert", "alignas", "decltype", "__attribute__", "asm",
                          "__asm__", "__asm") and nxt == "(":
                self.skipped.update(range(i, self.pair[i + 1] + 1))
            elif t.text == "operator":
                self.skipped.update(range(i, i + 2))
            elif t.text == "[" and nxt == "[":
                self.skipped.update(range(i, self.pair[i] + 1))

    # ------------------------------------------------------------------ the walk

    def function_returns_status(self, brace):
        """Whether the function whose body opens at token brace returns EFI_STATUS."""
        toks, k = self.tokens, brace - 1
        if k >= 1 and toks[k - 1].text == "->":            # trailing return type
            return toks[k].text == "EFI_STATUS"
        while k >= 0 and toks[k].text in QUALIFIERS:
            k -= 1
        if k < 0 or toks[k].text != ")":
            return False
        k = self.pair[k] - 1
        while k >= 0 and (toks[k].kind == "ident" or toks[k].text in ("::", "~")) \
                and toks[k].text not in ("EFI_STATUS", "EFIAPI"):
            k -= 1
        words = []                                         # the return type, backwards
        while k >= 0 and toks[k].text not in (";", "{", "}", ",", ":", ">", ")"):
            words.append(toks[k].text)
            k -= 1
        words.reverse()
        return "EFI_STATUS" in words and not any(x in ("*", "&") for x in
                                                 words[words.index("EFI_STATUS"):])

    def walk(self):
        """Yields (index, frames) for every token, frames being the open brackets around it
        as (index of the bracket, "code" or "other", index of the function body's brace and
        whether that function returns EFI_STATUS, or None)."""
        toks = self.tokens
        frames = []
        for i, t in enumerate(toks):
            yield i, frames
            if t.kind != "punct":
                continue
            if t.text in ("(", "["):
                frames.append((i, "other", frames[-1][2] if frames else None))
            elif t.text == "{":
                frames.append(self.open_brace(i, frames))
            elif t.text in (")", "]", "}") and frames:
                frames.pop()

    def open_brace(self, i, frames):
        toks = self.tokens
        outer = frames[-1] if frames else None
        in_code = outer is not None and outer[1] == "code"
        function = outer[2] if outer else None
        prev = toks[i - 1] if i else None
        before = prev.text if prev else ""
        if before == ")":
            opener = self.pair[i - 1]
            head = toks[opener - 1].text if opener else ""
            if head in CONTROL:
                return (i, "code", function)
            if head == "]":                                        # a lambda
                return (i, "code", (i, False))
            return (i, "code", (i, self.function_returns_status(i)))
        if before in QUALIFIERS or (i >= 2 and toks[i - 2].text == "->"):
            return (i, "code", (i, self.function_returns_status(i)))
        if before == "]":
            return (i, "code", (i, False))
        if before in ("else", "do", "try"):
            return (i, "code", function)
        if in_code and before in (";", "{", "}", ":"):
            return (i, "code", function)
        return (i, "other", None)

    # ------------------------------------------------------------------ the faults

    def faults(self):
        found = []
        toks = self.tokens
        for i, frames in self.walk():
            if i in self.skipped:
                continue
            t = toks[i]
            if t.text in RELATIONS or t.text in EQUALITIES:
                found += self.relation_faults(i)
            elif t.text in ("&&", "||") and self.is_binary(i):
                found.append(("logic", t.start, t.text, "||" if t.text == "&&" else "&&"))
            elif t.text == "!":
                found.append(("not", t.start, "!", ""))
            elif (t.kind == "ident" or t.text == "(") and frames and frames[-1][1] == "code" \
                    and self.starts_statement(i):
                found += self.statement_faults(i, frames)
        out = []
        per_line = collections.Counter()
        for kind, start, old, new in sorted(found, key=lambda f: (f[1], f[0])):
            line = self.line_of(start)
            per_line[line] += 1
            out.append(Fault(self.name, line, per_line[line], kind, start, old, new,
                             self.line_text(line)))
        return out

    def is_binary(self, i):
        """&& and || between operands (not T&& x)."""
        toks = self.tokens
        before, after = toks[i - 1], toks[i + 1]
        ends = before.kind in ("ident", "number", "char", "string") or before.text in (")", "]")
        if before.text in KEYWORDS and before.text not in ("true", "false", "nullptr", "this"):
            ends = False
        starts = after.kind in ("ident", "number", "char", "string") or \
            after.text in ("(", "!", "~", "-", "+", "*", "&", "::")
        return ends and starts

    def relation_faults(self, i):
        toks, op = self.tokens, self.tokens[i].text
        out = []
        if op in BOUNDARY:
            out.append(("relation", toks[i].start, op, BOUNDARY[op]))
        out.append(("relation", toks[i].start, op, OPPOSITE[op]))
        sides = []
        if i + 2 < len(toks) and toks[i + 2].text in AFTER_OPERAND:
            sides.append(("right", i + 1))
        if i >= 2 and toks[i - 2].text in BEFORE_OPERAND:
            sides.append(("left", i - 1))
        for side, k in sides:
            if k in self.skipped:
                continue
            value = literal_value(toks[k])
            if value is None:
                continue
            for step in (-1, +1):
                if SAME_AS_BOUNDARY.get((op, side)) == step or value + step < 0:
                    continue
                new = literal_text(toks[k], value + step)
                if new is not None:
                    out.append(("literal", toks[k].start, toks[k].text, new))
        return out

    def starts_statement(self, i):
        """Whether token i begins a statement directly in a block of code."""
        toks = self.tokens
        if i == 0:
            return False
        before = toks[i - 1].text
        if before in (";", "{", "}", "else", "do"):
            return True
        if before == ")":
            opener = self.pair[i - 1]
            return opener > 0 and toks[opener - 1].text in CONTROL - {"catch"}
        if before == ":":                                  # after a case label
            k = i - 2
            while k >= 0 and toks[k].text not in (";", "{", "}", "?", "case", "default"):
                k -= 1
            return k >= 0 and toks[k].text in ("case", "default")
        return False

    def statement_faults(self, i, frames):
        toks = self.tokens
        if toks[i].text == "return":
            return self.return_faults(i, frames)
        end = self.call_statement_end(i)
        # va_end does nothing on either target: its removal could not be told.
        if end is None or toks[i].text == "va_end":
            return []
        old = self.text[toks[i].start:toks[end].end]
        return [("call", toks[i].start, old, "{}")]

    def call_statement_end(self, i):
        """The index of the ; of a statement that is only a call (or a chain ending in one),
        starting at token i; None for anything else."""
        toks, k = self.tokens, i
        if toks[k].text == "(":
            if toks[k + 1].text == "void" and toks[k + 2].text == ")":
                k += 3
            else:
                return None
        if toks[k].kind != "ident" or toks[k].text in KEYWORDS:
            return None
        last = None                    # what the previous element was
        while k < len(toks):
            t = toks[k]
            if t.kind == "ident" and t.text not in KEYWORDS and last in (None, "sep"):
                last, k = "name", k + 1
            elif t.text in ("::", ".", "->") and last in ("name", "call", "index"):
                last, k = "sep", k + 1
            elif t.text == "(" and last in ("name", "call", "index", "args"):
                last, k = "call", self.pair[k] + 1
            elif t.text == "[" and last in ("name", "call", "index"):
                last, k = "index", self.pair[k] + 1
            elif k in self.template_close and last == "name":
                last, k = "args", self.template_close[k] + 1
            elif t.text == ";":
                return k if last == "call" else None
            else:
                return None
        return None

    def return_faults(self, i, frames):
        toks = self.tokens
        function = frames[-1][2]
        if function is None or not function[1] or i + 2 >= len(toks) \
                or toks[i + 2].text != ";" or toks[i + 1].kind != "ident":
            return []
        value = toks[i + 1].text
        if value == "EFI_SUCCESS" or (value in KEYWORDS and value != "this"):
            return []
        if not re.fullmatch(r"EFI_[A-Z0-9_]+", value):
            # A variable: only where the return is under a condition (or in a nested block).
            before = toks[i - 1].text
            conditional = before in (")", "else") or frames[-1][0] != function[0]
            if not conditional:
                return []
        return [("success", toks[i + 1].start, value, "EFI_SUCCESS")]


def literal_value(token):
    """The value of an integer or character literal, or None."""
    if token.kind == "number":
        m = re.fullmatch(r"(0[xX][0-9a-fA-F']+|0[bB][01']+|0[0-7']*|[1-9][0-9']*)([uUlLzZ]*)",
                         token.text)
        if not m:
            return None
        digits = m.group(1).replace("'", "")
        if digits[:2] in ("0x", "0X"):
            return int(digits, 16)
        if digits[:2] in ("0b", "0B"):
            return int(digits[2:], 2)
        return int(digits, 8) if len(digits) > 1 and digits[0] == "0" else int(digits)
    if token.kind == "char":
        m = re.fullmatch(r"(u8|[uUL])?'(.+)'", token.text, re.S)
        body = m.group(2)
        simple = {"n": 10, "t": 9, "r": 13, "0": 0, "\\": 92, "'": 39, '"': 34, "a": 7,
                  "b": 8, "f": 12, "v": 11, "?": 63}
        if len(body) == 1:
            return ord(body)
        if body[0] == "\\" and len(body) == 2 and body[1] in simple:
            return simple[body[1]]
        if re.fullmatch(r"\\x[0-9a-fA-F]+", body):
            return int(body[2:], 16)
        if re.fullmatch(r"\\[0-7]{1,3}", body):
            return int(body[1:], 8)
    return None


def literal_text(token, value):
    """The literal written as the original is (base, suffix, prefix), with this value."""
    if token.kind == "char":
        prefix = re.match(r"(u8|[uUL])?", token.text).group()
        if 32 < value < 127 and chr(value) not in "'\\":
            return f"{prefix}'{chr(value)}'"
        return f"{prefix}'\\x{value:02x}'" if value < 256 else None
    m = re.fullmatch(r"(0[xX]|0[bB]|0(?=[0-7]))?([0-9a-fA-F']*)([uUlLzZ]*)", token.text)
    base, digits, suffix = m.group(1) or "", m.group(2).replace("'", ""), m.group(3)
    # Leading zeros are kept, the width is not: 0x10000 - 1 is 0xffff.
    width = len(digits) if len(digits) > 1 and digits[0] == "0" else 0
    if base in ("0x", "0X"):
        body = f"{value:0{width}x}"
        return base + (body.upper() if digits != digits.lower() else body) + suffix
    if base in ("0b", "0B"):
        return base + f"{value:0{width}b}" + suffix
    if base == "0":
        return "0" + f"{value:o}" + suffix
    return f"{value}{suffix}"


def default_files():
    return sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "uefi", "*.cpp")))


def find_faults(files):
    headers = (glob.glob(os.path.join(ROOT, "uefi", "*.h"))
               + glob.glob(os.path.join(ROOT, "include", "**", "*.h"), recursive=True)
               + [os.path.join(ROOT, name) for name in files])
    templates = declared_templates(headers)
    out = []
    for name in files:
        with open(os.path.join(ROOT, name)) as f:
            out += Source(name, f.read(), templates).faults()
    return out


def fault_id(fault):
    return f"{fault.file}:{fault.line}:{fault.index}"


def describe(fault):
    squeeze = lambda text: re.sub(r"\s+", " ", text).strip()
    old = squeeze(fault.old)
    if len(old) > 60:
        old = old[:57] + "..."
    return (f"{fault_id(fault)}: {fault.kind:8} {old!r} -> {fault.new!r}   "
            f"| {squeeze(fault.text)}")


# ----------------------------------------------------------------------------- running

_groups = set()                      # process groups of the commands running now
_groups_lock = threading.Lock()
_stopping = threading.Event()        # set on an interrupt: no command starts any more


def run(argv, timeout, cwd=None, env=None):
    """(return code or "timeout", the output's tail). The command gets a process group of
    its own, so that a timeout ends it with everything it started (QEMU, swtpm)."""
    with _groups_lock:
        if _stopping.is_set():
            return "stopped", ""
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace",
                             start_new_session=True)
        _groups.add(p.pid)
    try:
        out, _ = p.communicate(timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        code = "timeout"
    finally:
        with _groups_lock:
            _groups.discard(p.pid)
    return code, out[-4000:]


def end_running_commands():
    with _groups_lock:
        _stopping.set()
        for pid in list(_groups):
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def sync_tree(source, copy):
    """Makes copy hold what source holds, rewriting only the files that differ, so that a
    kept build rebuilds only those (a copy left holding a fault differs too)."""
    skip = shutil.ignore_patterns(".git", "build", "build-*", "__pycache__")
    os.makedirs(copy, exist_ok=True)
    names = set(os.listdir(source))
    names -= skip(source, sorted(names))
    for name in set(os.listdir(copy)) - names:
        path = os.path.join(copy, name)
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    for name in names:
        src, dst = os.path.join(source, name), os.path.join(copy, name)
        if os.path.isdir(src) and not os.path.islink(src):
            if os.path.exists(dst) and not os.path.isdir(dst):
                os.remove(dst)
            sync_tree(src, dst)
        elif not (os.path.isfile(dst) and filecmp.cmp(src, dst, shallow=False)):
            if os.path.isdir(dst):
                shutil.rmtree(dst)
            shutil.copy(src, dst)        # a fresh modification time: rebuilt


class Worker:
    """A copy of the tree with a host, a sanitizer and a cross build of its own. The cross
    build sits where the host build's test definitions expect it (host/arm)."""

    def __init__(self, scratch, index, args):
        self.args = args
        self.dir = os.path.join(scratch, f"w{index}")
        self.src = os.path.join(self.dir, "src")
        self.host = os.path.join(self.dir, "host")
        self.sanitize = os.path.join(self.dir, "sanitize")
        self.arm = os.path.join(self.host, "arm")

    def prepare(self):
        sync_tree(ROOT, self.src)
        jobs = str(self.args.build_jobs)
        sizes = SMALL_KERNEL + (";" + LARGE_KERNEL if self.args.with_large else "")
        configs = [(self.host, []), (self.sanitize, ["-DDORVA_SANITIZE=ON"])]
        if not self.args.host_only:
            toolchain = os.path.join(self.src, "cmake", "arm-none-eabi.cmake")
            configs.append((self.arm, [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                                       "-DCMAKE_BUILD_TYPE=Release",
                                       f"-DDORVA_TEST_KERNEL_SIZES={sizes}"]))
        for build, extra in configs:
            code, log = run(["cmake", "-S", self.src, "-B", build, "-G", "Ninja",
                             f"-DDORVA_DEPS_DIR={DEPS}"] + extra, 1800)
            if code != 0:
                raise RuntimeError(f"configuring {build} failed:\n{log}")
        for stage in ("host", "sanitize") + (() if self.args.host_only else ("boots",)):
            code, log = self.build(stage, jobs)
            if code != 0:
                raise RuntimeError(f"the unchanged tree does not build ({stage}):\n{log}")

    def build(self, stage, jobs="1"):
        if stage == "boots":
            targets = ARM_TARGETS + (LARGE_TARGETS if self.args.with_large else [])
            return run(["ninja", "-C", self.arm, f"-j{jobs}"] + targets, 1800)
        tree = self.host if stage == "host" else self.sanitize
        return run(["ninja", "-C", tree, f"-j{jobs}", "uefi_stub_tests"], 1800)

    def test(self, stage):
        """(passed, "timeout" or None, the output's tail) of one stage's tests."""
        if stage in ("host", "sanitize"):
            tree = self.host if stage == "host" else self.sanitize
            code, log = run([os.path.join(tree, "tests", "uefi", "uefi_stub_tests"),
                             "--gtest_brief=1", "--gtest_fail_fast"], self.args.host_timeout,
                            cwd=os.path.join(tree, "tests", "uefi"))
            return code == 0, code == "timeout", log
        code, log = run(["ctest", "--test-dir", self.host, "-R", f"^{OBJECTS_TEST}$",
                         "--output-on-failure", "--no-tests=error"], 300)
        if code != 0:
            return False, code == "timeout", log
        return self.boots()

    def boots(self):
        tests = [os.path.join(self.src, "tests", name) for name in ("qemu", "firmware")]
        env = dict(os.environ, DORVA_ARM_BUILD_DIR=self.arm, PYTHONPATH=os.pathsep.join(tests),
                   PYTHONDONTWRITEBYTECODE="1", DORVA_QEMU_TIMEOUT=str(self.args.qemu_timeout),
                   DORVA_UEFI_PARALLEL=str(self.args.boot_parallel))
        # The AAVMF32 cases run in one go in the class's set-up: the large kernel's case is
        # taken out of the table before that, unless its image was built.
        runner = ("import sys, unittest\n"
                  "import test_uefi_boot as boots\n"
                  f"large = {bool(self.args.with_large)}\n"
                  "skipped = [f'.test_{c.name}' for c in boots.CASES\n"
                  "           if not large and c.image[0] != 'small']\n"
                  "boots.CASES[:] = [c for c in boots.CASES if large or c.image[0] == 'small']\n"
                  "suite = unittest.TestSuite()\n"
                  "def walk(s):\n"
                  "    for t in s:\n"
                  "        if isinstance(t, unittest.TestSuite): walk(t)\n"
                  "        elif not any(t.id().endswith(k) for k in skipped): suite.addTest(t)\n"
                  f"walk(unittest.defaultTestLoader.loadTestsFromNames({BOOT_TESTS!r}))\n"
                  "r = unittest.TextTestRunner(failfast=True, verbosity=1).run(suite)\n"
                  "sys.exit(0 if r.wasSuccessful() else 1)\n")
        work = tempfile.mkdtemp(prefix="run-", dir=self.dir)
        try:
            code, log = run([sys.executable, "-c", runner], self.args.boot_timeout, cwd=work,
                            env=env)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return code == 0, code == "timeout", log

    def stages(self):
        return ("host", "sanitize") + (() if self.args.host_only else ("boots",))

    def check_unchanged(self):
        for stage in self.stages():
            passed, _, log = self.test(stage)
            if not passed:
                return stage, log
        return None, None

    def try_fault(self, fault):
        """(outcome, stage, log, seconds): outcome "killed" or "survived"; the stage is
        "build", "host", "sanitize" or "boots" (with ", timeout" when it ran out of time)."""
        path = os.path.join(self.src, fault.file)
        with open(path) as f:
            original = f.read()
        end = fault.start + len(fault.old)
        assert original[fault.start:end] == fault.old, f"{fault_id(fault)} differs in the copy"
        with open(path, "w") as f:
            f.write(original[:fault.start] + fault.new + original[end:])
        started = time.monotonic()
        try:
            for stage in self.stages():
                code, log = self.build(stage)
                if code != 0:
                    return "killed", "build" + (", timeout" if code == "timeout" else ""), log, \
                        time.monotonic() - started
                passed, timed_out, log = self.test(stage)
                if not passed:
                    return "killed", stage + (", timeout" if timed_out else ""), log, \
                        time.monotonic() - started
            return "survived", "", "", time.monotonic() - started
        finally:
            with open(path, "w") as f:
                f.write(original)
            # The builds now hold the fault: the restored file must look newer to them.
            now = time.time() + 1
            os.utime(path, (now, now))


def main():
    summary = " ".join(__doc__.split("\n\n")[0].split()).rstrip(":")
    parser = argparse.ArgumentParser(description=summary)
    parser.add_argument("--jobs", type=int, default=MAX_JOBS, help=f"workers (at most {MAX_JOBS})")
    parser.add_argument("--build-jobs", type=int, default=2,
                        help="ninja jobs of each worker's first build (a fault builds with one)")
    parser.add_argument("--list", action="store_true", help="only list the faults")
    parser.add_argument("--files", nargs="*", help="search only these files (default uefi/*.cpp)")
    parser.add_argument("--only", nargs="*", default=[], help="FILE:LINE or FILE:LINE:N")
    parser.add_argument("--out", help="also write the results to this file")
    parser.add_argument("--scratch", help="directory for the copies and builds, kept for a "
                        "later run (default: a fresh one, removed at the end)")
    parser.add_argument("--host-only", action="store_true", help="skip the boots stage")
    parser.add_argument("--with-large", action="store_true",
                        help="build the 16 MiB test kernel's image too and boot its case")
    parser.add_argument("--host-timeout", type=int, default=120,
                        help="seconds for one run of the host tests (each build)")
    parser.add_argument("--qemu-timeout", type=int, default=60,
                        help="seconds per emulated boot (a good one takes a few)")
    parser.add_argument("--boot-timeout", type=int, default=1200,
                        help="seconds for the whole boots stage of one fault")
    parser.add_argument("--boot-parallel", type=int, default=2,
                        help="AAVMF32 boots side by side within one worker")
    args = parser.parse_args()

    files = [os.path.relpath(os.path.abspath(f), ROOT) if os.path.exists(f) else f
             for f in (args.files or [])] or default_files()
    for name in files:
        if not os.path.isfile(os.path.join(ROOT, name)):
            parser.error(f"no such file: {name}")
    todo = find_faults(files)
    if args.only:
        todo = [f for f in todo if fault_id(f) in args.only or f"{f.file}:{f.line}" in args.only]
    if args.list:
        for fault in todo:
            print(describe(fault))
        counts = collections.Counter(f.file for f in todo)
        kinds = collections.Counter(f.kind for f in todo)
        for name in files:
            print(f"{counts[name]:5}  {name}")
        print(f"{len(todo)} faults (" + ", ".join(f"{kinds[k]} {k}" for k in sorted(kinds)) + ")")
        return 0
    if not todo:
        print("no faults")
        return 0

    jobs = max(1, min(args.jobs, MAX_JOBS, len(todo)))
    scratch = args.scratch or tempfile.mkdtemp(prefix="dorva-faults-")
    os.makedirs(scratch, exist_ok=True)
    workers = [Worker(scratch, i, args) for i in range(jobs)]
    print(f"{len(todo)} faults, {jobs} workers in {scratch}", flush=True)
    began = time.monotonic()
    results = {}

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)      # a stop asked for also restores the files
    pool = concurrent.futures.ThreadPoolExecutor(jobs)
    try:
        # Once, before the workers configure: each configure would otherwise fetch and patch
        # the shared dependency directory at the same time as the others.
        code, log = run(["bash", os.path.join(ROOT, "scripts", "fetch-deps.sh"), DEPS], 1800)
        if code != 0:
            print(f"fetching the dependencies failed:\n{log}")
            return 2
        list(pool.map(Worker.prepare, workers))
        print(f"builds ready after {time.monotonic() - began:.0f} s", flush=True)
        # The unchanged tree must pass every stage, or every fault would look killed.
        stage, log = workers[0].check_unchanged()
        if stage:
            print(f"the unchanged tree fails the {stage} stage:\n{log}")
            return 2
        print(f"the unchanged tree passes, after {time.monotonic() - began:.0f} s", flush=True)

        started = time.monotonic()
        free = list(workers)
        pending = {}
        queue = list(todo)
        while queue or pending:
            while queue and free:
                fault, worker = queue.pop(0), free.pop()
                pending[pool.submit(worker.try_fault, fault)] = (fault, worker)
            done, _ = concurrent.futures.wait(pending, return_when="FIRST_COMPLETED")
            for future in done:
                fault, worker = pending.pop(future)
                free.append(worker)
                outcome, stage, log, seconds = future.result()
                results[fault] = (outcome, stage, seconds)
                label = f"{outcome} ({stage})" if stage else outcome
                print(f"{label:26} {seconds:6.0f} s  {describe(fault)}", flush=True)
    except KeyboardInterrupt:
        # End what runs, and let the workers put their files back before leaving.
        end_running_commands()
        pool.shutdown(wait=True, cancel_futures=True)
        print("interrupted", file=sys.stderr)
        return 130
    pool.shutdown()
    elapsed = time.monotonic() - started

    survivors = [f for f in todo if results[f][0] == "survived"]
    stages = collections.Counter(results[f][1].split(",")[0] for f in todo
                                 if results[f][0] == "killed")
    timeouts = sum(1 for f in todo if "timeout" in results[f][1])
    seconds = [results[f][2] for f in todo]
    ends = collections.defaultdict(list)
    for fault in todo:
        ends[results[fault][1].split(",")[0] or "survived"].append(results[fault][2])
    lines = [f"{len(todo)} faults: {len(todo) - len(survivors)} killed (build failed "
             f"{stages['build']}, host tests {stages['host']}, sanitizer tests "
             f"{stages['sanitize']}, boots {stages['boots']}; {timeouts} of them by a "
             f"timeout), {len(survivors)} survived",
             f"{elapsed:.0f} s with {jobs} workers, {sum(seconds) / len(seconds):.0f} s per "
             f"fault on average (longest {max(seconds):.0f} s); by where they ended: "
             + ", ".join(f"{end} {statistics.mean(s):.0f} s" for end, s in ends.items()),
             "survivors:" if survivors else "no survivors"]
    lines += ["  " + describe(f) for f in survivors]
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            for fault in todo:
                outcome, stage, secs = results[fault]
                label = f"{outcome} ({stage})" if stage else outcome
                f.write(f"{label:26} {secs:6.0f} s  {describe(fault)}\n")
            f.write("\n".join(lines) + "\n")
    if not args.scratch:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
