// The page allocator's "vm" tunables: the free-memory reserve, the watermark spacing and
// boost, the per-CPU list size and the lower-zone reserve ratios, each recomputing what
// depends on it after a successful write.
#include "internal.h"
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/sysctl.h>

namespace {

// A per-CPU list may hold at most this fraction of a zone, when a fraction is set.
constexpr int MIN_PERCPU_PAGELIST_HIGH_FRACTION = 8;

int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
				   size_t *length, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (rc)
		return rc;
	if (write) {
		user_min_free_kbytes = min_free_kbytes;
		setup_per_zone_wmarks();
	}
	return 0;
}

int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write,
					  void *buffer, size_t *length, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (rc)
		return rc;
	if (write)
		setup_per_zone_wmarks();
	return 0;
}

int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
					size_t *length, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);

	for (int i = 0; i < MAX_NR_ZONES; i++)
		if (sysctl_lowmem_reserve_ratio[i] < 1)
			sysctl_lowmem_reserve_ratio[i] = 0;
	setup_per_zone_lowmem_reserve();
	return rc;
}

int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table, int write,
						 void *buffer, size_t *length, loff_t *ppos)
{
	struct zone *zone;
	int old_fraction, ret;

	mutex_guard guard(&pcp_batch_high_lock);
	old_fraction = percpu_pagelist_high_fraction;
	ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (!write || ret < 0)
		return ret;
	// Too small a fraction would let the lists take most of a zone.
	if (percpu_pagelist_high_fraction &&
	    percpu_pagelist_high_fraction < MIN_PERCPU_PAGELIST_HIGH_FRACTION) {
		percpu_pagelist_high_fraction = old_fraction;
		return -EINVAL;
	}
	if (percpu_pagelist_high_fraction == old_fraction)
		return 0;
	for_each_populated_zone(zone)
		zone_set_pageset_high_and_batch(zone, 0);
	return 0;
}

constinit const struct ctl_table page_alloc_sysctl_table[] = {
	{ "min_free_kbytes", &min_free_kbytes, sizeof(min_free_kbytes), 0644,
	  min_free_kbytes_sysctl_handler, nullptr, SYSCTL_ZERO, nullptr },
	{ "watermark_boost_factor", &watermark_boost_factor, sizeof(watermark_boost_factor), 0644,
	  proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr },
	{ "watermark_scale_factor", &watermark_scale_factor, sizeof(watermark_scale_factor), 0644,
	  watermark_scale_factor_sysctl_handler, nullptr, SYSCTL_ONE, SYSCTL_THREE_THOUSAND },
	{ "percpu_pagelist_high_fraction", &percpu_pagelist_high_fraction,
	  sizeof(percpu_pagelist_high_fraction), 0644, percpu_pagelist_high_fraction_sysctl_handler,
	  nullptr, SYSCTL_ZERO, nullptr },
	{ "lowmem_reserve_ratio", &sysctl_lowmem_reserve_ratio, sizeof(sysctl_lowmem_reserve_ratio),
	  0644, lowmem_reserve_ratio_sysctl_handler, nullptr, nullptr, nullptr },
};

} // namespace

extern "C" void page_alloc_sysctl_init(void)
{
	register_sysctl_init("vm", page_alloc_sysctl_table);
}
