#!/usr/bin/env python3
"""Makes the relocation table of the real-mode blob from its link's relocations.

The blob is linked at 0 with its relocations kept (--emit-relocs). The kernel copies it to a
physical base below 1 MiB and applies this table:
    u32 count, then count u32 image offsets of 16-bit words that receive the copy's
    real-mode segment (base >> 4): the references to the symbol real_mode_seg;
    u32 count, then count u32 image offsets of 32-bit words to which the base is added: the
    32-bit absolute references to symbols of the image.
16-bit references to other image symbols are offsets inside the copy's segment and PC-relative
ones move with the copy: neither needs a fix-up. Any other kind is refused.

Usage: realmode_relocs.py BLOB.elf -o TABLE
"""

import argparse
import struct
import sys

SHT_SYMTAB, SHT_RELA, SHT_REL = 2, 4, 9
SHN_ABS = 0xfff1
R_X86_64_PC32, R_X86_64_32, R_X86_64_32S, R_X86_64_16, R_X86_64_PC16 = 2, 10, 11, 12, 13
SEGMENT_SYMBOL = "real_mode_seg"


def sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a little-endian 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
    out = []
    for i in range(shnum):
        name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from(
            "<IIQQQQIIQQ", data, shoff + i * shentsize)
        out.append(dict(name=name, type=typ, off=off, size=size, link=link, info=info,
                        entsize=entsize))
    strtab = out[shstrndx]
    for s in out:
        s["name"] = cstr(data, strtab["off"] + s["name"])
    return out


def cstr(data, off):
    return data[off:data.index(b"\0", off)].decode()


def symbols(data, secs, symtab):
    strtab = secs[symtab["link"]]
    out = []
    for off in range(symtab["off"], symtab["off"] + symtab["size"], 24):
        name, info, other, shndx, value, size = struct.unpack_from("<IBBHQQ", data, off)
        out.append((cstr(data, strtab["off"] + name), shndx, value))
    return out


def relocation_table(data):
    """(segment offsets, linear offsets), both sorted."""
    secs = sections(data)
    seg, lin = set(), set()
    for s in secs:
        if s["type"] == SHT_REL:
            raise ValueError(f"{s['name']}: REL relocations are not expected")
        if s["type"] != SHT_RELA:
            continue
        syms = symbols(data, secs, secs[s["link"]])
        for off in range(s["off"], s["off"] + s["size"], 24):
            where, info, _addend = struct.unpack_from("<QQq", data, off)
            kind, sym = info & 0xffffffff, info >> 32
            name, shndx, _value = syms[sym]
            if kind in (R_X86_64_PC32, R_X86_64_PC16):
                continue
            if kind == R_X86_64_16:
                if name == SEGMENT_SYMBOL:
                    seg.add(where)
                elif shndx == SHN_ABS:
                    raise ValueError(f"0x{where:x}: 16-bit reference to absolute {name}")
                continue
            if kind in (R_X86_64_32, R_X86_64_32S):
                if shndx == SHN_ABS:
                    raise ValueError(f"0x{where:x}: 32-bit reference to absolute {name}")
                lin.add(where)
                continue
            raise ValueError(f"0x{where:x}: relocation type {kind} cannot be applied")
    return sorted(seg), sorted(lin)


def encode(seg, lin):
    out = struct.pack("<I", len(seg)) + b"".join(struct.pack("<I", o) for o in seg)
    return out + struct.pack("<I", len(lin)) + b"".join(struct.pack("<I", o) for o in lin)


def decode(table):
    """The two offset lists of an encoded table."""
    n, = struct.unpack_from("<I", table, 0)
    seg = list(struct.unpack_from(f"<{n}I", table, 4))
    pos = 4 + 4 * n
    m, = struct.unpack_from("<I", table, pos)
    lin = list(struct.unpack_from(f"<{m}I", table, pos + 4))
    if pos + 4 + 4 * m != len(table):
        raise ValueError("trailing bytes after the table")
    return seg, lin


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("elf")
    p.add_argument("-o", "--output", required=True)
    args = p.parse_args()
    with open(args.elf, "rb") as f:
        data = f.read()
    try:
        seg, lin = relocation_table(data)
    except ValueError as e:
        sys.exit(f"realmode_relocs: {args.elf}: {e}")
    with open(args.output, "wb") as f:
        f.write(encode(seg, lin))


if __name__ == "__main__":
    main()
