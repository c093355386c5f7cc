"""The real-mode blob's relocation table against the host's readelf, and its fixed layout."""
import os
import re
import struct
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import realmode_relocs  # noqa: E402

OUT = os.path.join(ROOT, "build", "realmode")
ELF = os.path.join(OUT, "realmode_blob.elf")
BIN = os.path.join(OUT, "realmode.bin")
TABLE = os.path.join(OUT, "realmode.relocs")


def readelf_table():
    """The table as readelf's listing of the link's relocations implies it."""
    out = subprocess.run(["readelf", "-rsW", ELF], capture_output=True, text=True,
                         check=True).stdout
    absolute = {m.group(1) for m in re.finditer(r"^\s*\d+: [0-9a-f]+\s+\d+ \w+\s+\w+\s+\w+\s+ABS (\S+)$",
                                                  out, re.M)}
    seg, lin = [], []
    for m in re.finditer(r"^([0-9a-f]{16})\s+[0-9a-f]{16}\s+(R_X86_64_\w+)\s+[0-9a-f]{16}\s+(\S+)",
                         out, re.M):
        off, kind, sym = int(m.group(1), 16), m.group(2), m.group(3)
        if kind == "R_X86_64_16" and sym == "real_mode_seg":
            seg.append(off)
        elif kind in ("R_X86_64_32", "R_X86_64_32S") and sym not in absolute:
            lin.append(off)
        elif kind not in ("R_X86_64_16", "R_X86_64_PC32", "R_X86_64_PC16"):
            raise AssertionError(f"unexpected relocation {kind} at 0x{off:x}")
    return sorted(seg), sorted(lin)


@unittest.skipUnless(os.path.exists(ELF) and os.path.exists(TABLE), "blob not built")
class RealModeBlob(unittest.TestCase):
    def test_table_matches_readelf(self):
        with open(TABLE, "rb") as f:
            seg, lin = realmode_relocs.decode(f.read())
        self.assertEqual((seg, lin), readelf_table())
        self.assertEqual(len(seg), 3)

    def test_header_and_layout(self):
        with open(BIN, "rb") as f:
            blob = f.read()
        self.assertEqual(len(blob), 0x5024)
        header = struct.unpack_from("<9I", blob, 0)
        self.assertEqual(header, (0x1000, 0x135E, 0x1000, 0x4000, 0x1050, 0x1300, 0x3000,
                                  0x12A0, 8))
        with open(TABLE, "rb") as f:
            _seg, lin = realmode_relocs.decode(f.read())
        # The eight address fields of the header are the first linear sites; the selector
        # after them is not relocated.
        self.assertEqual(lin[:8], list(range(0, 32, 4)))
        self.assertNotIn(32, lin)

    def test_gdt_descriptors(self):
        nm = subprocess.run(["nm", ELF], capture_output=True, text=True, check=True).stdout
        gdt = int(re.search(r"^([0-9a-f]+) \w tr_gdt$", nm, re.M).group(1), 16)
        with open(BIN, "rb") as f:
            blob = f.read()
        self.assertEqual(struct.unpack_from("<4Q", blob, gdt),
                         (0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF, 0x00CF93000000FFFF))

    def test_refuses_other_relocations(self):
        # An ELF with one 64-bit absolute relocation cannot be relocated by the kernel.
        with open(ELF, "rb") as f:
            data = bytearray(f.read())
        secs = realmode_relocs.sections(bytes(data))
        rela = next(s for s in secs if s["type"] == realmode_relocs.SHT_RELA)
        off = rela["off"] + 8
        info, = struct.unpack_from("<Q", data, off)
        struct.pack_into("<Q", data, off, (info & ~0xffffffff) | 1)  # R_X86_64_64
        with self.assertRaises(ValueError):
            realmode_relocs.relocation_table(bytes(data))


if __name__ == "__main__":
    unittest.main()
