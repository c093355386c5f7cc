// Table-driven x86 instruction decoder. Each step decodes one field, running the steps
// before it first; nothing is read at or past end_kaddr.
#include <asm/insn.h>

namespace {

// The decoder also builds on the host, so it carries its own two error numbers.
constexpr int insn_einval = 22;
constexpr int insn_enodata = 61;

// The hypervisors' forced-emulation markers: UD2 followed by a three-letter tag.
constexpr insn_byte_t emulate_markers[][5] = {
	{ 0x0f, 0x0b, 0x78, 0x65, 0x6e },
	{ 0x0f, 0x0b, 0x6b, 0x76, 0x6d },
};

bool avail(const struct insn *insn, int n)
{
	return insn->end_kaddr - insn->next_byte >= n;
}

insn_byte_t peek(const struct insn *insn, int n)
{
	return insn->next_byte[n];
}

uint32_t read_le(const insn_byte_t *p, int n)
{
	uint32_t v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

// Takes n little-endian bytes into a field, sign-extending 1- and 2-byte values.
int take(struct insn *insn, struct insn_field *f, int n)
{
	if (!avail(insn, n))
		return -insn_enodata;
	uint32_t v = read_le(insn->next_byte, n);
	if (n == 1)
		f->value = (int8_t)v;
	else if (n == 2)
		f->value = (int16_t)v;
	else
		f->value = (int32_t)v;
	f->nbytes = (unsigned char)n;
	insn->next_byte += n;
	return 0;
}

void set_field(struct insn_field *f, int32_t value, int nbytes)
{
	f->value = value;
	f->nbytes = (unsigned char)nbytes;
	f->got = 1;
}

void skip_emulate_prefix(struct insn *insn)
{
	for (const auto &m : emulate_markers) {
		if (!avail(insn, 5))
			return;
		int i = 0;
		while (i < 5 && peek(insn, i) == m[i])
			i++;
		if (i == 5) {
			insn->emulate_prefix_size = 5;
			insn->next_byte += 5;
			return;
		}
	}
}

int last_prefix_id(const struct insn *insn)
{
	if (insn->vex_prefix.nbytes) {
		if (insn->vex_prefix.nbytes == 2)
			return insn->vex_prefix.bytes[1] & 3;
		return insn->vex_prefix.bytes[2] & 3;
	}
	return insn->prefixes.bytes[3] ? inat_get_last_prefix_id(insn->prefixes.bytes[3]) : 0;
}

int invalid(struct insn *insn)
{
	insn->attr = 0;
	return -insn_einval;
}

} // namespace

extern "C" {

void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	if (buf_len < 0)
		buf_len = 0;
	*insn = {};
	insn->kaddr = (const insn_byte_t *)kaddr;
	insn->end_kaddr = insn->kaddr + buf_len;
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

int insn_get_prefixes(struct insn *insn)
{
	struct insn_field *prefixes = &insn->prefixes;
	if (prefixes->got)
		return 0;

	skip_emulate_prefix(insn);

	int nb = 0, stored = 0;
	insn_byte_t lb = 0;
	for (;;) {
		if (!avail(insn, 1))
			return -insn_enodata;
		insn_byte_t b = peek(insn, 0);
		insn_attr_t attr = inat_get_opcode_attribute(b);
		if (!inat_is_legacy_prefix(attr))
			break;
		bool seen = false;
		for (int i = 0; i < stored; i++)
			if (prefixes->bytes[i] == b)
				seen = true;
		if (!seen) {
			if (stored == 4)
				break; // a fifth distinct prefix is taken as the opcode
			prefixes->bytes[stored++] = b;
			if (inat_is_address_size_prefix(attr)) {
				if (insn->x86_64)
					insn->addr_bytes ^= 12; // 8 <-> 4
				else
					insn->addr_bytes ^= 6; // 4 <-> 2
			} else if (inat_is_operand_size_prefix(attr)) {
				insn->opnd_bytes ^= 6; // 4 <-> 2
			}
		}
		nb++;
		// A REP or REPNE prefix selects the variant even when an operand-size prefix
		// comes after it, as the processor does.
		if (!(inat_is_operand_size_prefix(attr) && (lb == 0xf2 || lb == 0xf3)))
			lb = b;
		insn->next_byte++;
	}
	prefixes->nbytes = (unsigned char)nb;

	// The last prefix selects opcode variants: keep it in bytes[3].
	if (lb && lb != prefixes->bytes[3]) {
		if (prefixes->bytes[3]) {
			insn_byte_t b = prefixes->bytes[3];
			for (int i = 0; i < 3; i++)
				if (prefixes->bytes[i] == lb)
					prefixes->bytes[i] = b;
		}
		prefixes->bytes[3] = lb;
	}

	if (insn->x86_64) {
		if (!avail(insn, 1))
			return -insn_enodata;
		insn_byte_t b = peek(insn, 0);
		insn_attr_t attr = inat_get_opcode_attribute(b);
		if (inat_is_rex_prefix(attr)) {
			set_field(&insn->rex_prefix, b, 1);
			if (X86_REX_W(b))
				insn->opnd_bytes = 8;
			insn->next_byte++;
		} else if (inat_is_rex2_prefix(attr)) {
			if (!avail(insn, 2))
				return -insn_enodata;
			insn->rex_prefix.bytes[0] = b;
			insn->rex_prefix.bytes[1] = peek(insn, 1);
			insn->rex_prefix.nbytes = 2;
			if (X86_REX_W(peek(insn, 1)))
				insn->opnd_bytes = 8;
			insn->next_byte += 2;
			insn->rex_prefix.got = 1;
			insn->vex_prefix.got = 1; // no VEX can follow REX2
			prefixes->got = 1;
			return 0;
		}
	}
	insn->rex_prefix.got = 1;

	// VEX and EVEX; outside 64-bit mode only a second byte with top bits 11 makes one.
	if (!avail(insn, 1))
		return -insn_enodata;
	insn_byte_t b = peek(insn, 0);
	insn_attr_t attr = inat_get_opcode_attribute(b);
	if (inat_is_vex_prefix(attr)) {
		if (!avail(insn, 2))
			return -insn_enodata;
		insn_byte_t b2 = peek(insn, 1);
		if (insn->x86_64 || (b2 & 0xc0) == 0xc0) {
			int n = inat_is_evex_prefix(attr) ? 4 : inat_is_vex3_prefix(attr) ? 3 : 2;
			if (!avail(insn, n))
				return -insn_enodata;
			for (int i = 0; i < n; i++)
				insn->vex_prefix.bytes[i] = peek(insn, i);
			if (n == 2)
				insn->vex_prefix.bytes[2] = b2 & 0x7f;
			if (n == 4 && insn->x86_64 && (insn->vex_prefix.bytes[2] & 0x80))
				insn->opnd_bytes = 8;
			if (n == 3 && insn->x86_64 && (insn->vex_prefix.bytes[2] & 0x80))
				insn->opnd_bytes = 8;
			insn->vex_prefix.nbytes = (unsigned char)n;
			insn->next_byte += n;
		}
	}
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
	return 0;
}

int insn_get_opcode(struct insn *insn)
{
	struct insn_field *opcode = &insn->opcode;
	if (opcode->got)
		return 0;
	int ret = insn_get_prefixes(insn);
	if (ret)
		return ret;

	if (!avail(insn, 1))
		return -insn_enodata;
	insn_byte_t op = peek(insn, 0);
	opcode->bytes[0] = op;
	opcode->nbytes = 1;
	insn->next_byte++;

	if (insn->vex_prefix.nbytes) {
		const insn_byte_t *v = insn->vex_prefix.bytes;
		int n = insn->vex_prefix.nbytes;
		insn_byte_t m = n == 2 ? 1 : n == 3 ? (v[1] & 0x1f) : (v[1] & 0x07);
		insn_byte_t pp = n == 2 ? (v[1] & 3) : (v[2] & 3);
		insn->attr = inat_get_avx_attribute(op, m, pp);
		if (inat_evex_scalable(insn->attr) && (n == 2 || !(v[2] & 0x80)) && pp == 1)
			insn->opnd_bytes = 2;
		if ((inat_must_evex(insn->attr) && n != 4) ||
		    (!inat_accept_vex(insn->attr) && !inat_is_group(insn->attr)))
			return invalid(insn);
		opcode->got = 1;
		return 0;
	}

	if (insn_has_rex2(insn)) {
		if (insn->rex_prefix.bytes[1] & 0x80)
			insn->attr = inat_get_escape_attribute(op, last_prefix_id(insn),
							       1u << INAT_ESC_OFFS);
		else
			insn->attr = inat_get_opcode_attribute(op);
		opcode->got = 1;
		return 0;
	}

	insn->attr = inat_get_opcode_attribute(op);
	while (inat_is_escape(insn->attr)) {
		if (!avail(insn, 1))
			return -insn_enodata;
		op = peek(insn, 0);
		opcode->bytes[opcode->nbytes++] = op;
		insn->next_byte++;
		insn->attr = inat_get_escape_attribute(op, last_prefix_id(insn), insn->attr);
	}
	if (inat_must_vex(insn->attr))
		return invalid(insn);
	opcode->got = 1;
	return 0;
}

int insn_get_modrm(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;
	if (modrm->got)
		return 0;
	int ret = insn_get_opcode(insn);
	if (ret)
		return ret;

	if (inat_has_modrm(insn->attr)) {
		if (!avail(insn, 1))
			return -insn_enodata;
		insn_byte_t mod = peek(insn, 0);
		set_field(modrm, mod, 1);
		insn->next_byte++;
		if (inat_is_group(insn->attr)) {
			insn->attr = inat_get_group_attribute(mod, last_prefix_id(insn), insn->attr);
			if (insn->vex_prefix.nbytes && !inat_accept_vex(insn->attr))
				return invalid(insn);
		}
	}
	if (insn->x86_64 && inat_is_force64(insn->attr))
		insn->opnd_bytes = 8;
	modrm->got = 1;
	return 0;
}

int insn_get_sib(struct insn *insn)
{
	if (insn->sib.got)
		return 0;
	int ret = insn_get_modrm(insn);
	if (ret)
		return ret;
	if (insn->modrm.nbytes && insn->addr_bytes != 2) {
		insn_byte_t m = insn->modrm.bytes[0];
		if (X86_MODRM_MOD(m) != 3 && X86_MODRM_RM(m) == 4) {
			if (!avail(insn, 1))
				return -insn_enodata;
			set_field(&insn->sib, peek(insn, 0), 1);
			insn->next_byte++;
		}
	}
	insn->sib.got = 1;
	return 0;
}

int insn_get_displacement(struct insn *insn)
{
	if (insn->displacement.got)
		return 0;
	int ret = insn_get_sib(insn);
	if (ret)
		return ret;
	if (insn->modrm.nbytes) {
		insn_byte_t m = insn->modrm.bytes[0];
		int mod = X86_MODRM_MOD(m), rm = X86_MODRM_RM(m);
		int base = X86_SIB_BASE(insn->sib.bytes[0]);
		int n = 0;
		if (mod == 3)
			n = 0;
		else if (mod == 1)
			n = 1;
		else if (insn->addr_bytes == 2)
			n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
		else
			n = (mod == 2 || (mod == 0 && rm == 5) ||
			     (mod == 0 && insn->sib.nbytes && base == 5)) ? 4 : 0;
		if (n && (ret = take(insn, &insn->displacement, n)))
			return ret;
	}
	insn->displacement.got = 1;
	return 0;
}

int insn_get_immediate(struct insn *insn)
{
	if (insn->immediate.got)
		return 0;
	int ret = insn_get_displacement(insn);
	if (ret)
		return ret;

	insn_attr_t attr = insn->attr;
	if (inat_has_moffset(attr)) {
		if (insn->addr_bytes == 8) {
			if ((ret = take(insn, &insn->moffset1, 4)) || (ret = take(insn, &insn->moffset2, 4)))
				return ret;
			insn->moffset2.got = 1;
		} else if ((ret = take(insn, &insn->moffset1, insn->addr_bytes))) {
			return ret;
		}
	} else if (inat_has_immediate(attr)) {
		switch (inat_immediate_size(attr)) {
		case INAT_IMM_BYTE:
			ret = take(insn, &insn->immediate, 1);
			break;
		case INAT_IMM_WORD:
			ret = take(insn, &insn->immediate, 2);
			break;
		case INAT_IMM_DWORD:
			ret = take(insn, &insn->immediate, 4);
			break;
		case INAT_IMM_QWORD:
			if (!(ret = take(insn, &insn->immediate1, 4)))
				ret = take(insn, &insn->immediate2, 4);
			insn->immediate2.got = 1;
			break;
		case INAT_IMM_PTR:
			if (insn->opnd_bytes == 8)
				return -insn_enodata;
			if (!(ret = take(insn, &insn->immediate1, insn->opnd_bytes)))
				ret = take(insn, &insn->immediate2, 2);
			insn->immediate2.got = 1;
			break;
		case INAT_IMM_VWORD32:
			ret = take(insn, &insn->immediate, insn->opnd_bytes == 2 ? 2 : 4);
			break;
		case INAT_IMM_VWORD:
			if (insn->opnd_bytes == 8) {
				if (!(ret = take(insn, &insn->immediate1, 4)))
					ret = take(insn, &insn->immediate2, 4);
				insn->immediate2.got = 1;
			} else {
				ret = take(insn, &insn->immediate, insn->opnd_bytes);
			}
			break;
		default:
			return -insn_enodata;
		}
		if (ret)
			return ret;
	}
	if (inat_has_second_immediate(attr)) {
		if ((ret = take(insn, &insn->immediate2, 1)))
			return ret;
		insn->immediate2.got = 1;
	}
	insn->immediate.got = 1;
	return 0;
}

int insn_get_length(struct insn *insn)
{
	if (insn->length)
		return 0;
	int ret = insn_get_immediate(insn);
	if (ret)
		return ret;
	insn->length = (unsigned char)(insn->next_byte - insn->kaddr);
	return 0;
}

int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m)
{
	insn_init(insn, kaddr, buf_len, m == INSN_MODE_KERN || m == INSN_MODE_64);
	int ret = insn_get_length(insn);
	if (ret)
		return ret;
	if (insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got &&
	    insn->immediate.got)
		return 0;
	return -insn_einval;
}

int insn_rip_relative(struct insn *insn)
{
	if (!insn->x86_64)
		return 0;
	if (insn_get_modrm(insn))
		return 0;
	return insn->modrm.nbytes && (insn->modrm.bytes[0] & 0xc7) == 0x05;
}

} // extern "C"
