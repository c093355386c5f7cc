// Cache information: the caches of each processor read from the deterministic cache leaf
// (CPUID 4, or 0x8000001D on AMD with topology extensions and on Hygon), from AMD's legacy
// leaves 0x80000005/6 emulated into that form, or from the descriptor bytes of CPUID 2;
// the boot-time cache size and the last-level-cache ids for the topology code.
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include <orvex/bitops.h>
#include <orvex/cacheinfo.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>

namespace {

// One deterministic cache leaf as read.
union cpuid4_leaf_eax {
	struct {
		u32 type : 5;
		u32 level : 3;
		u32 is_self_initializing : 1;
		u32 is_fully_associative : 1;
		u32 reserved : 4;
		u32 num_threads_sharing : 12;
		u32 num_cores_on_die : 6;
	} split;
	u32 full;
};
union cpuid4_leaf_ebx {
	struct {
		u32 coherency_line_size : 12;
		u32 physical_line_partition : 10;
		u32 ways_of_associativity : 10;
	} split;
	u32 full;
};
union cpuid4_leaf_ecx {
	struct {
		u32 number_of_sets : 32;
	} split;
	u32 full;
};

struct _cpuid4_info_regs {
	union cpuid4_leaf_eax eax;
	union cpuid4_leaf_ebx ebx;
	union cpuid4_leaf_ecx ecx;
	unsigned int id;
	unsigned long size;
	void *nb;
};

enum { CTYPE_NULL = 0, CTYPE_DATA = 1, CTYPE_INST = 2, CTYPE_UNIFIED = 3 };

// The legacy descriptor bytes of CPUID 2: type and size in KiB (thousands of
// micro-operations for trace caches).
enum { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };
struct _cache_table {
	u8 descriptor;
	u8 cache_type;
	u16 size;
};
constexpr _cache_table cache_table[] = {
	{ 0x06, LVL_1_INST, 8 },      { 0x08, LVL_1_INST, 16 },     { 0x09, LVL_1_INST, 32 },
	{ 0x0a, LVL_1_DATA, 8 },      { 0x0c, LVL_1_DATA, 16 },     { 0x0d, LVL_1_DATA, 16 },
	{ 0x0e, LVL_1_DATA, 24 },     { 0x21, LVL_2, 256 },	    { 0x22, LVL_3, 512 },
	{ 0x23, LVL_3, 1024 },	      { 0x25, LVL_3, 2048 },	    { 0x29, LVL_3, 4096 },
	{ 0x2c, LVL_1_DATA, 32 },     { 0x30, LVL_1_INST, 32 },     { 0x39, LVL_2, 128 },
	{ 0x3a, LVL_2, 192 },	      { 0x3b, LVL_2, 128 },	    { 0x3c, LVL_2, 256 },
	{ 0x3d, LVL_2, 384 },	      { 0x3e, LVL_2, 512 },	    { 0x3f, LVL_2, 256 },
	{ 0x41, LVL_2, 128 },	      { 0x42, LVL_2, 256 },	    { 0x43, LVL_2, 512 },
	{ 0x44, LVL_2, 1024 },	      { 0x45, LVL_2, 2048 },	    { 0x46, LVL_3, 4096 },
	{ 0x47, LVL_3, 8192 },	      { 0x48, LVL_2, 3072 },	    { 0x49, LVL_3, 4096 },
	{ 0x4a, LVL_3, 6144 },	      { 0x4b, LVL_3, 8192 },	    { 0x4c, LVL_3, 12288 },
	{ 0x4d, LVL_3, 16384 },	      { 0x4e, LVL_2, 6144 },	    { 0x60, LVL_1_DATA, 16 },
	{ 0x66, LVL_1_DATA, 8 },      { 0x67, LVL_1_DATA, 16 },     { 0x68, LVL_1_DATA, 32 },
	{ 0x70, LVL_TRACE, 12 },      { 0x71, LVL_TRACE, 16 },	    { 0x72, LVL_TRACE, 32 },
	{ 0x73, LVL_TRACE, 64 },      { 0x78, LVL_2, 1024 },	    { 0x79, LVL_2, 128 },
	{ 0x7a, LVL_2, 256 },	      { 0x7b, LVL_2, 512 },	    { 0x7c, LVL_2, 1024 },
	{ 0x7d, LVL_2, 2048 },	      { 0x7f, LVL_2, 512 },	    { 0x80, LVL_2, 512 },
	{ 0x82, LVL_2, 256 },	      { 0x83, LVL_2, 512 },	    { 0x84, LVL_2, 1024 },
	{ 0x85, LVL_2, 2048 },	      { 0x86, LVL_2, 512 },	    { 0x87, LVL_2, 1024 },
	{ 0xd0, LVL_3, 512 },	      { 0xd1, LVL_3, 1024 },	    { 0xd2, LVL_3, 2048 },
	{ 0xd6, LVL_3, 1024 },	      { 0xd7, LVL_3, 2048 },	    { 0xd8, LVL_3, 4096 },
	{ 0xdc, LVL_3, 2048 },	      { 0xdd, LVL_3, 4096 },	    { 0xde, LVL_3, 8192 },
	{ 0xe2, LVL_3, 2048 },	      { 0xe3, LVL_3, 4096 },	    { 0xe4, LVL_3, 8192 },
	{ 0xea, LVL_3, 12288 },	      { 0xeb, LVL_3, 18432 },	    { 0xec, LVL_3, 24576 },
	{ 0x00, 0, 0 },
};
static_assert(sizeof(cache_table) / sizeof(cache_table[0]) == 73);

// AMD's legacy associativity codes, and the leaf each emulated index stands for.
constexpr unsigned short assocs[16] = { 0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff };
constexpr unsigned char levels[] = { 1, 1, 2, 3 };
constexpr unsigned char types[] = { 1, 2, 3, 3 };

unsigned int get_count_order(unsigned int count)
{
	if (count <= 1)
		return 0;
	return (unsigned int)fls64(count - 1);
}

// Fills a deterministic-leaf view of legacy leaf index (0 L1d, 1 L1i, 2 L2, 3 L3); a
// missing cache leaves all three registers zero.
void legacy_amd_cpuid4(const struct cpuinfo_x86 *c, int index, union cpuid4_leaf_eax *eax,
		       union cpuid4_leaf_ebx *ebx, union cpuid4_leaf_ecx *ecx)
{
	u32 dummy, l1d, l1i, l2, l3;
	cpuid(0x80000005, &dummy, &dummy, &l1d, &l1i);
	cpuid(0x80000006, &dummy, &dummy, &l2, &l3);
	eax->full = 0;
	ebx->full = 0;
	ecx->full = 0;

	unsigned int assoc, line_size, lines_per_tag, size_in_kb;
	switch (index) {
	case 0:
	case 1: {
		u32 l1 = index ? l1i : l1d;
		if (!l1)
			return;
		assoc = assocs[(l1 >> 16) & 0xff & 0xf];
		if (((l1 >> 16) & 0xff) == 0xff)
			assoc = 0xffff;
		line_size = l1 & 0xff;
		lines_per_tag = (l1 >> 8) & 0xff;
		size_in_kb = l1 >> 24;
		break;
	}
	case 2:
		if (!l2)
			return;
		assoc = assocs[(l2 >> 12) & 0xf];
		line_size = l2 & 0xff;
		lines_per_tag = (l2 >> 8) & 0xf;
		size_in_kb = c->x86_cache_size; // carries the errata corrections
		break;
	case 3:
		if (!l3)
			return;
		assoc = assocs[(l3 >> 12) & 0xf];
		line_size = l3 & 0xff;
		lines_per_tag = (l3 >> 8) & 0xf;
		size_in_kb = (l3 >> 18) * 512;
		if (boot_cpu_has(X86_FEATURE_AMD_DCM)) {
			size_in_kb >>= 1;
			assoc >>= 1;
		}
		break;
	default:
		return;
	}
	if (!line_size || !assoc)
		return;

	eax->split.is_self_initializing = 1;
	eax->split.type = types[index];
	eax->split.level = levels[index];
	eax->split.num_threads_sharing = 0;
	eax->split.num_cores_on_die = __num_cores_per_package;
	if (assoc == 0xffff)
		eax->split.is_fully_associative = 1;
	ebx->split.coherency_line_size = line_size - 1;
	ebx->split.ways_of_associativity = assoc - 1;
	ebx->split.physical_line_partition = lines_per_tag - 1;
	ecx->split.number_of_sets = (size_in_kb * 1024) / line_size / (ebx->split.ways_of_associativity + 1) - 1;
}

int cpuid4_cache_lookup_regs(const struct cpuinfo_x86 *c, int index, struct _cpuid4_info_regs *leaf)
{
	union cpuid4_leaf_eax eax;
	union cpuid4_leaf_ebx ebx;
	union cpuid4_leaf_ecx ecx;
	u32 edx;

	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (cpu_has(c, X86_FEATURE_TOPOEXT))
			cpuid_count(0x8000001d, (u32)index, &eax.full, &ebx.full, &ecx.full, &edx);
		else
			legacy_amd_cpuid4(c, index, &eax, &ebx, &ecx);
	} else if (c->x86_vendor == X86_VENDOR_HYGON) {
		cpuid_count(0x8000001d, (u32)index, &eax.full, &ebx.full, &ecx.full, &edx);
	} else {
		cpuid_count(4, (u32)index, &eax.full, &ebx.full, &ecx.full, &edx);
	}
	// The northbridge (for the L3 controls) is not discovered here.
	leaf->nb = nullptr;
	if (eax.split.type == CTYPE_NULL)
		return -EIO;
	leaf->eax = eax;
	leaf->ebx = ebx;
	leaf->ecx = ecx;
	leaf->size = (unsigned long)(ecx.split.number_of_sets + 1) * (ebx.split.coherency_line_size + 1) *
		     (ebx.split.physical_line_partition + 1) * (ebx.split.ways_of_associativity + 1);
	return 0;
}

unsigned int find_num_cache_leaves(const struct cpuinfo_x86 *c)
{
	u32 op = (c->x86_vendor == X86_VENDOR_AMD || c->x86_vendor == X86_VENDOR_HYGON) ? 0x8000001d : 4;
	unsigned int i = 0;
	for (;; i++) {
		u32 eax, ebx, ecx, edx;
		cpuid_count(op, i, &eax, &ebx, &ecx, &edx);
		if ((eax & 0x1f) == CTYPE_NULL || i >= 64)
			break;
	}
	return i;
}

enum cache_type cache_type_of(unsigned int leaf_type)
{
	switch (leaf_type) {
	case CTYPE_DATA: return CACHE_TYPE_DATA;
	case CTYPE_INST: return CACHE_TYPE_INST;
	case CTYPE_UNIFIED: return CACHE_TYPE_UNIFIED;
	default: return CACHE_TYPE_NOCACHE;
	}
}

bool has_leaves(unsigned int cpu)
{
	const struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	return ci->info_list && ci->num_leaves;
}

// Which processors share leaf index of cpu.
void cache_cpumap_setup(unsigned int cpu, unsigned int index, const struct _cpuid4_info_regs *leaf)
{
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	struct cacheinfo *this_leaf = &get_cpu_cacheinfo(cpu)->info_list[index];
	bool amd = c->x86_vendor == X86_VENDOR_AMD || c->x86_vendor == X86_VENDOR_HYGON;
	unsigned int i;

	if (amd && index == 3) {
		for_each_online_cpu(i) {
			if (cpu_data(i).topo.llc_id != c->topo.llc_id || !has_leaves(i))
				continue;
			struct cacheinfo *l3 = &get_cpu_cacheinfo(i)->info_list[index];
			unsigned int sibling;
			for_each_online_cpu(sibling)
				if (cpu_data(sibling).topo.llc_id == c->topo.llc_id)
					cpumask_set_cpu(sibling, &l3->shared_cpu_map);
		}
		return;
	}
	if (amd && cpu_has(c, X86_FEATURE_TOPOEXT)) {
		unsigned int n = leaf->eax.split.num_threads_sharing + 1;
		u32 apicid = c->topo.apicid, first = apicid - apicid % n, last = first + n - 1;
		for_each_online_cpu(i) {
			u32 a = cpu_data(i).topo.apicid;
			if (a < first || a > last || !has_leaves(i))
				continue;
			struct cacheinfo *l = &get_cpu_cacheinfo(i)->info_list[index];
			unsigned int sibling;
			for_each_online_cpu(sibling) {
				u32 s = cpu_data(sibling).topo.apicid;
				if (s >= first && s <= last)
					cpumask_set_cpu(sibling, &l->shared_cpu_map);
			}
		}
		return;
	}

	cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
	unsigned int n = leaf->eax.split.num_threads_sharing + 1;
	if (n <= 1)
		return;
	unsigned int index_msb = get_count_order(n);
	for_each_online_cpu(i) {
		if (i == cpu || !has_leaves(i))
			continue;
		if (cpu_data(i).topo.apicid >> index_msb != c->topo.apicid >> index_msb)
			continue;
		cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
		cpumask_set_cpu(cpu, &get_cpu_cacheinfo(i)->info_list[index].shared_cpu_map);
	}
}

} // namespace

extern "C" {

void init_amd_cacheinfo(struct cpuinfo_x86 *c)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(c->cpu_index);
	if (cpu_has(c, X86_FEATURE_TOPOEXT))
		ci->num_leaves = find_num_cache_leaves(c);
	else if (c->extended_cpuid_level >= 0x80000006)
		ci->num_leaves = (cpuid_edx(0x80000006) & 0xf000) ? 4 : 3;
}

void init_hygon_cacheinfo(struct cpuinfo_x86 *c)
{
	get_cpu_cacheinfo(c->cpu_index)->num_leaves = find_num_cache_leaves(c);
}

void cacheinfo_amd_init_llc_id(struct cpuinfo_x86 *c, u16 die_id)
{
	if (!cpuid_edx(0x80000006))
		return; // no L3
	if (c->x86 < 0x17) {
		c->topo.llc_id = die_id;
	} else if (c->x86 == 0x17 && c->x86_model <= 0x1f) {
		c->topo.llc_id = c->topo.apicid >> 3;
	} else {
		unsigned int last = get_cpu_cacheinfo(c->cpu_index)->num_leaves;
		if (!last)
			return;
		u32 eax, ebx, ecx, edx;
		cpuid_count(0x8000001d, last - 1, &eax, &ebx, &ecx, &edx);
		if (eax) {
			unsigned int n = ((eax >> 14) & 0xfff) + 1;
			c->topo.llc_id = c->topo.apicid >> get_count_order(n);
		}
	}
}

void cacheinfo_hygon_init_llc_id(struct cpuinfo_x86 *c)
{
	if (!cpuid_edx(0x80000006))
		return;
	c->topo.llc_id = c->topo.apicid >> 3;
}

void init_intel_cacheinfo(struct cpuinfo_x86 *c)
{
	unsigned int trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
	unsigned int l2_id = 0, l3_id = 0;
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(c->cpu_index);

	if (c->cpuid_level > 3) {
		if (!ci->num_leaves)
			ci->num_leaves = find_num_cache_leaves(c);
		for (unsigned int i = 0; i < ci->num_leaves; i++) {
			struct _cpuid4_info_regs leaf = {};
			if (cpuid4_cache_lookup_regs(c, (int)i, &leaf) < 0)
				continue;
			unsigned int n = leaf.eax.split.num_threads_sharing + 1;
			u32 id = c->topo.apicid & ~((1u << get_count_order(n)) - 1);
			switch (leaf.eax.split.level) {
			case 1:
				if (leaf.eax.split.type == CTYPE_DATA)
					new_l1d = (unsigned int)(leaf.size / 1024);
				else if (leaf.eax.split.type == CTYPE_INST)
					new_l1i = (unsigned int)(leaf.size / 1024);
				break;
			case 2:
				new_l2 = (unsigned int)(leaf.size / 1024);
				l2_id = id;
				break;
			case 3:
				new_l3 = (unsigned int)(leaf.size / 1024);
				l3_id = id;
				break;
			}
		}
	}

	// The descriptors of CPUID 2; with deterministic leaves on family 15 only the trace
	// cache is taken from them.
	if ((!ci->num_leaves || c->x86 == 15) && c->cpuid_level > 1) {
		bool only_trace = ci->num_leaves && c->x86 == 15;
		u32 regs[4];
		unsigned int rounds = cpuid_eax(2) & 0xff;
		for (unsigned int r = 0; r < rounds; r++) {
			cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
			for (u32 &reg : regs)
				if (reg & (1u << 31))
					reg = 0;
			const u8 *dp = (const u8 *)regs;
			for (unsigned int j = 1; j < 16; j++) {
				u8 des = dp[j];
				if (!des)
					continue;
				for (const auto &e : cache_table) {
					if (!e.descriptor)
						break;
					if (e.descriptor != des)
						continue;
					if (only_trace && e.cache_type != LVL_TRACE)
						break;
					switch (e.cache_type) {
					case LVL_1_INST: l1i += e.size; break;
					case LVL_1_DATA: l1d += e.size; break;
					case LVL_2: l2 += e.size; break;
					case LVL_3: l3 += e.size; break;
					case LVL_TRACE: trace += e.size; break;
					}
					break;
				}
			}
		}
	}

	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2) {
		l2 = new_l2;
		c->topo.llc_id = l2_id;
		c->topo.l2c_id = l2_id;
	}
	if (new_l3) {
		l3 = new_l3;
		c->topo.llc_id = l3_id;
	}
	if (c->topo.llc_id == 0xffff)
		c->topo.llc_id = c->topo.pkg_id;
	c->x86_cache_size = l3 ? l3 : (l2 ? l2 : (l1i + l1d));
	if (!l2)
		cpu_detect_cache_sizes(c);
	(void)trace;
}

int init_cache_level(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	if (!ci->num_leaves)
		return -ENOENT;
	ci->num_levels = 3;
	return 0;
}

int populate_cache_leaves(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	for (unsigned int idx = 0; idx < ci->num_leaves; idx++) {
		struct _cpuid4_info_regs leaf = {};
		int ret = cpuid4_cache_lookup_regs(c, (int)idx, &leaf);
		if (ret)
			return ret;
		unsigned int n = leaf.eax.split.num_threads_sharing + 1;
		leaf.id = c->topo.apicid >> get_count_order(n);

		struct cacheinfo *l = &ci->info_list[idx];
		l->id = leaf.id;
		l->attributes = CACHE_ID;
		l->level = leaf.eax.split.level;
		l->type = cache_type_of(leaf.eax.split.type);
		l->coherency_line_size = leaf.ebx.split.coherency_line_size + 1;
		l->ways_of_associativity = leaf.ebx.split.ways_of_associativity + 1;
		l->size = (unsigned int)leaf.size;
		l->number_of_sets = leaf.ecx.split.number_of_sets + 1;
		l->physical_line_partition = leaf.ebx.split.physical_line_partition + 1;
		l->priv = leaf.nb;
		cache_cpumap_setup(cpu, idx, &leaf);
	}
	ci->cpu_map_populated = true;
	return 0;
}

} // extern "C"
