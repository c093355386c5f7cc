// /proc/meminfo: the system's memory figures in KiB, one labelled line each.
#include "internal.h"
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/seq_file.h>
#include <orvex/percpu.h>
#include <orvex/vmalloc.h>
#include <orvex/vmstat.h>
#include <uapi/sysinfo.h>

extern "C" {
void si_meminfo(struct sysinfo *val);
long si_mem_available(void);
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
}

namespace {

// A line: the 16-column label, the KiB value in 8 columns and " kB".
void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
	seq_put_decimal_ull_width(m, s, num << (PAGE_SHIFT - 10), 8);
	seq_write(m, " kB\n", 4);
}

unsigned long gz(enum zone_stat_item i) { return global_zone_page_state(i); }
unsigned long gn(enum node_stat_item i) { return global_node_page_state(i); }

int meminfo_proc_show(struct seq_file *m, void *)
{
	struct sysinfo i;
	unsigned long committed = vm_memory_committed();
	long cached, available;
	unsigned long pages[NR_LRU_LISTS];
	unsigned long sreclaimable, sunreclaim;

	si_meminfo(&i);
	i.totalswap = i.freeswap = 0; // no swap devices
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		pages[lru] = gn((enum node_stat_item)(NR_LRU_BASE + lru));
	available = si_mem_available();
	sreclaimable = gn(NR_SLAB_RECLAIMABLE_B);
	sunreclaim = gn(NR_SLAB_UNRECLAIMABLE_B);
	cached = (long)gn(NR_FILE_PAGES) - (long)gn(NR_SWAPCACHE) - (long)i.bufferram;
	if (cached < 0)
		cached = 0;

	show_val_kb(m, "MemTotal:       ", i.totalram);
	show_val_kb(m, "MemFree:        ", i.freeram);
	show_val_kb(m, "MemAvailable:   ", (unsigned long)available);
	show_val_kb(m, "Buffers:        ", i.bufferram);
	show_val_kb(m, "Cached:         ", (unsigned long)cached);
	show_val_kb(m, "SwapCached:     ", gn(NR_SWAPCACHE));
	show_val_kb(m, "Active:         ", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive:       ", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Active(anon):   ", pages[LRU_ACTIVE_ANON]);
	show_val_kb(m, "Inactive(anon): ", pages[LRU_INACTIVE_ANON]);
	show_val_kb(m, "Active(file):   ", pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive(file): ", pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Unevictable:    ", pages[LRU_UNEVICTABLE]);
	show_val_kb(m, "Mlocked:        ", gz(NR_MLOCK));
	show_val_kb(m, "SwapTotal:      ", i.totalswap);
	show_val_kb(m, "SwapFree:       ", i.freeswap);
	show_val_kb(m, "Dirty:          ", gn(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:      ", gn(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:      ", gn(NR_ANON_MAPPED));
	show_val_kb(m, "Mapped:         ", gn(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:          ", i.sharedram);
	show_val_kb(m, "KReclaimable:   ", sreclaimable + gn(NR_KERNEL_MISC_RECLAIMABLE));
	show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
	show_val_kb(m, "SReclaimable:   ", sreclaimable);
	show_val_kb(m, "SUnreclaim:     ", sunreclaim);
	seq_printf(m, "KernelStack:    %8lu kB\n", gn(NR_KERNEL_STACK_KB));
	show_val_kb(m, "PageTables:     ", gn(NR_PAGETABLE));
	show_val_kb(m, "SecPageTables:  ", gn(NR_SECONDARY_PAGETABLE));
	show_val_kb(m, "NFS_Unstable:   ", 0);
	show_val_kb(m, "Bounce:         ", gz(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:   ", gn(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
	show_val_kb(m, "Committed_AS:   ", committed);
	seq_printf(m, "VmallocTotal:   %8lu kB\n", 34359738367UL);
	show_val_kb(m, "VmallocUsed:    ", vmalloc_nr_pages());
	show_val_kb(m, "VmallocChunk:   ", 0);
	show_val_kb(m, "Percpu:         ", pcpu_nr_pages());
	show_val_kb(m, "AnonHugePages:  ", gn(NR_ANON_THPS));
	show_val_kb(m, "ShmemHugePages: ", gn(NR_SHMEM_THPS));
	show_val_kb(m, "ShmemPmdMapped: ", gn(NR_SHMEM_PMDMAPPED));
	show_val_kb(m, "FileHugePages:  ", gn(NR_FILE_THPS));
	show_val_kb(m, "FilePmdMapped:  ", gn(NR_FILE_PMDMAPPED));
	show_val_kb(m, "Unaccepted:     ", gz(NR_UNACCEPTED));
	return 0;
}

} // namespace

extern "C" int proc_meminfo_init(void)
{
	struct proc_dir_entry *pde = proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_meminfo_init);
