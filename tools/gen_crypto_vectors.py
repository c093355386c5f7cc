#!/usr/bin/env python3
"""Generates the known-answer vectors of the crypto and checksum library.

Expected values come from implementations outside this tree: the host's `openssl` command
(SHA-1, SHA-224, SHA-256, BLAKE2s-256, SipHash-2-4 and SipHash-1-3, ChaCha20, AES-ECB,
AES-CFB-128, DES through the legacy provider, triple DES), Python's hashlib (cross-checks of
the digests, keyed and short BLAKE2s, the BLAKE2s start-up self-test table), zlib.crc32
(CRC-32) and coreutils' `cksum` (CRC-32 in normal bit order). CRC-32C, the normal-order
running CRC-32 and CRC-16 (polynomial 0xA001) have no host tool here; they are computed by
the plain bit-at-a-time definitions below, which are checked first against the published
check values of "123456789".

Writes, into --out-dir:
  crypto_vectors.cpp            the tables described by lib/tests/crypto_vectors.h (tests)
  blake2s_selftest_digests.cpp  the expected digests of the BLAKE2s start-up self-test
"""

import argparse
import concurrent.futures as cf
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

SEED = 0x0E1F1D
POOL_SIZE = 1024
M32 = 0xFFFFFFFF


# --- bit-at-a-time reference CRCs -------------------------------------------------------

def crc_reflected(crc, data, poly, width=32):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return crc & ((1 << width) - 1)


def crc32_normal(crc, data):
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= M32
    return crc


def crc32c(crc, data):
    return crc_reflected(crc, data, 0x82F63B78)


def crc16(crc, data):
    return crc_reflected(crc, data, 0xA001, 16)


def check_reference_crcs():
    check = b"123456789"
    assert crc32c(M32, check) ^ M32 == 0xE3069283, "CRC-32C reference"
    assert crc32_normal(M32, check) ^ M32 == 0xFC891918, "CRC-32/BZIP2 reference"
    assert crc16(0, check) == 0xBB3D, "CRC-16/ARC reference"
    assert crc_reflected(M32, check, 0xEDB88320) ^ M32 == zlib.crc32(check)


# --- the host tools ---------------------------------------------------------------------

class Tools:
    def __init__(self, tmp):
        self.tmp = Path(tmp)
        self.n = 0
        self.openssl = shutil.which("openssl")
        self.cksum = shutil.which("cksum")
        if not self.openssl:
            sys.exit("gen_crypto_vectors: the openssl command is needed (scripts/install-deps)")
        if not self.cksum:
            sys.exit("gen_crypto_vectors: the cksum command is needed")

    def file(self, data):
        self.n += 1
        p = self.tmp / f"m{self.n}"
        p.write_bytes(data)
        return str(p)

    def run(self, args, data=None):
        r = subprocess.run([self.openssl] + args, input=data, capture_output=True, check=False)
        if r.returncode != 0:
            sys.exit(f"gen_crypto_vectors: openssl {' '.join(args)} failed: "
                     f"{r.stderr.decode(errors='replace')}")
        return r.stdout

    def digests(self, alg, files):
        out = self.run(["dgst", "-" + alg, "-r"] + files).decode().splitlines()
        assert len(out) == len(files)
        return [bytes.fromhex(line.split()[0]) for line in out]

    def siphash(self, key, path, crounds, drounds):
        out = self.run(["mac", "-macopt", "hexkey:" + key.hex(), "-macopt", "size:8",
                        "-macopt", f"c-rounds:{crounds}", "-macopt", f"d-rounds:{drounds}",
                        "-in", path, "SIPHASH"])
        return int.from_bytes(bytes.fromhex(out.decode().strip()), "little")

    def enc(self, cipher, key, data, iv=None, legacy=False):
        args = ["enc", "-" + cipher, "-K", key.hex(), "-nopad"]
        if iv is not None:
            args += ["-iv", iv.hex()]
        if legacy:
            args += ["-provider", "legacy", "-provider", "default"]
        return self.run(args, data)

    def cksums(self, files):
        r = subprocess.run([self.cksum] + files, capture_output=True, check=True)
        out = r.stdout.decode().splitlines()
        assert len(out) == len(files)
        return [int(line.split()[0]) for line in out]


# --- C++ output -------------------------------------------------------------------------

def c_bytes(b, indent="\t\t\t"):
    if not b:
        return "{}"
    rows = [", ".join(f"0x{x:02x}" for x in b[i:i + 12]) for i in range(0, len(b), 12)]
    return "{\n" + indent + ("," + "\n" + indent).join(rows) + ",\n" + indent[:-1] + "}"


def c_words(ws):
    return "{ " + ", ".join(f"0x{w:08x}" for w in ws) + " }"


class Pool:
    """A fixed pseudo-random pool; messages are slices of it."""

    def __init__(self, rng):
        self.data = bytes(rng.getrandbits(8) for _ in range(POOL_SIZE))
        self.rng = rng

    def slice(self, length):
        off = self.rng.randrange(0, POOL_SIZE - length + 1)
        return off, self.data[off:off + length]


def table(out, ctype, name, entries):
    out.append(f"const struct {ctype} {name}[] = {{")
    for e in entries:
        out.append("\t{")
        for field, value in e:
            out.append(f"\t\t.{field} = {value},")
        out.append("\t},")
    out.append("};")
    out.append(f"const unsigned int {name[:-5]}_count = ARRAY_SIZE({name});")
    out.append("")


# Lengths around every block boundary of the 64-byte block hashes, plus long messages.
HASH_LENGTHS = sorted(set(list(range(0, 71)) + [100, 111, 112, 113, 119, 120, 127, 128, 129,
                                                 183, 184, 191, 192, 193, 255, 256, 257, 500,
                                                 511, 512, 513, 767, 768, 769, 999, 1000]))
CFB_LENGTHS = [1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 255, 1000]
CRC_LENGTHS = sorted(set(list(range(0, 20)) + [31, 32, 33, 63, 64, 65, 127, 128, 129, 255,
                                                256, 257, 500, 511, 512, 513, 999, 1000]))


def gen_vectors(tools, rng):
    pool = Pool(rng)
    msg = lambda off: f"kat_data + {off}"
    out = ["// Generated by tools/gen_crypto_vectors.py: do not edit.",
           '#include "lib/tests/crypto_vectors.h"',
           "#include <orvex/kernel.h>",
           "",
           f"const u8 kat_data[KAT_DATA_SIZE] = {c_bytes(pool.data, chr(9))};",
           ""]

    # Digests: openssl, cross-checked with hashlib.
    slices = [pool.slice(n) for n in HASH_LENGTHS]
    files = [tools.file(d) for _, d in slices]
    dg = {alg: tools.digests(alg, files) for alg in ("sha1", "sha224", "sha256", "blake2s256")}
    entries = []
    for i, (off, d) in enumerate(slices):
        assert dg["sha1"][i] == hashlib.sha1(d).digest()
        assert dg["sha224"][i] == hashlib.sha224(d).digest()
        assert dg["sha256"][i] == hashlib.sha256(d).digest()
        assert dg["blake2s256"][i] == hashlib.blake2s(d).digest()
        entries.append([("msg", msg(off)), ("len", len(d)), ("sha1", c_bytes(dg["sha1"][i])),
                        ("sha224", c_bytes(dg["sha224"][i])),
                        ("sha256", c_bytes(dg["sha256"][i])),
                        ("blake2s", c_bytes(dg["blake2s256"][i]))])
    table(out, "kat_hash_vec", "kat_hash_vecs", entries)

    # Keyed BLAKE2s with every key and digest length: hashlib.
    entries = []
    for i in range(48):
        keylen = 1 + i % 32
        outlen = 1 + (i * 7) % 32
        off, d = pool.slice(rng.choice([0, 1, 63, 64, 65, 127, 128, 129, rng.randrange(1001)]))
        key = bytes(rng.getrandbits(8) for _ in range(keylen))
        digest = hashlib.blake2s(d, key=key, digest_size=outlen).digest()
        entries.append([("msg", msg(off)), ("len", len(d)), ("keylen", keylen),
                        ("outlen", outlen), ("key", c_bytes(key)), ("digest", c_bytes(digest))])
    table(out, "kat_blake2s_keyed_vec", "kat_blake2s_keyed_vecs", entries)

    # SipHash: the published series (key 00..0f, message 00 01 02 ...) for lengths 0 to 63,
    # then random keys and messages.
    jobs = []
    series = bytes(range(64))
    for n in range(64):
        jobs.append((bytes(range(16)), None, series[:n]))
    for n in [64, 65, 71, 72, 100, 127, 128, 255, 256, 513, 1000] + list(range(0, 16)):
        off, d = pool.slice(n)
        jobs.append((bytes(rng.getrandbits(8) for _ in range(16)), off, d))
    with cf.ThreadPoolExecutor(max_workers=4) as ex:
        paths = [tools.file(d) for _, _, d in jobs]
        h24 = list(ex.map(lambda kp: tools.siphash(kp[0], kp[1], 2, 4),
                          [(k, p) for (k, _, _), p in zip(jobs, paths)]))
        h13 = list(ex.map(lambda kp: tools.siphash(kp[0], kp[1], 1, 3),
                          [(k, p) for (k, _, _), p in zip(jobs, paths)]))
    out.append(f"static const u8 siphash_series[64] = {c_bytes(series, chr(9))};")
    out.append("")
    entries = []
    for (key, off, d), a, b in zip(jobs, h24, h13):
        where = "siphash_series" if off is None else msg(off)
        entries.append([("msg", where), ("len", len(d)), ("key", c_bytes(key)),
                        ("siphash24", f"0x{a:016x}ULL"), ("siphash13", f"0x{b:016x}ULL")])
    table(out, "kat_siphash_vec", "kat_siphash_vecs", entries)

    # ChaCha20: two key-stream blocks (the encryption of zeros); HChaCha20 is the permuted
    # state before the final addition: words 0-3 and 12-15 of the first block minus the input.
    entries = []
    consts = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    for i in range(8):
        key = bytes(rng.getrandbits(8) for _ in range(32))
        counter = [0, 1, 7, rng.getrandbits(31), 0xFFFFFFF0][i % 5]
        nonce = bytes(rng.getrandbits(8) for _ in range(12))
        stream = tools.enc("chacha20", key, bytes(128), counter.to_bytes(4, "little") + nonce)
        assert len(stream) == 128
        state = consts + [int.from_bytes(key[4 * j:4 * j + 4], "little") for j in range(8)]
        state += [counter] + [int.from_bytes(nonce[4 * j:4 * j + 4], "little") for j in range(3)]
        words = [int.from_bytes(stream[4 * j:4 * j + 4], "little") for j in range(16)]
        perm = [(words[j] - state[j]) & M32 for j in range(16)]
        entries.append([("key", c_bytes(key)), ("counter", f"0x{counter:08x}"),
                        ("nonce", c_bytes(nonce)), ("stream", c_bytes(stream)),
                        ("hchacha", c_words(perm[0:4] + perm[12:16]))])
    table(out, "kat_chacha_vec", "kat_chacha_vecs", entries)

    # AES-ECB, four blocks per key.
    entries = []
    for keylen in (16, 24, 32):
        for _ in range(4):
            key = bytes(rng.getrandbits(8) for _ in range(keylen))
            pt = bytes(rng.getrandbits(8) for _ in range(64))
            ct = tools.enc(f"aes-{keylen * 8}-ecb", key, pt)
            entries.append([("key", c_bytes(key)), ("keylen", keylen), ("pt", c_bytes(pt)),
                            ("ct", c_bytes(ct))])
    table(out, "kat_aes_ecb_vec", "kat_aes_ecb_vecs", entries)

    # AES-CFB-128 over lengths around the block size.
    entries = []
    n = 0
    for keylen in (16, 24, 32):
        for length in CFB_LENGTHS:
            key = bytes(rng.getrandbits(8) for _ in range(keylen))
            iv = bytes(rng.getrandbits(8) for _ in range(16))
            off, pt = pool.slice(length)
            ct = tools.enc(f"aes-{keylen * 8}-cfb", key, pt, iv)
            assert len(ct) == length
            out.append(f"static const u8 cfb_ct_{n}[{length}] = {c_bytes(ct, chr(9))};")
            entries.append([("key", c_bytes(key)), ("keylen", keylen), ("iv", c_bytes(iv)),
                            ("pt", msg(off)), ("ct", f"cfb_ct_{n}"), ("len", length)])
            n += 1
    out.append("")
    table(out, "kat_aes_cfb_vec", "kat_aes_cfb_vecs", entries)

    # DES through the legacy provider, and three-key triple DES; random keys (never weak,
    # the three parts distinct).
    for name, keylen, cipher, legacy in (("kat_des_vecs", 8, "des-ecb", True),
                                         ("kat_des3_vecs", 24, "des-ede3", False)):
        entries = []
        for _ in range(6):
            key = bytes(rng.getrandbits(8) for _ in range(keylen))
            pt = bytes(rng.getrandbits(8) for _ in range(32))
            ct = tools.enc(cipher, key, pt, legacy=legacy)
            entries.append([("key", c_bytes(key)), ("pt", c_bytes(pt)), ("ct", c_bytes(ct))])
        table(out, "kat_des_vec", name, entries)

    # CRCs: zlib for CRC-32, cksum for the normal order, the references above for the rest.
    slices = [pool.slice(n) for n in CRC_LENGTHS]
    sums = tools.cksums([tools.file(d) for _, d in slices])
    entries = []
    for i, ((off, d), ck) in enumerate(zip(slices, sums)):
        seed = [0, M32, rng.getrandbits(32)][i % 3]
        seed16 = [0, 0xFFFF, rng.getrandbits(16)][i % 3]
        le = zlib.crc32(d, seed ^ M32) ^ M32
        be = crc32_normal(seed, d)
        # cksum is the normal-order CRC from 0 over the data and then its length.
        tail = b""
        length = len(d)
        while length:
            tail += bytes([length & 0xFF])
            length >>= 8
        assert crc32_normal(0, d + tail) ^ M32 == ck
        entries.append([("data", msg(off)), ("len", len(d)), ("seed", f"0x{seed:08x}"),
                        ("crc32_le", f"0x{le:08x}"), ("crc32_be", f"0x{be:08x}"),
                        ("crc32c", f"0x{crc32c(seed, d):08x}"), ("seed16", f"0x{seed16:04x}"),
                        ("crc16", f"0x{crc16(seed16, d):04x}"), ("cksum", f"0x{ck:08x}")])
    table(out, "kat_crc_vec", "kat_crc_vecs", entries)
    return "\n".join(out)


def blake2s_selftest_key():
    key = [0x4F, 0x1D]
    while len(key) < 32:
        key.append((key[-1] + key[-2]) & 0xFF)
    return bytes(key)


def gen_selftest():
    key = blake2s_selftest_key()
    buf = bytes(range(256))
    out = ["// Generated by tools/gen_crypto_vectors.py: do not edit.",
           "// Expected digests of the BLAKE2s start-up self-test: vector i hashes the first i",
           "// bytes of 0, 1, 2, ... with a digest of 1 + i % 32 bytes, keyed by the last",
           "// (13 * i) % 33 bytes of the self-test key.",
           "#include <orvex/crypto/blake2s.h>",
           "",
           "extern const u8 blake2s_selftest_digests[256][BLAKE2S_HASH_SIZE];",
           "const u8 blake2s_selftest_digests[256][BLAKE2S_HASH_SIZE] = {"]
    for i in range(256):
        outlen = 1 + i % 32
        keylen = (13 * i) % 33
        k = key[32 - keylen:] if keylen else b""
        d = hashlib.blake2s(buf[:i], key=k, digest_size=outlen).digest()
        out.append("\t{ " + ", ".join(f"0x{x:02x}" for x in d) + " },")
    out.append("};")
    return "\n".join(out)


def write(path, text):
    tmp = path.with_suffix(path.suffix + ".tmp")
    tmp.write_text(text + "\n")
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out-dir", required=True, type=Path)
    args = ap.parse_args()
    args.out_dir.mkdir(parents=True, exist_ok=True)

    check_reference_crcs()
    rng = random.Random(SEED)
    with tempfile.TemporaryDirectory(prefix="crypto-vectors-") as tmp:
        vectors = gen_vectors(Tools(tmp), rng)
    write(args.out_dir / "crypto_vectors.cpp", vectors)
    write(args.out_dir / "blake2s_selftest_digests.cpp", gen_selftest())


if __name__ == "__main__":
    main()
