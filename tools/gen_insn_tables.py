#!/usr/bin/env python3
"""Turns the decoder's opcode map (arch/x86/lib/insn_opcode_map.txt) into the C++
attribute tables that inat.cpp looks up."""

import argparse
import sys

COLUMNS = {"np": 0, "66": 1, "f3": 2, "f2": 3}
IMM = {"ib": 1, "iw": 2, "id": 3, "iq": 4, "ip": 5, "iz": 6, "iv": 7}
FLAGS = {
    "modrm": 1 << 15, "f64": 1 << 16, "i2b": 1 << 17, "mo": 1 << 18,
    "v": 1 << 20, "vo": (1 << 20) | (1 << 21), "eo": (1 << 20) | (1 << 22),
    "nr2": 1 << 23, "s16": 1 << 25,
}
VARIANT = 1 << 19
VEXOK = 1 << 20
GRP_SHIFT = 7
GRP_MASK = 0x1F << GRP_SHIFT
ESCAPES = {"0f": 1, "0f38": 2, "0f3a": 3}
MAX_GROUPS = 31


class MapError(Exception):
    pass


def parse_range(tok, limit):
    lo, _, hi = tok.partition("-")
    base = 16 if limit == 256 else 10
    a = int(lo, base)
    b = int(hi, base) if hi else a
    if not 0 <= a <= b < limit:
        raise MapError(f"bad range {tok}")
    return range(a, b + 1)


def parse(lines):
    """Returns (primary, escapes, groups, group_order): each table is a dict column -> dict
    index -> (attribute, group name or None)."""
    tables = {}
    group_order = []
    current = None
    for n, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        try:
            if words[0] == "table":
                current = ("table", words[1])
                if words[1] != "primary" and words[1] not in ESCAPES:
                    raise MapError(f"unknown table {words[1]}")
                tables.setdefault(current, {})
                continue
            if words[0] == "group":
                current = ("group", words[1])
                if current in tables:
                    raise MapError(f"group {words[1]} defined twice")
                group_order.append(words[1])
                tables[current] = {}
                continue
            if current is None:
                raise MapError("row before any table")
            limit = 8 if current[0] == "group" else 256
            rows = parse_range(words[0], limit)
            cols = [0]
            per_col = {}
            for w in words[1:]:
                if w.endswith(":"):
                    cols = [COLUMNS[c] for c in w[:-1].split(",")]
                    for c in cols:
                        per_col.setdefault(c, [0, None])
                    continue
                for c in cols:
                    entry = per_col.setdefault(c, [0, None])
                    if w in IMM:
                        entry[0] |= IMM[w] << 12
                    elif w in FLAGS:
                        entry[0] |= FLAGS[w]
                    elif w in ("esc1", "esc2", "esc3"):
                        entry[0] |= int(w[3]) << 5
                    elif w.startswith("pfx="):
                        entry[0] |= int(w[4:])
                    elif w.startswith("grp="):
                        entry[1] = w[4:]
                    else:
                        raise MapError(f"unknown word {w}")
            if not per_col:
                per_col[0] = [0, None]
            table = tables[current]
            for c, (attr, grp) in per_col.items():
                col = table.setdefault(c, {})
                for i in rows:
                    if i in col:
                        raise MapError(f"entry {i:#x} of column {c} given twice")
                    col[i] = (attr, grp)
        except (MapError, KeyError, ValueError, IndexError) as e:
            raise MapError(f"line {n}: {e}") from None
    if len(group_order) > MAX_GROUPS:
        raise MapError("too many groups")
    return tables, group_order


def resolve(tables, group_order):
    gid = {g: i + 1 for i, g in enumerate(group_order)}

    def flat(table, size):
        cols = {}
        for c, entries in table.items():
            arr = [0] * size
            for i, (attr, grp) in entries.items():
                if grp is not None:
                    if grp not in gid:
                        raise MapError(f"unknown group {grp}")
                    attr |= gid[grp] << GRP_SHIFT
                arr[i] = attr
            cols[c] = arr
        # An entry with forms in other columns is marked in the plain column.
        if any(c != 0 for c in cols):
            plain = cols.setdefault(0, [0] * size)
            for c, entries in table.items():
                if c:
                    for i in entries:
                        plain[i] |= VARIANT
        return cols

    primary = flat(tables.get(("table", "primary"), {}), 256)[0]
    escapes = {n: flat(tables.get(("table", name), {}), 256) for name, n in ESCAPES.items()}
    groups = {gid[g]: flat(tables[("group", g)], 8) for g in group_order}
    for g, cols in groups.items():
        cols.setdefault(0, [0] * 8)
    avx = {}
    for m, cols in escapes.items():
        out = {}
        for pp in range(4):
            src = cols.get(pp)
            if src is None:
                continue
            arr = [a & ~VARIANT if (a & VEXOK) or (a & GRP_MASK) else 0 for a in src]
            if any(arr):
                out[pp] = arr
        # Group entries are found in every implied-prefix column.
        plain = cols.get(0, [0] * 256)
        for i, a in enumerate(plain):
            if a & GRP_MASK:
                for pp in out:
                    out[pp][i] = a & ~VARIANT
        if out:
            out.setdefault(0, [0] * 256)
            avx[m] = out
    return primary, escapes, groups, avx


def emit(primary, escapes, groups, avx):
    out = ["// Generated by tools/gen_insn_tables.py from arch/x86/lib/insn_opcode_map.txt.",
           "#include <asm/inat.h>", ""]

    def array(name, values):
        out.append(f"static const insn_attr_t {name}[{len(values)}] = {{")
        for i in range(0, len(values), 8):
            out.append("\t" + " ".join(f"{v:#010x}," for v in values[i:i + 8]))
        out.append("};")

    def pointer_grid(name, rows, grid):
        out.append(f"extern \"C\" const insn_attr_t *const {name}[{rows}][INAT_LSTPFX_MAX + 1] = {{")
        for r in range(max(grid, default=0) + 1):
            cells = ", ".join(grid.get(r, {}).get(c, "nullptr") for c in range(4))
            out.append(f"\t{{ {cells} }}, // {r}")
        out.append("};")

    out.append("extern \"C\" const insn_attr_t inat_primary_table[256] = {")
    for i in range(0, 256, 8):
        out.append("\t" + " ".join(f"{v:#010x}," for v in primary[i:i + 8]))
    out.append("};")
    grids = {}
    for kind, tabs in (("escape", escapes), ("group", groups), ("avx", avx)):
        grid = {}
        for n, cols in tabs.items():
            for c, arr in cols.items():
                name = f"inat_{kind}_table_{n}_{c}"
                array(name, arr)
                grid.setdefault(n, {})[c] = name
        grids[kind] = grid
    pointer_grid("inat_escape_tables", "INAT_ESC_MAX + 1", grids["escape"])
    pointer_grid("inat_group_tables", "INAT_GRP_MAX + 1", grids["group"])
    pointer_grid("inat_avx_tables", "INAT_AVX_MAP_MAX + 1", grids["avx"])
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("map")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    try:
        with open(args.map) as f:
            text = emit(*resolve(*parse(f.read().splitlines())))
    except MapError as e:
        sys.exit(f"{args.map}: {e}")
    with open(args.output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
