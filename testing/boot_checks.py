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
CHECKS = [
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
