// Dirty and writeback state of cached folios: the transitions between clean, dirty and under
// writeback, the page-cache marks that mirror them, their counters, and the iteration through
// which a filesystem writes a mapping's dirty folios.
#include <orvex/pagemap.h>
#include <orvex/writeback.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/memcontrol.h>
#include <orvex/sched.h>
#include <orvex/swap.h>
#include <orvex/vmstat.h>
#include "internal.h"

extern "C" void __mark_inode_dirty(struct inode *inode, int flags);

static bool mapping_use_writeback_tags(struct address_space *mapping)
{
	return !test_bit(AS_NO_WRITEBACK_TAGS, &mapping->flags);
}

// With interrupts off already.
static void __zone_stat_mod_folio(struct folio *folio, enum zone_stat_item item, long nr)
{
	__mod_zone_page_state(folio_zone(folio), item, nr);
}

static void zone_stat_mod_folio(struct folio *folio, enum zone_stat_item item, long nr)
{
	mod_zone_page_state(folio_zone(folio), item, nr);
}

// Takes a cleaned folio's pages out of the dirty counters.
static void folio_undo_dirty_accounting(struct folio *folio)
{
	long nr = folio_nr_pages(folio);
	lruvec_stat_mod_folio(folio, NR_FILE_DIRTY, -nr);
	zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, -nr);
}

// Same exclusive-or as the unlock: clears PG_writeback and reports PG_waiters.
static bool folio_xor_writeback_has_waiters(struct folio *folio)
{
	auto *byte = reinterpret_cast<unsigned char *>(&folio->flags);
	unsigned char old = __atomic_fetch_xor(byte, (unsigned char)(1U << PG_writeback), __ATOMIC_RELEASE);
	return old & (1U << PG_waiters);
}

extern "C" {

// Writeback contexts, bandwidth estimates and dirty limits come with backing devices that
// write back; nothing needs setting up before them.
void page_writeback_init(void) {}

// ---------------------------------------------------------------------------------------
// Dirtying

// Counts a dirtying; only a mapping whose device writes back accounts dirty pages.
static void folio_account_dirtied(struct folio *folio, struct address_space *mapping)
{
	if (!mapping_can_writeback(mapping))
		return;
	long nr = folio_nr_pages(folio);
	__lruvec_stat_mod_folio(folio, NR_FILE_DIRTY, nr);
	__zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, nr);
	__lruvec_stat_mod_folio(folio, NR_DIRTIED, nr);
}

void folio_account_cleaned(struct folio *folio, struct bdi_writeback *)
{
	folio_undo_dirty_accounting(folio);
}

void __folio_mark_dirty(struct folio *folio, struct address_space *mapping, int warn)
{
	unsigned long flags;

	xa_lock_irqsave(&mapping->i_pages, flags);
	// Truncated meanwhile: PG_dirty stays, but there is no mark and no accounting.
	if (folio->mapping) {
		WARN_ON_ONCE(warn && !folio_test_uptodate(folio));
		folio_account_dirtied(folio, mapping);
		__xa_set_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->i_pages, flags);
}

bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio_test_set_dirty(folio))
		return false;
	__folio_mark_dirty(folio, mapping, !folio_test_private(folio));
	if (mapping->host)
		__mark_inode_dirty(mapping->host, (int)I_DIRTY_PAGES);
	return true;
}

bool noop_dirty_folio(struct address_space *, struct folio *folio)
{
	return !folio_test_set_dirty(folio);
}

bool folio_mark_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (likely(mapping)) {
		// PG_reclaim doubles as the readahead marker: a stale one must not survive.
		if (folio_test_reclaim(folio))
			folio_clear_reclaim(folio);
		if (mapping->a_ops && mapping->a_ops->dirty_folio)
			return mapping->a_ops->dirty_folio(mapping, folio);
		return filemap_dirty_folio(mapping, folio);
	}
	return !folio_test_set_dirty(folio);
}

void __folio_cancel_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && mapping_can_writeback(mapping)) {
		if (folio_test_clear_dirty(folio))
			folio_account_cleaned(folio, nullptr);
	} else {
		folio_clear_dirty(folio);
	}
}

// Page-table entries mapping the folio are write-protected by the reverse map; no file
// mapping can map a folio into user space yet, so only the dirty bit is left to clear.
bool folio_clear_dirty_for_io(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	WARN_ON_ONCE(!folio_test_locked(folio));
	if (mapping && mapping_can_writeback(mapping)) {
		if (folio_test_clear_dirty(folio)) {
			folio_undo_dirty_accounting(folio);
			return true;
		}
		return false;
	}
	return folio_test_clear_dirty(folio);
}

bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio)
{
	struct address_space *mapping = folio->mapping;
	long nr = folio_nr_pages(folio);

	wbc->pages_skipped += nr;
	bool ret = filemap_dirty_folio(mapping, folio);
	// A re-dirtying is not new dirtying.
	if (mapping && mapping_can_writeback(mapping) && ret)
		lruvec_stat_mod_folio(folio, NR_DIRTIED, -nr);
	return ret;
}

// ---------------------------------------------------------------------------------------
// Writeback

void __folio_start_writeback(struct folio *folio, bool keep_write)
{
	long nr = folio_nr_pages(folio);
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && mapping_use_writeback_tags(mapping)) {
		XA_STATE(xas, &mapping->i_pages, folio->index);
		unsigned long flags;

		xas_lock_irqsave(&xas, flags);
		xas_load(&xas);
		bool was_writeback = folio_test_set_writeback(folio);
		WARN_ON_ONCE(was_writeback);
		xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
		if (!folio_test_dirty(folio))
			xas_clear_mark(&xas, PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			xas_clear_mark(&xas, PAGECACHE_TAG_TOWRITE);
		xas_unlock_irqrestore(&xas, flags);
	} else {
		WARN_ON_ONCE(folio_test_set_writeback(folio));
	}
	lruvec_stat_mod_folio(folio, NR_WRITEBACK, nr);
	zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, nr);
}

bool __folio_end_writeback(struct folio *folio)
{
	long nr = folio_nr_pages(folio);
	struct address_space *mapping = folio_mapping(folio);
	bool ret;

	if (mapping && mapping_use_writeback_tags(mapping)) {
		unsigned long flags;
		xa_lock_irqsave(&mapping->i_pages, flags);
		ret = folio_xor_writeback_has_waiters(folio);
		__xa_clear_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_WRITEBACK);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
	} else {
		ret = folio_xor_writeback_has_waiters(folio);
	}
	lruvec_stat_mod_folio(folio, NR_WRITEBACK, -nr);
	zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, -nr);
	lruvec_stat_mod_folio(folio, NR_WRITTEN, nr);
	return ret;
}

// A folio can go under writeback again at once: the test repeats.
void folio_wait_writeback(struct folio *folio)
{
	while (folio_test_writeback(folio))
		folio_wait_bit(folio, PG_writeback);
}

int folio_wait_writeback_killable(struct folio *folio)
{
	while (folio_test_writeback(folio)) {
		if (folio_wait_bit_killable(folio, PG_writeback))
			return -EINTR;
	}
	return 0;
}

void folio_wait_stable(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	if (mapping && test_bit(AS_STABLE_WRITES, &mapping->flags))
		folio_wait_writeback(folio);
}

void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end)
{
	XA_STATE(xas, &mapping->i_pages, start);
	unsigned int tagged = 0;
	void *page;

	xas_lock_irq(&xas);
	xas_for_each_marked(&xas, page, end, PAGECACHE_TAG_DIRTY) {
		xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
		if (++tagged % 4096)
			continue;
		xas_pause(&xas);
		xas_unlock_irq(&xas);
		cond_resched();
		xas_lock_irq(&xas);
	}
	xas_unlock_irq(&xas);
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// The writepages iteration

static unsigned long wbc_end(const struct writeback_control *wbc)
{
	if (wbc->range_cyclic)
		return (unsigned long)-1;
	return (unsigned long)wbc->range_end >> PAGE_SHIFT;
}

static xa_mark_t wbc_to_tag(const struct writeback_control *wbc)
{
	return wbc_to_tag_pages(wbc) ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
}

// The folio is still ours to write: same mapping, still dirty, not under writeback (or, for
// data integrity, waited for).
static bool folio_prepare_writeback(struct address_space *mapping, struct writeback_control *wbc,
				    struct folio *folio)
{
	if (unlikely(folio->mapping != mapping))
		return false;
	if (!folio_test_dirty(folio))
		return false;
	if (folio_test_writeback(folio)) {
		if (wbc->sync_mode == WB_SYNC_NONE)
			return false;
		folio_wait_writeback(folio);
	}
	BUG_ON(folio_test_writeback(folio));
	return folio_clear_dirty_for_io(folio);
}

static struct folio *writeback_get_folio(struct address_space *mapping,
					 struct writeback_control *wbc)
{
	struct folio *folio;
retry:
	folio = folio_batch_next(&wbc->fbatch);
	if (!folio) {
		folio_batch_release(&wbc->fbatch);
		folio_batch_init(&wbc->fbatch);
		cond_resched();
		filemap_get_folios_tag(mapping, &wbc->index, wbc_end(wbc), wbc_to_tag(wbc),
				       &wbc->fbatch);
		folio = folio_batch_next(&wbc->fbatch);
		if (!folio)
			return nullptr;
	}
	folio_lock(folio);
	if (unlikely(!folio_prepare_writeback(mapping, wbc, folio))) {
		folio_unlock(folio);
		goto retry;
	}
	return folio;
}

extern "C" {

struct folio *writeback_iter(struct address_space *mapping, struct writeback_control *wbc,
			     struct folio *folio, int *error)
{
	if (!folio) {
		folio_batch_init(&wbc->fbatch);
		wbc->saved_err = *error = 0;
		if (wbc->range_cyclic)
			wbc->index = mapping->writeback_index;
		else
			wbc->index = (unsigned long)wbc->range_start >> PAGE_SHIFT;
		// Folios dirtied after this point are not part of a tagged pass.
		if (wbc_to_tag_pages(wbc))
			tag_pages_for_writeback(mapping, wbc->index, wbc_end(wbc));
	} else {
		wbc->nr_to_write -= folio_nr_pages(folio);
		WARN_ON_ONCE(*error > 0);
		if (wbc->sync_mode == WB_SYNC_ALL) {
			// Data integrity goes on past errors and reports the first.
			if (*error && !wbc->saved_err)
				wbc->saved_err = *error;
		} else if (*error || wbc->nr_to_write <= 0) {
			if (wbc->range_cyclic)
				mapping->writeback_index = folio_next_index(folio);
			folio_batch_release(&wbc->fbatch);
			return nullptr;
		}
	}

	folio = writeback_get_folio(mapping, wbc);
	if (!folio) {
		// No wrap to the file's start within the pass: folios stay locked in index order.
		if (wbc->range_cyclic)
			mapping->writeback_index = 0;
		*error = wbc->saved_err;
		return nullptr;
	}
	return folio;
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      writepage_t writepage, void *data)
{
	struct folio *folio = nullptr;
	int error;

	while ((folio = writeback_iter(mapping, wbc, folio, &error))) {
		error = writepage(folio, wbc, data);
		if (error == AOP_WRITEPAGE_ACTIVATE) {
			folio_unlock(folio);
			error = 0;
		}
	}
	return error;
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	// Bandwidth estimates and throttling belong to writeback contexts, which only devices
	// that write back have.
	if (mapping->a_ops && mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return 0;
}

} // extern "C"
