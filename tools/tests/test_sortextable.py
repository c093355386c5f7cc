"""The build-time sort of the exception table: records in instruction order, each still
naming its own instruction and fix-up, and the boot's sort flag cleared. The inputs are
linked by the host's assembler and linker; nm and objcopy read the results."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import sortextable  # noqa: E402

KERNEL_ELFS = [os.path.join(ROOT, "build", n) for n in ("orvex.elf", "orvex-test.elf")]

# Five instructions and their fix-ups, recorded out of order (with a repeated data word,
# so that equal-looking records must still keep their own targets).
SOURCE = """
	.text
	.globl _start
_start:
{insns}
	.section .rodata, "a"
	.balign 8
	.globl __start___ex_table
__start___ex_table:
{records}
	.globl __stop___ex_table
__stop___ex_table:
	.data
	.globl main_extable_sort_needed
main_extable_sort_needed:
	.long 1
"""
ORDER = [3, 0, 4, 1, 2]


def nm(path):
    out = subprocess.run(["nm", path], check=True, capture_output=True, text=True).stdout
    return {p[2]: int(p[0], 16) for p in (l.split() for l in out.splitlines()) if len(p) == 3}


def section_bytes(path, name):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "sec.bin")
        subprocess.run(["objcopy", "-O", "binary", "--only-section", name, path, out],
                       check=True)
        with open(out, "rb") as f:
            return f.read()


def records(path):
    """(instruction, fix-up, data) of each record, as absolute addresses."""
    syms = nm(path)
    start, stop = syms["__start___ex_table"], syms["__stop___ex_table"]
    rodata = section_bytes(path, ".rodata")
    sec_addr = start_of_section(path, ".rodata")
    rows = []
    for at in range(start, stop, 12):
        insn, fixup, data = struct.unpack_from("<iii", rodata, at - sec_addr)
        rows.append((at + insn, at + 4 + fixup, data))
    return rows


def start_of_section(path, name):
    out = subprocess.run(["readelf", "-SW", path], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 3 and fields[1] == name:
            return int(fields[3], 16)
    raise AssertionError(f"no section {name}")


def flag(path):
    syms = nm(path)
    data = section_bytes(path, ".data")
    return struct.unpack_from("<i", data, syms["main_extable_sort_needed"] -
                              start_of_section(path, ".data"))[0]


class SortExtableTest(unittest.TestCase):
    def test_sorts_and_keeps_targets(self):
        insns = "\n".join(f"insn{i}:\n\tnop\nfix{i}:\n\tnop" for i in range(5))
        recs = "\n".join(f"\t.long insn{i} - .\n\t.long fix{i} - .\n\t.long {i % 2}"
                         for i in ORDER)
        with tempfile.TemporaryDirectory() as tmp:
            src, obj, elf = (os.path.join(tmp, n) for n in ("t.s", "t.o", "t.elf"))
            with open(src, "w") as f:
                f.write(SOURCE.format(insns=insns, records=recs))
            subprocess.run(["as", "--64", src, "-o", obj], check=True)
            subprocess.run(["ld", "-o", elf, obj], check=True)
            syms = nm(elf)
            before = records(elf)
            self.assertEqual([r[0] for r in before], [syms[f"insn{i}"] for i in ORDER])

            sortextable.main([elf])
            after = records(elf)
            self.assertEqual(after, [(syms[f"insn{i}"], syms[f"fix{i}"], i % 2)
                                     for i in range(5)])
            self.assertEqual(flag(elf), 0)
            # A second pass changes nothing.
            sortextable.main([elf])
            self.assertEqual(records(elf), after)

    @unittest.skipUnless(all(os.path.exists(p) for p in KERNEL_ELFS), "images not built")
    def test_kernel_images_sorted(self):
        for path in KERNEL_ELFS:
            rows = records(path)
            self.assertTrue(rows, path)
            insns = [r[0] for r in rows]
            self.assertEqual(insns, sorted(insns), path)
            self.assertEqual(flag(path), 0, path)


if __name__ == "__main__":
    unittest.main()
