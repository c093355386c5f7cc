// The architectural MTRR driver: the firmware's setting read once into a saved state, the
// sorted map of effective types built from it (answering memory-type lookups), single
// variable ranges programmed, and every processor's registers made equal to the state.
#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/cc_platform.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include "mtrr.h"

extern "C" {

struct mtrr_state_type mtrr_state;
int mtrr_state_set;
u64 mtrr_tom2;
struct cache_map *cache_map;
unsigned int cache_map_n, cache_map_size, cache_map_fixed;

} // extern "C"

namespace {

struct fixed_range_block {
	u32 base_msr;
	int ranges; // MSRs in the block
};
constexpr fixed_range_block fixed_range_blocks[] = {
	{ MSR_MTRRfix64K_00000, 1 },
	{ MSR_MTRRfix16K_80000, 2 },
	{ MSR_MTRRfix4K_C0000, 8 },
};

constexpr unsigned int CACHE_MAP_INIT_SIZE = 600;
struct cache_map init_cache_map[CACHE_MAP_INIT_SIZE] __initdata;

constinit u32 deftype_lo, deftype_hi;
constinit unsigned long smp_changes_mask;

void rdmsr_halves(u32 msr, u32 *lo, u32 *hi)
{
	u64 v = rdmsrq(msr);
	*lo = (u32)v;
	*hi = (u32)(v >> 32);
}

void get_fixed_ranges(u8 *frs)
{
	for (const auto &b : fixed_range_blocks)
		for (int i = 0; i < b.ranges; i++, frs += 8) {
			u64 v = rdmsrq(b.base_msr + i);
			memcpy(frs, &v, 8);
		}
}

// AMD processors may let fixed ranges address DRAM through SYSCFG; the kernel wants the
// architectural meaning only.
void k8_check_syscfg_dram_mod_en(void)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0xf)
		return;
	u64 v = rdmsrq(MSR_AMD64_SYSCFG);
	if (v & (1ULL << 19)) {
		pr_err("[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n",
		       (unsigned int)smp_processor_id());
		wrmsrq(MSR_AMD64_SYSCFG, v & ~(1ULL << 19));
	}
}

// Both types at once: UC wins, WB with WT is WT, other mixes are UC.
u8 get_effective_type(u8 type1, u8 type2)
{
	if (type1 == MTRR_TYPE_UNCACHABLE || type2 == MTRR_TYPE_UNCACHABLE)
		return MTRR_TYPE_UNCACHABLE;
	if ((type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH) ||
	    (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK))
		return MTRR_TYPE_WRTHROUGH;
	if (type1 != type2)
		return MTRR_TYPE_UNCACHABLE;
	return type1;
}

u8 type_merge(u8 type, u8 new_type, u8 *uniform)
{
	if (type == MTRR_TYPE_INVALID)
		return new_type;
	u8 effective = get_effective_type(type, new_type);
	if (type != effective)
		*uniform = 0;
	return effective;
}

void rm_map_entry_at(unsigned int idx)
{
	cache_map_n--;
	memmove(cache_map + idx, cache_map + idx + 1, (cache_map_n - idx) * sizeof(*cache_map));
}

// The map is full: say so and keep only the fixed entries.
bool map_exhausted(void)
{
	if (cache_map_n < cache_map_size)
		return false;
	WARN(1, "MTRR cache mode memory map exhausted!\n");
	cache_map_n = cache_map_fixed;
	return true;
}

// Inserts [start, end) at idx, merging with a non-fixed neighbour of the same type that
// touches it. Returns the index of the entry now holding the range, or -1 when full.
int add_map_entry_at(u64 start, u64 end, u8 type, unsigned int idx)
{
	bool merge_prev = idx > 0 && !cache_map[idx - 1].fixed && cache_map[idx - 1].end == start &&
			  cache_map[idx - 1].type == type;
	bool merge_next = idx < cache_map_n && !cache_map[idx].fixed && cache_map[idx].start == end &&
			  cache_map[idx].type == type;
	if (merge_prev && merge_next) {
		cache_map[idx - 1].end = cache_map[idx].end;
		rm_map_entry_at(idx);
		return (int)idx - 1;
	}
	if (merge_prev) {
		cache_map[idx - 1].end = end;
		return (int)idx - 1;
	}
	if (merge_next) {
		cache_map[idx].start = start;
		return (int)idx;
	}
	if (map_exhausted())
		return -1;
	memmove(cache_map + idx + 1, cache_map + idx, (cache_map_n - idx) * sizeof(*cache_map));
	cache_map[idx] = {};
	cache_map[idx].start = start;
	cache_map[idx].end = end;
	cache_map[idx].type = type;
	cache_map_n++;
	return (int)idx;
}

// Adds [start, end) of type to the map: uncovered parts get the type, overlapped parts the
// effective type of both, except where a fixed entry rules.
void add_map_entry(u64 start, u64 end, u8 type)
{
	unsigned int i = 0;
	while (start < end) {
		if (i >= cache_map_n) {
			add_map_entry_at(start, end, type, i);
			return;
		}
		struct cache_map *m = &cache_map[i];
		if (m->end <= start) {
			i++;
			continue;
		}
		if (start < m->start) {
			u64 e = min(end, (u64)m->start);
			int at = add_map_entry_at(start, e, type, i);
			if (at < 0)
				return;
			i = (unsigned int)at;
			start = e;
			continue;
		}
		u8 eff = get_effective_type(type, (u8)m->type);
		u64 e = min(end, (u64)m->end);
		if (m->fixed || eff == m->type) {
			start = e;
			i++;
			continue;
		}
		u64 ms = m->start, me = m->end;
		u8 mt = (u8)m->type;
		int at;
		if (ms == start && me == e) {
			rm_map_entry_at(i);
			at = add_map_entry_at(start, e, eff, i);
		} else if (ms == start) {
			m->start = e;
			at = add_map_entry_at(start, e, eff, i);
		} else if (me == e) {
			m->end = start;
			at = add_map_entry_at(start, e, eff, i + 1);
		} else {
			// Split: the entry's upper part stays its own, the overlap goes between.
			if (map_exhausted())
				return;
			m->end = start;
			memmove(cache_map + i + 2, cache_map + i + 1, (cache_map_n - i - 1) * sizeof(*cache_map));
			cache_map[i + 1] = {};
			cache_map[i + 1].start = e;
			cache_map[i + 1].end = me;
			cache_map[i + 1].type = mt;
			cache_map_n++;
			at = add_map_entry_at(start, e, eff, i + 1);
		}
		if (at < 0)
			return;
		i = (unsigned int)at;
		start = e;
	}
}

// The fixed ranges, 8 × 64 KiB, 16 × 16 KiB and 64 × 4 KiB from address 0, as runs of
// one type: fn(start, end, type) per run, end exclusive.
template <typename Fn> void for_each_fixed_run(Fn fn)
{
	u64 start = 0, size = 0x10000, run_start = 0;
	u8 run_type = mtrr_state.fixed_ranges[0];
	for (unsigned int i = 0; i < MTRR_NUM_FIXED_RANGES; i++) {
		if (i == 8 || i == 24)
			size >>= 2;
		if (mtrr_state.fixed_ranges[i] != run_type) {
			fn(run_start, start, run_type);
			run_start = start;
			run_type = mtrr_state.fixed_ranges[i];
		}
		start += size;
	}
	fn(run_start, start, run_type);
}

void map_add_fixed(void)
{
	for_each_fixed_run([](u64 start, u64 end, u8 type) { add_map_entry(start, end, type); });
}

void map_add_var(void)
{
	if (mtrr_tom2) {
		add_map_entry(1ULL << 32, mtrr_tom2, MTRR_TYPE_WRBACK);
		cache_map[cache_map_n - 1].fixed = 1;
	}
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		const struct mtrr_var_range *vr = &mtrr_state.var_ranges[i];
		if (!(vr->mask_lo & MTRR_PHYSMASK_V))
			continue;
		u8 type = (u8)(vr->base_lo & 0xff);
		if (type == MTRR_TYPE_INVALID)
			continue;
		u64 start = (u64)vr->base_hi << 32 | (vr->base_lo & ~0xfffULL);
		u64 mask = (u64)(vr->mask_hi | phys_hi_rsvd) << 32 | (vr->mask_lo & ~0xfffULL);
		add_map_entry(start, start + (0 - mask), type);
	}
}

unsigned int map_max_size(void) { return cache_map_fixed + 2 * num_var_ranges + (mtrr_tom2 ? 1 : 0); }

void print_fixed_ranges(void)
{
	for_each_fixed_run([](u64 start, u64 end, u8 type) {
		pr_info("  %05llX-%05llX %s\n", (unsigned long long)start, (unsigned long long)end - 1,
			mtrr_attrib_to_str(type));
	});
}

void print_mtrr_state(void)
{
	pr_info("MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		pr_info("MTRR fixed ranges %sabled:\n",
			(mtrr_state.enabled & (MTRR_STATE_MTRR_ENABLED | MTRR_STATE_MTRR_FIXED_ENABLED)) ==
					(MTRR_STATE_MTRR_ENABLED | MTRR_STATE_MTRR_FIXED_ENABLED)
				? "en"
				: "dis");
		print_fixed_ranges();
	}
	pr_info("MTRR variable ranges %sabled:\n",
		mtrr_state.enabled & MTRR_STATE_MTRR_ENABLED ? "en" : "dis");
	int high_width = (boot_cpu_data.x86_phys_bits - 17) / 4;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		const struct mtrr_var_range *vr = &mtrr_state.var_ranges[i];
		if (vr->mask_lo & MTRR_PHYSMASK_V)
			pr_info("  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width, vr->base_hi,
				vr->base_lo >> 12, high_width, vr->mask_hi, vr->mask_lo >> 12,
				mtrr_attrib_to_str(vr->base_lo & 0xff));
		else
			pr_info("  %u disabled\n", i);
	}
	if (mtrr_tom2)
		pr_info("TOM2: %016llx aka %lldM\n", (unsigned long long)mtrr_tom2,
			(long long)(mtrr_tom2 >> 20));
}

// Writes the saved variable range when the processor's differs; true when it did.
bool set_mtrr_var_ranges(unsigned int index, const struct mtrr_var_range *vr)
{
	bool changed = false;
	u32 lo, hi;
	rdmsr_halves(MTRRphysBase_MSR(index), &lo, &hi);
	if ((vr->base_lo & ~0xf00u) != (lo & ~0xf00u) || ((vr->base_hi ^ hi) & ~phys_hi_rsvd)) {
		mtrr_wrmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
		changed = true;
	}
	rdmsr_halves(MTRRphysMask_MSR(index), &lo, &hi);
	if ((vr->mask_lo & ~0x7ffu) != (lo & ~0x7ffu) || ((vr->mask_hi ^ hi) & ~phys_hi_rsvd)) {
		mtrr_wrmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
		changed = true;
	}
	return changed;
}

bool set_fixed_ranges(const u8 *frs)
{
	bool changed = false;
	for (const auto &b : fixed_range_blocks)
		for (int i = 0; i < b.ranges; i++, frs += 8) {
			u64 want;
			memcpy(&want, frs, 8);
			if (rdmsrq(b.base_msr + i) != want) {
				mtrr_wrmsr(b.base_msr + i, (u32)want, (u32)(want >> 32));
				changed = true;
			}
		}
	return changed;
}

unsigned int set_mtrr_state(void)
{
	unsigned int change_mask = 0;
	for (unsigned int i = 0; i < num_var_ranges; i++)
		if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
			change_mask |= MTRR_CHANGE_MASK_VARIABLE;
	if (mtrr_state.have_fixed) {
		k8_check_syscfg_dram_mod_en();
		if (set_fixed_ranges(mtrr_state.fixed_ranges))
			change_mask |= MTRR_CHANGE_MASK_FIXED;
	}
	if ((deftype_lo & 0xff) != mtrr_state.def_type || ((deftype_lo & 0xc00) >> 10) != mtrr_state.enabled) {
		deftype_lo = (deftype_lo & ~0xcffu) | mtrr_state.def_type | ((u32)mtrr_state.enabled << 10);
		change_mask |= MTRR_CHANGE_MASK_DEFTYPE;
	}
	return change_mask;
}

void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type)
{
	u32 mask_lo, mask_hi, base_lo, base_hi;
	rdmsr_halves(MTRRphysMask_MSR(reg), &mask_lo, &mask_hi);
	if (!(mask_lo & MTRR_PHYSMASK_V)) {
		*base = 0;
		*size = 0;
		*type = 0;
		return;
	}
	rdmsr_halves(MTRRphysBase_MSR(reg), &base_lo, &base_hi);

	u64 tmp = (u64)mask_hi << 32 | (mask_lo & ~0xfffULL);
	u64 mask = (u64)phys_hi_rsvd << 32 | tmp;
	// A contiguous mask is all ones above its lowest set bit.
	if (tmp) {
		u64 fixed = tmp | ~((1ULL << (fls64(tmp) - 1)) - 1);
		if (fixed != mask) {
			pr_warn("mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
			add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
			mask = fixed;
		}
	}
	*size = (unsigned long)((0 - mask) >> 12);
	*base = (unsigned long)((u64)base_hi << 20 | base_lo >> 12);
	*type = (u8)(base_lo & 0xff);
}

int generic_get_free_region(unsigned long, unsigned long, int replace_reg)
{
	if (replace_reg >= 0 && (unsigned int)replace_reg < num_var_ranges)
		return replace_reg;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long lbase, lsize;
		u8 ltype;
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return (int)i;
	}
	return -ENOSPC;
}

void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, u8 type)
{
	unsigned long flags;
	local_irq_save(flags);
	cache_disable();
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[reg];
	if (size == 0) {
		// Clearing the valid bit is enough to turn the range off.
		mtrr_wrmsr(MTRRphysMask_MSR(reg), 0, 0);
		*vr = {};
	} else {
		vr->base_lo = (u32)(base << 12) | type;
		vr->base_hi = (u32)(base >> 20) & ~phys_hi_rsvd;
		vr->mask_lo = (u32)((0 - size) << 12) | MTRR_PHYSMASK_V;
		vr->mask_hi = (u32)((0 - size) >> 20) & ~phys_hi_rsvd;
		mtrr_wrmsr(MTRRphysBase_MSR(reg), vr->base_lo, vr->base_hi);
		mtrr_wrmsr(MTRRphysMask_MSR(reg), vr->mask_lo, vr->mask_hi);
	}
	cache_enable();
	local_irq_restore(flags);
}

int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	// The first processors with MTRRs need 4 MiB-aligned bases and hang on writable ranges
	// at one address.
	if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 6 && c->x86_model == 1 && c->x86_stepping <= 7) {
		if (base & ((1 << (22 - 12)) - 1)) {
			pr_warn("mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (!(base + size < 0x70000 || base > 0x7003f) &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			pr_warn("mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	// A naturally aligned power of two.
	unsigned long lbase = base, last = base + size - 1;
	while (!(lbase & 1) && (last & 1)) {
		lbase >>= 1;
		last >>= 1;
	}
	if (lbase != last) {
		pr_warn("mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

int generic_have_wrcomb(void) { return !!(rdmsrq(MSR_MTRRcap) & MTRR_CAP_WC); }

} // namespace

extern "C" {

const struct mtrr_ops generic_mtrr_ops = {
	0,
	generic_set_mtrr,
	generic_get_mtrr,
	generic_get_free_region,
	generic_validate_add_page,
	generic_have_wrcomb,
};

int positive_have_wrcomb(void) { return 1; }

void mtrr_wrmsr(unsigned int msr, u32 lo, u32 hi)
{
	if (wrmsrq_safe(msr, (u64)hi << 32 | lo))
		pr_err("MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", (unsigned int)smp_processor_id(),
		       msr, lo, hi);
}

void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi)
{
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[index];
	vr->base_lo = base_lo;
	vr->base_hi = base_hi;
	vr->mask_lo = mask_lo;
	vr->mask_hi = mask_hi;
}

bool get_mtrr_state(void)
{
	u32 lo, hi;
	rdmsr_halves(MSR_MTRRcap, &lo, &hi);
	mtrr_state.have_fixed = !!(lo & MTRR_CAP_FIX);
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		struct mtrr_var_range *vr = &mtrr_state.var_ranges[i];
		rdmsr_halves(MTRRphysBase_MSR(i), &vr->base_lo, &vr->base_hi);
		rdmsr_halves(MTRRphysMask_MSR(i), &vr->mask_lo, &vr->mask_hi);
	}
	if (mtrr_state.have_fixed) {
		k8_check_syscfg_dram_mod_en();
		get_fixed_ranges(mtrr_state.fixed_ranges);
	}
	rdmsr_halves(MSR_MTRRdefType, &lo, &hi);
	mtrr_state.def_type = (u8)(lo & 0xff);
	mtrr_state.enabled = (u8)((lo & 0xc00) >> 10);
	if (amd_special_default_mtrr())
		mtrr_tom2 = rdmsrq(MSR_K8_TOP_MEM2) & 0xffffff800000ULL;
	if (mtrr_debug)
		print_mtrr_state();
	mtrr_state_set = 1;
	return !!(mtrr_state.enabled & MTRR_STATE_MTRR_ENABLED);
}

unsigned int mtrr_build_map_into(struct cache_map *map, unsigned int size, bool log)
{
	cache_map = map;
	cache_map_size = size;
	cache_map_n = 0;
	cache_map_fixed = 0;
	if (mtrr_state.enabled & MTRR_STATE_MTRR_FIXED_ENABLED)
		map_add_fixed();
	for (unsigned int i = 0; i < cache_map_n; i++)
		cache_map[i].fixed = 1;
	cache_map_fixed = cache_map_n;
	map_add_var();

	if (log) {
		pr_info("MTRR map: %u entries (%u fixed + %u variable; max %u), built from %u variable MTRRs\n",
			cache_map_n, cache_map_fixed, cache_map_n - cache_map_fixed, map_max_size(),
			num_var_ranges + (mtrr_tom2 ? 1 : 0));
		if (mtrr_debug)
			for (unsigned int i = 0; i < cache_map_n; i++)
				pr_info("%3u: %016llx-%016llx %s\n", i, (unsigned long long)cache_map[i].start,
					(unsigned long long)cache_map[i].end - 1,
					mtrr_attrib_to_str((int)cache_map[i].type));
	}
	return cache_map_n;
}

void __init mtrr_build_map(void) { mtrr_build_map_into(init_cache_map, CACHE_MAP_INIT_SIZE, true); }

void generic_rebuild_map(void)
{
	// A dropped map (MTRRs off, or no memory for it) stays dropped.
	if (mtrr_if != &generic_mtrr_ops || !cache_map)
		return;
	cache_map_n = cache_map_fixed;
	map_add_var();
}

void mtrr_copy_map(void)
{
	unsigned int new_size = map_max_size();
	if (!(mtrr_state.enabled & MTRR_STATE_MTRR_ENABLED) || !new_size) {
		cache_map = nullptr;
		cache_map_n = 0;
		cache_map_size = 0;
		return;
	}
	mutex_lock(&mtrr_mutex);
	auto *map = (struct cache_map *)kcalloc(new_size, sizeof(struct cache_map), GFP_KERNEL);
	if (map) {
		memcpy(map, cache_map, cache_map_n * sizeof(struct cache_map));
		cache_map = map;
		cache_map_size = new_size;
	} else {
		mtrr_state.enabled = 0;
		cache_map = nullptr;
		cache_map_n = 0;
		cache_map_size = 0;
		pr_err("MTRRs disabled due to allocation failure for lookup map.\n");
	}
	mutex_unlock(&mtrr_mutex);
}

u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	u8 type = MTRR_TYPE_INVALID;
	*uniform = 1;
	if (!mtrr_state_set) {
		*uniform = 0;
		return MTRR_TYPE_UNCACHABLE;
	}
	if (!(mtrr_state.enabled & MTRR_STATE_MTRR_ENABLED))
		return MTRR_TYPE_UNCACHABLE;

	for (unsigned int i = 0; i < cache_map_n && start < end; i++) {
		if (start >= cache_map[i].end)
			continue;
		if (start < cache_map[i].start) {
			type = type_merge(type, mtrr_state.def_type, uniform);
			start = cache_map[i].start;
			if (end <= start)
				break;
		}
		type = type_merge(type, (u8)cache_map[i].type, uniform);
		start = cache_map[i].end;
	}
	if (start < end)
		type = type_merge(type, mtrr_state.def_type, uniform);
	return type;
}

// Confidential and paravirtualised guests have no usable MTRRs: they hand in the state
// their platform implies, and MTRRs become read-only. Hyper-V isolation and Xen PV are not
// detected here, so SEV-SNP and TDX guests are the ones that qualify.
void guest_force_mtrr_state(struct mtrr_var_range *var, unsigned int num_var, u8 def_type)
{
	static bool forced;
	if (forced) {
		WARN_ON_ONCE(1);
		return;
	}
	forced = true;
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR) ||
	    !(cc_platform_has(CC_ATTR_GUEST_SEV_SNP) || cc_get_vendor() == CC_VENDOR_INTEL))
		return;
	setup_clear_cpu_cap(X86_FEATURE_MTRR);
	if (var) {
		if (num_var > MTRR_MAX_VAR_RANGES) {
			pr_warn("Trying to overwrite MTRR state with %u variable entries\n", num_var);
			num_var = MTRR_MAX_VAR_RANGES;
		}
		num_var_ranges = num_var;
		memcpy(mtrr_state.var_ranges, var, num_var * sizeof(*var));
	}
	mtrr_state.def_type = def_type;
	mtrr_state.enabled |= MTRR_STATE_MTRR_ENABLED;
	mtrr_state_set = 1;
}

void mtrr_save_fixed_ranges(void *)
{
	if (boot_cpu_has(X86_FEATURE_MTRR) && mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);
}

// Caches are off: MTRRs off too, default type uncachable.
void mtrr_disable(void)
{
	rdmsr_halves(MSR_MTRRdefType, &deftype_lo, &deftype_hi);
	mtrr_wrmsr(MSR_MTRRdefType, deftype_lo & ~0xcffu, deftype_hi);
}

void mtrr_enable(void) { mtrr_wrmsr(MSR_MTRRdefType, deftype_lo, deftype_hi); }

void mtrr_generic_set_state(void)
{
	unsigned int mask = set_mtrr_state();
	for (unsigned int bit = 0; bit < 3; bit++)
		if (mask & (1u << bit))
			set_bit(bit, &smp_changes_mask);
}

void mtrr_state_warn(void)
{
	unsigned long mask = smp_changes_mask;
	if (!mask)
		return;
	if (mask & MTRR_CHANGE_MASK_FIXED)
		pr_warn("mtrr: your CPUs had inconsistent fixed MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_VARIABLE)
		pr_warn("mtrr: your CPUs had inconsistent variable MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_DEFTYPE)
		pr_warn("mtrr: your CPUs had inconsistent MTRRdefType settings\n");
	pr_info("mtrr: probably your BIOS does not setup all CPUs.\n");
	pr_info("mtrr: corrected configuration.\n");
}

} // extern "C"
