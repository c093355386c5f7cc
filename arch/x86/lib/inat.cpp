// Lookups in the generated instruction attribute tables.
#include <asm/inat.h>

extern "C" {

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode)
{
	return inat_primary_table[opcode];
}

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
	int kind = inat_prefix_kind(inat_get_opcode_attribute(last_pfx));
	return kind > INAT_LSTPFX_MAX ? 0 : kind;
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
	int n = inat_escape_id(esc_attr);
	const insn_attr_t *table = inat_escape_tables[n][0];
	if (!table)
		return 0;
	if (inat_has_variant(table[opcode]) && lpfx_id) {
		table = inat_escape_tables[n][lpfx_id];
		if (!table)
			return 0;
	}
	return table[opcode];
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
	int n = inat_group_id(grp_attr);
	const insn_attr_t *table = inat_group_tables[n][0];
	if (!table)
		return inat_group_common_attribute(grp_attr);
	int reg = (modrm >> 3) & 7;
	if (inat_has_variant(table[reg]) && lpfx_id) {
		table = inat_group_tables[n][lpfx_id];
		if (!table)
			return inat_group_common_attribute(grp_attr);
	}
	return table[reg] | inat_group_common_attribute(grp_attr);
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_pp)
{
	if (vex_m > INAT_AVX_MAP_MAX || vex_pp > INAT_LSTPFX_MAX)
		return 0;
	const insn_attr_t *table = inat_avx_tables[vex_m][0];
	if (!table)
		return 0;
	if (!inat_is_group(table[opcode]) && vex_pp) {
		table = inat_avx_tables[vex_m][vex_pp];
		if (!table)
			return 0;
	}
	return table[opcode];
}

} // extern "C"
