"""Boots a Dorva image as a UEFI application under QEMU's ARM UEFI firmware (AAVMF32) on
`virt`, the way a user would: the firmware's shell runs startup.nsh from a FAT disk, which
installs the initrd with the shell's own `initrd FILE` command and starts the image with the
load options typed after its name.

    report = boot_uefi(BootImage.find("small", "semihosting"),
                       options="dtb=board.dtb console=ttyAMA0",
                       files={"board.dtb": blob}, initrd=initrd_bytes)

With tpm=True a software TPM 2.0 (swtpm, state in the run's directory) sits on the TPM-TIS
device, so the firmware offers its TCG2 protocol and keeps an event log.

With removable=True the image is EFI/BOOT/BOOTARM.EFI instead, which the boot manager
starts by itself, without the shell and with no load options (and no initrd: that needs the
shell's command).

The test kernel's command line (kernel_args, "uefi" by default) reaches it through
semihosting, as for every other QEMU run of the project (tests/qemu/dorva_qemu.py); its
"kernel.KEY=VALUE" lines and the files it writes come back in the UefiReport, a
dorva_qemu.Report with the firmware's side added (outcome, the image's status when it
returned, the stub's console lines).

The run ends as soon as its outcome is known:

  kernel-exit  the kernel ended QEMU through semihosting (its status says whether its bytes
               arrived intact);
  returned     the image gave control back to the shell or the boot manager, which report
               its status;
  failure      the firmware or the decompressor printed a fatal text (exception dump,
               ASSERT, "System halted"; the firmware stops so with less than 128 MiB);
  halted       the processor sat on one instruction after the image was started (a dead
               loop; sampled through QMP once a second): 3 s with IRQs masked, 15 s with
               IRQs open, where it may be the firmware waiting for an event (the stub's
               10-second key wait of the graphics mode list is one);
  stalled      the firmware went silent for half a minute before it started the image
               (it hangs so with more than 2 GiB of RAM, for one);
  qemu-exit    QEMU ended otherwise;
  timeout      none of the above within the timeout.

The harness skips the firmware's two delays (the boot manager's wait and the shell's
countdown before startup.nsh) by typing a carriage return at each, and strips the ANSI
escape sequences of the firmware's console before anything is matched.

Environment: as dorva_qemu (DORVA_ARM_BUILD_DIR, DORVA_QEMU, DORVA_QEMU_TIMEOUT,
DORVA_KEEP_RUNS=1), and DORVA_AAVMF_DIR (default /usr/share/AAVMF).
"""
import dataclasses
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qemu"))
import dorva_qemu as dq  # noqa: E402

FIRMWARE_DIR = os.environ.get("DORVA_AAVMF_DIR", "/usr/share/AAVMF")
FIRMWARE_CODE = os.path.join(FIRMWARE_DIR, "AAVMF32_CODE.fd")
FIRMWARE_VARS = os.path.join(FIRMWARE_DIR, "AAVMF32_VARS.fd")

IMAGE_NAME = "dorva.efi"
REMOVABLE_PATH = "EFI/BOOT/BOOTARM.EFI"
INITRD_NAME = "initrd.img"
RETURN_MARK = "dorva-image-returned"

ANSI = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Za-z0-9])")
# The firmware's exception dumps ("Undefined OpCode Exception PC at ...", and from its early
# phase "DataAbort Exception at ..."), its assertions, and the decompressor's fatal stop on a
# semihosting console.
FATAL_TEXTS = re.compile(r"Exception (PC )?at 0x|Synchronous Exception|ASSERT \[|"
                         r"ASSERT_EFI_ERROR|System halted")
SHELL_COUNTDOWN = "any other key to continue"
STUB_PREFIX = "EFI stub: "
PSR_I = 0x80

# The boot manager's words for a removable-media image that returned.
# The line counts only once it is whole: its status name may still be arriving.
BOOT_MANAGER_RETURN = re.compile(r'failed to start Boot\d+ "UEFI Misc Device"[^:\n]*: ([^\n]+)\n')

# The firmware's names of the statuses the stub returns (as its boot manager prints them).
EFI_STATUS_NAMES = {
    0: "Success", 0x80000001: "Load Error", 0x80000002: "Invalid Parameter",
    0x80000003: "Unsupported", 0x80000005: "Buffer Too Small",
    0x80000009: "Out of Resources", 0x8000000E: "Not Found", 0x80000012: "Time out",
}


def clean(text):
    """Console text as a reader sees it: no escape sequences, no carriage returns."""
    return ANSI.sub("", text).replace("\r", "")


@dataclasses.dataclass
class UefiReport(dq.Report):
    outcome: str = ""
    status: int = None            # the image's EFI_STATUS, when it returned
    console: str = ""             # everything the serial console showed, cleaned
    arrivals: list = dataclasses.field(default_factory=list)  # [(seconds, console offset)]
    workdir: str = ""

    @property
    def stub_lines(self):
        """The stub's levelled messages, prefix removed, in order."""
        return [line[len(STUB_PREFIX):] for _, line in self.lines
                if line.startswith(STUB_PREFIX)]

    def loader_data_pages(self):
        """The EfiLoaderData page counts of the shell's memmap summaries, in order."""
        return [int(n.replace(",", "")) for n in
                re.findall(r"LoaderData:\s+([\d,]+) Pages", self.console)]

    def seen_at(self, text):
        """Seconds since QEMU's start at which text first stood complete on the console
        (also inside a line that is not finished yet), or None."""
        index = self.console.find(text)
        if index < 0:
            return None
        end = index + len(text)
        return next((t for t, offset in self.arrivals if offset >= end), None)

    @property
    def status_name(self):
        return EFI_STATUS_NAMES.get(self.status, f"{self.status:#x}" if self.status is not None
                                    else "none")

    def describe(self, tail=60):
        base = super().describe(tail)
        extra = f"  outcome {self.outcome}"
        if self.status is not None:
            extra += f", image status {self.status:#x} ({self.status_name})"
        return base + "\n" + extra


def startup_script(options, initrd, memmap=False):
    """The shell script that starts the image: the first file system (the FAT disk), the
    initrd when there is one, the image with its load options, then its status and a
    shutdown so that a returning image ends the run. With memmap the shell lists the memory
    map just before the image starts and again after it has returned."""
    lines = ["fs0:"]
    if initrd:
        lines.append(f"initrd {INITRD_NAME}")
    if memmap:
        lines.append("memmap")
    lines.append(f"{IMAGE_NAME} {options}".rstrip())
    lines.append(f'echo "{RETURN_MARK} %lasterror%"')
    if memmap:
        lines.append("memmap")
    lines.append("reset -s")
    return "".join(line + "\r\n" for line in lines)


def firmware_command(disk, vars_copy, memory, kernel_args, extra, cpu="cortex-a15"):
    return [dq.QEMU, "-M", "virt", "-cpu", cpu, "-m", str(memory),
            "-display", "none", "-monitor", "none", "-nic", "none",
            "-chardev", "stdio,id=con0,mux=on", "-serial", "chardev:con0",
            *dq._semihosting_args(kernel_args),
            "-drive", f"if=pflash,format=raw,readonly=on,file={FIRMWARE_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}",
            "-drive", f"file=fat:rw:{disk},format=raw,if=virtio",
            "-qmp", "unix:qmp.sock,server=on,wait=off",
            *extra]


class Qmp:
    """Enough of QEMU's machine protocol to read the program counter of a running guest."""

    def __init__(self, path, timeout=10):
        self.sock = dq.connect_unix(path, timeout)
        self._buffer = b""
        self._reply()  # greeting
        self.execute("qmp_capabilities")

    def _reply(self):
        while True:
            while b"\n" not in self._buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("QMP closed")
                self._buffer += chunk
            line, self._buffer = self._buffer.split(b"\n", 1)
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        return self._reply().get("return")

    def pc_and_psr(self):
        """(PC, CPSR) of the first processor, or None when QEMU does not say."""
        text = self.execute("human-monitor-command", **{"command-line": "info registers"})
        pc = re.search(r"R15=([0-9a-fA-F]{8})", text or "")
        psr = re.search(r"PSR=([0-9a-fA-F]{8})", text or "")
        return (int(pc.group(1), 16), int(psr.group(1), 16)) if pc and psr else None

    def close(self):
        self.sock.close()


class FirmwareRun:
    """One QEMU run under the firmware: its console read with timestamps, keys typed at the
    two delays, the outcome decided as soon as the output or the processor shows it."""

    # Identical PC readings, one a second, that make a dead loop: with IRQs masked nothing
    # can ever move the processor on; with IRQs open it may be waiting for an event.
    HALT_SAMPLES_MASKED = 4
    HALT_SAMPLES_OPEN = 16
    SILENCE = 30.0            # seconds without output that the firmware never needs

    def __init__(self, argv, workdir, timeout, removable=False, answers=None):
        self.argv, self.workdir, self.timeout = argv, workdir, timeout
        self.removable = removable
        self.answers = dict(answers or {})    # text on the console -> keys, typed once
        self.start = time.monotonic()
        self.lines = []               # (seconds, cleaned line)
        self._raw = ""
        self.arrivals = []            # (seconds, length of the cleaned console so far)
        self._cond = threading.Condition()
        self._eof = False
        self.proc = subprocess.Popen(argv, cwd=workdir, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._stderr = []
        self._threads = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._threads:
            t.start()

    def _read_stdout(self):
        partial = b""
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            now = time.monotonic() - self.start
            with self._cond:
                data = partial + chunk
                *complete, partial = data.split(b"\n")
                for line in complete:
                    self.lines.append((now, clean(line.decode(errors="replace"))))
                self._raw += chunk.decode(errors="replace")
                self.arrivals.append((now, len(clean(self._raw))))
                self._cond.notify_all()
        with self._cond:
            if partial:
                self.lines.append((time.monotonic() - self.start,
                                   clean(partial.decode(errors="replace"))))
            self._eof = True
            self._cond.notify_all()

    def _read_stderr(self):
        self._stderr.append(self.proc.stderr.read().decode(errors="replace"))

    def console(self):
        with self._cond:
            return clean(self._raw)

    def _type(self, keys):
        try:
            self.proc.stdin.write(keys)
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def run(self):
        """Drives the run to its outcome; returns (outcome, status)."""
        deadline = self.start + self.timeout
        typed_boot_key = typed_shell_key = False
        qmp, last_sample, same_pc, next_sample = None, None, 0, 0.0
        outcome, status = "timeout", None
        while time.monotonic() < deadline:
            with self._cond:
                self._cond.wait(0.1)
                text = clean(self._raw)
                eof = self._eof
                last_output = self.arrivals[-1][0] if self.arrivals else 0.0
            now = time.monotonic() - self.start
            if not typed_boot_key and "UEFI firmware" in text:
                time.sleep(0.3)
                self._type(b"\r")
                typed_boot_key = True
            if not typed_shell_key and SHELL_COUNTDOWN in text:
                self._type(b"\r")
                typed_shell_key = True
            returned = self._returned(text)
            if eof or self.proc.poll() is not None:
                self.proc.wait()
                with self._cond:
                    while not self._eof:
                        self._cond.wait(0.1)
                text = self.console()
                returned = self._returned(text)
                if "kernel.end" in text:
                    outcome = "kernel-exit"
                elif returned is not None:
                    outcome = "returned"
                elif FATAL_TEXTS.search(text):
                    outcome = "failure"
                else:
                    outcome = "qemu-exit"
                break
            if returned is not None:
                # From the shell, reset -s follows and ends QEMU (after anything else the
                # script asked for); the run is decided anyway.
                outcome = "returned"
                if not self.removable:
                    self._settle(10)
                break
            if FATAL_TEXTS.search(text):
                outcome = "failure"
                self._settle(1)
                break
            started = self._image_started(text, typed_shell_key)
            if started:
                for prompt in [p for p in self.answers if p in text]:
                    self._type(self.answers.pop(prompt))
            if not started and now - last_output > self.SILENCE:
                outcome = "stalled"
                break
            # Dead-loop watch, from the moment the image has been started.
            if started and now >= next_sample:
                next_sample = now + 1.0
                try:
                    qmp = qmp or Qmp(os.path.join(self.workdir, "qmp.sock"))
                    sample = qmp.pc_and_psr()
                except (OSError, ConnectionError, ValueError):
                    sample = None
                if sample is not None and sample == last_sample:
                    same_pc += 1
                    masked = sample[1] & PSR_I
                    needed = self.HALT_SAMPLES_MASKED if masked else self.HALT_SAMPLES_OPEN
                    if same_pc >= needed - 1:
                        outcome = "halted"
                        break
                else:
                    same_pc = 0
                last_sample = sample
        if qmp:
            qmp.close()
        if returned is not None:
            status = returned
        self.stop()
        return outcome, status

    def _returned(self, text):
        """The image's status once it has returned, else None."""
        if self.removable:
            m = BOOT_MANAGER_RETURN.search(text)
            if not m:
                return None
            name = m.group(1).strip()
            return next((code for code, known in EFI_STATUS_NAMES.items() if known == name),
                        -1)
        m = re.search(RETURN_MARK + r" (0x[0-9a-fA-F]+|\d+)\n", text)
        return int(m.group(1), 0) if m else None

    def _image_started(self, text, typed_shell_key):
        if self.removable:
            return 'starting Boot0001 "UEFI Misc Device"' in text
        return typed_shell_key and f"> {IMAGE_NAME}" in text

    def _settle(self, seconds):
        try:
            self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            pass

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._threads:
            t.join(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                try:
                    stream.close()
                except BrokenPipeError:
                    pass


def start_swtpm(workdir):
    """A TPM 2.0 emulator on a socket in workdir (absolute paths: swtpm and QEMU run in other
    directories); returns the process and QEMU's arguments for a TPM-TIS device on it."""
    state = os.path.join(workdir, "tpm")
    os.makedirs(state)
    sock = os.path.join(state, "sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={sock}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(sock):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("swtpm did not start")
        time.sleep(0.02)
    return proc, ["-chardev", f"socket,id=chrtpm,path={sock}",
                  "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                  "-device", "tpm-tis-device,tpmdev=tpm0"]


def boot_uefi(image, options="", files=None, initrd=None, kernel_args=("uefi",),
              memory=1024, extra=(), timeout=None, removable=False, cpu="cortex-a15",
              answers=None, tpm=False, memmap=False):
    """Boots image (a BootImage or a path) on virt with that cpu through the firmware's
    shell with the load options `options` (typed after the image's name), or as the
    removable-media boot file. files: {name on the disk: bytes} (names may hold '/');
    initrd: bytes installed with the shell's `initrd` command, or None. memmap: the shell
    lists the memory map before the image starts and after it returns
    (UefiReport.loader_data_pages). answers: {text: keys} typed once each when the text
    shows after the image has started (for the stub's own prompts); tpm: a software TPM.
    Returns a UefiReport."""
    if removable and (options or initrd is not None):
        raise ValueError("the boot manager starts the removable-media file without load "
                         "options and without the shell's initrd")
    workdir = dq._workdir()
    disk = os.path.join(workdir, "disk")
    target = os.path.join(disk, *(REMOVABLE_PATH if removable else IMAGE_NAME).split("/"))
    os.makedirs(os.path.dirname(target))
    path = image.path if isinstance(image, dq.BootImage) else image
    shutil.copy(path, target)
    for name, data in (files or {}).items():
        target = os.path.join(disk, *name.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    if initrd is not None:
        with open(os.path.join(disk, INITRD_NAME), "wb") as f:
            f.write(initrd)
    if not removable:
        script = startup_script(options, initrd is not None, memmap)
        # The shell reads a script as ASCII, or as UTF-16 after a byte-order mark.
        data = (script.encode("ascii") if script.isascii()
                else b"\xff\xfe" + script.encode("utf-16-le"))
        with open(os.path.join(disk, "startup.nsh"), "wb") as f:
            f.write(data)
    vars_copy = os.path.join(workdir, "in-vars.fd")
    shutil.copy(FIRMWARE_VARS, vars_copy)

    swtpm = None
    if tpm:
        swtpm, tpm_args = start_swtpm(workdir)
        extra = list(extra) + tpm_args
    argv = firmware_command(disk, vars_copy, memory, kernel_args, extra, cpu)
    try:
        run = FirmwareRun(argv, workdir, timeout or dq.DEFAULT_TIMEOUT, removable, answers)
        outcome, status = run.run()
    finally:
        if swtpm:
            swtpm.kill()
            swtpm.wait()
    files_out = {}
    for name in os.listdir(workdir):
        p = os.path.join(workdir, name)
        if os.path.isfile(p) and not name.endswith(".sock") and not name.startswith("in-"):
            with open(p, "rb") as f:
                files_out[name] = f.read()
    report = UefiReport(argv, run.proc.returncode, list(run.lines), "".join(run._stderr),
                        files_out, outcome == "timeout", time.monotonic() - run.start,
                        outcome=outcome, status=status, console=run.console(),
                        arrivals=list(run.arrivals), workdir=workdir)
    if os.environ.get("DORVA_KEEP_RUNS") == "1":
        print(f"run kept in {workdir}", file=sys.stderr)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return report


# --------------------------------------------------------------------------- what the kernel found

EFI_MEMORY_RUNTIME = dq.EFI_MEMORY_RUNTIME
EFI_LOADER_DATA = 2
PAGE = 4096
RUNTIME_VA_BASE = 0x20000000

DORVA_EFI_ENTRY_CPU_REGS_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
DORVA_EFI_RESERVATION_LIST_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
EFI_DTB_TABLE_GUID = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
EFI_PROPERTIES_TABLE_GUID = "880aaca3-4adc-4a04-9079-b747340825e5"
EFI_RT_PROPERTIES_TABLE_GUID = "eb66918a-7eef-402a-842e-931d21c38ae9"
EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80
DORVA_EFI_SCREEN_DESCRIPTION_GUID = "e03fc20a-85dc-406e-b90e-4ab502371d95"
DORVA_EFI_BOOT_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
DORVA_EFI_MEASURED_BOOT_LOG_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
EFI_TCG2_FINAL_EVENTS_TABLE_GUID = "1e2ed096-30e2-4254-bd89-863bbef82325"
EFI_ACPI_RECLAIM_MEMORY = 9


Descriptor = dq.Descriptor
memory_map = dq.memory_map


def covered(descriptors, start, end, kind):
    """Whether [start, end) lies inside one run of adjacent descriptors of that type."""
    runs = []
    for d in sorted((d for d in descriptors if d.type == kind), key=lambda d: d.physical):
        if runs and runs[-1][1] == d.physical:
            runs[-1][1] = d.end
        else:
            runs.append([d.physical, d.end])
    return any(low <= start and end <= high for low, high in runs)


def runtime_virtual_starts(descriptors, base=RUNTIME_VA_BASE):
    """VirtualStart of each runtime descriptor, in map order, by the placement rule: each
    region keeps its offset in its 64 KiB frame and starts on a 64 KiB boundary, or on a
    2 MiB boundary when it is 2 MiB-aligned and at least 2 MiB long."""
    out = []
    for d in descriptors:
        if not d.runtime:
            continue
        frame = d.physical & ~0xFFFF
        size = d.pages * PAGE + (d.physical - frame)
        align = 0x200000 if d.physical & 0x1FFFFF == 0 and size >= 0x200000 else 0x10000
        base = (base + align - 1) & ~(align - 1)
        out.append(base + (d.physical - frame))
        base += size
    return out


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw)))


def configuration_tables(report):
    """[(GUID text, VendorTable address, bytes the kernel read there)] in table order."""
    blob = report.file("uefi-config.bin")
    out = []
    for i in range(len(blob) // 20):
        guid = guid_text(blob[20 * i:20 * i + 16])
        address, = struct.unpack_from("<I", blob, 20 * i + 16)
        out.append((guid, address, report.files.get(f"uefi-table-{i}.bin")))
    return out


# --------------------------------------------------------------------------- device trees

def compile_dts(source):
    """A device-tree blob from source text, through the device-tree compiler."""
    done = subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"],
                          input=source.encode(), capture_output=True, check=True)
    return done.stdout


def reservations(blob):
    """The memory-reservation entries of a flattened device tree: [(address, size)]."""
    offset = dq.be32(blob, 16)
    out = []
    while True:
        address, size = struct.unpack_from(">QQ", blob, offset)
        if address == 0 and size == 0:
            return out
        out.append((address, size))
        offset += 16


def tree_nodes(blob):
    """{path: {property: raw value}} of a flattened device tree."""
    return {node.path: node.props for node in dq.parse_fdt(blob)}
