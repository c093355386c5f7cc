// The allocation failure report: the request, its flags and the state of memory.
#define pr_fmt(fmt) fmt
#include "mm/page_alloc_internal.h"

namespace {

void warn_alloc_show_mem(gfp_t gfp_mask, nodemask_t *nodemask)
{
	unsigned int filter = 1; // only the nodes the request could use
	struct task_struct *task = current_task();

	if (!(gfp_mask & __GFP_NOMEMALLOC))
		if (tsk_is_oom_victim(task) || (task->flags & (PF_MEMALLOC | PF_EXITING)))
			filter = 0;
	if (!in_task() || !(gfp_mask & __GFP_DIRECT_RECLAIM))
		filter = 0;
	__show_mem(filter, nodemask, gfp_zone(gfp_mask));
}

} // namespace

extern "C" {

void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	// There is no DMA zone: a GFP_DMA request never has managed memory to report on.
	if ((gfp_mask & __GFP_NOWARN) || (gfp_mask & __GFP_DMA) || !__ratelimit(&nopage_rs))
		return;

	static const unsigned long no_nodes = 0;
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current_task()->comm, &vaf, gfp_mask,
		&gfp_mask, nodemask ? MAX_NUMNODES : 0, nodemask ? nodemask->bits : &no_nodes);
	va_end(args);
	cpuset_print_current_mems_allowed();
	pr_cont("\n");
	dump_stack();
	warn_alloc_show_mem(gfp_mask, nodemask);
}

} // extern "C"
