// The MTRR core: reference-counted adding and removing of variable ranges with overlap and
// type checks, the write-combining helpers for drivers, and the boot and late-boot hooks.
#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/memtype.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include "mtrr.h"

extern "C" {

const struct mtrr_ops *mtrr_if;
unsigned int num_var_ranges;
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
DEFINE_MUTEX(mtrr_mutex);
u32 phys_hi_rsvd;
bool mtrr_debug;

} // extern "C"

namespace {

const char *const mtrr_strings[MTRR_NUM_TYPES] = {
	"uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

constinit bool mtrr_cleanup_changed;

struct set_mtrr_data {
	unsigned long smp_base;
	unsigned long smp_size;
	unsigned int smp_reg;
	u8 smp_type;
};

int mtrr_rendezvous_handler(void *info)
{
	auto *data = (struct set_mtrr_data *)info;
	mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
	return 0;
}

// Every online processor changes the register together. Only the boot processor runs
// until stop-machine and processor hot-plug exist, so it is the whole rendezvous.
void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, u8 type)
{
	struct set_mtrr_data data = { base, size, reg, type };
	mtrr_rendezvous_handler(&data);
	generic_rebuild_map();
}

void set_mtrr_cpuslocked(unsigned int reg, unsigned long base, unsigned long size, u8 type)
{
	set_mtrr(reg, base, size, type);
}

bool types_compatible(u8 type1, u8 type2)
{
	return type1 == type2 || (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK) ||
	       (type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH);
}

// Write-combining is refused on a few host bridges; no PCI bus is scanned yet, so none is
// found here and the driver decides.
int have_wrcomb(void) { return mtrr_if->have_wrcomb ? mtrr_if->have_wrcomb() : 0; }

int mtrr_check(unsigned long base, unsigned long size)
{
	if ((base & 0xfff) || (size & 0xfff)) {
		pr_warn("mtrr: size and base must be multiples of 4 kiB\n");
		if (mtrr_debug)
			pr_debug("mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return -1;
	}
	return 0;
}

} // namespace

extern "C" {

const char *mtrr_attrib_to_str(int x) { return (x >= 0 && x <= 6) ? mtrr_strings[x] : "?"; }

int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (!mtrr_if)
		return -ENXIO;
	int error = mtrr_if->validate_add_page(base, size, type);
	if (error)
		return error;
	if (type >= MTRR_NUM_TYPES) {
		pr_warn("mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
		pr_warn("mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	if (!size) {
		pr_warn("mtrr: zero sized request\n");
		return -EINVAL;
	}
	if ((base | (base + size - 1)) >> (boot_cpu_data.x86_phys_bits - 12)) {
		pr_warn("mtrr: base or size exceeds the MTRR width\n");
		return -EINVAL;
	}

	int replace = -1, i;
	error = -EINVAL;
	mutex_lock(&mtrr_mutex);
	for (i = 0; i < (int)num_var_ranges; ++i) {
		unsigned long lbase, lsize;
		u8 ltype;
		mtrr_if->get((unsigned int)i, &lbase, &lsize, &ltype);
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		// The request is not inside range i: it may only enclose it.
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				if (type == ltype) {
					replace = replace == -1 ? i : -2;
					continue;
				}
				if (types_compatible((u8)type, ltype))
					continue;
			}
			pr_warn("mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size,
				lbase, lsize);
			goto out;
		}
		// The request lies inside range i.
		if (ltype != type) {
			if (types_compatible((u8)type, ltype))
				continue;
			pr_warn("mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
				mtrr_attrib_to_str(ltype), mtrr_attrib_to_str((int)type));
			goto out;
		}
		if (increment)
			++mtrr_usage_table[i];
		error = i;
		goto out;
	}

	i = mtrr_if->get_free_region(base, size, replace);
	if (i < 0) {
		pr_info("mtrr: no more MTRRs available\n");
		error = i;
		goto out;
	}
	set_mtrr_cpuslocked((unsigned int)i, base, size, (u8)type);
	if (replace < 0) {
		mtrr_usage_table[i] = 1;
	} else {
		mtrr_usage_table[i] = mtrr_usage_table[replace];
		if (increment)
			mtrr_usage_table[i]++;
		if (replace != i) {
			set_mtrr_cpuslocked((unsigned int)replace, 0, 0, 0);
			mtrr_usage_table[replace] = 0;
		}
	}
	error = i;
out:
	mutex_unlock(&mtrr_mutex);
	return error;
}

int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (!mtrr_if)
		return -ENODEV;
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_add_page(base >> 12, size >> 12, type, increment);
}

int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
	unsigned long lbase, lsize;
	u8 ltype;
	int error = -EINVAL;

	mutex_lock(&mtrr_mutex);
	if (reg < 0) {
		for (int i = 0; i < (int)num_var_ranges; ++i) {
			mtrr_if->get((unsigned int)i, &lbase, &lsize, &ltype);
			if (lbase == base && lsize == size) {
				reg = i;
				break;
			}
		}
		if (reg < 0) {
			if (mtrr_debug)
				pr_info("mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
			goto out;
		}
	}
	if (reg >= (int)num_var_ranges) {
		pr_warn("mtrr: register: %d too big\n", reg);
		goto out;
	}
	mtrr_if->get((unsigned int)reg, &lbase, &lsize, &ltype);
	if (lsize < 1) {
		pr_warn("mtrr: MTRR %d not used\n", reg);
		goto out;
	}
	if (mtrr_usage_table[reg] < 1) {
		pr_warn("mtrr: reg: %d has count=0\n", reg);
		goto out;
	}
	if (--mtrr_usage_table[reg] < 1)
		set_mtrr_cpuslocked((unsigned int)reg, 0, 0, 0);
	error = reg;
out:
	mutex_unlock(&mtrr_mutex);
	return error;
}

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (!mtrr_if)
		return -ENODEV;
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_del_page(reg, base >> 12, size >> 12);
}

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
	if (pat_enabled() || !mtrr_if)
		return 0;
	int ret = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
	if (ret < 0) {
		pr_warn("Failed to add WC MTRR for [%p-%p]; performance may suffer.\n", (void *)base,
			(void *)(base + size - 1));
		return ret;
	}
	return ret + 1000;
}

void arch_phys_wc_del(int handle)
{
	if (handle >= 1) {
		WARN_ON(handle < 1000);
		mtrr_del(handle - 1000, 0, 0);
	}
}

int arch_phys_wc_index(int handle) { return handle < 1000 ? -1 : handle - 1000; }

void mtrr_bp_init(void)
{
	const char *why = "(not available)";
	unsigned int phys_addr = boot_cpu_data.x86_phys_bits;

	phys_hi_rsvd = phys_addr > 32 ? (u32)(~0u << (phys_addr - 32)) : 0;

	if (!boot_cpu_has(X86_FEATURE_MTRR)) {
		if (mtrr_state_set) {
			// A guest-forced state: read-only MTRRs.
			for (auto &u : mtrr_usage_table)
				u = 1;
			mtrr_build_map();
			pr_info("MTRRs set to read-only\n");
			return;
		}
	} else {
		mtrr_if = &generic_mtrr_ops;
		num_var_ranges = (unsigned int)(rdmsrq(MSR_MTRRcap) & 0xff);
		if (num_var_ranges > MTRR_MAX_VAR_RANGES)
			num_var_ranges = MTRR_MAX_VAR_RANGES;
		for (auto &u : mtrr_usage_table)
			u = 1;
		if (get_mtrr_state()) {
			memory_caching_control |= CACHE_MTRR;
			mtrr_cleanup_changed = mtrr_cleanup();
			mtrr_build_map();
			return;
		}
		mtrr_if = nullptr;
		why = "by BIOS";
	}
	pr_info("MTRRs disabled %s\n", why);
}

void mtrr_save_state(void)
{
	if (!mtrr_if || !mtrr_state.have_fixed)
		return;
	mtrr_save_fixed_ranges(nullptr);
}

} // extern "C"

// The final map on the heap, and a check that all processors agreed with the saved state.
extern "C" int __init mtrr_init_finalize(void)
{
	mtrr_copy_map();
	if (!mtrr_if)
		return 0;
	if ((memory_caching_control & CACHE_MTRR) && !mtrr_cleanup_changed)
		mtrr_state_warn();
	return 0;
}
late_initcall(mtrr_init_finalize);

static int __init mtrr_param_setup(char *str)
{
	if (!str || strcmp(str, "debug"))
		return -EINVAL;
	mtrr_debug = true;
	return 0;
}
early_param("mtrr", mtrr_param_setup);
