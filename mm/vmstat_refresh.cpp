// The "stat_refresh" setting: a write folds every CPU's statistics deltas into the global
// counters at once and reports any global counter that is still negative.
#include "mm/internal.h"
#include <orvex/printk.h>
#include <orvex/sysctl.h>
#include <orvex/vmstat.h>
#include <orvex/workqueue.h>

namespace {

constinit const char *const zone_stat_names[NR_VM_ZONE_STAT_ITEMS] = {
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
	"nr_bounce", "nr_free_cma", "nr_unaccepted",
};

constinit const char *const node_stat_names[NR_VM_NODE_STAT_ITEMS] = {
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
	"nr_unevictable", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon",
	"nr_isolated_file", "workingset_nodes", "workingset_refault_anon",
	"workingset_refault_file", "workingset_activate_anon", "workingset_activate_file",
	"workingset_restore_anon", "workingset_restore_file", "workingset_nodereclaim",
	"nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
	"nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped",
	"nr_file_hugepages", "nr_file_pmdmapped", "nr_anon_transparent_hugepages",
	"nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written",
	"nr_throttled_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
	"nr_foll_pin_released", "nr_kernel_stack", "nr_page_table_pages",
	"nr_sec_page_table_pages", "nr_iommu_pages", "nr_swapcached", "pgdemote_kswapd",
	"pgdemote_direct", "pgdemote_khugepaged",
};

void refresh_vm_stats(struct work_struct *) { refresh_cpu_vm_stats(true); }

} // namespace

extern "C" int vmstat_refresh(const struct ctl_table *, int write, void *, size_t *lenp,
			      loff_t *ppos)
{
	int err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		// These two may stay negative for a while by design.
		if (i == NR_ZONE_WRITE_PENDING || i == NR_FREE_CMA_PAGES)
			continue;
		long val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", zone_stat_names[i], val);
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (i == NR_WRITEBACK)
			continue;
		long val = atomic_long_read(&vm_node_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", node_stat_names[i], val);
	}
	if (write)
		*ppos += (loff_t)*lenp;
	else
		*lenp = 0;
	return 0;
}
