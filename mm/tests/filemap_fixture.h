// Test helper: a hand-built inode and page cache whose read_folio fills each page with a
// pattern of its index, and which empties itself at the end of the test.
#pragma once
#include <orvex/pagemap.h>
#include <orvex/swap.h>
#include <orvex/smp.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/vmstat.h>

// A node counter with this CPU's pending differences folded in.
inline long node_stat(enum node_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	cpu_vm_stats_fold((int)smp_processor_id());
	local_irq_restore(flags);
	return (long)global_node_page_state(item);
}

// The word stored at each 8-byte offset of page index of the test file.
inline u64 test_pattern(unsigned long index, unsigned int word)
{
	return (index << 20) ^ (0x5a5a0000ULL + word);
}

inline void fill_test_pattern(struct folio *folio)
{
	for (long p = 0; p < folio_nr_pages(folio); p++) {
		auto *w = static_cast<u64 *>(page_address(folio_page(folio, (unsigned long)p)));
		for (unsigned int i = 0; i < PAGE_SIZE / 8; i++)
			w[i] = test_pattern(folio->index + (unsigned long)p, i);
	}
}

inline bool has_test_pattern(struct folio *folio)
{
	for (long p = 0; p < folio_nr_pages(folio); p++) {
		auto *w = static_cast<u64 *>(page_address(folio_page(folio, (unsigned long)p)));
		for (unsigned int i = 0; i < PAGE_SIZE / 8; i++)
			if (w[i] != test_pattern(folio->index + (unsigned long)p, i))
				return false;
	}
	return true;
}

struct test_mapping {
	// Non-zero: every read ends in an I/O error, the folio left not up to date.
	int read_error;
	unsigned int reads;
	// write_end takes nothing of a short copy.
	bool reject_short;
	// The lengths asked of write_begin, in order (the first few).
	static constexpr unsigned int MAX_BEGINS = 16;
	unsigned int begin_lens[MAX_BEGINS];
	unsigned int begins;
	// The host inode and its superblock, zeroed and hand-filled: only the inode's lock,
	// count, mode and size and the superblock's size limit are read.
	alignas(struct inode) unsigned char inode_mem[sizeof(struct inode)];
	alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)];
	struct address_space mapping;

	struct inode *host() { return reinterpret_cast<struct inode *>(inode_mem); }

	// Direct I/O: at most direct_limit bytes a call (0: no limit); reads give the pattern,
	// writes take the bytes and count them. direct_error fails the call instead.
	size_t direct_limit = 0;
	int direct_error = 0;
	unsigned int direct_calls = 0;
	size_t direct_written = 0;

	static u8 pattern_byte(loff_t off)
	{
		u64 w = test_pattern((unsigned long)off >> PAGE_SHIFT,
				     (unsigned int)(off % PAGE_SIZE) / 8);
		return (u8)(w >> (8 * (off % 8)));
	}

	static ssize_t direct_IO(struct kiocb *iocb, struct iov_iter *iter)
	{
		auto *tm = container_of(iocb->ki_filp->f_mapping, struct test_mapping, mapping);
		size_t n = iov_iter_count(iter);

		tm->direct_calls++;
		if (tm->direct_error)
			return tm->direct_error;
		if (tm->direct_limit && n > tm->direct_limit)
			n = tm->direct_limit;
		if (iter->data_source) {
			iov_iter_advance(iter, n);
			tm->direct_written += n;
			return (ssize_t)n;
		}
		loff_t size = tm->host()->i_size;
		if (iocb->ki_pos >= size)
			return 0;
		if ((loff_t)n > size - iocb->ki_pos)
			n = (size_t)(size - iocb->ki_pos);
		for (size_t k = 0; k < n; k++) {
			u8 b = pattern_byte(iocb->ki_pos + (loff_t)k);
			if (_copy_to_iter(&b, 1, iter) != 1)
				return k ? (ssize_t)k : -EFAULT;
		}
		return (ssize_t)n;
	}

	static int read_folio(struct file *, struct folio *folio)
	{
		auto *tm = container_of(folio->mapping, struct test_mapping, mapping);
		tm->reads++;
		if (tm->read_error) {
			folio_end_read(folio, false);
			return 0;
		}
		fill_test_pattern(folio);
		folio_end_read(folio, true);
		return 0;
	}

	// The file's old contents are the pattern: a new folio gets it before the write.
	static int write_begin(struct file *, struct address_space *mapping, loff_t pos,
			       unsigned int len, struct folio **foliop, void **)
	{
		auto *tm = container_of(mapping, struct test_mapping, mapping);
		if (tm->begins < MAX_BEGINS)
			tm->begin_lens[tm->begins] = len;
		tm->begins++;
		struct folio *folio = __filemap_get_folio(mapping, (unsigned long)pos >> PAGE_SHIFT,
							  PCGET_WRITEBEGIN | fgf_set_order(len),
							  mapping_gfp_mask(mapping));
		if (IS_ERR(folio))
			return (int)PTR_ERR(folio);
		if (!folio_test_uptodate(folio)) {
			fill_test_pattern(folio);
			// A builtin, not set_bit: this function is emitted in every test file,
			// and its lock-prefix records would point into discarded copies.
			__atomic_fetch_or(&folio->flags, 1UL << PG_uptodate, __ATOMIC_RELEASE);
		}
		*foliop = folio;
		return 0;
	}

	static int write_end(struct file *, struct address_space *mapping, loff_t pos,
			     unsigned int len, unsigned int copied, struct folio *folio, void *)
	{
		auto *tm = container_of(mapping, struct test_mapping, mapping);
		if (copied < len && tm->reject_short)
			copied = 0;
		if (copied) {
			struct inode *inode = mapping->host;
			if (pos + copied > inode->i_size)
				inode->i_size = pos + copied;
			folio_mark_dirty(folio);
		}
		folio_unlock(folio);
		folio_put(folio);
		return (int)copied;
	}

	static constexpr struct address_space_operations aops = {
		.read_folio = read_folio,
		.write_begin = write_begin,
		.write_end = write_end,
		.direct_IO = direct_IO,
	};

	explicit test_mapping(unsigned int min_order = 0, unsigned int max_order = 0)
		: read_error(0), reads(0), reject_short(false), begin_lens(), begins(0)
	{
		memset(inode_mem, 0, sizeof(inode_mem));
		memset(sb_mem, 0, sizeof(sb_mem));
		struct inode *inode = host();
		inode->i_sb = reinterpret_cast<struct super_block *>(sb_mem);
		inode->i_sb->s_maxbytes = 0x7fffffffffffffffLL;
		spin_lock_init(&inode->i_lock);
		// The test holds the inode: removals never put it on an inode LRU.
		__atomic_store_n(&inode->i_count.counter, 1, __ATOMIC_RELAXED);
		inode->i_mode = S_IFREG;
		address_space_init_once(&mapping);
		mapping.host = inode;
		mapping.a_ops = &aops;
		mapping.gfp_mask = GFP_KERNEL;
		inode->i_mapping = &mapping;
		mapping_set_folio_order_range(&mapping, min_order, max_order);
	}

	// Takes every folio and value entry out and lets the folios go.
	void truncate()
	{
		struct folio_batch fbatch;
		unsigned long indices[PAGEVEC_SIZE];
		unsigned long start = 0;

		folio_batch_init(&fbatch);
		while (find_lock_entries(&mapping, &start, (unsigned long)-1, &fbatch, indices)) {
			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
				struct folio *folio = fbatch.folios[i];
				if (xa_is_value(folio)) {
					xa_erase(&mapping.i_pages, indices[i]);
					continue;
				}
				filemap_remove_folio(folio);
				folio_unlock(folio);
			}
			folio_batch_remove_exceptionals(&fbatch);
			folio_batch_release(&fbatch);
			folio_batch_init(&fbatch);
		}
		xa_destroy(&mapping.i_pages);
		lru_add_drain();
	}

	~test_mapping() { truncate(); }

	test_mapping(const test_mapping &) = delete;
	test_mapping &operator=(const test_mapping &) = delete;
};

// A folio of the given order inserted at index, unlocked, with the caller's reference
// dropped: the cache holds it alone. NULL on failure.
inline struct folio *cache_folio(struct address_space *mapping, unsigned long index,
				 unsigned int order = 0)
{
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, order);
	if (!folio)
		return nullptr;
	if (filemap_add_folio(mapping, folio, index, GFP_KERNEL)) {
		folio_put(folio);
		return nullptr;
	}
	fill_test_pattern(folio);
	folio_mark_uptodate(folio);
	folio_unlock(folio);
	folio_put(folio);
	return folio;
}

// Marks the cached folio at index dirty, under its lock.
inline void dirty_folio_at(struct address_space *mapping, unsigned long index)
{
	struct folio *folio = filemap_lock_folio(mapping, index);
	if (IS_ERR(folio))
		return;
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
}
