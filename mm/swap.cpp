// LRU batching and folio release. Folios on their way to, between or off the LRU lists wait
// in small per-CPU batches that are applied under one acquisition of the LRU lock; folios
// whose last reference goes are taken off their lists and freed, singly or in batches.
#include <orvex/swap.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/mutex.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/smp.h>
#include <orvex/spinlock.h>
#include <orvex/vmstat.h>
#include <orvex/workqueue.h>
#include "internal.h"

// The batches of one CPU. The first five are touched only by tasks of their CPU, which the
// non-preemptible kernel already keeps apart; the last one is filled from writeback
// completion in interrupt context and is touched with interrupts off.
struct cpu_fbatches {
	struct folio_batch lru_add;
	struct folio_batch lru_deactivate_file;
	struct folio_batch lru_deactivate;
	struct folio_batch lru_lazyfree;
	struct folio_batch lru_activate;
	struct folio_batch lru_move_tail;
};

static DEFINE_PER_CPU(struct cpu_fbatches, cpu_fbatches);

typedef void (*move_fn_t)(struct lruvec *lruvec, struct folio *folio);

extern "C" {

int page_cluster;
atomic_t lru_disable_count;

} // extern "C"

// ---------------------------------------------------------------------------------------
// The lists

static bool folio_test_swapcache(const struct folio *folio)
{
	return folio_test_swapbacked(folio) && test_bit(PG_owner_priv_1, &folio->flags);
}

static bool folio_evictable(struct folio *folio)
{
	return !mapping_unevictable(folio_mapping(folio)) && !folio_test_mlocked(folio);
}

static void update_lru_size(struct lruvec *lruvec, enum lru_list lru, struct folio *folio, long nr)
{
	__mod_node_page_state(lruvec->pgdat, (enum node_stat_item)((int)NR_LRU_BASE + (int)lru), nr);
	__mod_zone_page_state(folio_zone(folio), (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + (int)lru), nr);
}

// The unevictable list is never linked: its folios only count. Their link's second word holds
// the mlock count instead.
static void set_mlock_count(struct folio *folio, unsigned long count)
{
	folio->lru.prev = (struct list_head *)count;
}

// Without memory control groups the node's own lruvec holds every folio.
static struct lruvec *lruvec_relock_irqsave(struct folio *folio, struct lruvec *locked,
					    unsigned long *flags) __no_lock_analysis
{
	struct lruvec *lruvec = folio_lruvec(folio);
	if (locked == lruvec)
		return locked;
	if (locked)
		spin_unlock_irqrestore(&locked->lru_lock, *flags);
	*flags = __spin_lock_irqsave(&lruvec->lru_lock);
	return lruvec;
}

static void lruvec_unlock_irqrestore(struct lruvec *lruvec, unsigned long flags) __no_lock_analysis
{
	if (lruvec)
		spin_unlock_irqrestore(&lruvec->lru_lock, flags);
}

extern "C" {

struct lruvec *folio_lruvec(struct folio *folio) { return &folio_pgdat(folio)->__lruvec; }

void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);
	update_lru_size(lruvec, lru, folio, folio_nr_pages(folio));
	if (lru != LRU_UNEVICTABLE)
		list_add(&folio->lru, &lruvec->lists[lru]);
}

void lruvec_add_folio_tail(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);
	update_lru_size(lruvec, lru, folio, folio_nr_pages(folio));
	if (lru != LRU_UNEVICTABLE)
		list_add_tail(&folio->lru, &lruvec->lists[lru]);
}

void lruvec_del_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);
	if (lru != LRU_UNEVICTABLE)
		list_del(&folio->lru);
	update_lru_size(lruvec, lru, folio, -folio_nr_pages(folio));
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Move operations, each with the folio's lruvec locked and PG_lru clear

static void lru_add(struct lruvec *lruvec, struct folio *folio)
{
	bool was_unevictable = folio_test_clear_unevictable(folio);
	long nr = folio_nr_pages(folio);

	if (folio_evictable(folio)) {
		if (was_unevictable)
			__count_vm_events(UNEVICTABLE_PGRESCUED, nr);
	} else {
		folio_clear_active(folio);
		folio_set_unevictable(folio);
		set_mlock_count(folio, 0);
		if (!was_unevictable)
			__count_vm_events(UNEVICTABLE_PGCULLED, nr);
	}
	lruvec_add_folio(lruvec, folio);
}

static void lru_activate(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_active(folio) || folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_set_active(folio);
	lruvec_add_folio(lruvec, folio);
	__count_vm_events(PGACTIVATE, folio_nr_pages(folio));
}

static void lru_deactivate(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_unevictable(folio) || !folio_test_active(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	lruvec_add_folio(lruvec, folio);
	__count_vm_events(PGDEACTIVATE, folio_nr_pages(folio));
}

// A dirty or busy folio stays at the head and is marked for reclaim, so that the end of its
// writeback moves it to the tail; a clean one goes to the tail at once.
static void lru_deactivate_file(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_unevictable(folio) || folio_mapped(folio))
		return;
	bool active = folio_test_active(folio);
	long nr = folio_nr_pages(folio);

	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	if (folio_test_writeback(folio) || folio_test_dirty(folio)) {
		lruvec_add_folio(lruvec, folio);
		folio_set_reclaim(folio);
	} else {
		lruvec_add_folio_tail(lruvec, folio);
		__count_vm_events(PGROTATED, nr);
	}
	if (active)
		__count_vm_events(PGDEACTIVATE, nr);
}

// A clean anonymous folio without PG_swapbacked is lazily freeable: it moves to the inactive
// file list.
static void lru_lazyfree(struct lruvec *lruvec, struct folio *folio)
{
	if (!folio_test_anon(folio) || !folio_test_swapbacked(folio) || folio_test_swapcache(folio) ||
	    folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	folio_clear_swapbacked(folio);
	lruvec_add_folio(lruvec, folio);
	__count_vm_events(PGLAZYFREE, folio_nr_pages(folio));
}

static void lru_move_tail(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	lruvec_add_folio_tail(lruvec, folio);
	__count_vm_events(PGROTATED, folio_nr_pages(folio));
}

// ---------------------------------------------------------------------------------------
// Batches

// Applies a batch in slot order under as few lock acquisitions as the lruvecs allow, then
// drops the batch's references.
static void folio_batch_move_lru(struct folio_batch *fbatch, move_fn_t move_fn)
{
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];
		// Someone else isolated it meanwhile: leave it alone.
		if (move_fn != lru_add && !folio_test_clear_lru(folio))
			continue;
		lruvec = lruvec_relock_irqsave(folio, lruvec, &flags);
		move_fn(lruvec, folio);
		folio_set_lru(folio);
	}
	lruvec_unlock_irqrestore(lruvec, flags);
	folios_put(fbatch);
}

static void folio_batch_add_and_move(struct folio_batch *fbatch, struct folio *folio,
				     move_fn_t move_fn)
{
	if (!folio_batch_add(fbatch, folio) || folio_test_large(folio) ||
	    __atomic_load_n(&lru_disable_count.counter, __ATOMIC_RELAXED))
		folio_batch_move_lru(fbatch, move_fn);
}

// The batch's reference comes first, then the folio goes into this CPU's batch.
#define folio_batch_add_and_move_local(folio, member, move_fn)                                \
	do {                                                                                   \
		folio_get(folio);                                                              \
		folio_batch_add_and_move(&this_cpu_ptr(&cpu_fbatches)->member, folio, move_fn); \
	} while (0)

extern "C" {

void folio_add_lru(struct folio *folio)
{
	WARN_ON_ONCE(folio_test_active(folio) && folio_test_unevictable(folio));
	WARN_ON_ONCE(folio_test_lru(folio));
	folio_batch_add_and_move_local(folio, lru_add, lru_add);
}

void folio_activate(struct folio *folio)
{
	if (!folio_test_lru(folio) || folio_test_active(folio) || folio_test_unevictable(folio))
		return;
	folio_batch_add_and_move_local(folio, lru_activate, lru_activate);
}

void folio_deactivate(struct folio *folio)
{
	if (!folio_test_lru(folio) || folio_test_unevictable(folio) || !folio_test_active(folio))
		return;
	folio_batch_add_and_move_local(folio, lru_deactivate, lru_deactivate);
}

void deactivate_file_folio(struct folio *folio)
{
	if (!folio_test_lru(folio) || folio_test_unevictable(folio))
		return;
	folio_batch_add_and_move_local(folio, lru_deactivate_file, lru_deactivate_file);
}

void folio_mark_lazyfree(struct folio *folio)
{
	if (!folio_test_anon(folio) || !folio_test_swapbacked(folio) || !folio_test_lru(folio) ||
	    folio_test_swapcache(folio) || folio_test_unevictable(folio))
		return;
	folio_batch_add_and_move_local(folio, lru_lazyfree, lru_lazyfree);
}

// Called from writeback completion, possibly in interrupt context.
void folio_rotate_reclaimable(struct folio *folio)
{
	if (folio_test_locked(folio) || folio_test_dirty(folio) || folio_test_unevictable(folio) ||
	    !folio_test_lru(folio))
		return;
	folio_get(folio);
	unsigned long flags;
	local_irq_save(flags);
	folio_batch_add_and_move(&this_cpu_ptr(&cpu_fbatches)->lru_move_tail, folio, lru_move_tail);
	local_irq_restore(flags);
}

} // extern "C"

// A folio not on the LRU is taken to sit in this CPU's add batch: mark it active there, so
// that it enters the active list when the batch is applied.
static void lru_cache_activate_folio(struct folio *folio)
{
	struct folio_batch *fbatch = &this_cpu_ptr(&cpu_fbatches)->lru_add;
	for (int i = (int)folio_batch_count(fbatch) - 1; i >= 0; i--) {
		if (fbatch->folios[i] == folio) {
			folio_set_active(folio);
			break;
		}
	}
}

extern "C" {

// The first access marks a folio referenced; the second activates an inactive one.
void folio_mark_accessed(struct folio *folio)
{
	if (!folio_test_referenced(folio)) {
		folio_set_referenced(folio);
		return;
	}
	if (folio_test_unevictable(folio) || folio_test_active(folio))
		return;
	if (folio_test_lru(folio))
		folio_activate(folio);
	else
		lru_cache_activate_folio(folio);
	folio_clear_referenced(folio);
	workingset_activation(folio);
}

void mark_page_accessed(struct page *page) { folio_mark_accessed(page_folio(page)); }

void lru_add_drain_cpu(int cpu)
{
	struct cpu_fbatches *fbatches = per_cpu_ptr(&cpu_fbatches, (unsigned int)cpu);

	if (folio_batch_count(&fbatches->lru_add))
		folio_batch_move_lru(&fbatches->lru_add, lru_add);
	if (folio_batch_count(&fbatches->lru_move_tail)) {
		// An interrupt may have applied it meanwhile, which is harmless.
		unsigned long flags;
		local_irq_save(flags);
		folio_batch_move_lru(&fbatches->lru_move_tail, lru_move_tail);
		local_irq_restore(flags);
	}
	if (folio_batch_count(&fbatches->lru_deactivate_file))
		folio_batch_move_lru(&fbatches->lru_deactivate_file, lru_deactivate_file);
	if (folio_batch_count(&fbatches->lru_deactivate))
		folio_batch_move_lru(&fbatches->lru_deactivate, lru_deactivate);
	if (folio_batch_count(&fbatches->lru_lazyfree))
		folio_batch_move_lru(&fbatches->lru_lazyfree, lru_lazyfree);
	if (folio_batch_count(&fbatches->lru_activate))
		folio_batch_move_lru(&fbatches->lru_activate, lru_activate);
}

void lru_add_drain(void)
{
	lru_add_drain_cpu((int)smp_processor_id());
	mlock_drain_local();
}

void lru_add_drain_cpu_zone(struct zone *zone)
{
	lru_add_drain_cpu((int)smp_processor_id());
	drain_local_pages(zone);
}

} // extern "C"

static bool cpu_needs_drain(unsigned int cpu)
{
	struct cpu_fbatches *f = per_cpu_ptr(&cpu_fbatches, cpu);
	return folio_batch_count(&f->lru_add) || folio_batch_count(&f->lru_move_tail) ||
	       folio_batch_count(&f->lru_deactivate_file) || folio_batch_count(&f->lru_deactivate) ||
	       folio_batch_count(&f->lru_lazyfree) || folio_batch_count(&f->lru_activate) ||
	       need_mlock_drain((int)cpu);
}

// One work item per CPU that drains that CPU's batches on it.
static DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);

static void lru_add_drain_per_cpu(struct work_struct *) { lru_add_drain(); }

// Drains every CPU's batches: each online CPU that has something queued drains its own, as
// work of the mm per-CPU work queue, and this waits for all of them. A CPU that is not online
// is drained from here, since nothing else touches its batches.
static void __lru_add_drain_all(bool force_all_cpus)
{
	static constinit unsigned int lru_drain_gen;
	static constinit DEFINE_MUTEX(lock);
	static struct cpumask has_work;

	// Before the work queue exists only this CPU can be reached.
	if (!mm_percpu_wq) {
		pr_warn_once("mm: LRU batches drained before the mm per-CPU work queue exists\n");
		lru_add_drain();
		return;
	}

	smp_mb();
	unsigned int this_gen = __atomic_load_n(&lru_drain_gen, __ATOMIC_RELAXED);
	mutex_guard guard(&lock);
	// A drain that began after this call did and completed meanwhile covered it.
	if (__atomic_load_n(&lru_drain_gen, __ATOMIC_RELAXED) != this_gen && !force_all_cpus)
		return;
	__atomic_store_n(&lru_drain_gen, this_gen + 1, __ATOMIC_RELAXED);
	smp_mb();
	cpumask_clear(&has_work);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_needs_drain(cpu))
			continue;
		if (!cpu_online(cpu)) {
			lru_add_drain_cpu((int)cpu);
			continue;
		}
		struct work_struct *work = per_cpu_ptr(&lru_add_drain_work, cpu);
		INIT_WORK(work, lru_add_drain_per_cpu);
		queue_work_on((int)cpu, mm_percpu_wq, work);
		__cpumask_set_cpu(cpu, &has_work);
	}
	for_each_cpu(cpu, &has_work)
		flush_work(per_cpu_ptr(&lru_add_drain_work, cpu));
}

extern "C" {

void lru_add_drain_all(void) { __lru_add_drain_all(false); }

// From here until the matching lru_cache_enable no folio stays in any batch: every add after
// the grace period applies its batch at once, and what was queued before is drained.
void lru_cache_disable(void)
{
	__atomic_fetch_add(&lru_disable_count.counter, 1, __ATOMIC_RELAXED);
	synchronize_rcu();
	__lru_add_drain_all(true);
}

// ---------------------------------------------------------------------------------------
// Release

// Drops the references of each folio of the batch, takes the ones that reach zero off their
// lists and frees them together; the batch is empty afterwards.
void folios_put_refs(struct folio_batch *folios, unsigned int *refs)
{
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0;
	unsigned int j = 0;

	for (unsigned int i = 0; i < folios->nr; i++) {
		struct folio *folio = folios->folios[i];
		int nr_refs = refs ? (int)refs[i] : 1;

		if (!folio_ref_sub_and_test(folio, nr_refs))
			continue;
		if (folio_test_lru(folio)) {
			lruvec = lruvec_relock_irqsave(folio, lruvec, &flags);
			lruvec_del_folio(lruvec, folio);
			__folio_clear_lru(folio);
		}
		// Both together are left for the allocator's bad-page check.
		if (!(folio_test_active(folio) && folio_test_unevictable(folio))) {
			__folio_clear_active(folio);
			__folio_clear_unevictable(folio);
		}
		folios->folios[j++] = folio;
	}
	lruvec_unlock_irqrestore(lruvec, flags);
	if (!j) {
		folio_batch_reinit(folios);
		return;
	}
	folios->nr = (u8)j;
	free_unref_folios(folios);
}

void __folio_put(struct folio *folio)
{
	if (folio_test_lru(folio)) {
		unsigned long flags = 0;
		struct lruvec *lruvec = lruvec_relock_irqsave(folio, nullptr, &flags);
		lruvec_del_folio(lruvec, folio);
		__folio_clear_lru(folio);
		lruvec_unlock_irqrestore(lruvec, flags);
	}
	if (!(folio_test_active(folio) && folio_test_unevictable(folio))) {
		__folio_clear_active(folio);
		__folio_clear_unevictable(folio);
	}
	free_unref_page(&folio->page, folio_order(folio));
}

void release_pages(struct encoded_page **pages, int nr)
{
	struct folio_batch fbatch;
	unsigned int refs[PAGEVEC_SIZE];

	folio_batch_init(&fbatch);
	for (int i = 0; i < nr; i++) {
		unsigned long word = (unsigned long)pages[i];
		struct folio *folio = page_folio((struct page *)(word & ~ENCODED_PAGE_BITS));
		unsigned int nr_refs = 1;
		if ((word & ENCODED_PAGE_BIT_NR_PAGES_NEXT) && i + 1 < nr)
			nr_refs = (unsigned int)((unsigned long)pages[++i] >> 2);
		refs[folio_batch_count(&fbatch)] = nr_refs;
		if (folio_batch_add(&fbatch, folio) > 0)
			continue;
		folios_put_refs(&fbatch, refs);
	}
	if (folio_batch_count(&fbatch))
		folios_put_refs(&fbatch, refs);
}

// The folios on the list are off the LRU already: their link carried the list.
void put_pages_list(struct list_head *pages)
{
	struct folio_batch fbatch;
	struct folio *folio, *next;

	folio_batch_init(&fbatch);
	list_for_each_entry_safe(folio, next, pages, lru) {
		if (!folio_ref_sub_and_test(folio, 1))
			continue;
		if (folio_batch_add(&fbatch, folio) > 0)
			continue;
		free_unref_folios(&fbatch);
	}
	if (folio_batch_count(&fbatch))
		free_unref_folios(&fbatch);
	INIT_LIST_HEAD(pages);
}

void __folio_batch_release(struct folio_batch *fbatch)
{
	if (!fbatch->percpu_pvec_drained) {
		lru_add_drain();
		fbatch->percpu_pvec_drained = true;
	}
	folios_put(fbatch);
}

void folio_batch_remove_exceptionals(struct folio_batch *fbatch)
{
	unsigned int j = 0;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];
		if (!xa_is_value(folio))
			fbatch->folios[j++] = folio;
	}
	fbatch->nr = (u8)j;
}

// ---------------------------------------------------------------------------------------
// Reclaim cost

void lru_note_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated)
{
	unsigned long cost = (unsigned long)nr_io * 32 + nr_rotated;

	// Without memory control groups the node's lruvec has no ancestors.
	spin_lock_irq(&lruvec->lru_lock);
	if (file)
		lruvec->file_cost += cost;
	else
		lruvec->anon_cost += cost;
	unsigned long lrusize = 0;
	for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++)
		lrusize += node_page_state(lruvec->pgdat, (enum node_stat_item)((int)NR_LRU_BASE + (int)lru));
	if (lruvec->file_cost + lruvec->anon_cost > lrusize / 4) {
		lruvec->file_cost /= 2;
		lruvec->anon_cost /= 2;
	}
	spin_unlock_irq(&lruvec->lru_lock);
}

void lru_note_cost_refault(struct folio *folio)
{
	lru_note_cost(folio_lruvec(folio), folio_is_file_lru(folio), (unsigned int)folio_nr_pages(folio), 0);
}

// A small machine reads ahead 4 pages of swap at a time, a larger one 8.
void swap_setup(void)
{
	unsigned long megs = totalram_pages() >> (20 - PAGE_SHIFT);
	page_cluster = megs < 16 ? 2 : 3;
}

} // extern "C"
