// Host build of the kernel's instruction decoder, driven by test_insn_decoder.py: each input
// line is "<32|64> <hex bytes>"; each output line gives the result and every decoded field.
#include <stdio.h>
#include <string.h>
#include <asm/insn.h>

static void field(const char *name, const struct insn_field *f)
{
	printf(" %s=%d:%d:%02x%02x%02x%02x", name, f->got, f->nbytes, f->bytes[0], f->bytes[1],
	       f->bytes[2], f->bytes[3]);
	printf(":%d", f->value);
}

int main()
{
	char line[256];
	while (fgets(line, sizeof(line), stdin)) {
		int mode = 0, off = 0;
		if (sscanf(line, "%d %n", &mode, &off) != 1)
			continue;
		unsigned char buf[32];
		int n = 0;
		unsigned int b;
		int used;
		const char *p = line + off;
		while (n < (int)sizeof(buf) && sscanf(p, "%2x%n", &b, &used) == 1) {
			buf[n++] = (unsigned char)b;
			p += used;
		}
		struct insn insn;
		int ret = insn_decode(&insn, buf, n, mode == 64 ? INSN_MODE_64 : INSN_MODE_32);
		printf("ret=%d len=%d attr=%08x opnd=%d addr=%d emu=%d rip=%d", ret, insn.length,
		       insn.attr, insn.opnd_bytes, insn.addr_bytes, insn.emulate_prefix_size,
		       ret ? 0 : insn_rip_relative(&insn));
		field("pfx", &insn.prefixes);
		field("rex", &insn.rex_prefix);
		field("vex", &insn.vex_prefix);
		field("opc", &insn.opcode);
		field("modrm", &insn.modrm);
		field("sib", &insn.sib);
		field("disp", &insn.displacement);
		field("imm1", &insn.immediate);
		field("imm2", &insn.immediate2);
		printf("\n");
	}
	return 0;
}
