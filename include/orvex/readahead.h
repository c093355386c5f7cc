// Readahead: windows of pages read ahead of a file's reader, and the batch of new folios
// handed to the filesystem at once.
#pragma once
#include <orvex/pagemap.h>

// The default readahead window of a device, in pages (128 KiB).
constexpr unsigned int VM_READAHEAD_PAGES = 32;

// One readahead request, on the caller's stack.
struct readahead_control {
	struct file *file;
	struct address_space *mapping;
	struct file_ra_state *ra;
	unsigned long _index;	   // first page of the batch not handed to the filesystem yet
	unsigned int _nr_pages;	   // pages in that batch
	unsigned int _batch_count; // pages handed out by the last step
	bool _workingset;
	unsigned long _pflags;
};

static inline struct readahead_control readahead_control_for(struct file *file,
							     struct address_space *mapping,
							     unsigned long index)
{
	return { file, mapping, file ? &file->f_ra : nullptr, index, 0, 0, false, 0 };
}
static inline unsigned long readahead_index(const struct readahead_control *rac) { return rac->_index; }
static inline unsigned int readahead_count(const struct readahead_control *rac) { return rac->_nr_pages; }
static inline loff_t readahead_pos(const struct readahead_control *rac)
{
	return (loff_t)rac->_index << PAGE_SHIFT;
}
static inline size_t readahead_length(const struct readahead_control *rac)
{
	return (size_t)rac->_nr_pages << PAGE_SHIFT;
}

__BEGIN_DECLS
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
void page_cache_sync_ra(struct readahead_control *rac, unsigned long req_count);
void page_cache_async_ra(struct readahead_control *rac, struct folio *folio,
			 unsigned long req_count);
void page_cache_ra_order(struct readahead_control *rac, struct file_ra_state *ra,
			 unsigned int new_order);
void page_cache_ra_unbounded(struct readahead_control *rac, unsigned long nr_to_read,
			     unsigned long lookahead_size);
void force_page_cache_ra(struct readahead_control *rac, unsigned long nr_to_read);
void read_pages(struct readahead_control *rac);
// Grows the batch, for a filesystem that reads in larger units, to cover new_len bytes from
// new_start where the cache has room.
void readahead_expand(struct readahead_control *rac, loff_t new_start, size_t new_len);
// The next folio of the batch for the filesystem's readahead, its reference dropped (the
// page cache holds it); NULL at the end.
struct folio *readahead_folio(struct readahead_control *rac);
__END_DECLS
