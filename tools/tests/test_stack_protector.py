"""Stack protection in the linked kernel, read back with the host's objdump: protected
functions check the canary at %gs:40 and call __stack_chk_fail, while the code that runs
at the physical load address (and the canary's own set-up) reads no canary."""
import os
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ELF = os.path.join(ROOT, "build", "orvex.elf")

UNPROTECTED = ("__startup_64", "startup_64_setup_gdt_idt", "startup_64_load_idt",
               "sev_verify_cbit", "sme_enable", "boot_init_stack_canary")
CANARY = "%gs:0x28"


def disassemble(*args):
    return subprocess.run(["objdump", "-d", "--no-show-raw-insn", *args, ELF], check=True,
                          capture_output=True, text=True).stdout


@unittest.skipUnless(os.path.exists(ELF), "image not built")
class StackProtectorTest(unittest.TestCase):
    def test_protected_code_checks_the_canary(self):
        text = disassemble()
        self.assertGreater(text.count(CANARY), 0)
        self.assertIn("call", text)
        self.assertRegex(text, r"call\s+\S+ <__stack_chk_fail>")

    def test_early_code_reads_no_canary(self):
        for fn in UNPROTECTED:
            text = disassemble(f"--disassemble={fn}")
            self.assertIn(f"<{fn}>:", text, fn)
            body = text.split(f"<{fn}>:", 1)[1]
            self.assertNotIn(CANARY, body, fn)


if __name__ == "__main__":
    unittest.main()
