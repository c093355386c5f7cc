"""The built 64-bit vDSO (build/vdso64.so), as the host's readelf sees it: its soname, every
exported symbol in version ORVEX_2.6, its three notes, no dynamic relocations, and 8 KiB
once stripped of its debug sections; and the generator's refusals."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gen_vdso_image  # noqa: E402

IMAGES = [os.path.join(ROOT, d, "vdso64.so") for d in ("build", "build-clang")]
SYMBOLS = ["__vdso_clock_gettime", "__vdso_gettimeofday", "__vdso_time", "__vdso_clock_getres",
           "__vdso_getcpu", "__vdso_getrandom",
           # the weak aliases
           "clock_gettime", "gettimeofday", "time", "clock_getres", "getcpu", "getrandom"]


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


class BuiltImage(unittest.TestCase):
    def images(self):
        found = [p for p in IMAGES if os.path.exists(p)]
        if not found:
            self.skipTest("no built vdso64.so")
        return found

    def test_soname(self):
        for path in self.images():
            self.assertRegex(readelf("-d", path), r"\(SONAME\)\s+Library soname: \[orvex-vdso\.so\.1\]")

    def test_symbols_and_versions(self):
        for path in self.images():
            text = readelf("--dyn-syms", "-V", path)
            for name in SYMBOLS:
                with self.subTest(path=path, symbol=name):
                    self.assertRegex(text, rf"FUNC\s+(GLOBAL|WEAK)\s+DEFAULT\s+\d+\s+{re.escape(name)}@@ORVEX_2\.6\b")
            aliases = re.findall(r"FUNC\s+WEAK\s+DEFAULT\s+\d+\s+(\w+)@@", text)
            self.assertEqual(sorted(aliases), sorted(n for n in SYMBOLS if not n.startswith("__")))
            self.assertIn("Name: ORVEX_2.6", text)

    def test_notes(self):
        for path in self.images():
            text = readelf("-n", path)
            self.assertRegex(text, r"Orvex\s+0x00000004\s+Unknown note type: \(0x00000000\)\s+description data: 45 0c 06 00")
            self.assertRegex(text, r"Orvex\s+0x00000001\s+NT_VERSION \(version\)\s+description data: 00")
            self.assertRegex(text, r"GNU\s+0x00000014\s+NT_GNU_BUILD_ID")

    def test_no_dynamic_relocations(self):
        for path in self.images():
            self.assertIn("There are no relocations in this file.", readelf("-r", path))

    def test_size_once_stripped(self):
        for path in self.images():
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "stripped.so")
                subprocess.run(["objcopy", "--strip-debug", path, out], check=True)
                self.assertLessEqual(os.path.getsize(out), 8192)
            self.assertEqual(os.path.getsize(path), 8192)


class Generator(unittest.TestCase):
    """The generator turns away an image the kernel could not map as it is."""

    def link(self, tmp, source, extra=()):
        src = os.path.join(tmp, "v.S")
        with open(src, "w") as f:
            f.write(source)
        out = os.path.join(tmp, "v.so")
        subprocess.run(["cc", "-nostdlib", "-shared", "-fpic", "-o", out, src, *extra],
                       check=True, capture_output=True)
        return out

    def generate(self, tmp, so):
        subprocess.run(["objcopy", "-S", so, so + ".s"], check=True)
        argv = ["gen_vdso_image", "--dbg", so, "--stripped", so + ".s",
                "--image", os.path.join(tmp, "img"), "--out", os.path.join(tmp, "img.cpp")]
        old = sys.argv
        sys.argv = argv
        try:
            gen_vdso_image.main()
        finally:
            sys.argv = old

    @unittest.skipUnless(shutil.which("cc"), "no host compiler")
    def test_dynamic_relocation_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            so = self.link(tmp, ".data\n.globl p\np: .quad p\n")
            with self.assertRaises(SystemExit) as e:
                self.generate(tmp, so)
            self.assertIn("dynamic relocations", str(e.exception))

    @unittest.skipUnless(shutil.which("cc"), "no host compiler")
    def test_writable_segment_refused(self):
        # An ordinary shared object keeps its dynamic section in a writable segment.
        with tempfile.TemporaryDirectory() as tmp:
            so = self.link(tmp, ".text\n.globl f\nf: ret\n")
            with self.assertRaises(SystemExit) as e:
                self.generate(tmp, so)
            self.assertIn("writable segment", str(e.exception))

if __name__ == "__main__":
    unittest.main()
