"""The patch tables of the built images: every SMP-lock entry names a LOCK prefix, and every
alternative record has an old region long enough for its replacement, a valid feature
number and both regions inside the image."""
import os
import struct
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import static_call_sites  # noqa: E402

IMAGES = [os.path.join(ROOT, "build", n) for n in ("orvex.elf", "orvex-test.elf")]


def symbols(elf):
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    return {p[2]: int(p[0], 16) for p in (line.split() for line in out.splitlines()) if len(p) == 3}


@unittest.skipUnless(all(os.path.exists(p) for p in IMAGES), "images not built")
class PatchTables(unittest.TestCase):
    def test_lock_sites_are_lock_prefixes(self):
        for path in IMAGES:
            with self.subTest(image=path):
                elf, sym = static_call_sites.Elf(path), symbols(path)
                start, end = sym["__smp_locks"], sym["__smp_locks_end"]
                table = elf.read(start, end - start)
                self.assertGreater(len(table), 0)
                for off in range(0, len(table), 4):
                    rel, = struct.unpack_from("<i", table, off)
                    site = start + off + rel
                    self.assertEqual(elf.read(site, 1), b"\xf0", hex(site))

    def test_alternative_records(self):
        for path in IMAGES:
            with self.subTest(image=path):
                elf, sym = static_call_sites.Elf(path), symbols(path)
                start, end = sym["__alt_instructions"], sym["__alt_instructions_end"]
                table = elf.read(start, end - start)
                self.assertEqual(len(table) % 14, 0)
                self.assertGreater(len(table), 0)
                for off in range(0, len(table), 14):
                    iofs, rofs, cpuid, flags, ilen, rlen = struct.unpack_from("<iiHHBB", table, off)
                    instr, repl = start + off + iofs, start + off + 4 + rofs
                    self.assertLess(cpuid, 768)
                    self.assertGreaterEqual(ilen, rlen, hex(instr))
                    self.assertIsNotNone(elf.read(instr, ilen), hex(instr))
                    self.assertIsNotNone(elf.read(repl, max(rlen, 1)), hex(repl))
