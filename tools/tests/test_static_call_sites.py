"""The static-call site table of the test image's first link against the trampoline calls
and jumps that objdump -dr lists in it, and the final image's own table."""
import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "static_call_sites.py")
FIRST = os.path.join(ROOT, "build", "orvex-test.stage1.elf")
FINAL = os.path.join(ROOT, "build", "orvex-test.elf")
TABLE = os.path.join(ROOT, "build", "gen", "kallsyms", "orvex-test.static_call_sites.S")


@unittest.skipUnless(os.path.exists(FIRST) and shutil.which("objdump"), "test image not built")
class SiteTable(unittest.TestCase):
    def objdump_sites(self):
        out = subprocess.run(["objdump", "-dr", "--no-show-raw-insn", FIRST], capture_output=True,
                             text=True, check=True).stdout
        sites = set()
        last = None
        for line in out.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\s+(\S+)", line)
            r = re.match(r"\s*([0-9a-f]+): (R_X86_64_PLT32|R_X86_64_PC32)\s+__SCT__(\w+)-0x4$", line)
            if r and last:
                addr, mnem = last
                if mnem.startswith("call"):
                    sites.add((addr, r.group(3), "call"))
                elif mnem.startswith("j"):
                    sites.add((addr, r.group(3), "tail"))
            elif m and not r:
                last = (int(m.group(1), 16), m.group(2))
        return sites

    def test_table_equals_objdump(self):
        out = subprocess.run([sys.executable, TOOL, FIRST, "--list"], capture_output=True,
                             text=True, check=True).stdout
        tool = {(int(a, 16), n, k) for a, n, k in (line.split() for line in out.splitlines())}
        want = self.objdump_sites()
        self.assertTrue(any(n == "sc_test" and k == "tail" for _, n, k in want))
        self.assertEqual(tool, want)

    def test_final_image_carries_the_table(self):
        subprocess.run([sys.executable, TOOL, FINAL, "--check", TABLE], check=True)
