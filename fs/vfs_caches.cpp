// Start-up of the VFS caches, and the handlers behind the cache statistics and the
// drop-caches control (the files under /proc/sys call them once that tree exists).
#include <orvex/cdev.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/sprintf.h>
#include <orvex/sysctl.h>
#include <orvex/init.h>
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

extern "C" {

// The dentry and inode hash tables come from boot memory, sized before the page allocator
// starts.
void vfs_caches_init_early(void)
{
	dcache_init_early();
	inode_init_early();
}

void vfs_caches_init(void)
{
	names_cache_init();
	dcache_cache_init();
	inode_cache_init();
	files_init();
	files_maxfiles_init();
	mnt_init();
	chrdev_init();
}

constinit int sysctl_drop_caches = 0;
static constinit int drop_caches_stfu = 0;

static void drop_pagecache_sb(struct super_block *, void *)
{
	// The page cache holds no inode pages yet: there is nothing to invalidate.
}

static void drop_slab_sb(struct super_block *sb, void *)
{
	struct shrink_control sc = {};

	sc.gfp_mask = GFP_KERNEL;
	sc.nr_to_scan = ~0UL;
	prune_dcache_sb(sb, &sc);
	sc.nr_to_scan = ~0UL;
	prune_icache_sb(sb, &sc);
}

// A write of value (the integer range handler's parse, 1 to 4); reads change nothing.
int drop_caches_sysctl_handler(int value, bool write)
{
	if (value < 1 || value > 4)
		return -EINVAL;
	if (!write)
		return 0;
	sysctl_drop_caches = value;
	if (value & 1)
		iterate_supers(drop_pagecache_sb, nullptr);
	if (value & 2) {
		// Reclaim drives no shrinkers yet: the caches of every superblock are emptied
		// through its own prune calls, twice so that referenced entries go too.
		iterate_supers(drop_slab_sb, nullptr);
		iterate_supers(drop_slab_sb, nullptr);
	}
	if (!__atomic_load_n(&drop_caches_stfu, __ATOMIC_RELAXED))
		pr_info("%s (%d): drop_caches: %d\n", get_current()->comm, get_current()->pid, value);
	if (value & 4)
		__atomic_store_n(&drop_caches_stfu, 1, __ATOMIC_RELAXED);
	return 0;
}

static int print_longs(char *buf, size_t len, const long *v, int n)
{
	int pos = 0;

	for (int i = 0; i < n; i++)
		pos += scnprintf(buf + pos, len - (size_t)pos, "%lu%c", (unsigned long)v[i],
				 i + 1 < n ? '\t' : '\n');
	return pos;
}

// The text of "inode-nr" (all false: the first two numbers) and "inode-state" (all seven).
int nr_inodes_text(char *buf, size_t len, bool all)
{
	inodes_stat.nr_inodes = get_nr_inodes();
	inodes_stat.nr_unused = get_nr_inodes_unused();
	return print_longs(buf, len, &inodes_stat.nr_inodes, all ? 7 : 2);
}

// The text of "dentry-state": six numbers.
int nr_dentry_text(char *buf, size_t len)
{
	fill_dentry_stat(&dentry_stat);
	return print_longs(buf, len, &dentry_stat.nr_dentry, 6);
}

// The statistics files: the record is refreshed, then printed as unsigned longs.
int proc_nr_inodes(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		   loff_t *ppos)
{
	inodes_stat.nr_inodes = get_nr_inodes();
	inodes_stat.nr_unused = get_nr_inodes_unused();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_nr_dentry(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		   loff_t *ppos)
{
	fill_dentry_stat(&dentry_stat);
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

} // extern "C"

namespace {

constinit const struct ctl_table inodes_sysctls[] = {
	{ "inode-nr", &inodes_stat, 2 * sizeof(long), 0444, proc_nr_inodes, nullptr, nullptr,
	  nullptr },
	{ "inode-state", &inodes_stat, 7 * sizeof(long), 0444, proc_nr_inodes, nullptr, nullptr,
	  nullptr },
};

constinit const struct ctl_table fs_dcache_sysctls[] = {
	{ "dentry-state", &dentry_stat, 6 * sizeof(long), 0444, proc_nr_dentry, nullptr, nullptr,
	  nullptr },
};

} // namespace

extern "C" int __init init_fs_inode_sysctls(void)
{
	register_sysctl_init("fs", inodes_sysctls);
	return 0;
}
early_initcall(init_fs_inode_sysctls);

extern "C" int __init init_fs_dcache_sysctls(void)
{
	register_sysctl_init("fs", fs_dcache_sysctls);
	return 0;
}
early_initcall(init_fs_dcache_sysctls);
