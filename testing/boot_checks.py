"""Boot checks: an image booted under particular QEMU settings, its serial log checked.

Each entry of CHECKS boots build/<image> once. The check passes when every `expect`
pattern appears in the log, no `forbid` pattern does, and QEMU ends as `exit` says:
  exit=None  QEMU is stopped as soon as every `expect` pattern has appeared (for boots
             that never power off by themselves); its exit status does not matter.
  exit=N     QEMU must end by itself with status N before the timeout.
Optional hooks, each given a scratch directory private to the check:
  initrd(workdir) -> Path       builds the initial archive handed to the kernel (-initrd)
  setup(workdir) -> [args]      makes further inputs (disks, ...) and returns QEMU arguments
  verify(workdir, log) -> [str] inspects what the boot left behind (a disk, the log) and
                                returns the problems found, none when all is well
"""

import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

EARLY_SERIAL = "earlyprintk=serial,ttyS0,115200"

# Crash reports that fail any boot check. A kernel panic is not among them: a production
# image without a root file system is expected to end in one.
CRASHES = (r"Oops", r"BUG:", r"general protection fault", r"PANIC: early exception")

BANNER = (r"Orvex version ", r"Command line: ", r"Kernel command line: ")

COMMAND_LINE_SIZE = 2048
# The test image reports its verdict through this device (QEMU exit status 1: all passed).
DEBUG_EXIT = ("-device", "isa-debug-exit,iobase=0xf4,iosize=0x04")


def described_cmdline(rest):
    """Puts in front of `rest` the words the bootparams suite checks the line against: the
    length and byte sum of what follows them, as the kernel keeps it (2047 characters in all)."""
    rest = " " + rest.lstrip(" ")
    length, total = 0, 0
    for _ in range(16):
        prefix = f"ktest_expect_cmdlen={length} ktest_expect_cmdsum={total}"
        kept = (prefix + rest)[:COMMAND_LINE_SIZE - 1][len(prefix):]
        now = (len(kept), sum(kept.encode()))
        if now == (length, total):
            return prefix + rest
        length, total = now
    raise ValueError("command-line description does not settle")


@dataclass(frozen=True)
class BootCheck:
    name: str
    qemu: tuple = ()                # machine, processor, memory, devices
    image: str = "orvex.img"        # orvex.img or orvex-test.img, under build/
    append: str = EARLY_SERIAL
    expect: tuple = ()              # regexes that must all appear in the log
    forbid: tuple = CRASHES         # regexes that must not appear
    exit: Optional[int] = None
    timeout: Optional[float] = None  # seconds; the runner's --timeout when None
    initrd: Optional[Callable[[Path], Path]] = None
    setup: Optional[Callable[[Path], list]] = None
    verify: Optional[Callable[[Path, str], list]] = None


def cpio_archive(tree, out, compress=None):
    """Writes an initial archive (newc cpio, owned by root, reproducible) holding `tree`.

    `tree` maps paths inside the archive to: None (a directory), str or bytes (a file's
    contents, mode 0644), (contents, mode) or a host Path (copied, mode kept).
    `compress` is a compressor command reading stdin and writing stdout, e.g.
    ["gzip", "-9n"] or ["xz", "--check=crc32"].
    """
    out = Path(out)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for name, value in tree.items():
            dest = root / name.lstrip("/")
            if value is None:
                dest.mkdir(parents=True, exist_ok=True)
                continue
            dest.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(value, Path):
                shutil.copy2(value, dest)
                continue
            data, mode = value if isinstance(value, tuple) else (value, 0o644)
            dest.write_bytes(data.encode() if isinstance(data, str) else data)
            dest.chmod(mode)
        for path in [*root.rglob("*"), root]:
            os.utime(path, (0, 0), follow_symlinks=False)
        names = subprocess.run(["find", ".", "-mindepth", "1", "-print0"], cwd=root,
                               check=True, capture_output=True).stdout
        listing = b"\0".join(sorted(n for n in names.split(b"\0") if n)) + b"\0"
        cpio = ["cpio", "--null", "-o", "-H", "newc", "-R", "0:0", "--reproducible", "--quiet"]
        archive = subprocess.run(cpio, cwd=root, input=listing, check=True,
                                 capture_output=True).stdout
    if compress:
        archive = subprocess.run(compress, input=archive, check=True, capture_output=True).stdout
    out.write_bytes(archive)
    return out


# Without an initial archive or a root device the production image ends in a panic; with
# panic=-1 it then reboots at once, which ends a -no-reboot QEMU with status 0.
def ktest_append(suites, extra=""):
    return described_cmdline(f"{EARLY_SERIAL} ktest={suites} {extra}".rstrip())


def filler_archive(size):
    """An initial archive of exactly `size` bytes (a multiple of 512) that starts with a
    newc header: a cpio archive with one file, padded with zeros as tape archives are."""
    def make(work):
        path = cpio_archive({"init": "#!/bin/sh\n"}, work / "initrd.cpio")
        data = path.read_bytes()
        assert len(data) <= size
        path.write_bytes(data + bytes(size - len(data)))
        return path
    return make


def long_words(total):
    words, n = [], 0
    while sum(len(w) + 1 for w in words) < total:
        words.append(f"longword{n:04d}=" + "x" * 40)
        n += 1
    return " ".join(words)


def pci_serial_setup(work):
    return ["-chardev", f"file,id=pciser,path={work / 'pciserial.log'}",
            "-device", "pci-serial,chardev=pciser,addr=05.0"]


def pci_serial_verify(work, log):
    text = (work / "pciserial.log").read_text(errors="replace")
    return [f"early console on the PCI serial port lacks /{p}/" for p in BANNER
            if not re.search(p, text)]


# The loader stage and the 64-bit entry across machines, processors and memory sizes.
MATRIX = [
    ("pc", "qemu64", "128M"),
    ("pc", "max", "512M"),
    ("q35", "qemu64", "4G"),
    ("q35", "max", "8G"),
]

INITRD_SIZE = 3 * 1024 * 1024 + 512

CHECKS = [
    *[BootCheck(
        name=f"boot:bootparams-{machine}-{cpu}-{mem}",
        qemu=("-machine", machine, "-cpu", cpu, "-m", mem, *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("bootparams", f"ktest_expect_initrd_size={INITRD_SIZE}"),
        initrd=filler_archive(INITRD_SIZE),
        expect=(r"ktest: ok bootparams\.initrd", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ) for machine, cpu, mem in MATRIX],
    BootCheck(
        name="boot:bootparams-long-cmdline",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("bootparams", long_words(3000)),
        expect=(r"ktest: ok bootparams\.command_line", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    BootCheck(
        name="boot:bootparams-100M-initrd",
        qemu=("-machine", "pc", "-cpu", "max", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("bootparams", f"ktest_expect_initrd_size={100 << 20}"),
        initrd=filler_archive(100 << 20),
        expect=(r"ktest: ok bootparams\.initrd", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    # A processor without long mode: the stub says so on the first serial port and stops.
    BootCheck(
        name="boot:no-long-mode",
        qemu=("-machine", "pc", "-cpu", "qemu32", "-m", "128M"),
        expect=(r"no 64-bit CPU",),
        forbid=CRASHES + (r"Orvex version ",),
        exit=None,
        timeout=30,
    ),
    # The early console on a PCI 16550 at 00:05.0: the log appears on that port.
    BootCheck(
        name="boot:pciserial-early-console",
        qemu=("-machine", "q35", "-cpu", "qemu64", "-m", "256M"),
        append="earlyprintk=pciserial,0:05.0,115200 panic=-1",
        setup=pci_serial_setup,
        verify=pci_serial_verify,
        exit=0,
    ),
    BootCheck(
        name="boot:pc-qemu64-128M",
        qemu=("-machine", "pc", "-cpu", "qemu64", "-m", "128M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=BANNER,
        exit=0,
    ),
    BootCheck(
        name="boot:q35-max-8G",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "8G"),
        append=EARLY_SERIAL + " panic=-1",
        expect=BANNER,
        exit=0,
    ),
]
