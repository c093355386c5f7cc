#!/usr/bin/env python3
"""Generate the kernel's built-in symbol table (assembly source) from a linked image.

The table lists every symbol of the kernel text and the init text (with the markers that
bound them), in ascending address order, with names compressed through 256 tokens. The
image is linked three times: with an empty table (only the symbol set matters), with the
table of that link (which moves the later sections), and with the table of the second link,
which has the same size and therefore the final addresses. --check compares the table a
linked image carries with the one generated from it.

Layout (all in .rodata):
  kallsyms_num_syms       u32 count
  kallsyms_offsets        s32 per symbol: v >= 0 absolute, else relative_base - 1 - v
  kallsyms_relative_base  u64, the lowest address listed
  kallsyms_names          per symbol: length L (one byte below 128, else two: low 7 bits
                          with bit 7 set, then L >> 7), then L token numbers; the first
                          character of the expansion is the type letter
  kallsyms_markers        u32 byte offset in kallsyms_names of every 256th symbol
  kallsyms_token_table    256 zero-terminated token strings
  kallsyms_token_index    256 u16 offsets of the tokens in kallsyms_token_table
  kallsyms_seqs_of_names  3 bytes (big-endian symbol number) per symbol, in name order
"""
import argparse
import collections
import subprocess
import sys

TEXT_TYPES = set("TtWw")


def read_symbols(nm, elf):
    out = subprocess.run([nm, "--defined-only", elf], check=True, capture_output=True,
                         text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue
        syms.append((int(parts[0], 16), parts[1], parts[2]))
    return syms


def select(syms):
    """The text and init-text symbols with their bounding markers, in table order."""
    addr = {name: value for value, _, name in syms}
    ranges = [(addr["_stext"], addr["_etext"]), (addr["_sinittext"], addr["_einittext"])]
    chosen = []
    for value, kind, name in syms:
        if not any(lo <= value <= hi for lo, hi in ranges):
            continue
        if kind not in TEXT_TYPES and kind not in "Aa":
            continue
        letter = "T" if kind in "Aa" else kind
        chosen.append((value, letter, name))
    # Of several symbols at one address, functions come before the linker's markers (which
    # start with an underscore), global before local, then by name.
    chosen.sort(key=lambda s: (s[0], s[2].startswith("_"), s[1].islower(), s[2]))
    return chosen


def make_tokens(words):
    """256 tokens: every character used, then merged pairs chosen by frequency."""
    seqs = [list(w) for w in words]
    tokens = sorted({c for w in words for c in w})
    if len(tokens) > 256:
        raise ValueError("more than 256 distinct characters in symbol names")
    while len(tokens) < 256:
        pairs = collections.Counter()
        for s in seqs:
            pairs.update(zip(s, s[1:]))
        if not pairs:
            break
        # Merge several of the most frequent pairs per pass, none sharing a token.
        room = 256 - len(tokens)
        merged, used = {}, set()
        for (a, b), n in pairs.most_common(4 * room):
            if n < 2 or len(merged) >= min(room, 16):
                break
            if a in used or b in used or a + b in tokens:
                continue
            merged[(a, b)] = a + b
            used.update((a, b))
        if not merged:
            break
        tokens.extend(merged.values())
        for i, s in enumerate(seqs):
            out, j = [], 0
            while j < len(s):
                if j + 1 < len(s) and (s[j], s[j + 1]) in merged:
                    out.append(merged[(s[j], s[j + 1])])
                    j += 2
                else:
                    out.append(s[j])
                    j += 1
            seqs[i] = out
    tokens += [""] * (256 - len(tokens))
    index = {t: i for i, t in enumerate(tokens) if t}
    return tokens, [[index[t] for t in s] for s in seqs]


def tables(chosen):
    words = [letter + name for _, letter, name in chosen]
    tokens, encoded = make_tokens(words) if words else ([""] * 256, [])
    base = chosen[0][0] if chosen else 0
    offsets = []
    for value, _, _ in chosen:
        v = base - 1 - value
        offsets.append(v if v < 0 else value)
    names, markers = bytearray(), []
    for i, enc in enumerate(encoded):
        if i % 256 == 0:
            markers.append(len(names))
        n = len(enc)
        if n < 128:
            names.append(n)
        else:
            names += bytes(((n & 0x7f) | 0x80, n >> 7))
        names += bytes(enc)
    order = sorted(range(len(chosen)), key=lambda i: (chosen[i][2].encode(), i))
    seqs = bytearray()
    for i in order:
        seqs += i.to_bytes(3, "big")
    token_table, token_index = bytearray(), []
    for t in tokens:
        token_index.append(len(token_table))
        token_table += t.encode() + b"\0"
    return {
        "num": len(chosen), "offsets": offsets, "base": base, "names": bytes(names),
        "markers": markers or [0], "token_table": bytes(token_table),
        "token_index": token_index, "seqs": bytes(seqs),
    }


def emit(t):
    out = ["/* Generated by tools/kallsyms.py: the kernel symbol table. */",
           "\t.section .rodata.kallsyms, \"a\""]

    def label(name, align):
        out.extend([f"\t.balign {align}", f"\t.globl {name}", f"{name}:"])

    def values(directive, seq, per_line=16):
        seq = list(seq)
        for i in range(0, len(seq), per_line):
            out.append(f"\t{directive} " + ",".join(str(v) for v in seq[i:i + per_line]))

    label("kallsyms_num_syms", 4)
    values(".long", [t["num"]])
    label("kallsyms_relative_base", 8)
    out.append(f"\t.quad {t['base']:#x}")
    label("kallsyms_offsets", 4)
    values(".long", [v & 0xffffffff for v in t["offsets"]])
    label("kallsyms_markers", 4)
    values(".long", t["markers"])
    label("kallsyms_token_index", 2)
    values(".short", t["token_index"])
    label("kallsyms_names", 1)
    values(".byte", t["names"], 32)
    label("kallsyms_token_table", 1)
    values(".byte", t["token_table"], 32)
    label("kallsyms_seqs_of_names", 1)
    values(".byte", t["seqs"], 32)
    out.append("\t.section .note.GNU-stack,\"\",@progbits")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--empty", action="store_true", help="a table with no symbols")
    ap.add_argument("--check", metavar="S", help="fail unless ELF's table equals S")
    ap.add_argument("elf", nargs="?")
    ap.add_argument("-o", "--output")
    args = ap.parse_args()

    text = emit(tables([] if args.empty else select(read_symbols(args.nm, args.elf))))
    if args.check:
        with open(args.check) as f:
            if f.read() != text:
                sys.exit(f"kallsyms: the table linked into {args.elf} is not its own; "
                         "the layout moved between links")
        return
    with open(args.output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
