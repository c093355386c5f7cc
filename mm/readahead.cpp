// Readahead: a miss opens or re-opens a window of pages to read, a marker folio inside the
// window starts the next window before the reader gets there, and the new folios go to the
// filesystem as one batch.
#include <orvex/readahead.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/rwsem.h>
#include <orvex/swap.h>

// Without backing devices of their own, every file reads with the default device
// parameters: a window of 32 pages, and optimal I/O of the same size.
static constexpr unsigned int DEVICE_RA_PAGES = VM_READAHEAD_PAGES;
static constexpr unsigned int DEVICE_IO_PAGES = VM_READAHEAD_PAGES;
// Forced readahead reads in chunks of 2 MiB.
static constexpr unsigned long FORCE_RA_CHUNK = 512;

static gfp_t readahead_gfp_mask(struct address_space *mapping)
{
	return mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN;
}

static loff_t ractl_isize(struct readahead_control *rac)
{
	struct inode *inode = rac->mapping->host;
	return inode ? READ_ONCE(inode->i_size) : 0;
}

static unsigned long min_folio_nrpages(struct address_space *mapping)
{
	return 1UL << mapping_min_folio_order(mapping);
}

static unsigned long roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (64 - __builtin_clzl(n - 1));
}

// Initial window for a request of size pages.
static unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	unsigned long newsize = roundup_pow_of_two(size);
	if (newsize <= max / 32)
		return newsize * 4;
	if (newsize <= max / 4)
		return newsize * 2;
	return max;
}

// The window after one of cur pages.
static unsigned long get_next_ra_size(unsigned long cur, unsigned long max)
{
	if (cur < max / 16)
		return 4 * cur;
	if (cur <= max / 2)
		return 2 * cur;
	return max;
}

// A large request may go past the window limit up to the device's optimal I/O size.
static unsigned long ractl_max_pages(struct readahead_control *rac, unsigned long req_size)
{
	unsigned long max_pages = rac->ra->ra_pages;
	if (req_size > max_pages && DEVICE_IO_PAGES > max_pages)
		max_pages = min(req_size, (unsigned long)DEVICE_IO_PAGES);
	return max_pages;
}

static struct folio *__readahead_folio(struct readahead_control *rac)
{
	BUG_ON(rac->_batch_count > rac->_nr_pages);
	rac->_nr_pages -= rac->_batch_count;
	rac->_index += rac->_batch_count;
	if (!rac->_nr_pages) {
		rac->_batch_count = 0;
		return nullptr;
	}
	auto *folio = static_cast<struct folio *>(xa_load(&rac->mapping->i_pages, rac->_index));
	BUG_ON(!folio || xa_is_value(folio) || !folio_test_locked(folio));
	rac->_batch_count = (unsigned int)folio_nr_pages(folio);
	return folio;
}

extern "C" {

void file_ra_state_init(struct file_ra_state *ra, struct address_space *)
{
	ra->ra_pages = DEVICE_RA_PAGES;
	ra->prev_pos = -1;
}

struct folio *readahead_folio(struct readahead_control *rac)
{
	struct folio *folio = __readahead_folio(rac);
	if (folio)
		folio_put(folio);
	return folio;
}

void read_pages(struct readahead_control *rac)
{
	const struct address_space_operations *aops = rac->mapping->a_ops;
	struct folio *folio;

	if (!readahead_count(rac))
		return;
	if (aops->readahead) {
		aops->readahead(rac);
		// What the filesystem left over leaves the window, and the cache when it was
		// only read ahead.
		while ((folio = readahead_folio(rac))) {
			unsigned int nr = (unsigned int)folio_nr_pages(folio);
			if (rac->ra) {
				rac->ra->size -= min(rac->ra->size, nr);
				if (rac->ra->async_size >= nr) {
					rac->ra->async_size -= nr;
					filemap_remove_folio(folio);
				}
			}
			folio_unlock(folio);
		}
	} else {
		while ((folio = readahead_folio(rac)))
			aops->read_folio(rac->file, folio);
	}
	rac->_workingset = false;
	BUG_ON(readahead_count(rac));
}

void page_cache_ra_unbounded(struct readahead_control *rac, unsigned long nr_to_read,
			     unsigned long lookahead_size)
{
	struct address_space *mapping = rac->mapping;
	unsigned long min_nrpages = min_folio_nrpages(mapping);
	unsigned int min_order = mapping_min_folio_order(mapping);
	gfp_t gfp = readahead_gfp_mask(mapping);
	unsigned long requested = readahead_index(rac);

	rwsem_read_guard guard(&mapping->invalidate_lock);
	unsigned long index = requested & ~(min_nrpages - 1);
	// The marker goes lookahead_size pages before the end, on a whole smallest folio.
	unsigned long mark = lookahead_size ? round_up(requested + nr_to_read - lookahead_size, min_nrpages)
					    : (unsigned long)-1;
	nr_to_read += requested - index;
	rac->_index = index;

	unsigned long i = 0;
	while (i < nr_to_read) {
		void *entry = xa_load(&mapping->i_pages, index + i);
		if (entry && !xa_is_value(entry)) {
			// Present already: submit what came before and go on after it.
			read_pages(rac);
			i = rac->_index + min_nrpages - index;
			rac->_index = index + i;
			continue;
		}
		struct folio *folio = filemap_alloc_folio(gfp, min_order);
		if (!folio)
			break;
		int ret = filemap_add_folio(mapping, folio, index + i, gfp);
		if (ret < 0) {
			folio_put(folio);
			if (ret == -ENOMEM)
				break;
			read_pages(rac);
			i = rac->_index + min_nrpages - index;
			rac->_index = index + i;
			continue;
		}
		if (index + i == mark)
			folio_set_readahead(folio);
		rac->_workingset |= folio_test_workingset(folio);
		rac->_nr_pages += (unsigned int)min_nrpages;
		i += min_nrpages;
	}
	// I/O errors are not reported here: the reader reads a folio that is not up to date
	// again.
	read_pages(rac);
}

} // extern "C"

// Reads nr_to_read pages from the control's index, clipped to the end of the file.
static void do_page_cache_ra(struct readahead_control *rac, unsigned long nr_to_read,
			     unsigned long lookahead_size)
{
	loff_t isize = ractl_isize(rac);
	if (isize <= 0)
		return;
	unsigned long end_index = (unsigned long)(isize - 1) >> PAGE_SHIFT;
	unsigned long index = readahead_index(rac);
	if (index > end_index)
		return;
	if (nr_to_read > end_index - index)
		nr_to_read = end_index - index + 1;
	page_cache_ra_unbounded(rac, nr_to_read, lookahead_size);
}

static int ra_alloc_folio(struct readahead_control *rac, unsigned long index, unsigned long mark,
			  unsigned int order, gfp_t gfp)
{
	struct folio *folio = filemap_alloc_folio(gfp, order);
	if (!folio)
		return -ENOMEM;
	mark &= ~((1UL << order) - 1);
	if (index == mark)
		folio_set_readahead(folio);
	int err = filemap_add_folio(rac->mapping, folio, index, gfp);
	if (err) {
		folio_put(folio);
		return err;
	}
	rac->_nr_pages += 1U << order;
	rac->_workingset |= folio_test_workingset(folio);
	return 0;
}

extern "C" {

void page_cache_ra_order(struct readahead_control *rac, struct file_ra_state *ra,
			 unsigned int new_order)
{
	struct address_space *mapping = rac->mapping;
	unsigned long start = readahead_index(rac), index = start;
	unsigned int min_order = mapping_min_folio_order(mapping);
	unsigned int max_order = mapping_max_folio_order(mapping);
	loff_t isize = ractl_isize(rac);
	int err = 0;

	if (!mapping_large_folio_support(mapping) || ra->size < 4 ||
	    ra->size < min_folio_nrpages(mapping) || isize <= 0)
		goto fallback;
	{
		unsigned long limit = (unsigned long)(isize - 1) >> PAGE_SHIFT;
		limit = min(limit, index + ra->size - 1);
		unsigned long mark = ra->start + ra->size - ra->async_size;
		gfp_t gfp = readahead_gfp_mask(mapping);

		if (new_order < max_order)
			new_order += 2;
		new_order = min(new_order, max_order);
		new_order = min(new_order, (unsigned int)(63 - __builtin_clzl(ra->size)));
		new_order = max(new_order, min_order);

		rwsem_read_guard guard(&mapping->invalidate_lock);
		index &= ~((1UL << min_order) - 1);
		rac->_index = index;
		while (index <= limit) {
			unsigned int order = new_order;
			// Never beyond what the index is aligned to, nor past the last page.
			if (index & ((1UL << order) - 1))
				order = (unsigned int)__ffs(index);
			while (order > min_order && index + (1UL << order) - 1 > limit)
				order--;
			err = ra_alloc_folio(rac, index, mark, order, gfp);
			if (err)
				break;
			index += 1UL << order;
		}
		read_pages(rac);
	}
	if (!err)
		return;
fallback:
	do_page_cache_ra(rac, ra->size - (index - start), ra->async_size);
}

void force_page_cache_ra(struct readahead_control *rac, unsigned long nr_to_read)
{
	struct address_space *mapping = rac->mapping;
	const struct address_space_operations *aops = mapping->a_ops;

	if (!aops || (!aops->read_folio && !aops->readahead))
		return;
	unsigned long max_pages = max((unsigned long)DEVICE_IO_PAGES,
				      rac->ra ? (unsigned long)rac->ra->ra_pages : 0UL);
	nr_to_read = min(nr_to_read, max_pages);
	while (nr_to_read) {
		unsigned long this_chunk = min(nr_to_read, FORCE_RA_CHUNK);
		unsigned long before = readahead_index(rac);
		do_page_cache_ra(rac, this_chunk, 0);
		// Past the end of the file nothing moves: stop.
		if (readahead_index(rac) == before)
			break;
		nr_to_read -= this_chunk;
	}
}

void page_cache_sync_ra(struct readahead_control *rac, unsigned long req_count)
{
	bool do_forced_ra = rac->file && (rac->file->f_mode & FMODE_RANDOM);
	struct file_ra_state *ra = rac->ra;
	unsigned long index = readahead_index(rac);

	// Without a window the requested page is still read, alone.
	if (!ra->ra_pages) {
		if (!rac->file)
			return;
		req_count = 1;
		do_forced_ra = true;
	}
	if (do_forced_ra) {
		force_page_cache_ra(rac, req_count);
		return;
	}

	unsigned long max_pages = ractl_max_pages(rac, req_count);
	unsigned long prev_index = (unsigned long long)ra->prev_pos >> PAGE_SHIFT;
	// A first read, a large one, or one that follows the last: a fresh window.
	if (!index || req_count > max_pages || index - prev_index <= 1UL) {
		ra->start = index;
		ra->size = (unsigned int)get_init_ra_size(req_count, max_pages);
		ra->async_size = ra->size > req_count ? ra->size - (unsigned int)req_count : ra->size >> 1;
	} else {
		// The trace of a stream: the cached run just before the miss.
		unsigned long miss = page_cache_prev_miss(rac->mapping, index - 1, max_pages);
		unsigned long contig_count = index - miss - 1;
		if (contig_count <= req_count) {
			// A small random read: exactly what was asked for.
			do_page_cache_ra(rac, req_count, 0);
			return;
		}
		// Cached from the very start of the file: the stream is longer than it looks.
		if (miss == (unsigned long)-1)
			contig_count *= 2;
		ra->start = index;
		ra->size = (unsigned int)min(contig_count + req_count, max_pages);
		ra->async_size = 1;
	}
	rac->_index = ra->start;
	page_cache_ra_order(rac, ra, 0);
}

void page_cache_async_ra(struct readahead_control *rac, struct folio *folio,
			 unsigned long req_count)
{
	struct file_ra_state *ra = rac->ra;
	unsigned long index = readahead_index(rac);

	if (!ra->ra_pages)
		return;
	// Under writeback the bit means PG_reclaim.
	if (folio_test_writeback(folio))
		return;
	folio_test_clear_readahead(folio);

	unsigned long max_pages = ractl_max_pages(rac, req_count);
	unsigned long expected = (ra->start + ra->size - ra->async_size) &
				 ~((unsigned long)folio_nr_pages(folio) - 1);
	if (index == expected) {
		// Sequential: the next window follows this one.
		ra->start += ra->size;
		ra->size = (unsigned int)max((unsigned long)ra->size, get_next_ra_size(ra->size, max_pages));
		ra->async_size = ra->size;
	} else {
		// A marker without its window, as with interleaved readers: start after the
		// cached run.
		unsigned long start = page_cache_next_miss(rac->mapping, index + 1, max_pages);
		if (!start || start - index > max_pages)
			return;
		ra->start = start;
		ra->size = (unsigned int)get_next_ra_size(start - index + req_count, max_pages);
		ra->async_size = ra->size;
	}
	rac->_index = ra->start;
	page_cache_ra_order(rac, ra, folio_order(folio));
}

} // extern "C"

extern "C" {

// One new smallest folio for the batch at index: false when the index is taken or the folio
// cannot be made or inserted.
static bool expand_one(struct readahead_control *rac, unsigned long index)
{
	struct address_space *mapping = rac->mapping;
	gfp_t gfp = readahead_gfp_mask(mapping);
	void *entry = xa_load(&mapping->i_pages, index);

	if (entry && !xa_is_value(entry))
		return false;
	struct folio *folio = filemap_alloc_folio(gfp, mapping_min_folio_order(mapping));
	if (!folio)
		return false;
	if (filemap_add_folio(mapping, folio, index, gfp) < 0) {
		folio_put(folio);
		return false;
	}
	rac->_workingset |= folio_test_workingset(folio);
	rac->_nr_pages += (unsigned int)min_folio_nrpages(mapping);
	return true;
}

void readahead_expand(struct readahead_control *rac, loff_t new_start, size_t new_len)
{
	struct address_space *mapping = rac->mapping;
	struct file_ra_state *ra = rac->ra;
	unsigned long min_nrpages = min_folio_nrpages(mapping);
	unsigned long new_index = ((unsigned long)new_start >> PAGE_SHIFT) & ~(min_nrpages - 1);

	// Downward: each new folio becomes the start of the batch.
	while (rac->_index > new_index) {
		unsigned long index = (rac->_index - 1) & ~(min_nrpages - 1);
		if (!expand_one(rac, index))
			break;
		rac->_index = index;
	}

	// Upward, to cover new_len bytes from new_start, counted from the batch's start.
	new_len += (size_t)(new_start - readahead_pos(rac));
	unsigned long new_nr_pages = (new_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	while (rac->_nr_pages < new_nr_pages) {
		if (!expand_one(rac, rac->_index + rac->_nr_pages))
			break;
		if (ra) {
			ra->size += (unsigned int)min_nrpages;
			ra->async_size += (unsigned int)min_nrpages;
		}
	}
}

} // extern "C"
