// Writeback of a mapping's dirty folios: the control record of one writeback request.
#pragma once
#include <orvex/types.h>
#include <orvex/mm_types.h>

struct bdi_writeback;

enum writeback_sync_modes {
	WB_SYNC_NONE = 0, // do not wait on anything
	WB_SYNC_ALL = 1,  // data integrity: wait on every folio of the range
};

struct writeback_control {
	long nr_to_write;   // pages still allowed; each folio written lowers it by its size
	long pages_skipped; // pages not written
	loff_t range_start; // bytes, both ends included
	loff_t range_end;
	enum writeback_sync_modes sync_mode;
	unsigned for_kupdate : 1;
	unsigned for_background : 1;
	unsigned tagged_writepages : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned for_sync : 1;
	unsigned unpinned_netfs_wb : 1;
	unsigned no_cgroup_owner : 1;
	struct folio_batch fbatch;
	unsigned long index; // the next page to look at
	int saved_err;	     // the first error of a data-integrity pass
	struct bdi_writeback *wb;
};

static inline bool wbc_to_tag_pages(const struct writeback_control *wbc)
{
	return wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages;
}

struct inode;
// Writes an inode's own record (not its data); with wait, before returning.
extern "C" int sync_inode_metadata(struct inode *inode, int wait);
