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
A check whose image lacks one of the `requires` symbols (a subsystem not built yet) is
skipped, with the reason.
The answers to `monitor` commands are collected in workdir/monitor.log for `verify`; "{work}"
in a command stands for workdir (for files the monitor writes, such as pmemsave's).
"""

import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import serial_session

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
    monitor: tuple = ()             # (regex, command): a monitor command sent once the line appears
    requires: tuple = ()            # symbols the image's ELF must define, else the check is skipped


@dataclass(frozen=True)
class Symlink:
    """A symbolic link to `target` in a cpio_archive tree."""
    target: str


@dataclass(frozen=True)
class HardLink:
    """Another name for the file at `other` (a path of the same tree, listed before it)."""
    other: str


@dataclass(frozen=True)
class Node:
    """A device node ("c" or "b" with major and minor), a FIFO ("p") or a directory ("d")
    with its mode."""
    kind: str
    mode: int
    major: int = 0
    minor: int = 0


def build_tree(tree, root):
    """Makes the files of a cpio_archive `tree` under the directory `root`."""
    node_types = {"c": stat.S_IFCHR, "b": stat.S_IFBLK, "p": stat.S_IFIFO}
    modes = {}
    for name, value in tree.items():
        dest = root / name.lstrip("/")
        if value is None:
            dest.mkdir(parents=True, exist_ok=True)
            continue
        dest.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(value, Path):
            shutil.copy2(value, dest)
        elif isinstance(value, Symlink):
            os.symlink(value.target, dest)
        elif isinstance(value, HardLink):
            os.link(root / value.other.lstrip("/"), dest)
        elif isinstance(value, Node) and value.kind == "d":
            dest.mkdir(exist_ok=True)
            modes[dest] = value.mode
        elif isinstance(value, Node):
            os.mknod(dest, node_types[value.kind] | value.mode,
                     os.makedev(value.major, value.minor))
            os.chmod(dest, value.mode)
        else:
            data, mode = value if isinstance(value, tuple) else (value, 0o644)
            dest.write_bytes(data.encode() if isinstance(data, str) else data)
            dest.chmod(mode)
    # Directory modes last, so that a read-only one still took its entries.
    for dest, mode in modes.items():
        dest.chmod(mode)
    for path in [*root.rglob("*"), root]:
        os.utime(path, (0, 0), follow_symlinks=False)


def pack_tree(root, fmt="newc"):
    """The cpio archive (format "newc" or "crc") of everything under `root`, owned by root."""
    names = subprocess.run(["find", ".", "-mindepth", "1", "-print0"], cwd=root,
                           check=True, capture_output=True).stdout
    listing = b"\0".join(sorted(n for n in names.split(b"\0") if n)) + b"\0"
    cpio = ["cpio", "--null", "-o", "-H", fmt, "-R", "0:0", "--reproducible", "--quiet"]
    return subprocess.run(cpio, cwd=root, input=listing, check=True, capture_output=True).stdout


def cpio_archive(tree, out, compress=None, fmt="newc"):
    """Writes an initial archive (newc cpio, or "crc" with data checksums, owned by root,
    reproducible) holding `tree`.

    `tree` maps paths inside the archive to: None (a directory), str or bytes (a file's
    contents, mode 0644), (contents, mode), a host Path (copied, mode kept), Symlink,
    HardLink or Node.
    `compress` is a compressor command reading stdin and writing stdout, e.g.
    ["gzip", "-9n"] or ["xz", "--check=crc32"].
    """
    out = Path(out)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        build_tree(tree, root)
        archive = pack_tree(root, fmt)
    if compress:
        archive = subprocess.run(compress, input=archive, check=True, capture_output=True).stdout
    out.write_bytes(archive)
    return out


def tree_listing(root):
    """One line per entry under `root`, sorted by path, as the unpacking test's shell script
    prints it: path, mode in hex; for anything but a directory also the link count, owner,
    size, device major and minor in hex, and the MD5 of a file or the target of a link.
    Directory sizes and link counts are the host file system's own and are left out."""
    lines = []
    for path in sorted(root.rglob("*"), key=lambda p: p.relative_to(root).as_posix()):
        name = "./" + path.relative_to(root).as_posix()
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode):
            lines.append(f"{name} {st.st_mode:x} {st.st_uid} {st.st_gid}")
            continue
        line = (f"{name} {st.st_mode:x} {st.st_nlink} {st.st_uid} {st.st_gid} {st.st_size} "
                f"{os.major(st.st_rdev):x} {os.minor(st.st_rdev):x}")
        if stat.S_ISREG(st.st_mode):
            line += " " + hashlib.md5(path.read_bytes()).hexdigest()
        elif stat.S_ISLNK(st.st_mode):
            line += " " + os.readlink(path)
        lines.append(line)
    return "".join(line + "\n" for line in lines)


def busybox_archive_tree(init_script):
    """An archive tree with the host's static busybox as /bin/busybox, a link for each of its
    applets, and `init_script` as /init."""
    busybox = Path(shutil.which("busybox") or "/bin/busybox").resolve()
    applets = subprocess.run([str(busybox), "--list"], capture_output=True, text=True,
                             check=True).stdout.split()
    tree = {"init": (init_script, 0o755), "bin/busybox": busybox}
    tree.update({f"bin/{a}": Symlink("busybox") for a in applets if a != "busybox"})
    return tree


# Without an initial archive or a root device the production image ends in a panic; with
# panic=-1 it then reboots at once, which ends a -no-reboot QEMU with status 0.
def two_archives(work, second):
    """The busybox archive whose /init exits with 42, followed by a second archive: one
    in the old portable format ("odc"), or one that holds /init again ("overwrite")."""
    first = cpio_archive(busybox_archive_tree(
        "#!/bin/sh\nexit $(( $(echo hello | wc -c) * 7 ))\n"), work / "first.cpio")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        build_tree({"init": ("#!/bin/sh\nexit 1\n", 0o755)}, root)
        more = pack_tree(root, "odc" if second == "odc" else "newc")
    out = work / "initrd.cpio"
    out.write_bytes(first.read_bytes() + more)
    return out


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


def random_archive(size):
    """An initial archive of `size` random bytes: no archive format at all."""
    def make(work):
        path = work / "random.img"
        with open(path, "wb") as f:
            left = size
            while left:
                chunk = os.urandom(min(left, 1 << 20))
                f.write(chunk)
                left -= len(chunk)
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
        # The exception table was sorted when the image was built.
        forbid=CRASHES + (r"Sorting __ex_table",),
        exit=0,
    ),
    # The mount hash tables sized by their boot parameters, and from memory without them.
    BootCheck(
        name="boot:mount-hash-params",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " mhash_entries=0x1000 mphash_entries=0x800 panic=-1",
        expect=(r"Mount-cache hash table entries: 4096 \(order: 3, 32768 bytes, ",
                r"Mountpoint-cache hash table entries: 2048 \(order: 2, 16384 bytes, "),
        exit=0,
    ),
    BootCheck(
        name="boot:mount-hash-default",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " mhash_entries= panic=-1",
        expect=(r"Mount-cache hash table entries: \d+ \(order: \d+, \d+ bytes, ",
                r"Mountpoint-cache hash table entries: \d+ \(order: \d+, \d+ bytes, "),
        forbid=CRASHES + (r"Mount-cache hash table entries: 0 ",),
        exit=0,
    ),
    # The device core's start: devtmpfs, the platform bus and the processor devices.
    *[BootCheck(
        name=f"boot:device-core-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-smp", "2", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"devtmpfs: initialized",),
        forbid=CRASHES + (r"devtmpfs: unable to create devtmpfs", r"devtmpfs: unable to register devtmpfs type",
                          r"Failed to register CPU subsystem", r"register_cpu \d+ failed",
                          r"Unable to register CPU vulnerabilities"),
        exit=0,
    ) for machine in ("q35", "pc")],
    # Without the boot mount devtmpfs still keeps its nodes for any later mount.
    BootCheck(
        name="boot:devtmpfs-mount-0",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("devtmpfs", "devtmpfs.mount=0"),
        expect=(r"ktest: ok devtmpfs\.nested_name_makes_directory_and_node",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    # Processor devices on a machine of three sockets with two cores each, four of the six
    # processors present: the suite logs the files, and they must describe that machine.
    BootCheck(
        name="cpu_devices",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "4,maxcpus=6,sockets=3,cores=2,threads=1",
              "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("cpu_devices"),
        expect=(r"cpu_devices: online=0-3\r?\n", r"cpu_devices: present=0-3\r?\n",
                r"cpu_devices: possible=0-5\r?\n", r"cpu_devices: offline=4-5\r?\n",
                r"cpu_devices: kernel_max=127\r?\n", r"cpu_devices: modalias=cpu:type:x86,ven",
                r"cpu_devices: cpu2/physical_package_id=1\r?\n",
                r"cpu_devices: cpu2/core_siblings_list=2-3\r?\n",
                r"cpu_devices: cpu2/thread_siblings_list=2\r?\n",
                r"cpu_devices: online=0,2-3\r?\n",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    # The rootfs takes "initramfs_options=" as its mount data (the mount suite checks the
    # root's mode); the mount call's deprecated flag warns once, and an oversized major is
    # named in the character-device registry's refusal.
    BootCheck(
        name="boot:mount-rootfs-options",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("mount,chrdev", "initramfs_options=mode=0700"),
        expect=(r"ktest: ok mount\.start_up_tree",
                r"WARNING: The mand mount option has been deprecated and",
                r"CHRDEV \"ktest\" major requested \(512\) is greater than the maximum \(511\)",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"Can't create rootfs", r"Can't allocate initial namespace",
                          r"Failed to allocate mount hash table"),
        exit=1,
    ),
    # The dentry and inode hash tables sized by their boot parameters.
    BootCheck(
        name="boot:vfs-hash-params",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " dhash_entries=0x2000 ihash_entries=0x1000 panic=-1",
        expect=(r"Dentry cache hash table entries: 8192 \(order: 4, 65536 bytes, linear\)",
                r"Inode-cache hash table entries: 4096 \(order: 3, 32768 bytes, linear\)"),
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


# Fatal ends: panic and the restart methods.

def qemu_reset_log(work):
    """QEMU writes "Triple fault" to this log when the machine resets by a triple fault."""
    return ["-d", "cpu_reset", "-D", str(work / "qemu-reset.log")]


def reset_log(work):
    path = work / "qemu-reset.log"
    return path.read_text(errors="replace") if path.exists() else ""


def reset_without_triple_fault(work, log):
    return ["the machine reset by a triple fault, not by the method asked for"] \
        if "Triple fault" in reset_log(work) else []


def reset_by_triple_fault(work, log):
    return [] if "Triple fault" in reset_log(work) else ["QEMU saw no triple fault"]


def firmware_debug_log(work):
    """QEMU's firmware writes its debug messages to port 0x402; they go to a file."""
    return ["-chardev", f"file,id=fwdbg,path={work / 'firmware.log'}",
            "-device", "isa-debugcon,iobase=0x402,chardev=fwdbg"]


def firmware_took_over(work, log):
    path = work / "firmware.log"
    text = path.read_text(errors="replace") if path.exists() else ""
    # Everything after the boot: the firmware's answer to the kernel's jump.
    after = text[text.rfind("Booting from"):] if "Booting from" in text else ""
    want = ("In resume (status=0)", "Attempting a hard reboot")
    return [f"firmware log has no \"{w}\" after the boot" for w in want if w not in after]


PANIC_LINE = r"Kernel panic - not syncing: "

CHECKS += [
    # panic=-1: restart at once, no countdown (QEMU exits under -no-reboot).
    BootCheck(
        name="boot:panic-restart-at-once",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "256M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(PANIC_LINE,),
        forbid=CRASHES + (r"Rebooting in ", r"---\[ end Kernel panic"),
        exit=0,
        timeout=60,
    ),
    # panic=5: the countdown, then a restart about 5 seconds later.
    BootCheck(
        name="boot:panic-countdown",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "256M"),
        append=EARLY_SERIAL + " panic=5",
        expect=(PANIC_LINE, r"Rebooting in 5 seconds\.\."),
        forbid=CRASHES + (r"---\[ end Kernel panic",),
        exit=0,
        timeout=60,
    ),
    # panic=0: the end marker, then the machine stays stopped (QEMU is stopped by the check).
    BootCheck(
        name="boot:panic-stays-stopped",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "256M"),
        append=EARLY_SERIAL + " panic=0",
        expect=(PANIC_LINE, r"---\[ end Kernel panic - not syncing: .* \]---"),
        forbid=CRASHES + (r"Rebooting in ",),
        exit=None,
        timeout=60,
    ),
    # The restart methods QEMU emulates, each through the emergency restart, on both
    # chipsets; keyboard controller and PCI reset register must reset without falling
    # through to the triple fault.
    *[BootCheck(
        name=f"boot:reboot-{letter}-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "256M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=f"{EARLY_SERIAL} ktest=reboot_trigger ktest_reboot=emergency reboot={letter}",
        setup=qemu_reset_log,
        verify=reset_by_triple_fault if letter == "t" else reset_without_triple_fault,
        expect=(rf"ktest_reboot: ending the boot by emergency \(reboot_type {letter}\)",),
        exit=0,
        timeout=60,
    ) for letter in ("k", "p", "t") for machine in ("pc", "q35")],
    # "reboot=b": the restart leaves long mode through the real-mode trampoline and jumps to
    # the firmware's reset vector with CMOS shutdown status 0; the firmware's own debug log
    # shows it took over for a hard reboot (it then resets the machine itself).
    *[BootCheck(
        name=f"boot:reboot-bios-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "256M", "-smp", "2"),
        append=f"{EARLY_SERIAL} panic=1 reboot=b",
        setup=firmware_debug_log,
        verify=firmware_took_over,
        expect=(PANIC_LINE, r"Rebooting in 1 seconds\.\."),
        exit=0,
        timeout=60,
    ) for machine in ("pc", "q35")],
    # The orderly restart path with the default method (ACPI, then the keyboard controller).
    BootCheck(
        name="boot:reboot-kernel-restart",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "256M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=f"{EARLY_SERIAL} ktest=reboot_trigger ktest_reboot=restart",
        setup=qemu_reset_log,
        verify=reset_without_triple_fault,
        expect=(r"ktest_reboot: ending the boot by restart \(reboot_type a\)",
                r"reboot: Restarting system", r"reboot: machine restart"),
        exit=0,
        timeout=60,
    ),
]


def tlb_entries(work):
    """QEMU's "info tlb" answer as {virtual page: flag letters} (X no-execute, G global,
    P large page, D dirty, A accessed, C cache off, T write-through, U user, W writable)."""
    path = work / "monitor.log"
    text = path.read_text() if path.exists() else ""
    return {int(m[1], 16): m[2] for m in
            re.finditer(r"^([0-9a-f]{16}): [0-9a-f]{16} ([-XGPDACTUW]{9})$", text, re.M)}


def cea_verify(debug_store):
    """CPU 0's entry area: each page as its role wants it; guard pages absent."""
    base = 0xfffffe0000000000
    area = base + 0x1000
    ro, rw, absent, ro_later = "ro", "rw", None, "ro-later"
    # The IDT's read-only alias is made when the interrupt gates are set up, which the
    # start-up sequence does not reach yet: read-only when it is there.
    want = {base: ro_later, area: ro, area + 0x1000: rw}
    want.update({area + 0x2000 + i * 0x1000: ro for i in range(5)})
    estacks = area + 0x7000
    for i in range(6):
        guard = estacks + i * 0x3000
        want[guard] = absent
        # DF, NMI, DB and MCE stacks are mapped; the VMM-communication ones are not.
        for j in (1, 2):
            want[guard + j * 0x1000] = rw if i < 4 else absent
    want[estacks + 0x12000] = absent
    want[area + 0x1a000] = rw if debug_store else absent
    want[area + 0x1b000] = absent

    def verify(work, log):
        tlb = tlb_entries(work)
        if not tlb:
            return ["no page-table dump from the monitor"]
        problems = []
        for va, role in want.items():
            flags = tlb.get(va)
            if role is absent:
                if flags is not None:
                    problems.append(f"{va:#x} mapped ({flags}), should be absent")
                continue
            if flags is None:
                if role != ro_later:
                    problems.append(f"{va:#x} not mapped")
            elif "X" not in flags or "U" in flags or ("W" in flags) != (role == rw):
                problems.append(f"{va:#x} has {flags}, should be {role}, NX, supervisor")
        # Nothing is left at the old place below the kernel image.
        old = [va for va in tlb if 0xffffffff40000000 <= va < 0xffffffff80000000]
        if old:
            problems.append(f"{len(old)} pages still mapped at 0xffffffff40000000")
        return problems
    return verify


# Crashes on purpose: the oops report, guard pages and the double-fault stack.
TRAP_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "512M", *DEBUG_EXIT)
OOPS_END = (r"RIP: 0010:", r"Kernel panic - not syncing: ")
CHECKS += [
    BootCheck(
        name="boot:trap-bug",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=bug panic=-1"),
        expect=(r"------------\[ cut here \]------------",
                r"kernel BUG at \S*arch/x86/kernel/tests/traps_boot_test\.cpp:\d+!",
                r"Oops: invalid opcode: 0000 \[#1\]", r"Code: ", r"Call Trace:", *OOPS_END),
        forbid=(r"PANIC: early exception",),
        exit=0,
    ),
    BootCheck(
        name="boot:trap-stack-overflow",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=stack_overflow panic=-1"),
        # Plain "%p": hashed, or the placeholder before the hashing key is filled.
        expect=(r"BUG: #DB stack guard page was hit at {P} \(stack is {P}\.\.{P}\)".format(
            P=r"(?:[0-9a-f]{16}|\(____ptrval____\))"),
                r"Oops: stack guard page: 0000 \[#1\]", r"Kernel panic - not syncing: "),
        forbid=(r"PANIC: early exception",),
        exit=0,
    ),
    # A frame whose canary was overwritten: the check on its return panics.
    BootCheck(
        name="boot:stack-protector-smash",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("stackprotector_trigger", "ktest_stackprotector=smash panic=-1"),
        expect=(r"ktest_stackprotector: overwriting a frame's canary",
                r"Kernel panic - not syncing: stack-protector: Kernel stack is corrupted in: \S+"),
        forbid=CRASHES + (r"returned past an overwritten canary",),
        exit=0,
    ),
    BootCheck(
        name="boot:trap-double-fault",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=double_fault panic=-1"),
        expect=(r"traps: PANIC: double fault, error_code: 0x0",
                r"Oops: double fault: 0000 \[#1\]", r"Kernel panic - not syncing: "),
        forbid=(r"PANIC: early exception",),
        exit=0,
    ),
    # A filesystem's get_tree that reports success without a root is a fatal error.
    BootCheck(
        name="boot:trap-fs-get-tree-no-root",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("fs_traps", "ktest_trap=fs_get_tree_no_root panic=-1"),
        expect=(r"Filesystem ktestfs get_tree\(\) didn't set fc->root, returned 0",
                r"kernel BUG at \S*fs/fs_context\.cpp:\d+!", *OOPS_END),
        forbid=(r"PANIC: early exception", r"ktest: FAIL"),
        exit=0,
    ),
    # A dentry kept open across unmount: reported once, by itself, and unmount completes.
    BootCheck(
        name="boot:dcache-busy-umount",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("fs_traps", "ktest_trap=dcache_busy_umount"),
        expect=(r"BUG: Dentry [0-9a-f]+\{i=3e,n=open\}  still in use \(1\) \[unmount of ktestfs ktestfs\]",
                r"VFS: Busy inodes after unmount of ktestfs \(ktestfs\)",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=(r"Oops", r"BUG:(?! Dentry [0-9a-f]+\{i=3e,n=open\})", r"n=idle", r"n=dir\}"),
        exit=1,
    ),
    # The inode and dentry suites with four processors.
    BootCheck(
        name="boot:vfs-objects-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("names,inode,dcache,inode_time,vfs_stat"),
        expect=(r"ktest: ok dcache\.churn_returns_to_baseline", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    # The mount, unmount, walk, permission and open suites with four processors.
    BootCheck(
        name="boot:mounts-walk-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("mount,umount,path_walk,permission,open_path"),
        expect=(r"ktest: ok path_walk\.table", r"ktest: ok umount\.busy_and_lazy",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    # The tmpfs mount suite with four processors.
    BootCheck(
        name="boot:tmpfs-mount-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("tmpfs_mount"),
        expect=(r"ktest: ok tmpfs_mount\.option_table", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    # The first root is a tmpfs on both machines, and a ramfs with "rootfstype=ramfs".
    *[BootCheck(
        name=f"boot:tmpfs-root-{machine}{'-ramfs' if extra else ''}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M", "-smp", "2", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("tmpfs_mount", extra),
        expect=(r"ktest: ok tmpfs_mount\.root_statfs", r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"Could not register tmpfs", r"Could not kern_mount tmpfs"),
        exit=1,
    ) for machine, extra in (("q35", ""), ("pc", ""), ("q35", "rootfstype=ramfs"))],
    # The production image brings tmpfs up on both machines.
    *[BootCheck(
        name=f"boot:tmpfs-production-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M", "-smp", "2"),
        append=EARLY_SERIAL + " panic=-1",
        expect=BANNER,
        forbid=CRASHES + (r"Could not register tmpfs", r"Could not kern_mount tmpfs"),
        exit=0,
    ) for machine in ("q35", "pc")],
    # The superblock suite again with four processors.
    BootCheck(
        name="boot:super-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("super"),
        expect=(r"ktest: ok super\.shared_by_key", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    # A general-protection fault names the non-canonical address the instruction used.
    BootCheck(
        name="boot:trap-gp-noncanonical",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=gp_noncanonical panic=-1"),
        expect=(r"Oops: general protection fault, probably for non-canonical address "
                r"0xdead000000000100: 0000 \[#1\]", *OOPS_END),
        forbid=(r"PANIC: early exception",),
        exit=0,
    ),
    # Kernel page faults without a fix-up, on both processor models.
    *[BootCheck(
        name=f"boot:trap-{kind.replace('_', '-')}-{cpu}",
        qemu=("-machine", "q35", "-cpu", cpu, "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("traps_boot", f"ktest_trap={kind} panic=-1"),
        expect=(*lines, r"Oops: ", *OOPS_END),
        forbid=(r"PANIC: early exception",),
        exit=0,
    ) for cpu in ("max", "qemu64") for kind, lines in (
        ("null_read", (r"BUG: kernel NULL pointer dereference, address: 0000000000000000",
                       r"#PF: supervisor read access in kernel mode",
                       r"#PF: error_code\(0x0000\) - not-present page",
                       r"PGD [0-9a-f]+ P4D [0-9a-f]+", r"CR2: 0000000000000000")),
        ("nx_exec", (r"kernel tried to execute NX-protected page - exploit attempt\? \(uid: 0\)",
                     r"#PF: supervisor instruction fetch in kernel mode",
                     r"#PF: error_code\(0x0011\) - permissions violation")),
        ("rodata_write", (r"BUG: unable to handle page fault for address: ffffffff[0-9a-f]{8}",
                          r"#PF: supervisor write access in kernel mode",
                          r"#PF: error_code\(0x0003\) - permissions violation")),
    )],
    # The CPU entry area as the processor sees it, from QEMU's page-table dump.
    *[BootCheck(
        name=f"boot:cpu-entry-area-{cpu}",
        qemu=("-machine", "q35", "-cpu", cpu, "-m", "512M"),
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=monitor_wait"),
        monitor=((r"ktest_trap: waiting for the monitor", "info tlb"),),
        expect=(r"ktest_trap: waiting for the monitor",),
        verify=cea_verify(debug_store),
        timeout=60,
    ) for cpu, debug_store in (("max", False), ("qemu64", False), ("Skylake-Client", True))],
    # The boot thread becomes the boot processor's idle task and creates process 1, which
    # runs the rest of the start-up: the end of the boot, where no init program is found, is
    # reported from process 1.
    *[BootCheck(
        name=f"boot:sched-idle-task-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M", "-smp", "2"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"pid_max: default: 32768 minimum: 301",
                r"Kernel panic - not syncing: No working init found\.",
                r"CPU: \d+ UID: 0 PID: 1 Comm: swapper/0 "),
        exit=0,
    ) for machine in ("q35", "pc")],
    # An address space freed with a resident-page counter left over: the counter is named.
    BootCheck(
        name="boot:fork-bad-rss-counter",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("fork_core", "ktest_fork=rss_counter"),
        expect=(r"BUG: Bad rss-counter state mm:\S+ type:MM_FILEPAGES val:1",
                r"ktest: ok fork_core\.address_space_lifetime",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=(r"Oops", r"BUG:(?! Bad rss-counter state mm:\S+ type:MM_FILEPAGES val:1\b)",
                r"general protection fault"),
        exit=1,
        timeout=60,
    ),
    # Scheduling with the preemption count raised: reported, tainted, repaired, and the boot
    # goes on to its summary.
    BootCheck(
        name="boot:sched-atomic",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_late", "ktest_trap=sched_atomic"),
        expect=(r"BUG: scheduling while atomic: swapper/0/1/0x00000001",
                r"Call Trace:", r"ktest: ok traps_late\.trigger",
                r"ktest: summary \d+ passed, 0 failed"),
        # That report is the only one.
        forbid=(r"Oops", r"BUG:(?! scheduling while atomic: swapper/0/1/0x00000001\b)",
                r"general protection fault", r"PANIC: early exception"),
        exit=1,
        timeout=60,
    ),
    # Process 1 ends: the panic that init was killed, with its exit code.
    BootCheck(
        name="boot:init-exit",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_late", "ktest_trap=init_exit panic=-1"),
        expect=(r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100",),
        forbid=(r"Oops", r"PANIC: early exception"),
        exit=0,
        timeout=60,
    ),
    # The production image runs a host-made archive's busybox /init, whose exit status ends
    # up in the panic that process 1 ended.
    BootCheck(
        name="boot:initramfs-busybox-init",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append=EARLY_SERIAL + " console=ttyS0 panic=-1",
        initrd=lambda work: cpio_archive(busybox_archive_tree(
            "#!/bin/sh\nexit $(( $(echo hello | wc -c) * 7 ))\n"), work / "initrd.cpio"),
        expect=(r"Trying to unpack rootfs image as initramfs\.\.\.",
                r"Run /init as init process",
                r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x00002a00"),
        forbid=CRASHES + (r"Initramfs unpacking failed",),
        exit=0,
        timeout=120,
        requires=("begin_new_exec",),
    ),
    # A bad archive after the good one: the loader's archive fails to unpack, which is
    # reported and passed over, or ends the boot when "panic_on_initramfs_error" asks; a
    # second archive that writes over a file of the first one ends it the same way.
    *[BootCheck(
        name=f"boot:exec-initramfs-{what}",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append=EARLY_SERIAL + " console=ttyS0 panic=-1" + extra,
        initrd=lambda work, second=second: two_archives(work, second),
        expect=(r"Trying to unpack rootfs image as initramfs\.\.\.",) + expect,
        forbid=CRASHES + forbid,
        exit=0,
        timeout=120,
        requires=("begin_new_exec",),
    ) for what, extra, second, expect, forbid in (
        ("bad-second-archive", "", "odc",
         (r"Initramfs unpacking failed: incorrect cpio method used: use -H newc option",
          r"Run /init as init process",
          r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x00002a00"),
         (r"Kernel panic - not syncing: Initramfs",)),
        ("panic-on-error", " panic_on_initramfs_error", "odc",
         (r"Kernel panic - not syncing: Initramfs unpacking failed: incorrect cpio method "
          r"used: use -H newc option",),
         (r"Run /init as init process",)),
        ("panic-on-overwrite", " panic_on_initramfs_error", "overwrite",
         (r"Kernel panic - not syncing: initramfs: file already exists init\b",),
         (r"Run /init as init process",)),
    )],
    # A kernel thread oopses with interrupts off: reported, noted, released, and the boot
    # goes on to its summary.
    BootCheck(
        name="boot:kthread-oops",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_late", "ktest_trap=kthread_oops panic=-1"),
        expect=(r"kernel BUG at \S*kernel/sched/tests/traps_late_test\.cpp:\d+!",
                r"Oops: invalid opcode: 0000 \[#1\]",
                r"note: ktest_oops\[\d+\] exited with irqs disabled",
                r"ktest: ok traps_late\.trigger", r"ktest: summary \d+ passed, 0 failed"),
        forbid=(r"Kernel panic", r"PANIC: early exception"),
        exit=1,
        timeout=60,
    ),
    # With "kernel.oops_limit" 1, set from the command line, the first oops is the last.
    BootCheck(
        name="boot:oops-limit-one",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_late", "ktest_trap=oops_limit sysctl.kernel.oops_limit=1 panic=-1"),
        expect=(r"ktest_trap: an oops with the limit at 1\b", r"Oops: invalid opcode: 0000 \[#1\]",
                r"Kernel panic - not syncing: Oopsed too often \(kernel\.oops_limit is 1\)"),
        forbid=(r"ktest: summary", r"PANIC: early exception"),
        exit=0,
        timeout=60,
    ),
    # A kernel thread calls abort(): the trap's report names abort, the thread dies and is
    # released, and the boot goes on.
    BootCheck(
        name="boot:kthread-abort",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_late", "ktest_trap=kthread_abort panic=-1"),
        expect=(r"kernel BUG at \S*kernel/exit\.cpp:\d+!",
                r"Oops: invalid opcode: 0000 \[#1\]", r"RIP: 0010:abort\+",
                r"ktest: ok traps_late\.trigger", r"ktest: summary \d+ passed, 0 failed"),
        forbid=(r"Kernel panic", r"PANIC: early exception", r"exited with irqs disabled"),
        exit=1,
        timeout=60,
    ),
    # A work item that returns with the preemption count raised: the worker reports it with
    # the item's function, and goes on to the next item.
    BootCheck(
        name="boot:wq-leak-atomic",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_late", "ktest_trap=wq_leak_atomic"),
        expect=(r"BUG: workqueue leaked atomic, lock or RCU: kworker/0:\d+\[\d+\]",
                r"     preempt=0x00000001 lock=0->0 RCU=0->0 workfn=wq_leak_atomic_fn",
                r"Call Trace:", r"ktest: ok traps_late\.wq_leak_atomic",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=(r"Oops", r"BUG:(?! workqueue leaked atomic)", r"general protection fault"),
        exit=1,
        timeout=60,
    ),
    # An NMI from outside while the kernel waits: the unknown-NMI report, one count on the
    # processor that took it, then it goes on.
    BootCheck(
        name="boot:nmi-unknown",
        qemu=TRAP_QEMU,
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=nmi_wait"),
        monitor=((r"ktest_trap: waiting for an NMI", "nmi"),),
        expect=(r"Uhhuh\. NMI received for unknown reason [0-9a-f]{2} on CPU 0\.",
                r"Dazed and confused, but trying to continue",
                r"ktest_trap: CPU 0 NMI count rose by 1\b",
                r"ktest: ok traps_boot\.trigger", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
        timeout=60,
    ),
    # More words for the first program than the start-up sequence allows.
    BootCheck(
        name="boot:too-many-init-args",
        qemu=("-machine", "pc", "-cpu", "qemu64", "-m", "128M"),
        append=EARLY_SERIAL + " panic=-1 " + " ".join(f"arg{i}" for i in range(40)),
        expect=(r"Kernel panic - not syncing: Too many boot init vars at `arg32'",),
        exit=0,
    ),
]


# The kernel log: boot consoles, levels and the buffer size.
def banner_once(work, log):
    return [f"/{p}/ printed {n} times" for p in (r"Orvex version ", r"Kernel command line: ")
            for n in [len(re.findall(p, log))] if n != 1]


LOG_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "256M")
CHECKS += [
    BootCheck(
        name="boot:printk-bootconsole",
        qemu=LOG_QEMU,
        append=EARLY_SERIAL + " panic=-1",
        expect=(*BANNER, r"printk: legacy bootconsole \[earlyser0\] enabled"),
        verify=banner_once,
        exit=0,
    ),
    BootCheck(
        name="boot:printk-keep",
        qemu=LOG_QEMU,
        append="earlyprintk=serial,ttyS0,115200,keep panic=-1",
        expect=(r"printk: legacy console \[earlyser0\] enabled",),
        forbid=CRASHES + (r"bootconsole \[earlyser0\]",),
        exit=0,
    ),
    BootCheck(
        name="boot:printk-quiet",
        qemu=LOG_QEMU,
        append="quiet " + EARLY_SERIAL + " panic=-1",
        expect=(r"Kernel panic - not syncing",),
        forbid=CRASHES + (r"Orvex version ",),
        exit=0,
    ),
    BootCheck(
        name="boot:printk-ignore-loglevel",
        qemu=LOG_QEMU,
        append="quiet ignore_loglevel " + EARLY_SERIAL + " panic=-1",
        expect=(*BANNER, r"printk: debug: ignoring loglevel setting\."),
        exit=0,
    ),
    BootCheck(
        name="boot:printk-loglevel-1",
        qemu=LOG_QEMU,
        append="loglevel=1 " + EARLY_SERIAL + " panic=-1",
        expect=(r"Kernel panic",),
        forbid=CRASHES + (r"Orvex version ", r"unable to open an initial console"),
        exit=0,
    ),
    BootCheck(
        name="boot:printk-log-buf-len",
        qemu=LOG_QEMU,
        append="log_buf_len=512k " + EARLY_SERIAL + " panic=-1",
        expect=(r"printk: log_buf_len: 524288 bytes", r"early log buf free: \d+\(\d+%\)"),
        exit=0,
    ),
]


# The firmware memory map as SeaBIOS gives it, and what memblock makes of it.
E820_COMMON = [
    "0x0000000000000000-0x000000000009fbff usable",
    "0x000000000009fc00-0x000000000009ffff reserved",
    "0x00000000000f0000-0x00000000000fffff reserved",
    "0x00000000fffc0000-0x00000000ffffffff reserved",
    "0x000000fd00000000-0x000000ffffffffff reserved",
]
E820_MAPS = {
    ("pc", "64M"): ["0x0000000000100000-0x0000000003fdffff usable",
                    "0x0000000003fe0000-0x0000000003ffffff reserved"],
    ("q35", "64M"): ["0x0000000000100000-0x0000000003fdefff usable",
                     "0x0000000003fdf000-0x0000000003ffffff reserved"],
    ("pc", "512M"): ["0x0000000000100000-0x000000001ffdffff usable",
                     "0x000000001ffe0000-0x000000001fffffff reserved"],
    ("q35", "512M"): ["0x0000000000100000-0x000000001ffdefff usable",
                      "0x000000001ffdf000-0x000000001fffffff reserved"],
    ("pc", "4G"): ["0x0000000000100000-0x00000000bffdffff usable",
                   "0x00000000bffe0000-0x00000000bfffffff reserved",
                   "0x0000000100000000-0x000000013fffffff usable"],
    ("q35", "4G"): ["0x0000000000100000-0x000000007ffdefff usable",
                    "0x000000007ffdf000-0x000000007fffffff reserved",
                    "0x0000000100000000-0x000000017fffffff usable"],
    ("pc", "6G"): ["0x0000000000100000-0x00000000bffdffff usable",
                   "0x00000000bffe0000-0x00000000bfffffff reserved",
                   "0x0000000100000000-0x00000001bfffffff usable"],
    ("q35", "6G"): ["0x0000000000100000-0x000000007ffdefff usable",
                    "0x000000007ffdf000-0x000000007fffffff reserved",
                    "0x0000000100000000-0x00000001ffffffff usable"],
}
Q35_EXTRA = ["0x00000000b0000000-0x00000000bfffffff reserved",
             "0x00000000fed1c000-0x00000000fed1ffff reserved"]


def e820_lines(machine, mem):
    rows = E820_COMMON + E820_MAPS[(machine, mem)] + (Q35_EXTRA if machine == "q35" else [])
    return tuple(r"BIOS-e820: \[mem " + r.split(" ")[0] + r"\] " + r.split(" ")[1] + r"\r?$"
                 for r in rows)


def e820_exact(machine, mem):
    want = len(e820_lines(machine, mem))

    def verify(work, log):
        got = len(re.findall(r"BIOS-e820: \[mem ", log))
        return [] if got == want else [f"{got} BIOS-e820 lines, want {want}"]
    return verify


MEM_QEMU = ("-machine", "pc", "-cpu", "max", "-m", "512M")
CHECKS += [
    *[BootCheck(
        name=f"boot:e820-{machine}-{mem}",
        qemu=("-machine", machine, "-cpu", "max", "-m", mem),
        append=EARLY_SERIAL + " panic=-1",
        expect=e820_lines(machine, mem),
        verify=e820_exact(machine, mem),
        exit=0,
    ) for machine, mem in E820_MAPS],
    *[BootCheck(
        name=f"boot:memblock-map-{machine}-{mem}",
        qemu=("-machine", machine, "-cpu", "max", "-m", mem, *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("e820,memblock,memblock_boot_map,early_ioremap,setup",
                            f"ktest_expect_initrd_size={INITRD_SIZE}"),
        initrd=filler_archive(INITRD_SIZE),
        expect=(r"ktest: summary \d+ passed, 0 failed",),
        exit=1,
    ) for machine, mem in (("pc", "64M"), ("pc", "4G"), ("q35", "6G"))],
    BootCheck(
        name="boot:e820-mem-limit",
        qemu=MEM_QEMU,
        append=EARLY_SERIAL + " panic=-1 mem=256M",
        expect=(r"user-defined physical RAM map:",
                r"user: \[mem 0x0000000000100000-0x000000000fffffff\] usable",
                r"last_pfn = 0x10000 "),
        exit=0,
    ),
    BootCheck(
        name="boot:e820-memmap-exactmap",
        qemu=MEM_QEMU,
        append=EARLY_SERIAL + " panic=-1 memmap=exactmap memmap=640K@0 memmap=255M@1M",
        expect=(r"user: \[mem 0x0000000000000000-0x000000000009ffff\] usable",
                r"user: \[mem 0x0000000000100000-0x000000000fffffff\] usable"),
        exit=0,
    ),
    BootCheck(
        name="boot:e820-memmap-forms",
        qemu=MEM_QEMU,
        append=EARLY_SERIAL + " panic=-1 memmap=16M$0x8000000,1M#0x9000000,1M!0x9100000,"
               "4K%0x9200000-1+4 memmap=64K%0x9300000-1",
        expect=(r"user: \[mem 0x0000000008000000-0x0000000008ffffff\] reserved",
                r"\[mem 0x0000000009000000-0x00000000090fffff\] ACPI data",
                r"persistent \(type 12\)",
                r"\[mem 0x0000000009200000-0x0000000009200fff\] ACPI NVS",
                r"user: \[mem 0x0000000009310000-0x000000001ffdffff\] usable"),
        exit=0,
    ),
    BootCheck(
        name="boot:memblock-debug",
        qemu=MEM_QEMU,
        append=EARLY_SERIAL + " panic=-1 memblock=debug",
        expect=(r"memblock_add: \[0x0000000000001000-0x000000000009fbff\]",
                r"memblock_add: \[0x0000000000100000-0x000000001ffdffff\]",
                r"MEMBLOCK configuration:", r" memory\.cnt  = 0x2"),
        exit=0,
    ),
    BootCheck(
        name="boot:ramdisk-reserved",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        initrd=filler_archive(INITRD_SIZE),
        expect=(r"RAMDISK: \[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\]",),
        exit=0,
    ),
    BootCheck(
        name="boot:ramdisk-moved",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 memmap=exactmap memmap=640K@0 memmap=15M@1M "
               "memmap=200M@64M",
        initrd=filler_archive(INITRD_SIZE),
        expect=(r"\.text \.data \.bss are not marked as E820_TYPE_RAM!",
                r"Allocated new RAMDISK: ", r"Move RAMDISK from \[mem 0x"),
        exit=0,
    ),
    # An archive that leaves too little memory for the page descriptors: the sections whose
    # memory map could not be backed leave the memory model instead of being written to,
    # and the boot ends in a plain panic about the memory it lacks, not in a fault. (Here
    # less than one section's 2 MiB memory map stays free beside the kernel and the archive.)
    BootCheck(
        name="boot:sparse-backing-failed",
        qemu=("-machine", "pc", "-cpu", "max", "-m", "256M"),
        append=EARLY_SERIAL + " panic=-1",
        initrd=random_archive(246 << 20),
        expect=(r"sparse_init_nid: node\[0\] memory map backing failed\. "
                r"Some memory will not be available\.",
                r"Kernel panic - not syncing: cannot initialize percpu area \(err=-12\)"),
        forbid=CRASHES + (r"unable to handle page fault",),
        exit=None,
        timeout=60,
    ),
    # The same machine with a 250 MB archive of random bytes: the memory map is backed
    # (the production image leaves room for it), the archive is refused and freed, and the
    # boot reaches its usual end.
    BootCheck(
        name="boot:archive-250mb-at-256m",
        qemu=("-machine", "pc", "-cpu", "max", "-m", "256M"),
        append=EARLY_SERIAL + " panic=-1",
        initrd=random_archive(250_000_000),
        expect=(r"Initramfs unpacking failed: invalid magic at start of compressed archive",
                r"Run /sbin/init as init process",
                r"Kernel panic - not syncing: No working init found\."),
        forbid=CRASHES + (r"unable to handle page fault",),
        exit=0,
        timeout=60,
    ),
    BootCheck(
        name="boot:e820-invalid-user-map",
        qemu=MEM_QEMU,
        append=EARLY_SERIAL + " memmap=exactmap memmap=1M@0",
        # The panic comes before "panic=" is applied: the machine stays stopped.
        expect=(r"Kernel panic - not syncing: Invalid user supplied memory map",
                r"---\[ end Kernel panic"),
        exit=None,
        timeout=60,
    ),
]


# Processor identification under both QEMU models.
CHECKS += [
    BootCheck(
        name="boot:cpu-qemu64",
        qemu=("-machine", "q35", "-cpu", "qemu64", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"smpboot: CPU0: AMD QEMU Virtual CPU version 2\.5\+ \(family: 0xf, model: 0x6b, stepping: 0x1\)",),
        forbid=CRASHES + (r"UMIP\) activated",),
        exit=0,
    ),
    BootCheck(
        name="boot:cpu-max",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"smpboot: CPU0: AMD QEMU TCG CPU version 2\.5\+ \(family: 0xf, model: 0x6b, stepping: 0x1\)",
                r"x86/cpu: User Mode Instruction Prevention \(UMIP\) activated"),
        exit=0,
    ),
    BootCheck(
        name="boot:cpu-suites-qemu64",
        qemu=("-machine", "q35", "-cpu", "qemu64", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("cpu_*"),
        expect=(r"ktest: summary \d+ passed, 0 failed",),
        exit=1,
    ),
    *[BootCheck(
        name=f"boot:clearcpuid-{i}",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("cpu_clearcpuid,cpu_live", extra),
        expect=(pattern, r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ) for i, (extra, pattern) in enumerate([
        ("clearcpuid=avx,704,nosuchflag", r"Clearing CPUID bits: avx \(unknown: nosuchflag\)"),
        ("clearcpuid=704,nosuchflag", r"Clearing CPUID bits: \(unknown: nosuchflag\)"),
        ("noxsave nofsgsbase fred=on", r"FSGSBASE disabled via kernel command line"),
    ])],
    *[BootCheck(
        name=f"boot:cpu-topology-{cpu}",
        qemu=("-machine", "q35", "-cpu", cpu, "-m", "512M", "-smp", "4,sockets=2,cores=2,threads=1",
              *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("cpu_topology_live,cpu_vendor_live", "ktest_topo_shifts=" + shifts),
        expect=(r"ktest: ok cpu_topology_live\.boot_processor",
                r"CPU topo: Max\. logical packages:   2",
                r"CPU topo: Allowing 4 present CPUs plus 0 hotplug CPUs",
                r"ktest: summary \d+ passed, 0 failed"),
        # Software emulation: no hypervisor known, no split-lock or bus-lock detection.
        forbid=CRASHES + (r"Hypervisor detected", r"\[Firmware Bug\]", r"x86/split lock detection",
                          r"tsx: "),
        exit=1,
    ) for cpu, shifts in (("qemu64", "0,1,1,1,1,1,1"), ("Skylake-Client", "0,1,1,1,1,1,1"))],
    # Four more processors in packages of their own that the firmware lists as absent: the
    # hot-plug count of the real boot.
    BootCheck(
        name="boot:cpu-topology-hotplug-packages",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M",
              "-smp", "4,sockets=8,cores=1,threads=1,maxcpus=8", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("cpu_topology_live", "maxcpus=8"),
        expect=(r"CPU topo: Max\. logical packages:   8",
                r"CPU topo: Allowing 4 present CPUs plus 4 hotplug CPUs",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    BootCheck(
        name="boot:fw-table-madt",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4,maxcpus=6", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("fw_table"),
        expect=(r"ktest: ok fw_table\.firmware_madt", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
]


# The "flags" line of /proc/cpuinfo against QEMU's own account of the processor model: every
# name the kernel shows that QEMU also knows must be shown exactly when QEMU reports it on.
CAPFLAGS = Path(__file__).resolve().parent.parent / "arch/x86/kernel/cpu/capflags.cpp"
# QEMU's spellings that differ from the kernel's.
QMP_ALIASES = {"sse3": "pni", "xd": "nx", "i64": "lm", "cr8legacy": "cr8_legacy",
               "tsc_deadline": "tsc_deadline_timer", "ffxsr": "fxsr_opt",
               "pclmuldq": "pclmulqdq", "ds_cpl": "ds_cpl"}
# Bits the kernel decides itself: 3dnowprefetch is set on AMD processors that lack it, la57
# is cleared (four-level paging only) and fred is cleared unless "fred=on".
KERNEL_DECIDES = {"3dnowprefetch", "la57", "fred"}


def qmp_cpu_props(model):
    cmds = ('{"execute":"qmp_capabilities"}\n'
            '{"execute":"query-cpu-model-expansion","arguments":'
            '{"type":"full","model":{"name":"%s"}}}\n{"execute":"quit"}\n' % model)
    out = subprocess.run([os.environ.get("QEMU", "qemu-system-x86_64"), "-machine", "none",
                          "-accel", "tcg", "-nodefaults", "-nographic", "-qmp", "stdio"],
                         input=cmds, capture_output=True, text=True, timeout=60).stdout
    for line in out.splitlines():
        try:
            reply = json.loads(line)
        except ValueError:
            continue
        ret = reply.get("return")
        if isinstance(ret, dict) and "model" in ret:
            return ret["model"]["props"]
    return None


def cpuinfo_flags_verify(model, pattern=r"cpuinfo: flags\t\t:(.*)", skip=frozenset()):
    """The flags line found by pattern in the log against QEMU's expansion of the model,
    leaving out the names in skip."""
    def verify(work, log):
        props = qmp_cpu_props(model)
        if props is None:
            return ["no cpu model expansion from QEMU"]
        m = re.search(pattern, log)
        if not m:
            return ["no cpuinfo flags line in the log"]
        shown = set(m.group(1).split())
        ours = set(re.findall(r'\{ X86_FEATURE_\w+, "(\w+)" \}', CAPFLAGS.read_text()))
        known, on = set(), set()
        for name, value in props.items():
            n = name.replace("-", "_").replace(".", "_")
            n = QMP_ALIASES.get(n, n)
            if n in ours:
                known.add(n)
                if value is True:
                    on.add(n)
        problems = []
        for n in sorted(known - KERNEL_DECIDES - skip):
            if (n in on) != (n in shown):
                problems.append(f"{n}: QEMU says {n in on}, /proc/cpuinfo text says {n in shown}")
        return problems
    return verify


CHECKS += [
    BootCheck(
        name=f"boot:cpuinfo-flags-{model}",
        qemu=("-machine", "q35", "-cpu", model, "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("cpuinfo"),
        expect=(r"cpuinfo: flags\t\t:", r"ktest: summary \d+ passed, 0 failed"),
        verify=cpuinfo_flags_verify(model),
        exit=1,
    ) for model in ("qemu64", "max")
]


# The direct map, kernel-image protection and pinned control-register bits.
def mmu_check(name, qemu, suites, expect, forbid=(), extra=""):
    return BootCheck(name=name, qemu=(*qemu, *DEBUG_EXIT), image="orvex-test.img",
                     append=ktest_append(suites, extra),
                     expect=(*expect, r"ktest: summary \d+ passed, 0 failed"),
                     forbid=CRASHES + tuple(forbid), exit=1)


CHECKS += [
    mmu_check("boot:direct-map-gbpages", ("-machine", "pc", "-cpu", "max", "-m", "4G"),
              "x86_direct_map,x86_rodata", (r"x86_direct_map: 1G leaves [1-9]",)),
    mmu_check("boot:direct-map-qemu64", ("-machine", "q35", "-cpu", "qemu64", "-m", "4G"),
              "x86_direct_map", (r"x86_direct_map: 1G leaves 0, 2M leaves [1-9]",),
              forbid=(r"Using GB pages",)),
    mmu_check("boot:direct-map-nogbpages", ("-machine", "pc", "-cpu", "max", "-m", "4G"),
              "x86_direct_map", (r"1G leaves 0",),
              forbid=(r"Using GB pages for direct mapping",), extra="nogbpages"),
    # The attribute engine on a direct map of 1 GiB leaves, and of 2 MiB leaves only.
    mmu_check("boot:cpa-4G-gbpages", ("-machine", "pc", "-cpu", "max", "-m", "4G"),
              "x86_cpa", (r"x86_cpa: walked 4K \d+ 2M \d+ 1G [1-9]",)),
    mmu_check("boot:cpa-4G-nogbpages", ("-machine", "pc", "-cpu", "max", "-m", "4G"),
              "x86_cpa", (r"x86_cpa: walked 4K \d+ 2M [1-9]\d* 1G 0,",), extra="nogbpages"),
    mmu_check("boot:cr4-pinning", ("-machine", "q35", "-cpu", "max", "-m", "512M"),
              "cpu_regs", (r"pinned CR4 bits changed: 0x100000!\?",)),
    BootCheck(
        name="boot:rodata",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"Using GB pages for direct mapping",
                r"Freeing unused kernel image \(initmem\) memory: \d+K",
                r"Write protecting the kernel read-only data: \d+k"),
        forbid=CRASHES + (r"WARNING:",),
        exit=0,
    ),
]


# Page-table isolation: the boot decision on an unaffected and an affected processor, and
# what the page tables then look like.
PTI = "Kernel/User page tables isolation: "


def pti_image_verify(work, log):
    """With isolation on, no page of the kernel image mapping is global but the 2 MiB
    pages of the entry text, which both tables share."""
    m = re.search(r"ktest_trap: entry text ([0-9a-f]+)-([0-9a-f]+)", log)
    if not m:
        return ["no entry-text range in the log"]
    shared = range(int(m[1], 16) & ~0x1fffff, (int(m[2], 16) + 0x1fffff) & ~0x1fffff)
    image = {va: f for va, f in tlb_entries(work).items()
             if 0xffffffff80000000 <= va < 0xffffffffc0000000}
    if not [va for va, f in image.items() if "W" in f]:
        return ["no writable page of the kernel image in the page-table dump"]
    return [f"{len(g)} image pages global, first {g[0]:#x}"
            for g in [sorted(va for va, f in image.items() if "G" in f and va not in shared)] if g]


CHECKS += [
    *[BootCheck(
        name=f"boot:pti-{name}",
        qemu=("-machine", "q35", "-cpu", cpu, "-m", "512M"),
        append=EARLY_SERIAL + f" {extra} panic=-1".replace("  ", " "),
        expect=tuple(PTI + re.escape(e) for e in expect),
        forbid=CRASHES + tuple(PTI + re.escape(f) for f in forbid),
        exit=0,
    ) for name, cpu, extra, expect, forbid in (
        ("on-max", "max", "pti=on", ("force enabled on command line.", "enabled"), ()),
        ("auto-max", "max", "", (), ("enabled",)),
        ("bad-value-max", "max", "pti=maybe", (), ("enabled", "force")),
        ("auto-skylake", "Skylake-Client", "", ("enabled",), ("force", "disabled")),
        ("nopti-skylake", "Skylake-Client", "nopti", ("disabled on command line.",), ("enabled",)),
        ("off-skylake", "Skylake-Client", "pti=off", ("disabled on command line.",), ("enabled",)),
        ("bad-value-skylake", "Skylake-Client", "pti=maybe", ("enabled",), ("disabled",)),
    )],
    *[mmu_check(f"boot:pti-user-copy-{cpu}", ("-machine", "q35", "-cpu", cpu, "-m", "512M"),
                "x86_pti", (r"x86_pti: isolation on, checking the user copy",), extra=extra)
      for cpu, extra in (("max", "pti=on"), ("Skylake-Client", ""))],
    BootCheck(
        name="boot:pti-image-not-global",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=monitor_wait pti=on"),
        monitor=((r"ktest_trap: waiting for the monitor", "info tlb"),),
        expect=(r"ktest_trap: waiting for the monitor",),
        verify=pti_image_verify,
        timeout=60,
    ),
]


# Zones and the page allocator's view of memory.
CHECKS += [
    BootCheck(
        name="boot:zones-512M",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"Zone ranges:", r"  DMA32    \[mem 0x0000000000001000-0x000000001ffdefff\]",
                r"  Normal   empty", r"Early memory node ranges",
                r"On node 0, zone DMA32: \d+ pages in unavailable ranges",
                r"Built 1 zonelists, mobility grouping on\.  Total pages: 130941"),
        exit=0,
    ),
    BootCheck(
        name="boot:zones-6G",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "6G"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"  DMA32    \[mem 0x0000000000001000-0x00000000ffffffff\]",
                r"  Normal   \[mem 0x0000000100000000-0x00000001ffffffff\]",
                r"On node 0, zone Normal: 33 pages in unavailable ranges",
                r"Built 1 zonelists, mobility grouping on\.  Total pages: 1572733"),
        exit=0,
    ),
]


# The per-CPU first chunk and the slab allocator's boot lines.
def percpu_sizes(work, log):
    m = re.search(r"percpu: Embedded (\d+) pages/cpu s(\d+) r8192 d(\d+) u2097152", log)
    if not m:
        return ["no percpu line"]
    pages, static, dyn = map(int, m.groups())
    problems = []
    if pages * 4096 != static + 8192 + dyn:
        problems.append(f"{pages} pages != s{static} + r8192 + d{dyn}")
    if not 28672 <= dyn < 32768:
        problems.append(f"dynamic size {dyn} outside [28672, 32768)")
    return problems


SLAB_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "512M")
CHECKS += [
    BootCheck(
        name="boot:percpu-slub-lines",
        qemu=SLAB_QEMU,
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"setup_percpu: NR_CPUS:128 nr_cpumask_bits:1 nr_cpu_ids:1 nr_node_ids:1",
                r"percpu: Embedded \d+ pages/cpu s\d+ r8192 d\d+ u2097152",
                r"SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=1, Nodes=1"),
        verify=percpu_sizes,
        exit=0,
    ),
    BootCheck(
        name="boot:slub-orders",
        qemu=SLAB_QEMU,
        append=EARLY_SERIAL + " panic=-1 slab_max_order=20 slub_min_objects=4 slab_min_order=1",
        expect=(r"SLUB: HWalign=64, Order=1-10, MinObjects=4, CPUs=1, Nodes=1",),
        exit=0,
    ),
    BootCheck(
        name="boot:percpu-unknown-allocator",
        qemu=SLAB_QEMU,
        append=EARLY_SERIAL + " panic=-1 percpu_alloc=bogus",
        expect=(r"percpu: unknown allocator bogus specified", r"percpu: Embedded "),
        exit=0,
    ),
    BootCheck(
        name="boot:slab-without-cx16",
        qemu=("-machine", "q35", "-cpu", "qemu64,-cx16", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("slab*,kmalloc*,percpu*"),
        expect=(r"ktest: summary \d+ passed, 0 failed",),
        exit=1,
    ),
]


# The security framework's start-up report: the production image carries no module, so the
# order line names none; lsm.debug adds the parameters, the built-in list word by word and
# the blob totals.
LSM_QEMU = ("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M")
LSM_BUILTIN = ("lockdown", "yama", "loadpin", "safesetid", "integrity", "apparmor", "seorvex",
               "smack", "tomoyo")
LSM_TOTALS = ("cred blob size       ", "file blob size       ", "ib blob size         ",
              "inode blob size      ", "ipc blob size        ", "key blob size        ",
              "msg_msg blob size    ", "sock blob size       ", "superblock blob size ",
              "perf event blob size ", "task blob size       ", "tun device blob size ",
              "xattr slots          ", "bdev blob size       ")
LSM_DEBUG_LINES = (
    r"LSM: legacy security= \*unspecified\*",
    r"LSM:   CONFIG_LSM=" + ",".join(LSM_BUILTIN) + r"[ \r]*$",
    *(rf"LSM: builtin ignored: {w} \(not built into kernel\)" for w in LSM_BUILTIN),
    *(rf"LSM: {re.escape(total)}= 0[ \r]*$" for total in LSM_TOTALS),
    r"LSM:   first ordered: capability \(enabled\)",
    r"LSM: initializing capability[ \r]*$",
)
# The capability module is the one built-in module of the image: always first, needing no blob.
LSM_ORDER_LINE = r"LSM: initializing lsm=capability[ \r]*$"
CHECKS += [
    BootCheck(
        name="boot:lsm-no-module",
        qemu=LSM_QEMU,
        append=EARLY_SERIAL + " panic=-1",
        expect=(LSM_ORDER_LINE,),
        forbid=CRASHES + (r"LSM: legacy security=", r"CONFIG_LSM", r"LSM: builtin ",
                          r"blob size", r"xattr slots"),
        exit=0,
    ),
    BootCheck(
        name="boot:lsm-debug",
        qemu=LSM_QEMU,
        append=EARLY_SERIAL + " panic=-1 lsm.debug",
        expect=(LSM_ORDER_LINE, *LSM_DEBUG_LINES),
        exit=0,
    ),
    BootCheck(
        name="boot:lsm-superseded",
        qemu=LSM_QEMU,
        append=EARLY_SERIAL + " panic=-1 lsm.debug lsm=bogus security=yama",
        expect=(LSM_ORDER_LINE,
                r"LSM: security=yama is ignored because it is superseded by lsm=bogus",
                r"LSM: cmdline ignored: bogus \(not built into kernel\)",
                r"LSM: boot arg lsm=bogus"),
        forbid=CRASHES + (r"LSM: builtin ",),
        exit=0,
    ),
]


# The FPU's extended state, the process switch without FSGSBASE or AVX, and idle.
FPU_MAX_LINES = (
    r"x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'",
    r"x86/fpu: Supporting XSAVE feature 0x002: 'SSE registers'",
    r"x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'",
    r"x86/fpu: Supporting XSAVE feature 0x008: 'MPX bounds registers'",
    r"x86/fpu: Supporting XSAVE feature 0x010: 'MPX CSR'",
    r"x86/fpu: xstate_offset\[2\]:  576, xstate_sizes\[2\]:  256",
    r"x86/fpu: xstate_offset\[3\]:  960, xstate_sizes\[3\]:   64",
    r"x86/fpu: xstate_offset\[4\]: 1024, xstate_sizes\[4\]:   64",
    r"x86/fpu: Enabled xstate features 0x1f, context size is 1088 bytes, using 'standard' format\.",
)


def halted_at_nmi(work, log):
    """The monitor's register dump, taken while the idle routine waited, shows a halt."""
    path = work / "monitor.log"
    text = path.read_text() if path.exists() else ""
    return [] if re.search(r"HLT=1", text) else ["the monitor's register dump shows no HLT=1"]


CHECKS += [
    BootCheck(
        name="boot:fpu-xsave",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=FPU_MAX_LINES,
        forbid=CRASHES + (r"XSAVE consistency problem", r"misordered xstate"),
        exit=0,
    ),
    BootCheck(
        name="boot:fpu-fxsave",
        qemu=("-machine", "pc", "-cpu", "qemu64", "-m", "256M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"x86/fpu: x87 FPU will use FXSAVE",),
        forbid=CRASHES + (r"Supporting XSAVE feature",),
        exit=0,
    ),
    BootCheck(
        name="boot:fpu-noxsave",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 noxsave",
        expect=(r"x86/fpu: x87 FPU will use FXSAVE",),
        forbid=CRASHES + (r"Supporting XSAVE feature",),
        exit=0,
    ),
    BootCheck(
        name="boot:idle-poll",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 idle=poll",
        expect=(r"process: using polling idle threads",),
        exit=0,
    ),
    # Without FSGSBASE, AVX or XSAVE: the legacy segment paths and FXSAVE switching.
    BootCheck(
        name="boot:switch-without-fsgsbase",
        qemu=("-machine", "q35", "-cpu", "qemu64", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("task_switch,process,fpu_xstate"),
        expect=(r"ktest: summary \d+ passed, 0 failed",),
        exit=1,
    ),
    # The idle routine halts with interrupts on until an NMI from outside ends it.
    BootCheck(
        name="boot:idle-until-nmi",
        qemu=("-machine", "q35", "-cpu", "qemu64", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=idle_nmi"),
        # The line comes out just before the halt: later samples see the processor halted.
        monitor=(*[(r"ktest_trap: idling until an NMI", "info registers")] * 6,
                 (r"ktest_trap: idling until an NMI", "nmi")),
        expect=(r"Uhhuh\. NMI received for unknown reason [0-9a-f]{2} on CPU 0\.",
                r"ktest: ok traps_boot\.trigger", r"ktest: summary \d+ passed, 0 failed"),
        verify=halted_at_nmi,
        exit=1,
        timeout=60,
    ),
]


# The random-number generator: a processor with seed/random instructions makes it ready during
# early seeding, before the memory core is set up; without them, or untrusted, it is not.
def crng_ready_before_mm(work, log):
    lines = log.splitlines()
    def first(pattern):
        return next((i for i, l in enumerate(lines) if re.search(pattern, l)), None)
    cmdline, ready, zonelists = (first(p) for p in (
        r"Kernel command line: ", r"random: crng init done", r"Built 1 zonelists"))
    if None in (cmdline, ready, zonelists) or not cmdline < ready < zonelists:
        return [f"crng init done at line {ready}, not between {cmdline} and {zonelists}"]
    return []


RANDOM_QEMU = ("-machine", "q35", "-smp", "2", "-m", "512M")
RANDOM_SAMPLE = re.compile(r"random sample: ([0-9a-f]{32})")
RANDOM_SAMPLE_APPEND = ktest_append("random")


def differs_from_second_boot(work, log):
    """Boots the same image a second time: the generator's first output must differ."""
    first = RANDOM_SAMPLE.findall(log)
    qemu = os.environ.get("QEMU", "qemu-system-x86_64")
    image = Path(__file__).resolve().parent.parent / "build" / "orvex-test.img"
    args = [qemu, *RANDOM_QEMU, "-cpu", "max", *DEBUG_EXIT, "-nographic", "-monitor", "none",
            "-no-reboot", "-kernel", str(image), "-append", RANDOM_SAMPLE_APPEND]
    try:
        out = subprocess.run(args, capture_output=True, text=True, errors="replace",
                             timeout=120).stdout
    except subprocess.TimeoutExpired:
        return ["the second boot did not finish"]
    second = RANDOM_SAMPLE.findall(out)
    if len(first) != 1 or len(second) != 1:
        return [f"samples: first boot {first}, second boot {second}"]
    return ["two boots gave the same output"] if first == second else []
CHECKS += [
    BootCheck(
        name="boot:random-ready-with-cpu-seed",
        qemu=(*RANDOM_QEMU, "-cpu", "max"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"random: crng init done",),
        verify=crng_ready_before_mm,
        exit=0,
    ),
    BootCheck(
        name="boot:random-two-boots-differ",
        qemu=(*RANDOM_QEMU, "-cpu", "max", *DEBUG_EXIT),
        image="orvex-test.img",
        append=RANDOM_SAMPLE_APPEND,
        expect=(r"random sample: [0-9a-f]{32}", r"ktest: summary \d+ passed, 0 failed"),
        verify=differs_from_second_boot,
        exit=1,
    ),
    *[BootCheck(
        name=f"boot:random-not-ready-{name}",
        qemu=(*RANDOM_QEMU, "-cpu", cpu),
        append=EARLY_SERIAL + " panic=-1" + extra,
        expect=(r"Built 1 zonelists", r"Kernel panic"),
        forbid=CRASHES + (r"random: crng init done",),
        exit=0,
    ) for name, cpu, extra in (("qemu64", "qemu64", ""),
                               ("untrusted", "max", " random.trust_cpu=off"))],
]


# Symbol names in the log, against the host's nm of the production image.
def nm_text_symbols():
    elf = Path(__file__).resolve().parent.parent / "build" / "orvex.elf"
    out = subprocess.run(["nm", "--defined-only", str(elf)], check=True, capture_output=True,
                         text=True).stdout
    return {p[2] for p in (l.split() for l in out.splitlines())
            if len(p) == 3 and p[1] in "TtWw"}


SYMBOL_TEXT = re.compile(r"^(\S+)\+0x([0-9a-f]+)/0x([0-9a-f]+)$")


def symbols_match_nm(work, log):
    names, problems = nm_text_symbols(), []
    calls = re.findall(r"calling  (\S+) @ ", log)
    if not calls:
        problems.append("no initcall_debug lines")
    for sym in calls:
        m = SYMBOL_TEXT.match(sym)
        if not m or m.group(1) not in names or int(m.group(2), 16) != 0 or m.group(3) == "0":
            problems.append(f"initcall printed as {sym!r}")
    trace = log.split("Call Trace:", 1)[-1].split("</TASK>", 1)[0]
    frames = [l.split("] ", 1)[-1].strip() for l in trace.splitlines()]
    frames = [f for f in frames if f and f != "<TASK>"]
    if not frames:
        problems.append("no Call Trace frames")
    for frame in frames:
        m = SYMBOL_TEXT.match(frame.removeprefix("? "))
        # Return addresses are printed in the backtrace form: a call that ends a function
        # returns to its very end, so the offset may equal the size.
        if not m or m.group(1) not in names or int(m.group(2), 16) > int(m.group(3), 16):
            problems.append(f"trace frame {frame!r}")
    return problems


SYMBOL_QEMU = ("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M")
CHECKS += [
    BootCheck(
        name="boot:symbols-initcalls-and-trace",
        qemu=SYMBOL_QEMU,
        append=EARLY_SERIAL + " panic=-1 loglevel=8 initcall_debug",
        expect=(r"calling  reboot_init\+0x0/0x[0-9a-f]+ @ ", r"Call Trace:"),
        verify=symbols_match_nm,
        exit=0,
    ),
    BootCheck(
        name="boot:symbols-initcall-blacklist",
        qemu=SYMBOL_QEMU,
        append=EARLY_SERIAL + " panic=-1 loglevel=8 initcall_debug initcall_blacklist=reboot_init",
        expect=(r"calling  printk_set_kthreads_ready\+0x0/", r"calling  vsprintf_init_hashval\+"),
        forbid=CRASHES + (r"calling  reboot_init\+", r"initcall reboot_init\+"),
        exit=0,
    ),
    BootCheck(
        name="boot:no-hash-pointers-notice-once",
        qemu=SYMBOL_QEMU,
        append=EARLY_SERIAL + " panic=-1 no_hash_pointers no_hash_pointers debug_boot_weak_hash",
        expect=(r"\*\* This system shows unhashed kernel memory addresses   \*\*",
                r"debug_boot_weak_hash enabled"),
        verify=lambda work, log: [] if (
            log.count("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **") == 2 and
            log.count("*" * 58) == 2 and
            log.count("** administrator!                                       **") == 1)
        else ["the notice box is not printed exactly once"],
        exit=0,
    ),
]


# The clock sources: refined-jiffies from the architecture set-up at the PIT rate, the HPET
# (QEMU's 10,000,000 fs period) and the early TSC from the late time set-up, jiffies at the
# core initcalls, the switch to the early TSC once selection runs; the override options.
TSC_DETECTED = r"tsc: Detected \d+\.\d{3} MHz processor"
CLOCK_LINES = (
    r"clocksource: refined-jiffies: mask: 0xffffffff max_cycles: 0xffffffff, "
    r"max_idle_ns: 7645519600211568 ns",
    r"clocksource: hpet: mask: 0xffffffff max_cycles: 0xffffffff, "
    r"max_idle_ns: 19112604467 ns",
    r"clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, "
    r"max_idle_ns: 7645041785100000 ns",
    r"clocksource: Switched to clocksource tsc-early",
)


def lines_in_order(patterns):
    def verify(work, log):
        at = 0
        for p in patterns:
            m = re.compile(p).search(log, at)
            if not m:
                return [f"{p!r} missing or out of order"]
            at = m.end()
        return []
    return verify


CHECKS += [
    *[BootCheck(
        name=f"boot:clocksource-jiffies-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        # The processor's frequency is found early (quick PIT calibration) or once the HPET
        # is up, whichever works on the machine: anywhere in the log.
        expect=CLOCK_LINES + (TSC_DETECTED,),
        verify=lines_in_order(CLOCK_LINES),
        exit=0,
    ) for machine in ("q35", "pc")],
    BootCheck(
        name="boot:clocksource-override",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 clocksource=jiffies",
        expect=CLOCK_LINES[:3] + (TSC_DETECTED,),
        forbid=CRASHES + (r"Switched to clocksource",),
        exit=0,
    ),
    BootCheck(
        name="boot:clocksource-clock-pmtmr",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 clock=pmtmr",
        expect=(r"clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm",
                r"clocksource: Switched to clocksource acpi_pm"),
        exit=0,
    ),
]


# Virtually contiguous memory and per-CPU chunks in vmalloc space.
def usable_pages(log):
    """Whole pages of the firmware's usable ranges, page 0 left out."""
    total = 0
    for start, end in re.findall(r"BIOS-e820: \[mem 0x([0-9a-f]+)-0x([0-9a-f]+)\] usable", log):
        first = max((int(start, 16) + 4095) // 4096, 1)
        last = (int(end, 16) + 1) // 4096
        total += max(last - first, 0)
    return total


def report_ram_matches_e820(work, log):
    m = re.search(r"(\d+) pages RAM", log)
    if not m:
        return ["no memory report"]
    want = usable_pages(log)
    return [] if int(m.group(1)) == want else [f"{m.group(1)} pages RAM, E820 says {want}"]


def percpu_chunk_in_tlb(work, log):
    """QEMU's page-table dump shows the first chunk's 4 KiB pages at the vmalloc base."""
    path = work / "monitor.log"
    text = path.read_text() if path.exists() else ""
    pages = re.findall(r"^ffffc900000[0-9a-f]{5}: [0-9a-f]+ ", text, re.M)
    return [] if len(pages) >= 2 else ["no 4 KiB pages at the vmalloc base in the monitor's dump"]


VMALLOC_QEMU = ("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M")
CHECKS += [
    mmu_check("boot:vmalloc-nohuge", VMALLOC_QEMU, "vmalloc", (), extra="nohugevmalloc"),
    BootCheck(
        name="boot:vmalloc-report-e820",
        qemu=(*VMALLOC_QEMU, *DEBUG_EXIT), image="orvex-test.img",
        append=ktest_append("vmalloc"),
        expect=(r"vmalloc error: size \d+, exceeds total pages", r"Mem-Info:",
                r"DMA32: .* = \d+kB", r"\d+ pages RAM",
                r"ktest: summary \d+ passed, 0 failed"),
        verify=report_ram_matches_e820, exit=1,
    ),
    BootCheck(
        name="boot:percpu-page-first-chunk",
        qemu=(*VMALLOC_QEMU, *DEBUG_EXIT), image="orvex-test.img",
        append=ktest_append("percpu*,vmalloc", "percpu_alloc=page"),
        expect=(r"percpu: \d+ 4K pages/cpu s\d+ r8192 d\d+",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"percpu: Embedded",),
        exit=1,
    ),
    # The production image ends in its panic and stays there while the monitor dumps the
    # page tables.
    BootCheck(
        name="boot:percpu-page-tlb",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "128M"),
        append=EARLY_SERIAL + " percpu_alloc=page",
        monitor=((r"Kernel panic - not syncing", "info tlb"),),
        expect=(r"percpu: \d+ 4K pages/cpu s\d+ r8192 d\d+", r"Kernel panic - not syncing"),
        verify=percpu_chunk_in_tlb,
    ),
]


# The resource trees after boot, on both machines; "reserve=" with a fifth pair that must be
# ignored.
RESERVE_PAIRS = "reserve=0x3f8,8,0x2f8,8,0x3e8,8,0x2e8,8,0x278,3"
CHECKS += [
    BootCheck(
        name=f"boot:resource-tree-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("resource_boot", RESERVE_PAIRS),
        expect=(r"ktest: summary \d+ passed, 0 failed",),
        exit=1,
    ) for machine in ("pc", "q35")
]

# PAT and MTRRs as QEMU's firmware leaves them: fixed write-back, uncachable and
# write-protect runs, one uncachable range over the PCI hole, default write-back.
PAT_FULL = r"x86/PAT: Configuration \[0-7\]: WB  WC  UC- UC  WB  WP  UC- WT  \r?$"
MTRR_MAP = (r"MTRR map: 4 entries \(3 fixed \+ 1 variable; max 19\), "
            r"built from 8 variable MTRRs")
CHECKS += [
    *[BootCheck(
        name=f"boot:pat-mtrr-{machine}-{cpu}",
        qemu=("-machine", machine, "-cpu", cpu, "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(PAT_FULL, MTRR_MAP),
        forbid=CRASHES + (r"MTRRs disabled", r"inconsistent"),
        exit=0,
    ) for machine in ("pc", "q35") for cpu in ("max", "qemu64")],
    BootCheck(
        name="boot:mtrr-debug",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 mtrr=debug",
        expect=(r"MTRR default type: write-back\r?$", r"  00000-9FFFF write-back\r?$",
                r"  A0000-BFFFF uncachable\r?$", r"  C0000-FFFFF write-protect\r?$",
                r"  0 base 00000C0000000 mask 000FFC0000000 uncachable\r?$",
                r"  3: 00000000c0000000-00000000ffffffff uncachable\r?$"),
        exit=0,
    ),
    BootCheck(
        name="boot:nopat",
        qemu=("-machine", "pc", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 nopat",
        expect=(r"x86/PAT: PAT support disabled via boot option\.\r?$",
                r"x86/PAT: Configuration \[0-7\]: WB  WT  UC- UC  WB  WT  UC- UC  \r?$", MTRR_MAP),
        forbid=CRASHES + (PAT_FULL,),
        exit=0,
    ),
    *[BootCheck(
        name=f"boot:memtype-mtrr-suites-{cpu}",
        qemu=("-machine", "q35", "-cpu", cpu, "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("memtype,mtrr,resource,resource_boot", extra),
        expect=(r"ktest: summary \d+ passed, 0 failed",),
        exit=1,
    ) for cpu, extra in (("qemu64", ""), ("max", "nopat"))],
]

# Cache leaves: QEMU's legacy AMD leaves (max, qemu64) and CPUID 4 of an Intel model.
CHECKS += [
    BootCheck(
        name=f"boot:cacheinfo-{cpu}",
        qemu=("-machine", "q35", "-cpu", cpu, "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("cacheinfo,mtrr"),
        expect=(r"ktest: summary \d+ passed, 0 failed",),
        exit=1,
    ) for cpu in ("max", "qemu64", "Skylake-Client")
]


# The interrupt descriptors' start-up line, and the secondary-CPU bring-up lines. Until the
# secondary processors run, every row reports the boot CPU alone.
def once(pattern):
    def verify(work, log):
        n = len(re.findall(pattern, log))
        return [] if n == 1 else [f"/{pattern}/ appears {n} times, not once"]
    return verify


SMP_QEMU = ("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M")
CHECKS += [
    BootCheck(
        name="boot:irq-smp-log",
        qemu=SMP_QEMU,
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"NR_IRQS: 8448, nr_irqs: \d+, preallocated irqs: \d+",
                r"smp: Bringing up secondary CPUs \.\.\.", r"smp: Brought up 1 node, 2 CPUs"),
        verify=once(r"NR_IRQS: "),
        exit=0,
    ),
] + [
    BootCheck(
        name=f"boot:smp-limit-{option.split('=')[0]}",
        qemu=SMP_QEMU,
        append=EARLY_SERIAL + " panic=-1 " + option,
        expect=(r"smp: Bringing up secondary CPUs \.\.\.", rf"smp: Brought up 1 node, {cpus}"),
        exit=0,
    )
    for option, cpus in (("nosmp", "1 CPU(?!s)"), ("maxcpus=0", "1 CPU(?!s)"),
                         ("nr_cpus=2", "2 CPUs"), ("maxcpus=1", "1 CPU(?!s)"))
]

# The boot parameters of spurious-interrupt detection: their log lines, and what the suite
# finds in force ("spurious." is the parameter group of the same settings).
CHECKS += [
    BootCheck(
        name=f"boot:irq-spurious-{name}",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("irq_spurious_params", params),
        expect=(*lines, rf"irq_spurious_params: noirqdebug {debug} irqfixup {fixup}",
                r"ktest: ok irq_spurious_params\.", r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + absent,
        exit=1,
    ) for name, params, lines, absent, debug, fixup in (
        ("noirqdebug-irqpoll", "noirqdebug irqpoll",
         (r"IRQ lockup detection disabled", r"Misrouted IRQ fixup and polling support enabled",
          r"This may significantly impact system performance"), (), 1, 2),
        ("irqfixup-group-params", "irqfixup spurious.noirqdebug=1",
         (r"Misrouted IRQ fixup support enabled\.", r"This may impact system performance\."),
         (r"IRQ lockup detection disabled",), 1, 1),
        ("group-irqfixup", "spurious.irqfixup=2", (), (r"Misrouted IRQ fixup",), 0, 2),
    )
]


def bogomips_summed(work, log):
    """The total counts the processors brought up, and is at least the boot processor's own
    figure (each processor adds its own)."""
    own = re.search(r"Calibrating delay loop.*?\.\. (\d+\.\d{2}) BogoMIPS", log)
    total = re.search(r"Total of (\d+) processors activated \((\d+\.\d{2}) BogoMIPS\)", log)
    up = re.search(r"smp: Brought up 1 node, (\d+) CPUs?", log)
    if not own or not total or not up:
        return ["no delay-loop figure, no total or no count"]
    problems = []
    if total.group(1) != up.group(1):
        problems.append(f"total over {total.group(1)} processors, {up.group(1)} brought up")
    if float(total.group(2)) < float(own.group(1)):
        problems.append(f"total {total.group(2)} BogoMIPS below the boot processor's {own.group(1)}")
    return problems


# The possible processors follow the firmware's list and the command line's limits: the
# topology count, the per-CPU areas made for them, and their ids seen from inside.
CHECKS += [
    BootCheck(
        name=f"boot:possible-cpus-{machine}-{name}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M", "-smp", smp, *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("cpu_topology_live", f"ktest_cpus={present} {option}"),
        expect=(rf"CPU topo: Allowing {present} present CPUs plus {hotplug} hotplug CPUs",
                rf"setup_percpu: NR_CPUS:128 nr_cpumask_bits:{present + hotplug} "
                rf"nr_cpu_ids:{present + hotplug} nr_node_ids:1",
                *extra,
                rf"smpboot: Total of {online} processors activated \(\d+\.\d{{2}} BogoMIPS\)",
                r"ktest: ok cpu_topology_live\.possible_cpus_and_percpu_ids",
                r"ktest: summary \d+ passed, 0 failed"),
        verify=bogomips_summed,
        exit=1,
    ) for machine, name, smp, option, present, hotplug, online, extra in (
        ("q35", "smp4", "4", "", 4, 0, 4, ()),
        ("pc", "smp4", "4", "", 4, 0, 4, ()),
        ("q35", "nr_cpus", "4", "nr_cpus=2", 2, 0, 2, (r"CPU topo: Rejected CPUs 2",)),
        ("q35", "maxcpus", "4", "maxcpus=2", 4, 0, 2, ()),
        # No hypervisor is detected under emulation: hot-pluggable APICs in the one
        # present package count as rejected, not as hot-plug CPUs.
        ("q35", "hotplug", "4,maxcpus=6", "", 4, 0, 4,
         (r"CPU topo: Ignoring hot-pluggable APIC ID 4 in present package\.",
          r"CPU topo: Rejected CPUs 2")),
        ("q35", "possible_cpus", "4", "possible_cpus=3", 3, 0, 3,
         (r"CPU topo: Limiting to 3 possible CPUs",)),
    )
]


# Code patching seen from outside: the patch sites are found in the test image with the
# symbol table and the alternative records, and QEMU's monitor reads what is there.
ORVEX_TEST_ELF = Path(__file__).resolve().parent.parent / "build" / "orvex-test.elf"
X86_FEATURE_ERMS = 9 * 32 + 9


def _image_symbols(elf):
    out = subprocess.run(["nm", str(elf)], capture_output=True, text=True, check=True).stdout
    return {m[2]: int(m[1], 16) for m in re.finditer(r"^([0-9a-f]{16}) \w (\S+)$", out, re.M)}


def _image_bytes(elf, addr, n):
    """n bytes of the image at a linked address."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
    import static_call_sites
    return static_call_sites.Elf(str(elf)).read(addr, n)


def clear_page_sites(elf=None):
    """Old-region addresses of the alternative records that call clear_page_erms."""
    elf = elf or ORVEX_TEST_ELF
    sym = _image_symbols(elf)
    start, end = sym["__alt_instructions"], sym["__alt_instructions_end"]
    table = _image_bytes(elf, start, end - start)
    sites = []
    for off in range(0, len(table), 14):
        instr_off, repl_off, cpuid, flags, ilen, rlen = struct.unpack_from("<iiHHBB", table, off)
        # Only the call sites: other routines pick string forms by "erms" too.
        repl = start + off + 4 + repl_off
        if cpuid == X86_FEATURE_ERMS and rlen == 5 and _image_bytes(elf, repl, 1)[0] == 0xE8:
            sites.append(start + off + instr_off)
    return sites


def first_lock_site(elf=None):
    elf = elf or ORVEX_TEST_ELF
    sym = _image_symbols(elf)
    start, end = sym["__smp_locks"], sym["__smp_locks_end"]
    table = _image_bytes(elf, start, end - start)
    for off in range(0, len(table), 4):
        rel, = struct.unpack_from("<i", table, off)
        site = start + off + rel
        if rel and sym["_text"] <= site < sym["_etext"]:
            return site
    raise RuntimeError("no lock site in the kernel text")


class LazyMonitor:
    """Monitor commands computed when the check runs, from the image then built."""
    def __init__(self, make):
        self.make = make

    def __bool__(self):
        return True

    def __iter__(self):
        return iter(self.make())


def monitor_bytes(work):
    """{address: [bytes]} from the answers to "x/Nxb" commands."""
    path = work / "monitor.log"
    text = path.read_text() if path.exists() else ""
    out = {}
    for m in re.finditer(r"^([0-9a-f]{16}):((?: 0x[0-9a-f]{2})+)\s*$", text, re.M):
        out[int(m[1], 16)] = [int(b, 16) for b in m[2].split()]
    return out


def clear_page_call_verify(want_erms):
    def verify(work, log):
        sym = _image_symbols(ORVEX_TEST_ELF)
        site = clear_page_sites()[0]
        got = monitor_bytes(work).get(site)
        if not got or len(got) < 5:
            return [f"no monitor answer for {site:#x}"]
        if got[0] != 0xE8:
            return [f"{site:#x} holds {bytes(got).hex()}, no CALL"]
        target = (site + 5 + struct.unpack("<i", bytes(got[1:5]))[0]) & (2**64 - 1)
        erms = target == sym["clear_page_erms"]
        if erms != want_erms or target not in (sym["clear_page_erms"], sym["clear_page_rep"],
                                               sym["clear_page_orig"]):
            return [f"clear_page site {site:#x} calls {target:#x}"]
        return []
    return verify


def lock_prefix_verify(want):
    def verify(work, log):
        site = first_lock_site()
        got = monitor_bytes(work).get(site)
        if not got:
            return [f"no monitor answer for {site:#x}"]
        return [] if got[0] == want else [f"lock site {site:#x} holds {got[0]:#04x}, not {want:#04x}"]
    return verify


CHECKS += [
    *[BootCheck(
        name=f"boot:alternatives-debug-{cpu}",
        qemu=("-machine", "q35", "-cpu", cpu, "-m", "512M"),
        image="orvex-test.img",
        append=ktest_append("traps_boot", "ktest_trap=monitor_wait debug-alternative"),
        monitor=LazyMonitor(lambda: [(r"ktest_trap: waiting for the monitor",
                                      f"x/5xb {clear_page_sites()[0]:#x}")]),
        expect=(r"ktest_trap: waiting for the monitor",
                *((r"SMP alternatives: feat: 9\*32\+9, old: \(",) if erms else ())),
        # The self-tests of every boot warn or stop when they fail.
        forbid=(*CRASHES, r"WARNING: .*alternative\.cpp",
                *(() if erms else (r"SMP alternatives: feat: 9\*32\+9, old: \(",))),
        verify=clear_page_call_verify(erms),
        timeout=60,
    ) for cpu, erms in (("max", True), ("qemu64", False))],
    # On one processor every LOCK prefix of the kernel text is a DS prefix, unless
    # "noreplace-smp" keeps them.
    *[BootCheck(
        name=f"boot:smp-locks-up{suffix}",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "1"),
        image="orvex-test.img",
        append=ktest_append("traps_boot", f"ktest_trap=monitor_wait {extra}".rstrip()),
        monitor=LazyMonitor(lambda: [(r"ktest_trap: waiting for the monitor",
                                      f"x/1xb {first_lock_site():#x}")]),
        expect=(r"ktest_trap: waiting for the monitor",),
        verify=lock_prefix_verify(prefix),
        timeout=60,
    ) for suffix, extra, prefix in (("", "", 0x3E), ("-noreplace", "noreplace-smp", 0xF0))],
]


# Memory checks whose reports would end any in-kernel test run.
def bad_page_reported(work, log):
    freed = re.search(r"ktest_bad_page: freeing pfn:([0-9a-f]+) with a mapping", log)
    if not freed:
        return ["the case did not free its page"]
    pfn = freed.group(1)
    if not re.search(rf"BUG: Bad page state in process \S+  pfn:{pfn}\s", log):
        return [f"no bad-page report for pfn {pfn}"]
    return []


MEM_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "256M", *DEBUG_EXIT)
NOT_CRASHES = (r"Oops", r"general protection fault", r"PANIC: early exception", r"Kernel panic")
CHECKS += [
    BootCheck(
        name="boot:bad-page-freed",
        qemu=MEM_QEMU,
        image="orvex-test.img",
        append=ktest_append("bad_page_boot", "ktest_bad_page"),
        expect=(r"page dumped because: non-NULL mapping",
                r"ktest: ok bad_page_boot\.freed_with_mapping",
                r"ktest: summary 1 passed, 0 failed"),
        forbid=NOT_CRASHES,
        verify=bad_page_reported,
        exit=1,
    ),
    # Bad page-map reports: a burst of 60, then silence, then the count it suppressed.
    BootCheck(
        name="boot:bad-page-map",
        qemu=MEM_QEMU,
        image="orvex-test.img",
        append=ktest_append("vm_bad_pte_boot", "ktest_bad_pte"),
        expect=(r"BUG: Bad page map in process \S+  pte:[0-9a-f]{8,} pmd:[0-9a-f]{8,}",
                r"BUG: Bad page map: 1 messages suppressed",
                r"ktest: ok vm_bad_pte_boot\.burst_and_suppression",
                r"ktest: summary 1 passed, 0 failed"),
        forbid=NOT_CRASHES,
        exit=1,
    ),
    # Every cache checked from the first one on: the boot and a test run find nothing beyond
    # the damage the debug cases do to their own caches; reports show real addresses and the
    # owners' stacks, kept in the stack depot whose table the boot set up for them.
    BootCheck(
        name="boot:slab-debug-all-caches",
        qemu=MEM_QEMU,
        image="orvex-test.img",
        append=ktest_append("slab_debug", "slab_debug"),
        expect=(r"ktest: summary \d+ passed, 0 failed", r"Object 0x[0-9a-f]{16} @offset=",
                r"stackdepot: allocating hash table via alloc_large_system_hash",
                r"stackdepot hash table entries: \d+"),
        forbid=CRASHES + (r"BUG (?!slab_debug_)\S+ \(", r"FIX (?!slab_debug_)\S+: ",
                          r"stack trace missing", r"kvcalloc"),
        exit=1,
    ),
]


# The local APIC after the interrupt-mode set-up, as QEMU's monitor shows CPU 0's registers
# while the production image sits in its final panic. "reboot=f" keeps the panic from
# stopping the other processors, which would disable this one's local APIC under the monitor.
def lapic_registers(extnmi_masked):
    def verify(work, log):
        path = work / "monitor.log"
        text = path.read_text() if path.exists() else ""
        want = [r"SPIV\s+0x000001ff", r"TPR\s+0x10\b", r"LVTERR\s+0x000000fe",
                r"LVT0\s+0x00000700", r"LVT1\s+0x0001040" if extnmi_masked else r"LVT1\s+0x00000400"]
        cpu0 = text.split("CPU#1")[0]
        missing = [w for w in want if not re.search(w, cpu0)]
        return [f"info lapic lacks {w}" for w in missing]
    return verify


APIC_QEMU = ("-smp", "2", "-cpu", "max", "-m", "512M")
CHECKS += [
    BootCheck(
        name=f"boot:lapic-virtual-wire-{machine}{'-extnmi-none' if extnmi else ''}",
        qemu=("-machine", machine, *APIC_QEMU),
        append=EARLY_SERIAL + " acpi=off reboot=f" + (" apic_extnmi=none" if extnmi else ""),
        monitor=((r"Kernel panic - not syncing", "info lapic"),),
        expect=(r"APIC: Static calls initialized",
                r"APIC: ACPI MADT or MP tables are not detected",
                r"APIC: Switch to virtual wire mode setup with no configuration",
                r"Kernel panic - not syncing"),
        verify=lapic_registers(extnmi),
    ) for machine in ("pc", "q35") for extnmi in (False, True) if machine == "q35" or not extnmi
] + [
    BootCheck(
        name="boot:lapic-nolapic",
        qemu=("-machine", "q35", *APIC_QEMU),
        append=EARLY_SERIAL + " nolapic",
        expect=(r"APIC disabled via kernel command line", r"APIC: Keep in PIC mode\(8259\)",
                r"Kernel panic - not syncing"),
    ),
    BootCheck(
        name="boot:lapic-bad-values",
        qemu=("-machine", "q35", *APIC_QEMU),
        append=EARLY_SERIAL + " acpi=off reboot=f apic=foo apic_extnmi=x",
        monitor=((r"Kernel panic - not syncing", "info lapic"),),
        expect=(r"APIC Verbosity level foo not recognised use apic=verbose or apic=debug",
                r"Unknown external NMI delivery mode `x' ignored",
                r"APIC: Switch to virtual wire mode setup with no configuration",
                r"Kernel panic - not syncing"),
        verify=lapic_registers(False),
    ),
]


# The late shorthand message follows "no_ipi_broadcast=" alone.
CHECKS += [
    BootCheck(
        name=f"boot:ipi-shorthand-{tag}",
        qemu=("-machine", "q35", *APIC_QEMU),
        append=EARLY_SERIAL + arg,
        expect=(rf"IPI shorthand broadcast: {word}\b", r"Kernel panic - not syncing"),
        forbid=(r"IPI shorthand broadcast: (?!%s)" % word,),
    ) for tag, word, arg in (("default", "enabled", ""),
                             ("forbidden", "disabled", " no_ipi_broadcast=1"),
                             ("allowed", "enabled", " no_ipi_broadcast=0"))
]


# The TSC under -icount runs at 1 GHz of guest time: the detected frequency is within 0.1 %
# of it, and the delay calibration takes the timer frequency or the "lpj=" preset.
def tsc_near_1ghz(work, log):
    m = re.search(r"tsc: Detected (\d+)\.(\d{3}) MHz processor", log)
    if not m:
        return ["no detected frequency"]
    khz = int(m.group(1)) * 1000 + int(m.group(2))
    return [] if abs(khz - 1000000) <= 1000 else [f"detected {khz} kHz, not 1 GHz"]


ICOUNT_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "512M", "-icount", "shift=0,sleep=off")

CHECKS += [
    BootCheck(
        name="boot:tsc-icount-timer-frequency",
        qemu=ICOUNT_QEMU,
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"Calibrating delay loop \(skipped\), value calculated using timer frequency\.\. "
                r"\d+\.\d{2} BogoMIPS \(lpj=\d+\)",
                r"clocksource: Switched to clocksource tsc-early"),
        verify=tsc_near_1ghz,
        exit=0,
    ),
    BootCheck(
        name="boot:tsc-icount-lpj-preset",
        qemu=ICOUNT_QEMU,
        append=EARLY_SERIAL + " panic=-1 lpj=4000000",
        expect=(r"Calibrating delay loop \(skipped\) preset value\.\. 2000\.00 BogoMIPS "
                r"\(lpj=4000000\)",),
        verify=tsc_near_1ghz,
        exit=0,
    ),
    *[BootCheck(
        name=f"boot:hpet-absent-{name}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1" + extra,
        # Only the PIT is left as a reference: under software emulation its quick calibration
        # may or may not succeed, and without it the TSC is given up. Either way the delay
        # loop is calibrated without a hang and the boot reaches its usual end.
        expect=(r"tsc: (Detected \d+\.\d{3} MHz processor|Marking TSC unstable due to could "
                r"not calculate TSC khz)", r"Calibrating delay loop",
                r"Kernel panic - not syncing: No working init found"),
        forbid=CRASHES + (r"clocksource: hpet:",),
        exit=0,
    ) for name, machine, extra in (("machine-off", "q35,hpet=off", ""),
                                   ("nohpet", "q35", " nohpet"))],
]


# HPET channels that deliver MSI on a processor whose local timer may stop in deep idle:
# the one channel left after the legacy pair is reserved and serves a processor, and the
# machine keeps ticking to its usual end. (The channel may fire once before its device has
# a handler, which is logged as spurious and harmless.)
CHECKS += [
    BootCheck(
        name="boot:hpet-msi-channels",
        qemu=("-machine", "q35", "-cpu", "qemu64", "-smp", "2", "-m", "512M",
              "-global", "hpet.msi=on"),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"hpet: 3 channels of 1 reserved for per-cpu timers",
                r"Kernel panic - not syncing: No working init found"),
        forbid=CRASHES,
        exit=0,
    ),
]


# The timer hardware on the machine: the tick rate under -icount (guest time follows the
# instruction count, so it is exact), the wall time from QEMU's clock started at a known
# date, and the PM timer's parameter with a bad value and with a port where nothing counts.
RTC_BASE = "2024-05-06T07:08:09"
RTC_BASE_EPOCH = 1714979289

CHECKS += [
    BootCheck(
        name="boot:x86-time-icount-tick-rate",
        qemu=ICOUNT_QEMU + DEBUG_EXIT,
        image="orvex-test.img",
        append=ktest_append("x86_time", "ktest_tick_rate maxcpus=1"),
        expect=(r"ktest: ok x86_time\.tick_rate", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    BootCheck(
        name="boot:x86-time-wallclock",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-rtc",
              f"base={RTC_BASE},clock=vm", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("x86_time", f"ktest_rtc_base={RTC_BASE_EPOCH} maxcpus=1"),
        expect=(r"ktest: ok x86_time\.wallclock", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    # The timer suite on the legacy machine and without an HPET, where the PIT is the boot
    # tick device.
    *[BootCheck(
        name=f"boot:x86-time-{name}",
        qemu=("-machine", machine, "-cpu", "max", "-smp", "2", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("x86_time", extra),
        expect=(r"ktest: ok x86_time\.tick_rate", r"ktest: ok x86_time\.lapic_timer_on_the_machine",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ) for name, machine, extra in (("pc", "pc", "maxcpus=1"), ("hpet-off", "q35,hpet=off", "maxcpus=1"),
                                   ("nohpet", "q35", "nohpet maxcpus=1"))],
    BootCheck(
        name="boot:pmtmr-invalid-value",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 pmtmr=xyz",
        expect=(r"PMTMR: invalid 'pmtmr=' value: 'xyz'",
                r"clocksource: acpi_pm: mask: 0xffffff max_cycles: 0xffffff, "
                r"max_idle_ns: 2085701024 ns"),
        exit=0,
    ),
    BootCheck(
        name="boot:pmtmr-no-device",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 pmtmr=808",
        expect=(r"PMTMR IOPort override: 0x0608 -> 0x0808",
                r"PM-Timer failed consistency check  \(0xffffff\) - aborting\."),
        forbid=CRASHES + (r"clocksource: acpi_pm:",),
        exit=0,
    ),
    *[BootCheck(
        name=f"boot:acpi-pm-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 apic=verbose",
        expect=(r"clocksource: acpi_pm: mask: 0xffffff max_cycles: 0xffffff, "
                r"max_idle_ns: 2085701024 ns",
                r"Using local APIC timer interrupts\. Calibrating APIC timer \.\.\.",
                r"\.\.\. PM-Timer delta = \d+",
                r"\.\.\.\.\. calibration result: \d+"),
        exit=0,
    ) for machine in ("q35", "pc")],
]


# User-memory access and the system-call entry under other processor models and settings:
# without SMAP or the fast string forms (qemu64), without "erms", and with the page tables
# isolated, where both exits run their last steps on the trampoline stack.
CHECKS += [
    *[BootCheck(
        name=f"boot:usercopy-{label}",
        qemu=("-machine", "q35", "-cpu", cpu, "-smp", "2", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("usercopy,syscall_entry,string_selection", extra),
        expect=(r"ktest: ok usercopy\.copy_from_user_stops_at_the_hole",
                r"ktest: ok syscall_entry\.calls_from_user_mode",
                r"ktest: ok string_selection\.patched_forms",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ) for label, cpu, extra in (("qemu64", "qemu64", ""),
                                ("max-noerms", "max", "clearcpuid=erms"),
                                ("max-pti", "max", "pti=on"))],
]


# ACPI boot tables: what the kernel reports of the firmware's tables, checked against the
# tables as the host reads them out of guest memory (the monitor's pmemsave of the BIOS area
# and of the top MiB of a 512M guest, where the firmware puts its tables).

ACPI_QEMU = ("-cpu", "max", "-smp", "4", "-m", "512M")
ACPI_LOW, ACPI_HIGH = (0, 0x100000), (0x1ff00000, 0x100000)


class GuestMemory:
    def __init__(self, work):
        self.parts = [(base, (work / f"mem-{base:x}.bin").read_bytes())
                      for base in (ACPI_LOW[0], ACPI_HIGH[0])]

    def read(self, addr, n):
        for base, data in self.parts:
            if base <= addr and addr + n <= base + len(data):
                return data[addr - base:addr - base + n]
        raise ValueError(f"0x{addr:x}+{n} is outside the saved memory")

    def rsdp(self):
        low = self.parts[0][1]
        ebda = struct.unpack_from("<H", low, 0x40e)[0] << 4
        for start, end in ((ebda, ebda + 1024), (0xe0000, 0x100000)):
            for a in range(start, end, 16):
                if low[a:a + 8] == b"RSD PTR " and sum(low[a:a + 20]) & 0xff == 0:
                    return a
        raise ValueError("no root pointer in the BIOS area")

    def root_tables(self):
        """(signature, address, length) of every table the RSDT or XSDT lists."""
        r = self.read(self.rsdp(), 36)
        if r[15] >= 2 and struct.unpack_from("<Q", r, 24)[0]:
            root, width, fmt = struct.unpack_from("<Q", r, 24)[0], 8, "<Q"
        else:
            root, width, fmt = struct.unpack_from("<I", r, 16)[0], 4, "<I"
        length = struct.unpack_from("<I", self.read(root, 36), 4)[0]
        body = self.read(root, length)
        out = []
        for off in range(36, length, width):
            addr = struct.unpack_from(fmt, body, off)[0]
            hdr = self.read(addr, 36)
            out.append((hdr[:4].decode(), addr, struct.unpack_from("<I", hdr, 4)[0]))
        return out

    def table(self, sig):
        for s, addr, length in self.root_tables():
            if s == sig:
                return self.read(addr, length)
        return None


POLARITY = ("dfl", "high", "res", "low")
TRIGGER = ("dfl", "edge", "res", "level")


def acpi_expected_lines(mem):
    """The lines the kernel must print for these tables, each with how often."""
    lines = []
    for sig, addr, length in mem.root_tables():
        lines.append(f"ACPI: Reserving {sig} table memory at [mem 0x{addr:x}-0x{addr + length - 1:x}]")
    madt = mem.table("APIC")
    off = 44
    while off + 2 <= len(madt):
        kind, length = madt[off], madt[off + 1]
        e = madt[off:off + length]
        if kind == 1:
            ioapic_id, address, base = e[2], *struct.unpack_from("<II", e, 4)
            # A QEMU IO-APIC: version 0x20 with 24 pins.
            lines.append(f"IOAPIC[0]: apic_id {ioapic_id}, version 32, address 0x{address:x}, "
                         f"GSI {base}-{base + 23}")
        elif kind == 2:
            bus, irq = e[2], e[3]
            gsi, flags = struct.unpack_from("<IH", e, 4)
            lines.append(f"ACPI: INT_SRC_OVR (bus {bus} bus_irq {irq} global_irq {gsi} "
                         f"{POLARITY[flags & 3]} {TRIGGER[(flags >> 2) & 3]})")
        off += max(length, 2)
    hpet = mem.table("HPET")
    if hpet:
        hpet_id, address = struct.unpack_from("<I", hpet, 36)[0], struct.unpack_from("<Q", hpet, 44)[0]
        lines.append(f"ACPI: HPET id: {hpet_id:#x} base: {address:#x}")
    fadt = mem.table("FACP")
    port = struct.unpack_from("<I", fadt, 76)[0]
    if fadt[8] >= 3 and len(fadt) >= 220 and fadt[208] == 1 and struct.unpack_from("<Q", fadt, 212)[0]:
        port = struct.unpack_from("<Q", fadt, 212)[0] & 0xffffffff
    if port:
        lines.append(f"ACPI: PM-Timer IO Port: {port:#x}")
    return lines


def acpi_tables_verify(work, log):
    try:
        mem = GuestMemory(work)
        expected = acpi_expected_lines(mem)
    except (OSError, ValueError, struct.error) as e:
        answer = (work / "monitor.log").read_text() if (work / "monitor.log").exists() else ""
        return [f"guest memory unreadable: {e}; monitor: {answer[-400:]!r}"]
    problems = []
    for line in expected:
        n = log.count(line)
        if n != 1:
            problems.append(f"{n} times, expected once: {line!r}")
    reserving = len(re.findall(r"ACPI: Reserving \w{4} table memory", log))
    listed = len(mem.root_tables())
    if reserving != listed:
        problems.append(f"{reserving} Reserving lines for {listed} tables")
    overrides = sum(1 for l in expected if "INT_SRC_OVR" in l)
    if len(re.findall(r"ACPI: INT_SRC_OVR \(", log)) != overrides:
        problems.append(f"not {overrides} INT_SRC_OVR lines")
    return problems


def pic_state_verify(work, log):
    """The 8259s initialised at vectors 0x30 and 0x38 with no input unmasked but the cascade,
    and the IO-APIC's id 0, as QEMU's monitor shows them."""
    text = (work / "monitor.log").read_text() if (work / "monitor.log").exists() else ""
    pics = {m[0]: m[1:] for m in
            re.findall(r"(pic[01]): irr=\w+ imr=(\w+) isr=\w+ hprio=\d+ irq_base=(\w+)", text)}
    problems = []
    if set(pics) != {"pic0", "pic1"}:
        return [f"no 8259 state in the monitor's answer: {text[-300:]!r}"]
    if pics["pic0"][1] != "30" or pics["pic1"][1] != "38":
        problems.append(f"irq_base {pics['pic0'][1]}/{pics['pic1'][1]}, expected 30/38")
    if int(pics["pic0"][0], 16) | 0x04 != 0xff:
        problems.append(f"master imr={pics['pic0'][0]}: an input besides the cascade is unmasked")
    if pics["pic1"][0] != "ff":
        problems.append(f"slave imr={pics['pic1'][0]}: an input is unmasked")
    if not re.search(r"ioapic0: ver=0x20 id=0x00", text):
        problems.append("the IO-APIC's id is not 0")
    return problems


CHECKS += [
    *[BootCheck(
        name=f"boot:acpi-tables-{machine}",
        qemu=("-machine", machine, *ACPI_QEMU),
        append=EARLY_SERIAL + " panic=-1",
        monitor=tuple((r"ACPI: Early table checksum verification disabled",
                       f"pmemsave 0x{base:x} 0x{size:x} \"{{work}}/mem-{base:x}.bin\"")
                      for base, size in (ACPI_LOW, ACPI_HIGH)),
        expect=(r"ACPI: Early table checksum verification disabled",
                r"ACPI: Using ACPI \(MADT\) for SMP configuration information",
                r"ACPI: INT_SRC_OVR \(bus 0 bus_irq 0 global_irq 2 dfl dfl\)",
                r"IOAPIC\[0\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23",
                # The MADT's four processors reach the topology code.
                r"CPU topo: Allowing 4 present CPUs plus 0 hotplug CPUs",
                r"APIC: Switch to symmetric I/O mode setup"),
        forbid=CRASHES + (r"Invalid BIOS MADT", r"Failed to find ioapic"),
        verify=acpi_tables_verify,
        exit=0,
    ) for machine in ("pc", "q35")],
    *[BootCheck(
        name=f"boot:acpi-pic-state-{machine}",
        qemu=("-machine", machine, *ACPI_QEMU),
        monitor=((r"Kernel panic - not syncing", "info pic"),),
        expect=(r"Kernel panic - not syncing",),
        verify=pic_state_verify,
    ) for machine in ("pc", "q35")],
    BootCheck(
        name="boot:acpi-off",
        qemu=("-machine", "q35", *ACPI_QEMU),
        append=EARLY_SERIAL + " panic=-1 acpi=off",
        expect=(r"APIC: ACPI MADT or MP tables are not detected",
                r"APIC: Switch to virtual wire mode setup with no configuration",
                r"CPU topo: Allowing 1 present CPUs plus 0 hotplug CPUs"),
        forbid=CRASHES + (r"ACPI: Reserving", r"ACPI: RSDP", r"IOAPIC\[", r"ACPI: HPET id"),
        exit=0,
    ),
    BootCheck(
        name="boot:acpi-nolapic",
        qemu=("-machine", "pc", *ACPI_QEMU),
        append=EARLY_SERIAL + " panic=-1 nolapic",
        expect=(r"ACPI: Reserving APIC table memory", r"APIC: Keep in PIC mode\(8259\)"),
        forbid=CRASHES + (r"APIC: Switch to symmetric I/O mode setup",),
        exit=0,
    ),
    BootCheck(
        name="boot:acpi-bad-options",
        qemu=("-machine", "q35", *ACPI_QEMU),
        append=EARLY_SERIAL + " panic=-1 acpi_sci=sideways acpi_apic_instance=x acpi=sometimes",
        expect=(r"ACPI: Using ACPI \(MADT\) for SMP configuration information",),
        forbid=CRASHES + (r"Shall use APIC/MADT table",),
        exit=0,
    ),
]


# The timer check: the boot tick's interrupt 0 reaches the IO-APIC through pin 2 (the
# firmware's override of ISA interrupt 0), found at the first attempt.
CHECKS += [
    BootCheck(
        name=f"boot:timer-check-{machine}",
        qemu=("-machine", machine, *ACPI_QEMU),
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"\.\.TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1",
                r"Kernel panic - not syncing: No working init found"),
        forbid=CRASHES + (r"MP-BIOS bug", r"IO-APIC \+ timer doesn't work",
                          r"Failed to register legacy timer interrupt"),
        exit=0,
    ) for machine in ("pc", "q35")
]


# Tree RCU at start-up: the shape follows nr_cpu_ids as the per-CPU set-up reports it, and
# the "rcutree." parameters are announced or clamped.
def rcu_cpus_agree(work, log):
    percpu = re.search(r"setup_percpu: NR_CPUS:\d+ nr_cpumask_bits:\d+ nr_cpu_ids:(\d+)", log)
    if not percpu:
        return ["no setup_percpu line"]
    n = int(percpu.group(1))
    want = [rf"rcu: Adjusting geometry for rcu_fanout_leaf=16, nr_cpu_ids={n}\r?$",
            rf"rcu: \tRCU restricting CPUs from NR_CPUS=128 to nr_cpu_ids={n}\.\r?$"]
    if "rcutree.dump_tree=1" in log:
        want.append(rf"rcu:  0:{n - 1} \^0  \r?$")
    return [f"missing /{w}/" for w in want if not re.search(w, log, re.M)]


RCU_COMMON = (r"rcu: Hierarchical RCU implementation\.",
              r"rcu: RCU calculated value of scheduler-enlistment delay is 25 jiffies\.",
              r"Kernel panic - not syncing: No working init found")
CHECKS += [
    *[BootCheck(
        name=f"boot:rcu-tree-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M", "-smp", "2"),
        append=EARLY_SERIAL + " panic=-1",
        expect=RCU_COMMON,
        forbid=CRASHES + (r"rcu: rcu_node tree layout dump", r"rcu: \tBoot-time adjustment"),
        verify=rcu_cpus_agree,
        exit=0,
    ) for machine in ("pc", "q35")],
    BootCheck(
        name="boot:rcu-tree-params",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "2"),
        append=EARLY_SERIAL + " panic=-1 rcutree.dump_tree=1 rcutree.blimit=20"
        " rcutree.kthread_prio=150",
        expect=RCU_COMMON + (r"rcu: rcu_node tree layout dump",
                             r"rcu: \tBoot-time adjustment of callback invocation limit to 20\.",
                             r"rcu: sanitize_kthread_prio: Limited prio to 99 from 150"),
        verify=rcu_cpus_agree,
        exit=0,
    ),
]


# "sysctl." and "sysctl/" boot parameters, written to /proc/sys just before the first program.
SYSCTL_ARGS = ("sysctl.vm.swappiness=10 sysctl/vm/swappiness=10 sysctl.kernel.no_such_entry=1"
               " sysctl.kernel.bootloader_type=3 sysctl.vm.swappiness=300 hung_task_panic=1")
CHECKS += [
    # Every failure is logged and the start-up goes on to look for its first program.
    BootCheck(
        name="boot:sysctl-args",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "256M"),
        append=EARLY_SERIAL + " panic=-1 " + SYSCTL_ARGS,
        expect=(r"Failed to set sysctl parameter 'kernel\.no_such_entry=1': parameter not found",
                r"Failed to set sysctl parameter 'kernel\.bootloader_type=3': permission denied "
                r"\(read-only\?\)",
                r"Failed to set sysctl parameter 'vm\.swappiness=300': invalid value",
                r"Run /sbin/init as init process", PANIC_LINE),
        forbid=CRASHES + (r"sysctl parameter 'vm[./]swappiness=10'",
                          r"Unknown kernel command line parameters .*hung_task_panic"),
        exit=0,
        timeout=60,
    ),
    # Both forms take effect, and the alias is not handed to the first program.
    *[BootCheck(
        name=f"boot:sysctl-args-{form}",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "256M", "-smp", "2") + DEBUG_EXIT,
        image="orvex-test.img",
        append=ktest_append("sysctl_args", f"{param} hung_task_panic=1"),
        expect=(r"ktest: ok sysctl_args\.applied_from_command_line",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
        timeout=60,
    ) for form, param in (("dot", "sysctl.vm.swappiness=10"), ("slash", "sysctl/vm/swappiness=10"))],
]


# RCU waits at start-up: the sleepable-RCU announcement and sizing, the "rcupdate." and
# "srcutree." parameters announced or clamped; console registration waits for its domain
# without hanging.
RCU_WAIT_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "2")
SRCU_COMMON = (r"rcu: Hierarchical SRCU implementation\.",
               r"rcu: \tMax phase no-delay instances is 1000\.",
               r"rcu: \tTracing variant of Tasks RCU enabled\.",
               r"Kernel panic - not syncing: No working init found")
CHECKS += [
    BootCheck(
        name="boot:rcu-wait-defaults",
        qemu=RCU_WAIT_QEMU,
        append=EARLY_SERIAL + " panic=-1",
        expect=SRCU_COMMON + (r"rcu: srcu_init: Setting srcu_struct sizes based on contention\.",),
        forbid=CRASHES + (r"sizes to big", r"Non-default", r"expedited grace period",
                          r"All grace periods are expedited", r"clamped"),
        exit=0,
    ),
    BootCheck(
        name="boot:rcu-wait-srcutree-params",
        qemu=RCU_WAIT_QEMU,
        append=EARLY_SERIAL + " panic=-1 srcutree.big_cpu_lim=1 srcutree.exp_holdoff=50000",
        expect=SRCU_COMMON + (r"rcu: srcu_init: Setting srcu_struct sizes to big\.",
                              r"rcu: \tNon-default auto-expedite holdoff of 50000 ns\."),
        forbid=CRASHES + (r"sizes based on contention",),
        exit=0,
    ),
    BootCheck(
        name="boot:rcu-wait-normal-wins",
        qemu=RCU_WAIT_QEMU,
        append=EARLY_SERIAL + " panic=-1 rcupdate.rcu_normal=1 rcupdate.rcu_expedited=1",
        expect=SRCU_COMMON + (r"rcu: \tNo expedited grace period \(rcu_normal\)\.",),
        forbid=CRASHES + (r"All grace periods are expedited",),
        exit=0,
    ),
    *[BootCheck(
        name=f"boot:rcu-wait-stall-info-mult-{given}",
        qemu=RCU_WAIT_QEMU,
        append=EARLY_SERIAL + f" panic=-1 rcupdate.rcu_task_stall_info_mult={given}",
        expect=SRCU_COMMON + (r"rcu: \tTasks-RCU CPU stall info multiplier clamped to "
                              rf"{clamped} \(rcu_task_stall_info_mult\)\.",),
        exit=0,
    ) for given, clamped in ((0, 1), (20, 10))],
]


# Processor isolation and scheduling domains at start-up: the options' refusals, and on one
# processor a verbose build that attaches no domain.
SCHED_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "256M", "-smp", "1")
CHECKS += [
    BootCheck(
        name="boot:sched-nohz-full-refused",
        qemu=SCHED_QEMU,
        append=EARLY_SERIAL + " panic=-1 nohz_full=1",
        expect=(r"Housekeeping: nohz unsupported\. Build with CONFIG_NO_HZ_FULL",
                r"Kernel panic - not syncing: No working init found"),
        exit=0,
    ),
    BootCheck(
        name="boot:sched-isolcpus-bad-range",
        qemu=SCHED_QEMU,
        append=EARLY_SERIAL + " panic=-1 isolcpus=domain,1-x",
        expect=(r"Housekeeping: nohz_full= or isolcpus= incorrect CPU range",
                r"Kernel panic - not syncing: No working init found"),
        forbid=CRASHES + (r"attaching sched-domain",),
        exit=0,
    ),
    BootCheck(
        name="boot:sched-domains-verbose-one-cpu",
        qemu=SCHED_QEMU,
        append=EARLY_SERIAL + " panic=-1 sched_verbose loglevel=8",
        expect=(r"CPU0 attaching NULL sched-domain\.", r"root domain span: 0\r?$",
                r"Kernel panic - not syncing: No working init found"),
        forbid=CRASHES + (r"ERROR: ",),
        exit=0,
    ),
    BootCheck(
        name="boot:sched-domains-quiet",
        qemu=SCHED_QEMU,
        append=EARLY_SERIAL + " panic=-1",
        expect=(r"Kernel panic - not syncing: No working init found",),
        forbid=CRASHES + (r"sched-domain", r"root domain span", r"Housekeeping:"),
        exit=0,
    ),
]


# Secondary processors: the late multi-processor suites on four processors, the serial
# bring-up, and the limits of the command line against four present processors.
SMP4_SUITES = "cpuhp,cpuhp_register,smp_live,wq_core,wq_flush,wq_life,rcu_tree,softirq,stop_machine,n_tty,tty_port,proc_pid,tmpfs_mount,tmpfs_file,file_fault,statfs,irq_affinity,sched_rt_smp,rcu_smp,x86_time_smp,wq_unbound,wq_smp,smp_reruns,sched_smp_live"
CHECKS += [
    BootCheck(
        name="boot:smp4-late-suites",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append(SMP4_SUITES),
        expect=(r"smp: Bringing up secondary CPUs \.\.\.", r"smp: Brought up 1 node, 4 CPUs",
                r"smpboot: Total of 4 processors activated \(\d+\.\d{2} BogoMIPS\)",
                r"IPI shorthand broadcast: enabled",
                r"ktest: ok cpuhp\.down_and_up_again",
                r"ktest: ok smp_live\.call_single_runs_on_each_processor",
                r"ktest: summary \d+ passed, 0 failed"),
        # The processors' time-stamp counters agree: no warp turns the TSC off.
        forbid=CRASHES + (r"TSC synchronization \[CPU#\d+ -> CPU#\d+\]:(?! passed)",),
        exit=1,
    ),
    # Balancing with two processors kept out of the domains: the busy threads spread over
    # the other two and never run on the isolated ones.
    BootCheck(
        name="boot:sched-smp-live-isolcpus",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("sched_smp_live", "isolcpus=2-3"),
        expect=(r"ktest: ok sched_smp_live\.busy_threads_started_on_one_processor_spread",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES,
        exit=1,
    ),
    # The domains printed at boot with "sched_verbose": two threads per core give an SMT
    # level under the package; one thread per core makes SMT degenerate; isolated
    # processors attach no domain and the others' top level spans only them.
    BootCheck(
        name="boot:sched-domains-smt-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4,sockets=1,cores=2,threads=2",
              *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("uts", "sched_verbose loglevel=8"),
        expect=(r"CPU0 attaching sched-domain\(s\):", r"domain-0: span=0-1 level=SMT",
                r"domain-1: span=0-3 level=PKG", r"CPU2 attaching sched-domain\(s\):",
                r"domain-0: span=2-3 level=SMT", r"root domain span: 0-3",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"ERROR: ",),
        exit=1,
    ),
    BootCheck(
        name="boot:sched-domains-pkg-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("uts", "sched_verbose loglevel=8"),
        expect=(r"CPU0 attaching sched-domain\(s\):", r"domain-0: span=0-3 level=PKG",
                r"root domain span: 0-3", r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"ERROR: ", r"level=SMT"),
        exit=1,
    ),
    BootCheck(
        name="boot:sched-domains-isolcpus-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("uts", "sched_verbose loglevel=8 isolcpus=2-3"),
        expect=(r"CPU0 attaching sched-domain\(s\):", r"domain-0: span=0-1 level=PKG",
                r"CPU2 attaching NULL sched-domain\.", r"CPU3 attaching NULL sched-domain\.",
                r"root domain span: 0-1", r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"ERROR: ", r"span=0-3"),
        exit=1,
    ),
    # Tree RCU on four processors with its grace periods slowed at start and clean-up.
    BootCheck(
        name="boot:rcu-live-gp-delays-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("rcu_live,rcu_smp", "rcutree.gp_init_delay=3 rcutree.gp_cleanup_delay=3"),
        expect=(r"smp: Brought up 1 node, 4 CPUs",
                r"\tRCU debug GP init slowdown 3 jiffies\.",
                r"\tRCU debug GP cleanup slowdown 3 jiffies\.",
                r"ktest: ok rcu_live\.callbacks_from_every_context_once_in_order_after_a_grace_period",
                r"ktest: ok rcu_smp\.callback_waits_for_processors_that_never_schedule",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
] + [
    BootCheck(
        name=f"boot:smp4-{name}",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4"),
        append=EARLY_SERIAL + " panic=-1 " + option,
        expect=(r"smp: Bringing up secondary CPUs \.\.\.", rf"smp: Brought up 1 node, {cpus}",
                *extra),
        exit=0,
    ) for name, option, cpus, extra in (
        ("serial", "cpuhp.parallel=0", "4 CPUs", (r"smpboot: Total of 4 processors activated",)),
        ("nosmp", "nosmp", "1 CPU(?!s)", ()),
        ("nr_cpus", "nr_cpus=2", "2 CPUs", ()),
        # Two present processors never booted: the broadcast is still announced, but calls
        # to all others go out by mask.
        ("maxcpus", "maxcpus=2", "2 CPUs", (r"IPI shorthand broadcast: enabled",)),
    )
]

# A processor that is not AMD's, with MONITOR/MWAIT: a processor taken down parks in MWAIT
# on its record (the MWAIT choice itself has table rows), and comes back from there; the
# hot-plug walk runs through it again and again.
CHECKS += [
    BootCheck(
        name="boot:smp-mwait-parking",
        qemu=("-machine", "q35", "-cpu", "max,vendor=GenuineIntel", "-m", "512M", "-smp", "4",
              *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("smpboot,cpuhp,smp_live"),
        expect=(r"smpboot: CPU0: Intel ",
                r"ktest: ok smpboot\.dead_processor_parks_and_clears_its_record",
                r"ktest: ok cpuhp\.down_and_up_again",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES,
        exit=1,
    ),
]

# Eight processors: all of them come up, and the multi-processor reruns and the hot-plug
# walk pass with them.
CHECKS += [
    BootCheck(
        name="boot:smp8-reruns",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "8", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("smp_reruns,cpuhp,smp_live"),
        expect=(r"smp: Brought up 1 node, 8 CPUs",
                r"smpboot: Total of 8 processors activated \(\d+\.\d{2} BogoMIPS\)",
                r"ktest: ok smp_reruns\.lock_forms_give_exact_totals",
                r"ktest: ok cpuhp\.down_and_up_again",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES,
        exit=1,
    ),
]

# SMT off from the command line: on two threads per core the second threads come up once
# and go down again; without threads the parameter changes nothing.
CHECKS += [
    BootCheck(
        name=f"boot:smt-{name}",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", smp),
        append=EARLY_SERIAL + " panic=-1 " + option,
        expect=(*lines, r"smp: Bringing up secondary CPUs \.\.\.", rf"smp: Brought up 1 node, {cpus}"),
        forbid=CRASHES + (r"SMT: CPU\d+ stays online",),
        exit=0,
    ) for name, smp, option, lines, cpus in (
        ("nosmt", "4,sockets=1,cores=2,threads=2", "nosmt", (r"SMT: disabled",), "2 CPUs"),
        ("nosmt-force", "4,sockets=1,cores=2,threads=2", "nosmt=force", (r"SMT: Force disabled",),
         "2 CPUs"),
        ("nosmt-no-threads", "4", "nosmt", (r"SMT: disabled",), "4 CPUs"),
        ("threads-on", "4,sockets=1,cores=2,threads=2", "", (), "4 CPUs"),
    )
]

# Stopping the others at a panic while one of them spins with interrupts off: the NMI
# fall-back reaches it; without NMIs ("nonmi_ipi") the panic still ends.
CHECKS += [
    BootCheck(
        name=f"boot:smp-stop-{name}",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=f"{EARLY_SERIAL} ktest=reboot_trigger ktest_reboot=panic_spin panic=0 {option}".rstrip(),
        expect=(r"Kernel panic - not syncing: ktest_reboot",
                r"---\[ end Kernel panic - not syncing: ktest_reboot", *extra),
        forbid=(r"Oops", r"BUG:", r"general protection fault") + forbid,
        exit=None,
        timeout=90,
    ) for name, option, extra, forbid in (
        ("nmi", "", (r"Shutting down cpus with NMI",), ()),
        ("nonmi", "nonmi_ipi", (), (r"Shutting down cpus with NMI",)),
    )
]

# The mapping suites on four processors, with and without address-space randomisation.
CHECKS += [
    BootCheck(
        name=f"boot:vm-mmap-smp4{suffix}",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("vm_mmap,vm_vma", option),
        expect=(r"ktest: ok vm_mmap\.layout_randomised", r"ktest: ok vm_vma\.munmap_table",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ) for suffix, option in (("", ""), ("-norandmaps", "norandmaps"))
]

# The driver core: its suites on four processors; "deferred_probe_timeout=0" makes optional
# dependencies fail from the late stage on; the production image sets the core up before the
# initcalls without a failure line; a restart shuts devices down, then the system core.
DRIVER_CORE_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT)
CHECKS += [
    BootCheck(
        name="boot:driver-core-smp4",
        qemu=DRIVER_CORE_QEMU,
        image="orvex-test.img",
        append=ktest_append("driver_core,devres"),
        expect=(r"ktest: ok driver_core\.deferral_during_another_binding_retried_at_once",
                r"ktest: ok devres\.rounds_leave_no_slabs", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    BootCheck(
        name="boot:deferred-probe-timeout-0",
        qemu=DRIVER_CORE_QEMU,
        image="orvex-test.img",
        append=ktest_append("driver_core", "deferred_probe_timeout=0"),
        expect=(r"dca_ok dca0: deferred probe timeout, ignoring dependency",
                r"ktest: ok driver_core\.attach_of_deferring_device_and_timeout_state",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    BootCheck(
        name="boot:driver-init",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append=EARLY_SERIAL + " panic=-1 loglevel=8 initcall_debug",
        expect=(r"initcall deferred_probe_initcall\+0x0/0x[0-9a-f]+ returned 0",),
        forbid=CRASHES + (r"\w+\(\) failed: -?\d+", r"Device '.*' does not have a release\(\) function"),
        exit=0,
    ),
    BootCheck(
        name="boot:restart-shuts-devices-down",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "256M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=f"{EARLY_SERIAL} ktest=driver_core_reboot,reboot_trigger ktest_reboot=restart initcall_debug",
        expect=(r"dcrb_drv dcrb0: shutdown\s[\s\S]*dcrb_drv dcrb0: shut down\s[\s\S]*"
                r"PM: Calling dcore_reboot_syscore_shutdown[\s\S]*dcore_reboot: system core shut down[\s\S]*"
                r"reboot: Restarting system",),
        exit=0,
        timeout=60,
    ),
]

# Signal frames without the extended state: the largest frame is 736 + 15 + (512 + 112) + 63,
# rounded to 16, and the frame suite runs on FXSAVE alone. The fatal-signal report turned
# on from the command line.
CHECKS += [
    BootCheck(
        name="boot:signal-frame-qemu64",
        qemu=("-machine", "q35", "-cpu", "qemu64", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("signal_frame"),
        expect=(r"signal: max sigframe size: 1440(?!\d)", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    BootCheck(
        name="boot:print-fatal-signals",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("signal_deliver", "print-fatal-signals=1"),
        expect=(r"ktest_segv: potentially unexpected fatal signal 11\.",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"ktest_term: potentially unexpected",),
        exit=1,
    ),
]

# The tick as a timer, booted each way: high resolution with tickless idle on every
# processor by default; tickless low resolution with "highres=off"; high resolution with a
# tick that never stops with "nohz=off"; a processor without an always-running local timer
# stays periodic. The high-resolution timer suite on four processors, and the skewed tick.
TICK_QEMU = ("-machine", "q35", "-m", "512M", *DEBUG_EXIT)
CHECKS += [
    BootCheck(
        name=f"boot:tick-{name}",
        qemu=TICK_QEMU + ("-cpu", cpu, "-smp", smp),
        image="orvex-test.img",
        append=ktest_append(suites, option),
        expect=tuple(rf"tick_nohz: cpu {n} {mode}" for n in range(int(smp))) + extra +
        (r"ktest: summary \d+ passed, 0 failed",),
        exit=1,
    ) for name, cpu, smp, suites, option, mode, extra in (
        ("highres", "max", "2", "tick_nohz,futex", "",
         r"hres 1 nohz 1 resolution 1 nohz_active 1",
         (r"futex hash table entries: 512 \(order: 3, 32768 bytes, linear\)",)),
        ("highres-off", "max", "2", "tick_nohz", "highres=off",
         r"hres 0 nohz 1 resolution 4000000 nohz_active 1", ()),
        ("nohz-off", "max", "2", "tick_nohz", "nohz=off",
         r"hres 1 nohz 0 resolution 1 nohz_active 0", ()),
        ("qemu64", "qemu64", "2", "tick_nohz", "",
         r"hres 0 nohz 0 resolution 4000000 nohz_active 0", ()),
        ("skew-smp4", "max", "4", "tick_nohz,hrtimer,futex", "skew_tick=1",
         r"hres 1 nohz 1 resolution 1 nohz_active 1",
         (r"tick_nohz: cpu 3 ticks 1500000 ns after the boundary",
          r"futex hash table entries: 1024 \(order: 4, 65536 bytes, linear\)",
          r"ktest: ok hrtimer\.offlined_cpu_timers_fire_elsewhere")),
    )
]


# Long-term pins with a movable zone (the upper gigabyte of two): the lookup suite on four
# processors moves pinned pages out of that zone.
CHECKS += [
    BootCheck(
        name="boot:gup-movable",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "4", "-m", "2G", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("vm_gup", "movablecore=1G"),
        expect=(r"vm_gup: long-term pins moved their pages out of the movable zone",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES,
        exit=1,
    ),
]


# The legacy system-call page in each mode: the page table as the processor sees it once the
# boot has ended in its panic (mapped user-readable and no-execute only with "emulate"), the
# vsyscall suite in the two other modes, and the vDSO suite with a clock source that user
# space cannot read and on four processors.
VSYSCALL_ADDR = 0xffffffffff600000


def vsyscall_tlb(mode):
    def verify(work, log):
        tlb = tlb_entries(work)
        if not tlb:
            return ["no page-table dump from the monitor"]
        flags = tlb.get(VSYSCALL_ADDR)
        if mode != "emulate":
            return [] if flags is None else [f"{VSYSCALL_ADDR:#x} mapped ({flags}) in {mode} mode"]
        if flags is None:
            return [f"{VSYSCALL_ADDR:#x} not mapped in emulate mode"]
        if "U" not in flags or "X" not in flags or "W" in flags:
            return [f"{VSYSCALL_ADDR:#x} has {flags}, should be user, read-only, no-execute"]
        return []
    return verify


VSYSCALL_QEMU = ("-machine", "q35", "-cpu", "max", "-m", "512M")
CHECKS += [
    *[BootCheck(
        name=f"boot:vsyscall-page-{mode}",
        qemu=VSYSCALL_QEMU,
        append=f"{EARLY_SERIAL} {option}".rstrip(),
        monitor=((PANIC_LINE, "info tlb"),),
        expect=(PANIC_LINE,),
        verify=vsyscall_tlb(mode),
        timeout=60,
    ) for mode, option in (("xonly", ""), ("none", "vsyscall=none"), ("emulate", "vsyscall=emulate"))],
    *[BootCheck(
        name=f"boot:vsyscall-{mode}",
        qemu=VSYSCALL_QEMU + DEBUG_EXIT,
        image="orvex-test.img",
        append=ktest_append("vsyscall", f"vsyscall={mode}"),
        expect=(rf"vsyscall: mode {number}\b", r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ) for mode, number in (("none", 2), ("emulate", 0))],
    BootCheck(
        name="boot:vdso-hpet",
        qemu=VSYSCALL_QEMU + DEBUG_EXIT,
        image="orvex-test.img",
        append=ktest_append("vdso", "clocksource=hpet"),
        expect=(r"clocksource: Switched to clocksource hpet",
                r"vdso: readers checked in clock mode none",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
    BootCheck(
        name="boot:vdso-smp4",
        qemu=VSYSCALL_QEMU + ("-smp", "4") + DEBUG_EXIT,
        image="orvex-test.img",
        append=ktest_append("vdso,vsyscall,posix_timers"),
        expect=(r"ktest: ok vdso\.readers_agree_with_the_system_call",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
]


# The 8250 driver and the ttyS console, with no early console: the serial log holds the whole
# boot log, replayed from its first line when ttyS0 registers.
SERIAL_APPEND = "console=ttyS0,115200n8 panic=-1"
SERIAL_STARTED = r"Serial: 8250/16550 driver, {} ports, IRQ sharing {}"
TTYS = {0: (r"0x3f8", 4), 1: (r"0x2f8", 3), 2: (r"0x3e8", 4), 3: (r"0x2e8", 3)}


def ttys_line(line):
    port, irq = TTYS[line]
    return rf"serial8250: ttyS{line} at I/O {port} \(irq = {irq}, base_baud = 115200\) is a 16550A"


def four_serials():
    return ("-serial", "stdio", "-serial", "null", "-serial", "null", "-serial", "null")


CHECKS += [
    *[BootCheck(
        name=f"boot:serial8250-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-smp", "2", "-m", "512M"),
        append=SERIAL_APPEND,
        expect=BANNER + (SERIAL_STARTED.format(4, "disabled"), ttys_line(0),
                         r"console \[ttyS0\] enabled", r"Kernel panic"),
        # One serial backend: no other port is announced.
        forbid=CRASHES + (r"ttyS[123] at ",),
        exit=0,
        timeout=120,
    ) for machine in ("q35", "pc")],
    *[BootCheck(
        name=f"boot:serial8250-four-ports-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-smp", "2", "-m", "512M", *four_serials()),
        append=SERIAL_APPEND,
        expect=(SERIAL_STARTED.format(4, "disabled"), *[ttys_line(n) for n in range(4)],
                r"Kernel panic"),
        exit=0,
        timeout=120,
    ) for machine in ("q35", "pc")],
    # The early console comes before the driver's lines and is retired after ttyS0; a second
    # "earlycon=" is ignored.
    BootCheck(
        name="boot:serial8250-earlycon",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append="earlycon=uart8250,io,0x3f8,115200n8 earlycon=uart,io,0x2f8,9600 " + SERIAL_APPEND,
        expect=(r"(?s)earlycon: uart8250 at I/O port 0x3f8 \(options '115200n8'\).*"
                r"console \[ttyS0\] enabled.*bootconsole \[uart8250\] disabled.*"
                r"Serial: 8250/16550 driver", ttys_line(0), r"Kernel panic"),
        forbid=CRASHES + (r"earlycon: uart\d* at I/O port 0x2f8",),
        exit=0,
        timeout=120,
    ),
    # The driver's parameters.
    BootCheck(
        name="boot:serial8250-nr-uarts-2",
        qemu=("-machine", "pc", "-cpu", "max", "-smp", "2", "-m", "512M", *four_serials()),
        append="8250.nr_uarts=2 " + SERIAL_APPEND,
        expect=(SERIAL_STARTED.format(2, "disabled"), ttys_line(0), ttys_line(1), r"Kernel panic"),
        forbid=CRASHES + (r"ttyS[23] at ",),
        exit=0,
        timeout=120,
    ),
    BootCheck(
        name="boot:serial8250-nr-uarts-8",
        qemu=("-machine", "pc", "-cpu", "max", "-smp", "2", "-m", "512M", *four_serials()),
        append="8250.nr_uarts=8 " + SERIAL_APPEND,
        expect=(SERIAL_STARTED.format(4, "disabled"), ttys_line(3), r"Kernel panic"),
        forbid=CRASHES + (r"ttyS[4-7]",),
        exit=0,
        timeout=120,
    ),
    # No ports: the driver does not start and ttyS0 never appears; the boot log still comes
    # out through the early console.
    BootCheck(
        name="boot:serial8250-nr-uarts-0",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append=EARLY_SERIAL + " 8250.nr_uarts=0 " + SERIAL_APPEND,
        expect=(r"Kernel command line: ", r"Kernel panic"),
        forbid=CRASHES + (r"ttyS0 at ", r"Serial: 8250/16550 driver", r"console \[ttyS0\]"),
        exit=0,
        timeout=120,
    ),
    BootCheck(
        name="boot:serial8250-share-irqs",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append="8250.share_irqs=1 " + SERIAL_APPEND,
        expect=(SERIAL_STARTED.format(4, "enabled"), ttys_line(0), r"Kernel panic"),
        exit=0,
        timeout=120,
    ),
    # The terminal core's suites with four processors: opens and closes from several
    # threads, the flip buffer's worker and the ldisc semaphore's waiters on other processors.
    BootCheck(
        name="boot:tty-core-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("tty_core,tty_buffer,tty_ldisc"),
        expect=(r"ktest: ok tty_core\.opens_from_threads_keep_count",
                r"ktest: ok tty_buffer\.flush_waits_for_the_worker",
                r"ktest: ok tty_ldisc\.semaphore_writer_time_out_grants_readers",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"tty->count\(",),
        exit=1,
    ),
    # The driver's suites with four processors.
    BootCheck(
        name="boot:serial8250-suites-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("serial8250,serial8250_em485"),
        expect=(r"ktest: ok serial8250\.console_write_during_oops_passes_a_held_lock",
                r"ktest: ok serial8250_em485\.write_during_the_stop_wait_keeps_sending",
                r"ktest: summary \d+ passed, 0 failed"),
        exit=1,
    ),
]


# A shell on ttyS0: a static busybox /init keeps an interactive ash on the console line,
# and a serial session of the runner talks to it.
SHELL_INIT = """#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while :; do setsid cttyhack sh; done
"""


def shell_archive(work):
    tree = busybox_archive_tree(SHELL_INIT)
    tree.update({"proc": None, "sys": None, "dev": None, "tmp": None})
    return cpio_archive(tree, work / "initrd.cpio")


def shell_script(session):
    problems = []
    session.wait_for(serial_session.PROMPT, timeout=120)
    # The last boot messages (clock refinements) come out in the first seconds.
    time.sleep(3)
    expected = (("echo $((6*7))", "42"), ("tty", "/dev/ttyS0"),
                ("cat /sys/class/tty/console/active", "ttyS0"),
                ("cd /sys/class/tty/ttyS0 && for v in 1 4 8 14 10; do echo $v > rx_trig_bytes;"
                 " cat rx_trig_bytes; done | tr '\\n' ' '; cd /", "1 4 8 14 8 "))
    for command, answer in expected:
        out = session.run(command)
        if out.strip() != answer.strip():
            problems.append(f"{command!r} printed {out!r}, not {answer!r}")
    if "job control turned off" in session.buffer:
        problems.append("ash started without job control")
    # A 64 KiB paste into cat, ended by ^D, arrives whole: the FIFO and QEMU's back-pressure
    # lose nothing.
    paste = paste_text(64 * 1024)
    session.send("cat > /tmp/p\n")
    time.sleep(1)
    for i in range(0, len(paste), 4096):
        session.send(paste[i:i + 4096].decode())
    session.send("\x04")
    out = session.run("md5sum < /tmp/p", timeout=180)
    digest = hashlib.md5(paste).hexdigest()
    if digest not in out:
        problems.append(f"the paste's md5sum is {out.strip()!r}, not {digest}")
    return problems


def paste_text(size):
    """`size` bytes of printable lines of 64 characters, each ended by a newline."""
    rng = __import__("random").Random(70)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-+"
    lines = []
    while sum(len(x) for x in lines) < size:
        lines.append("".join(rng.choice(alphabet) for _ in range(63)) + "\n")
    return "".join(lines)[:size - 1].encode() + b"\n"


# The sessions running beside their boots, by work directory.
_sessions = {}

# A session that ends by writing a line to the second port, the runner's console (so that
# ttyS1 also carries data to the host).
TTYS1_FINISH = "echo shell-session-$((6*7)) > /dev/ttyS1"


def start_session(work, script, finish="reboot -f"):
    """Starts `script` on ttyS0 of the boot in `work`; returns QEMU's arguments for the
    line."""
    sock = work / "ttyS0.sock"
    thread = serial_session.SessionThread(sock, work / "session.log", script, finish=finish)
    _sessions[work] = thread
    thread.start()
    return serial_session.qemu_serial_args(sock)


def session_problems(work, log=None):
    """What the session of the boot in `work` found, with the end of its transcript."""
    thread = _sessions.pop(work)
    thread.join(timeout=30)
    problems = list(thread.problems)
    transcript = work / "session.log"
    if problems and transcript.exists():
        problems.append("serial transcript ends: " + transcript.read_text()[-1500:])
    return problems


def shell_setup(work):
    return start_session(work, shell_script, TTYS1_FINISH) + ["-serial", "stdio"]


CHECKS += [
    BootCheck(
        name="boot:serial8250-shell",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append="console=ttyS0,115200n8 loglevel=4",
        initrd=shell_archive,
        setup=shell_setup,
        verify=session_problems,
        expect=(r"shell-session-42",),
        timeout=240,
        # The line discipline and the device-node filesystem the shell needs.
        requires=("n_tty_init", "devtmpfs_mount", "begin_new_exec"),
    ),
]


# Line settings as QEMU's UART sees them: stty's changes reach its parameter trace, and a
# break from a static program (TCSBRK 0) raises and drops LCR's break bit.
SEND_BREAK_C = "#include <termios.h>\nint main(void) { return tcsendbreak(0, 0) != 0; }\n"


def line_settings_archive(work):
    src, prog = work / "send_break.c", work / "send_break"
    src.write_text(SEND_BREAK_C)
    subprocess.run(["cc", "-static", "-O2", "-o", str(prog), str(src)], check=True)
    tree = busybox_archive_tree(SHELL_INIT)
    tree.update({"proc": None, "sys": None, "dev": None, "tmp": None,
                 "bin/send_break": prog})
    return cpio_archive(tree, work / "initrd.cpio")


def line_settings_script(session):
    session.wait_for(serial_session.PROMPT, timeout=120)
    time.sleep(3)
    problems = []
    # Both changes on one line: the shell's answer comes back at the restored settings.
    out = session.run("stty 9600 cs7 parenb cstopb; stty 115200 cs8 -parenb -cstopb; "
                      "send_break; echo break=$?")
    if "break=0" not in out:
        problems.append(f"send_break printed {out!r}")
    return problems


def line_settings_setup(work):
    return start_session(work, line_settings_script, TTYS1_FINISH) + [
        "-serial", "stdio", "-D", str(work / "trace.log"),
        "-trace", "serial_update_parameters", "-trace", "serial_write"]


def line_settings_verify(work, log):
    problems = session_problems(work)
    trace = (work / "trace.log").read_text() if (work / "trace.log").exists() else ""
    params = re.findall(r"serial_update_parameters baudrate=(\d+) parity='(\w)' "
                        r"data=(\d+) stop=(\d+)", trace)
    if ("9600", "E", "7", "2") not in params:
        problems.append(f"no 9600 7E2 line in the trace: {params[-6:]}")
    else:
        after = params[params.index(("9600", "E", "7", "2")) + 1:]
        if ("115200", "N", "8", "1") not in after:
            problems.append(f"the line was not restored to 115200 8N1: {after[:6]}")
    # LCR writes (register 3): the break bit goes up, then down again.
    lcr = [int(v, 16) for v in re.findall(
        r"serial_write write addr 0x0?3 val 0x([0-9a-f]+)", trace)]
    raised = [i for i, v in enumerate(lcr) if v & 0x40]
    if not raised:
        sample = [line for line in trace.splitlines() if "serial_write" in line][-3:]
        problems.append(f"LCR's break bit was never set; LCR values {lcr[-8:]}, last writes {sample}")
    elif not any(not (v & 0x40) for v in lcr[raised[-1] + 1:]):
        problems.append("LCR's break bit was not cleared after the break")
    return problems


CHECKS += [
    BootCheck(
        name="boot:serial8250-line-settings",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append="console=ttyS0,115200n8 loglevel=4",
        initrd=line_settings_archive,
        setup=line_settings_setup,
        verify=line_settings_verify,
        expect=(r"shell-session-42",),
        timeout=240,
        requires=("n_tty_init", "devtmpfs_mount", "begin_new_exec"),
    ),
]


# The shell milestone's acceptance run: a scripted session on ttyS0 of the production
# image, with busybox's ash as the user sees it under `make run`.
ZEROS_1M_MD5 = hashlib.md5(bytes(1 << 20)).hexdigest()


def run_archive_tree():
    """The tree of `make run`'s archive: the shell's, with a mount point and root's
    account."""
    tree = busybox_archive_tree(SHELL_INIT)
    tree.update({"proc": None, "sys": None, "dev": None, "tmp": None, "mnt": None,
                 "root": None, "etc": None, "etc/passwd": "root:x:0:0:root:/root:/bin/sh\n",
                 "etc/group": "root:x:0:\n"})
    return tree


def run_archive(work):
    return cpio_archive(run_archive_tree(), work / "initrd.cpio")


def _status_after(session, keys, settle=1.0):
    """Sends `keys` (a foreground command and the control characters that end it) and
    returns the exit status the shell records for it."""
    session.send(keys[0])
    for k in keys[1:]:
        time.sleep(settle)
        session.send(k)
    time.sleep(settle)
    return session.run("echo $st", before="st=$?").strip()


def acceptance_script(session):
    problems = []
    session.wait_for(serial_session.PROMPT, timeout=120)
    time.sleep(3)

    def expect(command, check, what, timeout=60.0):
        out = session.run(command, timeout=timeout)
        if not check(out):
            problems.append(f"{command!r}: {what}; printed {out[-400:]!r}")
        return out

    def lines(out):
        return [ln.split() for ln in out.splitlines() if ln.strip()]

    expect("ls /", lambda o: {"bin", "dev", "proc", "sys"} <= set(o.split()),
           "bin, dev, proc and sys not all listed")
    shell_pid = session.run("echo $$").strip()
    expect("cat /proc/self/status",
           lambda o: "Name:\tcat" in o and f"PPid:\t{shell_pid}\n" in o + "\n",
           f"no \"Name:\\tcat\" or no \"PPid:\\t{shell_pid}\"")
    expect("echo hello | tr a-z A-Z", lambda o: o.strip() == "HELLO", "not HELLO")

    st = _status_after(session, ["sleep 100\n", "\x03"])
    if st != "130":
        problems.append(f"sleep ended by ^C left status {st!r}, not 130")
    session.send("sleep 100\n")
    time.sleep(1)
    session.send("\x1a")
    time.sleep(1)
    expect("jobs", lambda o: "Stopped" in o, "no stopped job")
    st = _status_after(session, ["fg\n", "\x03"])
    if st != "130":
        problems.append(f"the stopped sleep, resumed and ended by ^C, left {st!r}, not 130")
    # Two command lines: the interactive shell ignores SIGTERM and its child puts the
    # default back after the fork, so a SIGTERM sent on the same line may come first and
    # is then rightly discarded.
    session.run("sleep 100 & :")
    expect("kill $!; wait $!; echo $?",
           lambda o: o.strip().endswith("143"), "a killed background sleep did not give 143")
    expect("false; echo $?", lambda o: o.strip() == "1", "false did not give 1")
    expect("sh -c 'exit 7'; echo $?", lambda o: o.strip() == "7", "exit 7 did not give 7")

    expect("head -1 /proc/meminfo", lambda o: o.startswith("MemTotal:"),
           "meminfo does not start with MemTotal:")
    expect("grep -c ^processor /proc/cpuinfo", lambda o: o.strip() == "2",
           "not two processors")
    expect("free", lambda o: "Mem:" in o, "free printed no Mem: line")
    expect("uptime", lambda o: "load average" in o, "uptime printed no load average")
    expect("top -b -n1", lambda o: "PID" in o and "init" in o, "top listed no init")
    expect("ps -o pid,ppid,stat,vsz,rss,comm,args",
           lambda o: any(f and f[0] == "1" and "init" in " ".join(f) for f in lines(o)),
           "ps did not list PID 1 as init")
    expect("ls -l /proc/self/fd",
           lambda o: all(re.search(rf" {n} -> /dev/ttyS0", o) for n in (0, 1, 2)),
           "0, 1 and 2 are not on /dev/ttyS0")

    expect("mount -t tmpfs tmpfs /mnt && echo mounted", lambda o: o.strip() == "mounted",
           "the tmpfs mount failed")
    expect("dd if=/dev/zero of=/mnt/z bs=4096 count=256 2>/dev/null; wc -c < /mnt/z",
           lambda o: o.strip() == "1048576", "the file is not 1048576 bytes")
    expect("md5sum /mnt/z", lambda o: ZEROS_1M_MD5 in o, f"md5sum is not {ZEROS_1M_MD5}")
    expect("mount", lambda o: re.search(r"^tmpfs on /mnt type tmpfs", o, re.M),
           "mount does not list the tmpfs on /mnt")

    # Leaving the shell hangs the line up; init's loop starts a fresh one.
    session.send("exit\n")
    session.wait_for(r"built-in shell \(ash\)", timeout=60)
    session.wait_for(serial_session.PROMPT, timeout=60)
    time.sleep(1)
    expect("echo again", lambda o: o.strip() == "again", "no working shell after exit")
    return problems


def acceptance_setup(work):
    return start_session(work, acceptance_script)


CHECKS += [
    BootCheck(
        name=f"boot:shell-acceptance-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-smp", "2", "-m", "512M"),
        append="console=ttyS0,115200n8",
        initrd=run_archive,
        setup=acceptance_setup,
        verify=session_problems,
        timeout=300,
        requires=("n_tty_init", "devtmpfs_mount", "begin_new_exec"),
    )
    for machine in ("q35", "pc")
]


# The character devices: their suites on four processors, and the production image's busybox
# /init looking at the nodes devtmpfs made, then switching the log's time stamps off: the
# console's next line has none. Neither major is refused on the way.
CHARDEV_SUITES = "misc,uevent,kmsg_dump,kmsg,memdev,random_dev,params_sysfs"
CHARDEV_INIT = """#!/bin/sh
export PATH=/bin
mkdir -p /dev /proc /sys
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
nodes=$(ls -l /dev/null /dev/zero /dev/port /dev/kmsg | awk '{ print $1 "," $5 $6 }' | tr '\\n' ' ')
echo "<3>chardev: nodes $nodes" > /dev/kmsg
echo "<3>chardev: time $(cat /sys/module/printk/parameters/time)" > /dev/kmsg
echo N > /sys/module/printk/parameters/time
echo "<3>chardev: after the switch" > /dev/kmsg
exit 0
"""
MAJOR_REFUSED = (r"unable to get major \d+ for memory devs", r"unable to get major \d+ for misc devices")


def stamp_dropped(work, log):
    """The line before the switch carries a time stamp, the one after it none."""
    problems = []
    if not re.search(r"^\[\s*\d+\.\d{6}\] chardev: time Y\r?$", log, re.M):
        problems.append("no time-stamped line before the switch")
    if not re.search(r"^chardev: after the switch\r?$", log, re.M):
        problems.append("the line after the switch is not free of a time stamp")
    return problems


CHECKS += [
    BootCheck(
        name="boot:chardev-suites-smp4",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append(CHARDEV_SUITES),
        expect=(r"ktest: ok misc\.fixed_minor_is_exclusive", r"ktest: ok misc\.dynamic_minor_comes_back",
                r"ktest: ok misc\.open_finds_device_or_asks_module",
                r"ktest: ok uevent\.environment_and_sequence", r"ktest: ok uevent\.limits_fail_and_send_nothing",
                r"ktest: ok uevent\.uevent_file_synthesizes_events",
                r"ktest: ok kmsg_dump\.oops_reaches_dumper", r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + MAJOR_REFUSED,
        exit=1,
    ),
    BootCheck(
        name="boot:chardev-production",
        qemu=("-machine", "q35", "-cpu", "max", "-smp", "2", "-m", "512M"),
        append=EARLY_SERIAL + " console=ttyS0 panic=-1",
        initrd=lambda work: cpio_archive(busybox_archive_tree(CHARDEV_INIT), work / "initrd.cpio"),
        expect=(r"Run /init as init process",
                r"chardev: nodes crw-r--r--,1,11 crw-rw-rw-,1,3 crw-------,1,4 crw-rw-rw-,1,5 ",
                r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"),
        forbid=CRASHES + MAJOR_REFUSED,
        verify=stamp_dropped,
        exit=0,
        timeout=120,
        requires=("begin_new_exec", "devtmpfs_mount"),
    ),
]

# Vectors on four running processors, with the APIC set-up of each one told: the secondary
# processors keep the 8259's ExtINT masked, their tables hold what they should, and an
# interrupt moves between processors with its old vector released by the old one's tick.
CHECKS += [
    BootCheck(
        name=f"boot:vector-smp4-{machine}",
        qemu=("-machine", machine, "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("vector_smp", "apic=verbose"),
        expect=(r"Masked ExtINT on CPU#1", r"Masked ExtINT on CPU#2", r"Masked ExtINT on CPU#3",
                r"smp: Brought up 1 node, 4 CPUs",
                r"ktest: ok vector_smp\.online_tables",
                r"ktest: ok vector_smp\.move_between_processors",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"Enabled ExtINT on CPU#[1-9]",),
        exit=1,
    ) for machine in ("q35", "pc")
]


# The log's timestamps come from the scheduler clock: they never decrease and move past 0
# once the counter's clock runs (a boot whose early calibration failed switches from the
# tick count to the counter late, and must not step back then); with the counter marked
# unstable the filtered clock keeps them in order. Under -icount, with the real-time clock
# following the virtual one, two boots give the same timestamps line for line.
LOG_STAMP = re.compile(r"^\[\s*(\d+)\.(\d{6})\] ", re.M)


def log_stamps(log):
    return [int(s) * 1000000 + int(us) for s, us in LOG_STAMP.findall(log.replace("\r", ""))]


def stamps_in_order(work, log):
    stamps = log_stamps(log)
    if len(stamps) < 20:
        return [f"only {len(stamps)} timestamped lines"]
    back = [(a, b) for a, b in zip(stamps, stamps[1:]) if b < a]
    problems = [f"timestamp {b} us after {a} us" for a, b in back[:3]]
    if stamps[-1] == 0:
        problems.append("every timestamp is 0")
    return problems


STAMP_ICOUNT_QEMU = (*ICOUNT_QEMU, "-rtc", "clock=vm,base=2026-01-01T00:00:00")
STAMP_APPEND = EARLY_SERIAL + " panic=-1"


def stamps_repeat(work, log):
    problems = stamps_in_order(work, log)
    qemu = os.environ.get("QEMU", "qemu-system-x86_64")
    image = Path(__file__).resolve().parent.parent / "build" / "orvex.img"
    args = [qemu, *STAMP_ICOUNT_QEMU, "-nographic", "-monitor", "none", "-no-reboot",
            "-kernel", str(image), "-append", STAMP_APPEND]
    try:
        out = subprocess.run(args, capture_output=True, text=True, errors="replace",
                             timeout=240).stdout
    except subprocess.TimeoutExpired:
        return problems + ["the second boot did not finish"]
    first, second = log_stamps(log), log_stamps(out)
    if first != second:
        at = next((i for i, (a, b) in enumerate(zip(first, second)) if a != b),
                  min(len(first), len(second)))
        problems.append(f"the second boot's timestamps differ from line {at} "
                        f"({len(first)} and {len(second)} lines)")
    return problems


CHECKS += [
    BootCheck(
        name="boot:sched-clock-log-timestamps",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M"),
        append=STAMP_APPEND,
        # On a loaded host the watchdog may find the counter off before the clock's late
        # start-up: the clock then stays filtered, and the timestamps are just as ordered.
        expect=(r"sched_clock: Marking stable \(|tsc: Marking TSC unstable due to",
                r"Kernel panic - not syncing: No working init"),
        verify=stamps_in_order,
        exit=0,
    ),
    BootCheck(
        name="boot:sched-clock-icount-timestamps-repeat",
        qemu=STAMP_ICOUNT_QEMU,
        append=STAMP_APPEND,
        expect=(r"sched_clock: Marking stable \(", r"Kernel panic - not syncing: No working init"),
        verify=stamps_repeat,
        exit=0,
        timeout=300,
    ),
    BootCheck(
        name="boot:sched-clock-tsc-unstable",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "2"),
        append=STAMP_APPEND + " tsc=unstable",
        expect=(r"tsc: Marking TSC unstable due to boot parameter",
                r"Kernel panic - not syncing: No working init"),
        forbid=CRASHES + (r"sched_clock: Marking stable",),
        verify=stamps_in_order,
        exit=0,
    ),
]


# The scheduler clock in its filtered form on four processors: "tsc=unstable" keeps it from
# trusting the counter, and every processor's clock still never steps back.
CHECKS += [
    BootCheck(
        name="boot:sched-clock-smp4-tsc-unstable",
        qemu=("-machine", "q35", "-cpu", "max", "-m", "512M", "-smp", "4", *DEBUG_EXIT),
        image="orvex-test.img",
        append=ktest_append("sched_clock_live", "tsc=unstable"),
        expect=(r"tsc: Marking TSC unstable due to boot parameter",
                r"smp: Brought up 1 node, 4 CPUs",
                r"ktest: ok sched_clock_live\.local_clock_never_steps_back_on_any_processor",
                r"ktest: ok sched_clock_live\.the_clock_is_stable_only_with_a_stable_counter",
                r"ktest: summary \d+ passed, 0 failed"),
        forbid=CRASHES + (r"sched_clock: Marking stable",),
        verify=stamps_in_order,
        exit=1,
    ),
]
