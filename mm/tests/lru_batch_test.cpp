// LRU batching and folio release: when a batch is applied, what each move does to a folio's
// list and flags, the access-promotion rule, reclaim cost, and release of folios in batches.
#include <testing/ktest/ktest.h>
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/pagemap.h>
#include <orvex/smp.h>
#include <orvex/swap.h>
#include <orvex/vmstat.h>

#include "mm/tests/filemap_fixture.h"

KTEST_SUITE(lru_batch, KTEST_LATE);

namespace {

unsigned long vm_event(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}

struct lruvec *node_lruvec() { return &NODE_DATA(0)->__lruvec; }

// Folios of no file that the test owns; each goes at the end.
struct folio_set {
	struct folio *f[PAGEVEC_SIZE + 2];
	unsigned int n;
	bool ok;

	folio_set(unsigned int count, unsigned int large_at = ~0u) : f(), n(count), ok(true)
	{
		for (unsigned int i = 0; i < n; i++) {
			f[i] = filemap_alloc_folio(GFP_KERNEL, i == large_at ? 2 : 0);
			ok = ok && f[i];
		}
	}
	~folio_set()
	{
		lru_add_drain();
		for (unsigned int i = 0; i < n; i++)
			if (f[i])
				folio_put(f[i]);
	}
};

} // namespace

// The 31st folio applies the batch, the 30th does not; a large folio applies it at once.
KTEST(lru_batch, batch_applied_when_full_or_large)
{
	lru_add_drain();
	long base = node_stat(NR_INACTIVE_FILE);
	{
		folio_set s(PAGEVEC_SIZE);
		KTEST_ASSERT_TRUE(t, s.ok);
		for (unsigned int i = 0; i < PAGEVEC_SIZE - 1; i++)
			folio_add_lru(s.f[i]);
		for (unsigned int i = 0; i < PAGEVEC_SIZE - 1; i++) {
			KTEST_EXPECT_FALSE(t, folio_test_lru(s.f[i]));
			KTEST_EXPECT_EQ(t, folio_ref_count(s.f[i]), 2);
		}
		KTEST_EXPECT_EQ(t, node_stat(NR_INACTIVE_FILE), base);
		folio_add_lru(s.f[PAGEVEC_SIZE - 1]);
		for (unsigned int i = 0; i < PAGEVEC_SIZE; i++) {
			KTEST_EXPECT_TRUE(t, folio_test_lru(s.f[i]));
			KTEST_EXPECT_EQ(t, folio_ref_count(s.f[i]), 1);
		}
		KTEST_EXPECT_EQ(t, node_stat(NR_INACTIVE_FILE), base + PAGEVEC_SIZE);
		// Applied in slot order, each at the head: the last one is the newest.
		KTEST_EXPECT_TRUE(t, node_lruvec()->lists[LRU_INACTIVE_FILE].next == &s.f[PAGEVEC_SIZE - 1]->lru);
	}
	KTEST_EXPECT_EQ(t, node_stat(NR_INACTIVE_FILE), base);
	{
		folio_set s(4, 3);
		KTEST_ASSERT_TRUE(t, s.ok);
		for (unsigned int i = 0; i < 3; i++)
			folio_add_lru(s.f[i]);
		KTEST_EXPECT_FALSE(t, folio_test_lru(s.f[0]));
		folio_add_lru(s.f[3]);
		for (unsigned int i = 0; i < 4; i++)
			KTEST_EXPECT_TRUE(t, folio_test_lru(s.f[i]));
		KTEST_EXPECT_EQ(t, node_stat(NR_INACTIVE_FILE), base + 3 + 4);
	}
	KTEST_EXPECT_EQ(t, node_stat(NR_INACTIVE_FILE), base);
}

// While the cache is disabled every add applies at once, and what was queued before has been
// drained when lru_cache_disable returns.
KTEST(lru_batch, cache_disable_drains)
{
	lru_add_drain();
	folio_set s(4);
	KTEST_ASSERT_TRUE(t, s.ok);
	folio_add_lru(s.f[0]);
	folio_add_lru(s.f[1]);
	KTEST_EXPECT_FALSE(t, folio_test_lru(s.f[0]));
	lru_cache_disable();
	KTEST_EXPECT_TRUE(t, folio_test_lru(s.f[0]));
	KTEST_EXPECT_TRUE(t, folio_test_lru(s.f[1]));
	folio_add_lru(s.f[2]);
	KTEST_EXPECT_TRUE(t, folio_test_lru(s.f[2]));
	lru_cache_enable();
	folio_add_lru(s.f[3]);
	KTEST_EXPECT_FALSE(t, folio_test_lru(s.f[3]));
	lru_add_drain_all();
	KTEST_EXPECT_TRUE(t, folio_test_lru(s.f[3]));
}

namespace {

struct remote_add {
	struct folio *folio;
	struct completion added, release, folded;
};

// Leaves the folio in the batch of the processor this thread runs on, then waits there;
// at the end folds that processor's counter differences (its drain added the folio to the
// list there), so that later global counts see them.
int add_on_other_cpu(void *data)
{
	auto *r = static_cast<struct remote_add *>(data);
	folio_add_lru(r->folio);
	complete(&r->added);
	wait_for_completion(&r->release);
	node_stat(NR_INACTIVE_FILE);
	complete(&r->folded);
	return 0;
}

} // namespace

// Draining all processors reaches a batch that another online processor holds: it drains
// its own, as work queued on it.
KTEST(lru_batch, drain_all_reaches_other_cpus)
{
	unsigned int self = smp_processor_id(), other = nr_cpu_ids;
	for (unsigned int c = 0; c < nr_cpu_ids; c++)
		if (c != self && cpu_online(c)) {
			other = c;
			break;
		}
	if (other == nr_cpu_ids)
		return; // one processor: nothing to reach

	static const bool disable[] = { false, true };
	for (bool dis : disable) {
		folio_set s(1);
		KTEST_ASSERT_TRUE(t, s.ok);
		static struct remote_add r;
		r.folio = s.f[0];
		init_completion(&r.added);
		init_completion(&r.release);
		init_completion(&r.folded);
		struct task_struct *k = kthread_create_on_cpu(add_on_other_cpu, &r, other, "pc-lru/%u");
		KTEST_ASSERT_TRUE(t, !IS_ERR(k));
		wake_up_process(k);
		wait_for_completion(&r.added);
		KTEST_EXPECT_FALSE(t, folio_test_lru(s.f[0]));
		if (dis)
			lru_cache_disable();
		else
			lru_add_drain_all();
		KTEST_EXPECT_TRUE(t, folio_test_lru(s.f[0]));
		if (dis)
			lru_cache_enable();
		complete(&r.release);
		wait_for_completion(&r.folded);
	}
}

// A first access marks a folio referenced, a second activates it, on the lists or still in
// this CPU's batch; an active or unevictable referenced folio stays as it is.
KTEST(lru_batch, mark_accessed_promotes)
{
	lru_add_drain();
	long base_active = node_stat(NR_ACTIVE_FILE);
	unsigned long activations = vm_event(PGACTIVATE);
	folio_set s(2);
	KTEST_ASSERT_TRUE(t, s.ok);

	// On the lists: the second access queues an activation.
	folio_add_lru(s.f[0]);
	lru_add_drain();
	folio_mark_accessed(s.f[0]);
	KTEST_EXPECT_TRUE(t, folio_test_referenced(s.f[0]));
	KTEST_EXPECT_FALSE(t, folio_test_active(s.f[0]));
	folio_mark_accessed(s.f[0]);
	KTEST_EXPECT_FALSE(t, folio_test_referenced(s.f[0]));
	lru_add_drain();
	KTEST_EXPECT_TRUE(t, folio_test_active(s.f[0]));
	KTEST_EXPECT_EQ(t, node_stat(NR_ACTIVE_FILE), base_active + 1);
	KTEST_EXPECT_EQ(t, vm_event(PGACTIVATE), activations + 1);

	// Still in the add batch: marked active there, and enters the active list.
	folio_add_lru(s.f[1]);
	folio_mark_accessed(s.f[1]);
	folio_mark_accessed(s.f[1]);
	KTEST_EXPECT_TRUE(t, folio_test_active(s.f[1]));
	KTEST_EXPECT_FALSE(t, folio_test_lru(s.f[1]));
	lru_add_drain();
	KTEST_EXPECT_EQ(t, node_stat(NR_ACTIVE_FILE), base_active + 2);

	// Active and referenced: nothing changes.
	folio_mark_accessed(s.f[1]);
	unsigned long before = s.f[1]->flags;
	folio_mark_accessed(s.f[1]);
	KTEST_EXPECT_EQ(t, s.f[1]->flags, before);
	mark_page_accessed(&s.f[1]->page);
	KTEST_EXPECT_EQ(t, s.f[1]->flags, before);

	// Deactivation moves it back, counted once.
	unsigned long deactivations = vm_event(PGDEACTIVATE);
	folio_deactivate(s.f[1]);
	lru_add_drain();
	KTEST_EXPECT_FALSE(t, folio_test_active(s.f[1]));
	KTEST_EXPECT_FALSE(t, folio_test_referenced(s.f[1]));
	KTEST_EXPECT_EQ(t, vm_event(PGDEACTIVATE), deactivations + 1);
	KTEST_EXPECT_EQ(t, node_stat(NR_ACTIVE_FILE), base_active + 1);
}

// Deactivating a file folio: a dirty one stays at the head marked for reclaim, a clean one
// goes to the tail; a mapped one is left; rotation after writeback moves to the tail.
KTEST(lru_batch, deactivate_file_and_rotate)
{
	lru_add_drain();
	struct list_head *inactive = &node_lruvec()->lists[LRU_INACTIVE_FILE];
	static const struct {
		bool dirty, mapped;
		bool at_tail, reclaim;
	} cases[] = {
		{ false, false, true, false },
		{ true, false, false, true },
		{ false, true, false, false },
	};
	for (const auto &c : cases) {
		folio_set s(3);
		KTEST_ASSERT_TRUE(t, s.ok);
		folio_add_lru(s.f[2]);
		folio_add_lru(s.f[0]);
		folio_add_lru(s.f[1]);
		lru_add_drain();
		// f[1] is now at the head, f[0] right behind it, f[2] further back.
		if (c.dirty)
			__folio_set_dirty(s.f[0]);
		if (c.mapped)
			__atomic_store_n(&s.f[0]->_mapcount.counter, 0, __ATOMIC_RELAXED);
		unsigned long rotated = vm_event(PGROTATED);
		deactivate_file_folio(s.f[0]);
		lru_add_drain();
		KTEST_EXPECT_EQ(t, inactive->prev == &s.f[0]->lru, c.at_tail);
		KTEST_EXPECT_EQ(t, folio_test_reclaim(s.f[0]), c.reclaim);
		KTEST_EXPECT_EQ(t, vm_event(PGROTATED), rotated + (c.at_tail ? 1 : 0));
		if (c.dirty)
			KTEST_EXPECT_TRUE(t, inactive->next == &s.f[0]->lru);
		__atomic_store_n(&s.f[0]->_mapcount.counter, -1, __ATOMIC_RELAXED);
		__folio_clear_dirty(s.f[0]);
		folio_clear_reclaim(s.f[0]);

		// A clean, unlocked folio rotates to the tail.
		folio_rotate_reclaimable(s.f[1]);
		lru_add_drain();
		KTEST_EXPECT_TRUE(t, inactive->prev == &s.f[1]->lru);
	}
}

// A folio whose mapping is unevictable is counted but linked on no list; lazily freeable
// folios must be anonymous.
KTEST(lru_batch, unevictable_and_lazyfree)
{
	lru_add_drain();
	long base = node_stat(NR_UNEVICTABLE);
	test_mapping tm;
	set_bit(AS_UNEVICTABLE, &tm.mapping.flags);
	folio_set s(2);
	KTEST_ASSERT_TRUE(t, s.ok);
	s.f[0]->mapping = &tm.mapping;
	folio_set_active(s.f[0]);
	folio_add_lru(s.f[0]);
	lru_add_drain();
	KTEST_EXPECT_TRUE(t, folio_test_unevictable(s.f[0]));
	KTEST_EXPECT_FALSE(t, folio_test_active(s.f[0]));
	KTEST_EXPECT_TRUE(t, s.f[0]->lru.prev == nullptr); // the mlock count
	KTEST_EXPECT_EQ(t, node_stat(NR_UNEVICTABLE), base + 1);
	// Unevictable folios are not activated.
	folio_mark_accessed(s.f[0]);
	folio_mark_accessed(s.f[0]);
	lru_add_drain();
	KTEST_EXPECT_FALSE(t, folio_test_active(s.f[0]));

	// A file folio is no lazy-free candidate.
	folio_add_lru(s.f[1]);
	lru_add_drain();
	unsigned long lazy = vm_event(PGLAZYFREE);
	folio_mark_lazyfree(s.f[1]);
	lru_add_drain();
	KTEST_EXPECT_EQ(t, vm_event(PGLAZYFREE), lazy);

	// Released off the unevictable count; the file's mapping is not freed with it.
	folio_get(s.f[0]);
	struct folio *f = s.f[0];
	s.f[0] = nullptr;
	f->mapping = nullptr;
	folio_put_refs(f, 2);
	KTEST_EXPECT_EQ(t, node_stat(NR_UNEVICTABLE), base);
}

// Batch release drops the given number of references per folio and frees only the ones that
// reach zero, off their lists; encoded page arrays carry counts in the next slot.
KTEST(lru_batch, release_in_batches)
{
	lru_add_drain();
	long base = node_stat(NR_INACTIVE_FILE);
	struct folio *f[3];
	for (auto &x : f) {
		x = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, x != nullptr);
		folio_add_lru(x);
	}
	lru_add_drain();
	KTEST_EXPECT_EQ(t, node_stat(NR_INACTIVE_FILE), base + 3);
	folio_ref_add(f[1], 2);
	folio_ref_add(f[2], 1);

	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	unsigned int refs[PAGEVEC_SIZE] = { 1, 2, 1 };
	for (auto *x : f)
		folio_batch_add(&fbatch, x);
	folios_put_refs(&fbatch, refs);
	KTEST_EXPECT_EQ(t, folio_batch_count(&fbatch), 0u);
	// f[0] is gone; f[1] and f[2] keep one reference and their place on the list.
	KTEST_EXPECT_EQ(t, folio_ref_count(f[1]), 1);
	KTEST_EXPECT_EQ(t, folio_ref_count(f[2]), 1);
	KTEST_EXPECT_EQ(t, node_stat(NR_INACTIVE_FILE), base + 2);

	// An encoded array: f[1] with a count of 3 in the next slot, f[2] plainly.
	folio_ref_add(f[1], 2);
	struct encoded_page *pages[3] = {
		encode_page(&f[1]->page, ENCODED_PAGE_BIT_NR_PAGES_NEXT),
		encode_nr_pages(3),
		encode_page(&f[2]->page, 0),
	};
	release_pages(pages, 3);
	KTEST_EXPECT_EQ(t, node_stat(NR_INACTIVE_FILE), base);

	// A list of folios off the LRU.
	LIST_HEAD(list);
	for (int i = 0; i < 2; i++) {
		struct folio *x = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, x != nullptr);
		list_add(&x->lru, &list);
	}
	put_pages_list(&list);
	KTEST_EXPECT_TRUE(t, list_empty(&list));
}

// Reclaim cost: I/O counts 32 times a rotation, and both costs halve once their sum passes a
// quarter of the LRU size.
KTEST(lru_batch, note_cost)
{
	struct lruvec *lruvec = node_lruvec();
	long size = node_stat(NR_INACTIVE_ANON) + node_stat(NR_ACTIVE_ANON) +
		    node_stat(NR_INACTIVE_FILE) + node_stat(NR_ACTIVE_FILE);
	unsigned long saved_anon = lruvec->anon_cost, saved_file = lruvec->file_cost;

	lruvec->anon_cost = 0;
	lruvec->file_cost = 0;
	lru_note_cost(lruvec, true, 0, 0);
	KTEST_EXPECT_EQ(t, lruvec->file_cost, 0u);
	if (size >= 4 * 40) {
		lru_note_cost(lruvec, true, 1, 8);
		KTEST_EXPECT_EQ(t, lruvec->file_cost, 40u);
		lru_note_cost(lruvec, false, 0, 4);
		KTEST_EXPECT_EQ(t, lruvec->anon_cost, 4u);
	}
	// Past a quarter of the lists: both halve.
	lruvec->file_cost = (unsigned long)size / 4;
	lruvec->anon_cost = 10;
	lru_note_cost(lruvec, false, 0, 2);
	KTEST_EXPECT_EQ(t, lruvec->anon_cost, 6u);
	KTEST_EXPECT_EQ(t, lruvec->file_cost, (unsigned long)size / 8);
	lruvec->anon_cost = saved_anon;
	lruvec->file_cost = saved_file;
}

// The swap readahead cluster's default: 8 pages on a machine of 16 MiB or more.
KTEST(lru_batch, page_cluster_default)
{
	KTEST_EXPECT_GE(t, totalram_pages(), 4096u);
	KTEST_EXPECT_EQ(t, page_cluster, 3);
}
