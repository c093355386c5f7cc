// The allocation slow path: waking reclaim, reserve rights, retries and giving up.
#define pr_fmt(fmt) fmt
#include "mm/page_alloc_internal.h"

// ---------------------------------------------------------------------------------------
// The allocation slow path

namespace {

__always_inline unsigned int zonelist_seq_begin(void)
{
	unsigned int seq;
	while ((seq = READ_ONCE(zonelist_update_seq)) & 1)
		cpu_relax();
	return seq;
}

__always_inline bool zonelist_seq_retry(unsigned int seq)
{
	return READ_ONCE(zonelist_update_seq) != seq;
}

// Whether the cpuset or the zonelists changed since the restart point.
bool check_retry_cpuset(unsigned int, const struct alloc_context *)
{
	// Cpusets are not enabled: nothing to compare but the zonelists.
	return false;
}

bool check_retry_zonelist(unsigned int seq)
{
	return zonelist_seq_retry(seq);
}


unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order)
{
	unsigned int alloc_flags = ALLOCF_WMARK_MIN | ALLOCF_CPUSET;

	if (gfp_mask & __GFP_HIGH)
		alloc_flags |= ALLOCF_MIN_RESERVE;
	alloc_flags |= gfp_mask & __GFP_KSWAPD_RECLAIM;

	if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
		// Not allowed to sleep: may use part of the reserves, and high-order atomic
		// requests may take and create high-atomic blocks.
		if (!(gfp_mask & __GFP_NOMEMALLOC)) {
			alloc_flags |= ALLOCF_NON_BLOCK;
			if (order > 0 && (alloc_flags & ALLOCF_MIN_RESERVE))
				alloc_flags |= ALLOCF_HIGHATOMIC;
		}
		if (alloc_flags & ALLOCF_MIN_RESERVE)
			alloc_flags &= ~ALLOCF_CPUSET;
	} else if (task_is_realtime(current_task()) && in_task()) {
		alloc_flags |= ALLOCF_MIN_RESERVE;
	}
	return alloc_flags;
}

__always_inline bool oom_reserves_allowed(struct task_struct *tsk)
{
	return tsk_is_oom_victim(tsk);
}

// The reserve rights of a request: ALLOCF_NO_WATERMARKS, ALLOCF_OOM or none.
unsigned int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALLOCF_NO_WATERMARKS;
	unsigned int pc = (unsigned int)preempt_count();
	if ((pc & 0xff00) && !(pc & 0x1f0000) && (current_task()->flags & PF_MEMALLOC))
		return ALLOCF_NO_WATERMARKS;
	if (in_task()) {
		if (current_task()->flags & PF_MEMALLOC)
			return ALLOCF_NO_WATERMARKS;
		if (oom_reserves_allowed(current_task()))
			return ALLOCF_OOM;
	}
	return 0;
}

struct page *__alloc_pages_cpuset_fallback(gfp_t gfp_mask, unsigned int order,
					   unsigned int alloc_flags,
					   const struct alloc_context *ac)
{
	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags | ALLOCF_CPUSET, ac);
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	return page;
}

struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
				   const struct alloc_context *ac,
				   unsigned long *did_some_progress)
{
	struct page *page;
	struct oom_control oc = {
		.zonelist = ac->zonelist,
		.nodemask = ac->nodemask,
		.memcg = nullptr,
		.gfp_mask = gfp_mask,
		.order = (int)order,
	};

	*did_some_progress = 0;
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return nullptr;
	}

	// A kill that just happened may have freed enough: look once more, high and hard.
	page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				      ALLOCF_WMARK_HIGH | ALLOCF_CPUSET, ac);
	if (page)
		goto out;

	if (current_task()->flags & PF_DUMPCORE)
		goto out;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		goto out;
	if (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
		goto out;
	if (ac->highest_zoneidx < ZONE_NORMAL)
		goto out;

	if (out_of_memory(&oc) || (gfp_mask & __GFP_NOFAIL)) {
		*did_some_progress = 1;
		if (gfp_mask & __GFP_NOFAIL) {
			WARN_ONCE(!(gfp_mask & __GFP_NOWARN),
				  "page allocation: __GFP_NOFAIL request met the out-of-memory killer\n");
			page = __alloc_pages_cpuset_fallback(gfp_mask, order, ALLOCF_NO_WATERMARKS, ac);
		}
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

bool should_compact_retry(struct alloc_context *ac, unsigned int order, unsigned int alloc_flags,
			  enum compact_result compact_result, enum compact_priority *compact_priority,
			  int *compaction_retries)
{
	int max_retries = 16;
	int min_priority;
	bool ret = false;

	if (!order)
		return false;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		max_retries = 4;

	if (compact_result == COMPACT_SKIPPED) {
		ret = compaction_zonelist_suitable(ac, (int)order, (int)alloc_flags);
		goto out;
	}
	if (compact_result == COMPACT_SUCCESS) {
		if (++(*compaction_retries) <= max_retries) {
			ret = true;
			goto out;
		}
	}
	min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY
							 : MIN_COMPACT_PRIORITY;
	if (*compact_priority > min_priority) {
		*compact_priority = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		ret = true;
	}
out:
	return ret;
}

struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags, const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	struct task_struct *task = current_task();
	unsigned int old_flags = task->flags;

	cond_resched();
	task->flags |= PF_MEMALLOC;
	*did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
	task->flags = (task->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
	cond_resched();
	if (unlikely(!*did_some_progress))
		return nullptr;

	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (!page) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	}
	return page;
}

} // namespace

extern "C" {

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return !!__gfp_pfmemalloc_flags(gfp_mask);
}


void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	pg_data_t *last_pgdat = nullptr;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		if (!managed_zone(zone))
			continue;
		if (last_pgdat == zone->zone_pgdat)
			continue;
		wakeup_kswapd(zone, gfp_mask, (int)order, ac->highest_zoneidx);
		last_pgdat = zone->zone_pgdat;
	}
}

struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags,
					  const struct alloc_context *ac,
					  enum compact_priority prio,
					  enum compact_result *compact_result)
{
	struct page *page = nullptr;

	if (!order)
		return nullptr;

	struct task_struct *task = current_task();
	unsigned int old_flags = task->flags;
	task->flags |= PF_MEMALLOC;
	*compact_result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio, &page);
	task->flags = (task->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);

	if (*compact_result == COMPACT_SKIPPED)
		return nullptr;

	count_vm_event(COMPACTSTALL);
	if (page)
		prep_new_page(page, order, gfp_mask, alloc_flags);
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page) {
		struct zone *zone = page_zone(page);
		zone->compact_blockskip_flush = false;
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	cond_resched();
	return nullptr;
}

bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac,
			  int alloc_flags, bool did_some_progress, int *no_progress_loops)
{
	struct zone *zone;
	struct zoneref *z;
	bool ret = false;

	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;

	if (*no_progress_loops > 16)
		goto out;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		unsigned long available = zone_reclaimable_pages(zone);
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
		if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), (int)ac->highest_zoneidx,
					(unsigned int)alloc_flags, (long)available)) {
			ret = true;
			break;
		}
	}
	if (current_task()->flags & PF_WQ_WORKER)
		schedule_timeout_uninterruptible(1);
	else
		cond_resched();
	if (ret)
		return true;
out:
	// Give the high-atomic reserve back before the out-of-memory killer runs.
	(void)gfp_mask;
	return unreserve_highatomic_pageblock(ac, true);
}

bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
	struct zonelist *zonelist = ac->zonelist;
	unsigned long flags;
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;

		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			struct free_area *area = &zone->free_area[order];
			struct page *page = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
			if (!page)
				continue;

			int mt = get_pageblock_migratetype(page);
			if (is_migrate_highatomic(mt)) {
				unsigned long size = max(pageblock_nr_pages, 1UL << order);
				size = min(size, zone->nr_reserved_highatomic);
				zone->nr_reserved_highatomic -= size;
			}

			int ret;
			if (order < pageblock_order) {
				ret = move_freepages_block(zone, page, mt, ac->migratetype);
			} else {
				move_to_free_list(page, zone, order, mt, ac->migratetype);
				change_pageblock_range(page, (int)order, ac->migratetype);
				ret = 1;
			}
			if (WARN_ON_ONCE(ret == -1))
				continue;
			if (ret > 0) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return true;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return false;
}

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress;
	enum compact_priority compact_priority;
	enum compact_result compact_result;
	int compaction_retries;
	int no_progress_loops;
	unsigned int zonelist_iter_cookie;
	unsigned int reserve_flags;
	struct task_struct *task = current_task();

	if (unlikely(gfp_mask & __GFP_NOFAIL)) {
		WARN_ON_ONCE(order > 1);
		WARN_ON_ONCE(!can_direct_reclaim);
		WARN_ON_ONCE(task->flags & PF_MEMALLOC);
	}

restart:
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_result = COMPACT_SKIPPED;
	compact_priority = (enum compact_priority)DEF_COMPACT_PRIORITY;
	zonelist_iter_cookie = zonelist_seq_begin();

	alloc_flags = gfp_to_alloc_flags(gfp_mask, order);
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto nopage;

	if (alloc_flags & ALLOCF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	// Costly and unmovable high-order requests compact before they reclaim.
	if (can_direct_reclaim && (gfp_mask & __GFP_IO) &&
	    (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac,
						    (enum compact_priority)INIT_COMPACT_PRIORITY,
						    &compact_result);
		if (page)
			goto got_pg;
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			compact_priority = (enum compact_priority)INIT_COMPACT_PRIORITY;
		}
	}

retry:
	if (check_retry_cpuset(0, ac) || check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	if (alloc_flags & ALLOCF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = reserve_flags | (alloc_flags & ALLOCF_KSWAPD);

	if (!(alloc_flags & ALLOCF_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref =
			first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	}

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	if (!can_direct_reclaim)
		goto nopage;
	// No reclaim recursion from reclaim or compaction themselves.
	if (task->flags & PF_MEMALLOC)
		goto nopage;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		goto got_pg;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
					    &compact_result);
	if (page)
		goto got_pg;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	if (costly_order && (!(gfp_mask & __GFP_RETRY_MAYFAIL) || !(gfp_mask & __GFP_IO)))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, (int)alloc_flags, did_some_progress > 0,
				 &no_progress_loops))
		goto retry;

	if (did_some_progress > 0 && (gfp_mask & __GFP_IO) &&
	    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority,
				 &compaction_retries))
		goto retry;

	if (check_retry_cpuset(0, ac) || check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		goto got_pg;

	if (tsk_is_oom_victim(task) &&
	    ((alloc_flags & ALLOCF_OOM) || (gfp_mask & __GFP_NOMEMALLOC)))
		goto nopage;

	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (check_retry_cpuset(0, ac) || check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	if (gfp_mask & __GFP_NOFAIL) {
		if (can_direct_reclaim) {
			page = __alloc_pages_cpuset_fallback(gfp_mask, order, ALLOCF_MIN_RESERVE, ac);
			if (page)
				goto got_pg;
			cond_resched();
			goto retry;
		}
	}
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

} // extern "C"
