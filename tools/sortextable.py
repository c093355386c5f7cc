#!/usr/bin/env python3
"""Sort the exception table of a linked kernel image in place, by instruction address.

The table (__start___ex_table .. __stop___ex_table) holds 12-byte records whose first two
words are offsets relative to their own position (the faulting instruction, the fix-up);
the third is data. Moving a record changes what its offsets must hold, so each is
recomputed for its new place. Afterwards main_extable_sort_needed, when the image has it,
is cleared: the boot then trusts the order instead of sorting again.
"""
import argparse
import struct
import sys

ENTRY = struct.Struct("<iii")
SHT_SYMTAB = 2
SHT_NOBITS = 8


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError("not a little-endian 64-bit ELF file")
        self.data = data
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3a)
        self.sections = []
        for i in range(shnum):
            (name, stype, flags, addr, offset, size, link, info, align,
             entsize) = struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
            self.sections.append(dict(type=stype, addr=addr, offset=offset, size=size,
                                      link=link, entsize=entsize))

    def symbols(self):
        syms = {}
        for sec in self.sections:
            if sec["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[sec["link"]]
            for off in range(sec["offset"], sec["offset"] + sec["size"], sec["entsize"]):
                name, info, other, shndx, value, size = struct.unpack_from("<IBBHQQ",
                                                                           self.data, off)
                start = strtab["offset"] + name
                end = self.data.index(b"\0", start)
                syms[self.data[start:end].decode()] = value
        return syms

    def file_offset(self, addr, size):
        """The file offset of [addr, addr + size), which must lie in one loaded section."""
        for sec in self.sections:
            if (sec["type"] != SHT_NOBITS and sec["addr"] and
                    sec["addr"] <= addr and addr + size <= sec["addr"] + sec["size"]):
                return sec["offset"] + addr - sec["addr"]
        raise ValueError(f"address {addr:#x} is in no section with file contents")


def sort_table(data, offset, addr, count):
    """Sort `count` records at file `offset` (loaded at `addr`); returns the new bytes."""
    rows = []
    for i in range(count):
        insn, fixup, extra = ENTRY.unpack_from(data, offset + i * ENTRY.size)
        here = addr + i * ENTRY.size
        rows.append((here + insn, here + 4 + fixup, extra))
    rows.sort(key=lambda r: r[0])
    out = bytearray()
    for i, (insn, fixup, extra) in enumerate(rows):
        here = addr + i * ENTRY.size
        out += ENTRY.pack(insn - here, fixup - (here + 4), extra)
    return bytes(out)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("elf")
    args = p.parse_args(argv)

    with open(args.elf, "rb") as f:
        data = bytearray(f.read())
    elf = Elf(data)
    syms = elf.symbols()
    try:
        start, stop = syms["__start___ex_table"], syms["__stop___ex_table"]
    except KeyError as e:
        sys.exit(f"{args.elf}: no symbol {e}")
    if (stop - start) % ENTRY.size:
        sys.exit(f"{args.elf}: exception table size {stop - start} is not a multiple of "
                 f"{ENTRY.size}")
    count = (stop - start) // ENTRY.size
    if count:
        off = elf.file_offset(start, stop - start)
        data[off:off + stop - start] = sort_table(data, off, start, count)
    if "main_extable_sort_needed" in syms:
        addr = syms["main_extable_sort_needed"]
        off = elf.file_offset(addr, 4)
        struct.pack_into("<i", data, off, 0)
    with open(args.elf, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main()
