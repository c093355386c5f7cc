"""The instruction decoder's host build against GNU as and objdump: every instruction of a
corpus assembled in 64-bit and 32-bit mode must decode to objdump's length, and its fields
must match the bytes and the operands objdump prints."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CORPUS_COMMON = r"""
    nop
    ret
    int3
    ret $8
    add %al, %bl
    add $0x12, %al
    add $0x12345678, %eax
    addl $0x12345678, 0x10(%ebx)
    addw $0x1234, (%esi)
    addb $1, -0x80(%ebp)
    sub $-3, %ecx
    mov $0x11223344, %ecx
    movw $0x1122, %cx
    movb $5, (%edi,%esi,4)
    mov 0x12345678(,%ecx,8), %eax
    mov (%esp), %eax
    mov 0x4(%esp), %eax
    lea 0x7f(%eax,%ebx,2), %edx
    test $0x55, %dl
    testl $0x11223344, (%eax)
    testw $0x1122, %ax
    notl 0x8(%ebp)
    imul $0x12, %eax, %ecx
    imul $0x1234, %eax, %ecx
    push $0x12
    push $0x12345678
    enter $0x10, $2
    shl $3, %eax
    rol %cl, %edx
    int $0x80
    in $0x60, %al
    out %al, $0x80
    cpuid
    rdtsc
    movzbl (%eax), %ecx
    movswl %ax, %edx
    cmovne %eax, %ebx
    sete %al
    bt $5, %eax
    bts %eax, (%ebx)
    shld $4, %eax, %ebx
    lock cmpxchg %ecx, (%edx)
    lock xadd %eax, 0x20(%esi)
    lock incl (%eax)
    rep movsb
    repnz scasb
    rep stosl
    xchg %eax, %ebx
    movups %xmm1, %xmm2
    movupd 0x10(%eax), %xmm3
    movss %xmm0, (%eax)
    addsd %xmm1, %xmm2
    pshufd $0x1b, %xmm1, %xmm2
    psrlw $3, %xmm1
    psrldq $4, %xmm1
    pxor %xmm0, %xmm0
    pshufb %xmm1, %xmm2
    palignr $3, %xmm1, %xmm2
    pinsrd $1, %eax, %xmm0
    aesenc %xmm1, %xmm2
    popcnt %eax, %ecx
    tzcnt %eax, %ecx
    crc32b %al, %ecx
    cmpps $1, %xmm1, %xmm2
    pextrw $2, %xmm1, %eax
    fldl 0x8(%eax)
    fadd %st(1), %st
    clflush (%eax)
    lfence
    ud2
    prefetcht0 (%eax)
    prefetchw (%eax)
    nopl 0x0(%eax,%eax,1)
    nopw 0x0(%eax,%eax,1)
    endbr64
    vaddps %ymm1, %ymm2, %ymm3
    vaddpd 0x20(%eax), %xmm1, %xmm2
    vmovdqu %ymm0, (%eax)
    vpxor %xmm1, %xmm2, %xmm3
    vpshufb %ymm1, %ymm2, %ymm3
    vzeroupper
    vpermq $0x4e, %ymm1, %ymm2
    vinserti128 $1, %xmm1, %ymm2, %ymm3
    vfmadd231ps %ymm1, %ymm2, %ymm3
    vpsrlw $2, %ymm1, %ymm2
    vpbroadcastd %xmm0, %ymm1
    vpaddd %zmm1, %zmm2, %zmm3
    vpaddd 0x40(%eax), %zmm2, %zmm3{%k1}
    vmovdqu64 %zmm0, 0x80(%eax)
    vpternlogd $0xff, %zmm1, %zmm2, %zmm3
    vpermi2d %zmm1, %zmm2, %zmm3
    andn %eax, %ebx, %ecx
    blsr %eax, %ebx
    shlx %eax, %ebx, %ecx
    rorx $3, %eax, %ebx
    xgetbv
    rdtscp
    lgdt (%eax)
    invlpg (%ebx)
    vmcall
    bswap %ecx
    movbe (%eax), %ecx
    pause
    cmpxchg8b (%esi)
    ud1 (%eax), %ecx
    sfence
    mfence
    clflushopt (%eax)
    movnti %eax, (%ebx)
    prefetchnta 0x10(%eax)
    pushf
    popf
    leave
    cwtl
    cltd
    sahf
    xlat
    hlt
    iretl
    int1
    stc
    std
    cld
    movsbw %al, %cx
    cmpxchg %cl, (%ebx)
    setne 0x7(%ebx)
    shrd %cl, %eax, %ebx
    bsf %eax, %ecx
    lzcnt %eax, %ecx
    movd %eax, %xmm1
    pmovmskb %xmm0, %eax
    cvtsi2sd %eax, %xmm0
    cvttsd2si %xmm0, %eax
    sqrtps %xmm1, %xmm2
    roundps $1, %xmm1, %xmm2
    pcmpistri $0x18, %xmm1, %xmm2
    sha256rnds2 %xmm0, %xmm1, %xmm2
    pclmulqdq $0x11, %xmm1, %xmm2
    vpcmpeqb %ymm1, %ymm2, %ymm3
    vpmovmskb %ymm0, %eax
    vextracti128 $1, %ymm0, %xmm1
    vpgatherdd %xmm0, (%eax,%xmm1,4), %xmm2
    vbroadcastss (%eax), %ymm0
    vmovaps %zmm1, %zmm2{%k1}{z}
    kmovw %k1, %eax
    kortestw %k1, %k2
    kandw %k1, %k2, %k3
    cmovew %ax, %bx
    jmp 1f
    jne 1f
    je 2f
    call 2f
    jmp 2f
    loop 1f
    jecxz 1f
1:  .skip 200, 0x90
2:  nop
"""

CORPUS_64 = CORPUS_COMMON + r"""
    mov $0x1122334455667788, %rax
    mov $0x11223344, %eax
    movabs 0x1122334455667788, %al
    movabs %rax, 0x1122334455667788
    mov 0x10(%rip), %rax
    lea -0x20(%rip), %rdx
    add $0x12, %r8
    mov %r9, (%r10,%r11,8)
    mov 0x100(%r12), %r13d
    mov (%r13), %rax
    movsbq %sil, %rdx
    movslq 0x4(%rsp), %rcx
    imul $0x44332211, %rax, %rbx
    push %r15
    pop %rbx
    push $0x12345678
    call *%rax
    call *0x8(%rax)
    jmp *%r11
    call *%r11
    lock cmpxchg16b (%rdi)
    lock orq $1, (%rsp)
    mov %gs:0x28, %rax
    mov %fs:(%rax), %rbx
    swapgs
    syscall
    sysretl
    wrmsr
    rdmsr
    mov %cr3, %rax
    mov %rax, %cr4
    xsave64 (%rdi)
    fxsave64 (%rsi)
    rdgsbase %rax
    movq %xmm0, %rax
    movq %rax, %xmm1
    vpaddq %ymm8, %ymm9, %ymm10
    vmovdqu64 %zmm20, %zmm21
    vpxorq %zmm16, %zmm17, %zmm18
    shlx %rax, %rbx, %rcx
    pdep %r8, %r9, %r10
    cmpxchg %r8, (%r9)
    addr32 mov (%eax), %ebx
    lea (%rax), %ax
    movw $0x1234, 0x10(%rax)
    xbegin 1f
    xabort $3
    call 1f
    jmp 1f
1:  nop
"""

CORPUS_32 = CORPUS_COMMON + r"""
    inc %eax
    dec %edi
    push %es
    pop %ds
    pusha
    les (%eax), %eax
    lds 0x8(%ebx), %ecx
    bound %eax, (%ebx)
    lcall $0x10, $0x12345678
    ljmp $0x10, $0x1234
    aam $10
    aad $10
    mov 0x11223344, %al
    mov %eax, 0x11223344
    addr16 mov (%bx,%si), %eax
    addr16 mov 0x10(%bp,%di), %eax
    addr16 mov 0x1234(%bp,%si), %eax
    addr16 mov 0x1234, %eax
    data16 call 1f
1:  nop
"""

REGS8 = re.compile(r"%(r(8|9|1[0-5])[bwd]?|sil|dil|spl|bpl)\b")


def tool(name):
    return shutil.which(name)


def signed(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


@unittest.skipUnless(all(tool(t) for t in ("as", "objdump", "g++", "python3")),
                     "GNU as, objdump and g++ are needed")
class DecoderAgainstObjdump(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        tables = os.path.join(cls.tmp, "inat_tables.cpp")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools/gen_insn_tables.py"),
                        os.path.join(ROOT, "arch/x86/lib/insn_opcode_map.txt"), "-o", tables],
                       check=True)
        cls.prog = os.path.join(cls.tmp, "insn_host")
        subprocess.run(["g++", "-std=gnu++20", "-O1", "-Wall", "-Wextra", "-Werror",
                        "-I", os.path.join(ROOT, "arch/x86/include"),
                        os.path.join(ROOT, "tools/tests/insn_host.cpp"),
                        os.path.join(ROOT, "arch/x86/lib/insn.cpp"),
                        os.path.join(ROOT, "arch/x86/lib/inat.cpp"), tables, "-o", cls.prog],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def decode(self, rows):
        """rows: (mode, bytes) pairs -> one dict of fields per row."""
        text = "".join(f"{m} {b.hex()}\n" for m, b in rows)
        out = subprocess.run([self.prog], input=text, capture_output=True, text=True,
                             check=True).stdout
        result = []
        for line in out.splitlines():
            d = {}
            for kv in line.split():
                k, v = kv.split("=", 1)
                if ":" in v:
                    got, nb, hexb, val = v.split(":")
                    d[k] = (int(got), int(nb), bytes.fromhex(hexb), int(val))
                else:
                    d[k] = int(v, 16) if k == "attr" else int(v)
            result.append(d)
        return result

    def assemble(self, source, mode):
        src = os.path.join(self.tmp, f"corpus{mode}.s")
        obj = os.path.join(self.tmp, f"corpus{mode}.o")
        with open(src, "w") as f:
            f.write(source)
        subprocess.run(["as", f"--{mode}", src, "-o", obj], check=True)
        dump = subprocess.run(["objdump", "-d", "-w", obj], capture_output=True, text=True,
                              check=True).stdout
        insns = []
        for line in dump.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t(.*)$", line)
            if m:
                insns.append((int(m.group(1), 16), bytes.fromhex(m.group(2)), m.group(3)))
        return insns

    def check_corpus(self, source, mode):
        insns = [i for i in self.assemble(source, mode) if i[2] != "nop" or len(i[1]) > 1]
        self.assertGreater(len(insns), 100)
        decoded = self.decode([(mode, b) for _, b, _ in insns])
        for (addr, raw, text), d in zip(insns, decoded):
            with self.subTest(mode=mode, insn=text, bytes=raw.hex()):
                self.check_one(mode, addr, raw, text, d)

    def check_one(self, mode, addr, raw, text, d):
        self.assertEqual(d["ret"], 0)
        self.assertEqual(d["len"], len(raw))
        # The fields, in order, cover the instruction's bytes exactly.
        pos = d["emu"]
        pfx = d["pfx"]
        legacy = raw[pos:pos + pfx[1]]
        self.assertTrue(all(b in b"\x26\x2e\x36\x3e\x64\x65\x66\x67\xf0\xf2\xf3" for b in legacy))
        if pfx[1]:
            self.assertIn(pfx[2][3], legacy)
        pos += pfx[1]
        for name in ("rex", "vex", "opc", "modrm", "sib"):
            got, nb, fb, _ = d[name]
            if name == "vex" and nb == 2:
                self.assertEqual(fb[0], raw[pos])
                self.assertEqual(fb[1], raw[pos + 1])
            else:
                self.assertEqual(fb[:nb], raw[pos:pos + nb], name)
            pos += nb
        disp, imm1, imm2 = d["disp"], d["imm1"], d["imm2"]
        for name, f in (("disp", disp), ("imm1", imm1), ("imm2", imm2)):
            if f[1]:
                self.assertEqual(signed(int.from_bytes(raw[pos:pos + f[1]], "little"), 8 * f[1])
                                 if f[1] < 4 else signed(int.from_bytes(raw[pos:pos + 4], "little"), 32),
                                 f[3], name)
            pos += f[1]
        self.assertEqual(pos, len(raw))

        # Against what objdump prints.
        mnem = text.split()[0] if text else ""
        if text.startswith("lock"):
            self.assertIn(0xF0, legacy)
        if re.match(r"rep[z ]|repz", text):
            self.assertIn(0xF3, legacy)
        if mode == 64 and REGS8.search(text) and not d["vex"][1]:
            self.assertEqual(d["rex"][1], 1)
        if re.search(r"%[xyz]mm|%k\d", text) and mnem.startswith("v"):
            self.assertIn(d["vex"][1], (2, 3, 4))
        if "%zmm" in text or "{%k" in text or re.search(r"%[xy]mm(1[6-9]|2\d|3[01])", text):
            self.assertEqual(d["vex"][1], 4)
        target = re.match(r"(?:\w+\s+)?([0-9a-f]+) <", text.split(None, 1)[1] if " " in text else "")
        if target and mnem.startswith(("j", "call", "loop", "xbegin")) and "*" not in text:
            rel = imm1[3]
            self.assertEqual(int(target.group(1), 16), addr + len(raw) + rel)
            return
        imms = [int(v, 16) for v in re.findall(r"\$0x([0-9a-f]+)", text)]
        if imms and not mnem.startswith(("lcall", "ljmp")):
            vals = [f for f in (imm1, imm2) if f[1]]
            if d["imm2"][1] == 4:  # a 64-bit immediate in two halves
                vals = [(1, 8, b"", (imm1[3] & 0xFFFFFFFF) | (imm2[3] << 32))]
            self.assertEqual(len(vals), len(imms))
            for f, want in zip(vals, imms):
                mask = (1 << (8 * f[1])) - 1
                self.assertEqual(f[3] & mask, want & mask)
        m = re.search(r"(-?)0x([0-9a-f]+)\(%", text)
        # EVEX scales a one-byte displacement by the operand size; objdump prints it scaled.
        if m and disp[1] and not (d["vex"][1] == 4 and disp[1] == 1):
            self.assertEqual(disp[3], int(m.group(1) + m.group(2), 16))
        if mnem == "movabs" and re.search(r"\b0x[0-9a-f]{9,}\b", text) and "$" not in text:
            want = int(re.search(r"0x([0-9a-f]{9,})", text).group(1), 16)
            self.assertEqual((d["imm1"][3] & 0xFFFFFFFF) | (d["imm2"][3] & 0xFFFFFFFF) << 32, want)

    def test_corpus_64(self):
        self.check_corpus(CORPUS_64, 64)

    def test_corpus_32(self):
        self.check_corpus(CORPUS_32, 32)


    def test_edge_rows(self):
        # (mode, bytes, length, prefix bytes, prefix count, opcode bytes, operand size)
        rows = [
            (64, "f3660fb8c0", 5, "f36600f3", 2, "0fb8", 2),
            (64, "66f30fb8c0", 5, "66f300f3", 2, "0fb8", 2),
            (64, "666690", 3, "66000066", 2, "90", 2),
            (64, "2e3e266490", 5, "2e3e2664", 4, "90", 4),
            (64, "48b81122334455667788", 10, "00000000", 0, "b8", 8),
            (64, "b811223344", 5, "00000000", 0, "b8", 4),
            (64, "66e811223344", 6, "66000066", 1, "e8", 8),
            (32, "c40000", 2, "00000000", 0, "c4", 4),
            (32, "c500", 2, "00000000", 0, "c5", 4),
            (32, "620000", 2, "00000000", 0, "62", 4),
        ]
        # REX2 (64-bit only): W gives a 64-bit immediate, M selects the 0F map.
        rows += [
            (64, "d508b81122334455667788", 11, "00000000", 0, "b8", 8),
            (64, "d580afc0", 4, "00000000", 0, "af", 4),
            (64, "d500b811223344", 7, "00000000", 0, "b8", 4),
        ]
        # Five distinct prefixes: the fifth byte is the opcode.
        rows.append((64, "2e3e26646590", 5, "2e3e2664", 4, "65", 4))
        decoded = self.decode([(m, bytes.fromhex(b)) for m, b, *_ in rows])
        for (mode, raw, length, pbytes, pcount, opc, opnd), d in zip(rows, decoded):
            with self.subTest(bytes=raw, mode=mode):
                if length == len(raw) // 2:
                    self.assertEqual(d["ret"], 0)
                self.assertEqual(d["len"], length)
                self.assertEqual(d["pfx"][2].hex(), pbytes)
                self.assertEqual(d["pfx"][1], pcount)
                self.assertEqual(d["opc"][2][:d["opc"][1]].hex(), opc)
                self.assertEqual(d["opnd"], opnd)

    def test_rip_relative_and_markers(self):
        rows = [(64, bytes.fromhex("488b0510000000")), (32, bytes.fromhex("8b0510000000")),
                (64, bytes.fromhex("0f0b6b766d0fa2")), (64, bytes.fromhex("0f0b78656e90"))]
        d = self.decode(rows)
        self.assertEqual([x["rip"] for x in d], [1, 0, 0, 0])
        self.assertEqual(d[0]["disp"][3], 0x10)
        self.assertEqual([(x["emu"], x["len"]) for x in d[2:]], [(5, 7), (5, 6)])

    def test_truncated_and_invalid(self):
        # (mode, bytes, result): -61 for too few bytes, -22 for an invalid encoding.
        rows = [
            (64, "48b8112233", -61),        # imm64 cut short
            (64, "8b", -61),                # ModRM missing
            (64, "8b04", -61),              # SIB missing
            (64, "8b8011", -61),            # disp32 cut short
            (64, "6666666666", -61),        # prefixes only
            (64, "c4", -61),                # VEX cut short
            (64, "0f38", -61),              # escape without the opcode
            (64, "66" * 14 + "b8", -61),    # past fifteen bytes
            (64, "c4e07958c0", -22),        # VEX map 0 does not exist
            (64, "c4e27976c0", -22),        # EVEX-only opcode under VEX
            (64, "0f38f2c0", -22),          # VEX-only opcode without VEX
            (64, "c5f8a2", -22),            # CPUID is not a VEX instruction
        ]
        decoded = self.decode([(m, bytes.fromhex(b)) for m, b, _ in rows])
        for (mode, raw, want), d in zip(rows, decoded):
            with self.subTest(bytes=raw):
                self.assertEqual(d["ret"], want)
                if want == -22:
                    self.assertEqual(d["attr"], 0)

    @unittest.skipUnless(os.path.exists(os.path.join(ROOT, "build", "orvex-test.elf")),
                         "test image not built")
    def test_kernel_text_lengths(self):
        """Every instruction of the built kernel's text (and of the clang build's, when there
        is one) has objdump's length."""
        for elf in (os.path.join(ROOT, d, "orvex-test.elf") for d in ("build", "build-clang")):
            if os.path.exists(elf):
                with self.subTest(elf=elf):
                    self.check_image_text(elf)

    def check_image_text(self, elf):
        dump = subprocess.run(["objdump", "-d", "-w", "--section=.text", "--section=.init.text", elf],
                              capture_output=True, text=True, check=True).stdout
        insns = []
        for line in dump.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t(.*)$", line)
            if m and "(bad)" not in m.group(3):
                insns.append((int(m.group(1), 16), bytes.fromhex(m.group(2)), m.group(3)))
        self.assertGreater(len(insns), 10000)
        decoded = self.decode([(64, b) for _, b, _ in insns])
        # objdump shows FWAIT (9B) and the x87 instruction after it as one ("finit"); the
        # processor, and the decoder, take FWAIT as an instruction of its own.
        want = [1 if b[0] == 0x9B and len(b) > 1 else len(b) for _, b, _ in insns]
        bad = [(hex(a), b.hex(), t, d["ret"], d["len"]) for (a, b, t), d, n in
               zip(insns, decoded, want) if d["ret"] != 0 or d["len"] != n]
        self.assertEqual(bad[:20], [])
