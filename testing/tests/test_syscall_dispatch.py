"""The 64-bit system-call table and dispatcher as the host's binutils see them in
build/orvex.elf: sys_call_table holds 463 eight-byte handlers (3704 bytes), and neither
x64_sys_call nor do_syscall_64 makes an indirect call or jump; the generator refuses a
malformed or repeated number."""

import importlib.util
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ELF = ROOT / "build" / "orvex.elf"


def load_generator():
    found = importlib.util.spec_from_file_location("gen_syscall_table",
                                                  ROOT / "tools" / "gen_syscall_table.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


@unittest.skipUnless(ELF.exists() and shutil.which("readelf") and shutil.which("objdump"),
                     "needs build/orvex.elf, readelf and objdump")
class SyscallImage(unittest.TestCase):
    def test_table_size(self):
        out = subprocess.run(["readelf", "-sW", str(ELF)], capture_output=True, text=True,
                             check=True).stdout
        m = re.search(r"^\s*\d+:\s+[0-9a-f]+\s+(\d+)\s+OBJECT\s+GLOBAL\s+\S+\s+\S+\s+sys_call_table$",
                      out, re.M)
        self.assertIsNotNone(m, "sys_call_table not found")
        self.assertEqual(int(m[1]), 3704)

    def test_no_indirect_branch(self):
        for fn in ("x64_sys_call", "do_syscall_64"):
            out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--disassemble={fn}",
                                  str(ELF)], capture_output=True, text=True, check=True).stdout
            body = [l for l in out.splitlines() if re.match(r"^\s*[0-9a-f]+:\t", l)]
            self.assertTrue(body, f"{fn} not disassembled")
            indirect = [l for l in body if re.search(r"\t(call|jmp)[a-z]*\s+\*", l)]
            self.assertEqual(indirect, [], f"{fn} branches through a register or memory")
            self.assertTrue(any("call" in l or "jmp" in l for l in body))


class Generator(unittest.TestCase):
    def run_table(self, text):
        gen = load_generator()
        with tempfile.TemporaryDirectory() as d:
            p = Path(d) / "t.tbl"
            p.write_text(text)
            return gen.generate(gen.read_table(str(p)))

    def test_dispatch_and_defaults(self):
        out = self.run_table("# comment\n0 read\n39 getpid\n")
        self.assertIn("case 39: return __x64_sys_getpid(regs);", out)
        self.assertIn("default: return __x64_sys_ni_syscall(regs);", out)
        self.assertIn('__x64_sys_getpid(const struct pt_regs *) __attribute__((weak, alias("__x64_sys_ni_syscall")))', out)
        self.assertEqual(out.count("\t__x64_sys_ni_syscall,"), 461)

    def test_bad_lines_refused(self):
        for text in ("463 past_the_end\n", "1 write\n1 again\n", "x read\n", "5 Bad-Name\n"):
            with self.assertRaises(SystemExit, msg=text):
                self.run_table(text)


if __name__ == "__main__":
    unittest.main()
