"""The maple tree's calls are exported under their plain names: the host's nm finds each as a
defined text symbol with C linkage (no C++ mangling) in build/orvex.elf."""

import re
import shutil
import subprocess
import unittest
from pathlib import Path

ELF = Path(__file__).resolve().parents[2] / "build" / "orvex.elf"

NAMES = (
    "mtree_load", "mas_walk", "mas_find", "mas_find_range", "mas_find_rev", "mas_find_range_rev",
    "mas_next", "mas_next_range", "mas_prev", "mas_prev_range", "mas_pause", "mt_find",
    "mt_find_after", "mt_next", "mt_prev", "mas_preallocate", "mas_expected_entries",
    "mas_destroy", "mas_nomem", "mas_store", "mas_store_gfp", "mas_store_prealloc", "mas_erase",
    "mas_empty_area", "mas_empty_area_rev", "mas_alloc_cyclic", "__mt_dup", "mtree_dup",
    "__mt_destroy", "mtree_destroy", "mtree_store_range", "mtree_store", "mtree_insert_range",
    "mtree_insert", "mtree_erase", "mtree_alloc_range", "mtree_alloc_rrange",
    "mtree_alloc_cyclic", "maple_tree_init",
)


@unittest.skipUnless(ELF.exists() and shutil.which("nm"), "needs build/orvex.elf and nm")
class MapleSymbols(unittest.TestCase):
    def test_exported_with_c_linkage(self):
        out = subprocess.run(["nm", "--defined-only", str(ELF)], capture_output=True, text=True,
                             check=True).stdout
        text = set(re.findall(r"^\S+ T (\S+)$", out, re.M))
        missing = [name for name in NAMES if name not in text]
        self.assertEqual(missing, [], "not defined as plain text symbols")


if __name__ == "__main__":
    unittest.main()
