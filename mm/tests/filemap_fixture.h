// Test helper: a hand-built inode and page cache whose read_folio fills each page with a
// pattern of its index, and which empties itself at the end of the test.
#pragma once
#include <orvex/pagemap.h>
#include <orvex/swap.h>
#include <orvex/smp.h>
#include <orvex/string.h>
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
	// The error read_folio gives instead of reading, 0 for none.
	int read_error;
	unsigned int reads;
	// The host inode, zeroed and hand-filled: only its lock, count and mode are read.
	alignas(struct inode) unsigned char inode_mem[sizeof(struct inode)];
	struct address_space mapping;

	struct inode *host() { return reinterpret_cast<struct inode *>(inode_mem); }

	static int read_folio(struct file *, struct folio *folio)
	{
		auto *tm = container_of(folio->mapping, struct test_mapping, mapping);
		tm->reads++;
		if (tm->read_error) {
			folio_end_read(folio, false);
			return tm->read_error;
		}
		fill_test_pattern(folio);
		folio_end_read(folio, true);
		return 0;
	}

	static constexpr struct address_space_operations aops = { read_folio };

	explicit test_mapping(unsigned int min_order = 0, unsigned int max_order = 0)
		: read_error(0), reads(0)
	{
		memset(inode_mem, 0, sizeof(inode_mem));
		struct inode *inode = host();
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
