#!/usr/bin/env python3
"""Assemble the bootable image: real-mode set-up sectors, the 32/64-bit stub and the flat
kernel, with the header fields and the stub's record filled in."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

STUB_MAGIC = b"ORVXSTUB"


def flat_binary(objcopy, elf, extra=()):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.bin")
        subprocess.run([objcopy, "-O", "binary", *extra, elf, out], check=True)
        with open(out, "rb") as f:
            return f.read()


def symbols(nm, elf):
    res = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in res.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def pad(data, align):
    return data + b"\0" * (-len(data) % align)


def build(setup, stub, kernel, kernel_syms):
    """Return the image bytes from the three flat parts and the kernel's symbols."""
    if len(setup) % 512 or len(setup) < 1024:
        raise ValueError("set-up must be whole sectors, at least two")
    if setup[0x202:0x206] != b"HdrS":
        raise ValueError("set-up has no boot-protocol header")
    stub = pad(stub, 4096)
    text, end = kernel_syms["_text"], kernel_syms["_end"]
    entry = kernel_syms["startup_64"] - text
    memsz = end - text
    if len(kernel) > memsz:
        raise ValueError("flat kernel larger than its memory size")

    rec = stub.find(STUB_MAGIC)
    if rec < 0:
        raise ValueError("stub record not found")
    stub = bytearray(stub)
    struct.pack_into("<IIII", stub, rec + 8, len(stub), len(kernel), memsz, entry)

    setup = bytearray(setup)
    payload = len(stub) + len(kernel)
    setup[0x1F1] = len(setup) // 512 - 1
    struct.pack_into("<I", setup, 0x1F4, (payload + 15) // 16)
    init_size = (len(stub) + memsz + 4095) & ~4095
    struct.pack_into("<I", setup, 0x260, init_size)
    return bytes(setup) + bytes(stub) + kernel


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--setup", required=True)
    ap.add_argument("--stub", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--objcopy", default="objcopy")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args()
    setup = flat_binary(a.objcopy, a.setup)
    stub = flat_binary(a.objcopy, a.stub)
    kernel = flat_binary(a.objcopy, a.kernel)
    try:
        img = build(setup, stub, kernel, symbols(a.nm, a.kernel))
    except (ValueError, KeyError) as e:
        sys.exit(f"mkimage: {e}")
    tmp = a.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(img)
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
