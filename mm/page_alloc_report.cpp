// The allocation failure report: the request, its flags and the state of memory.
#define pr_fmt(fmt) fmt
#include "mm/page_alloc_internal.h"

namespace {

// The task name, message, flags and node mask of a failure report, without the log's
// pointer extensions.
void format_gfp_flags(char *buf, size_t size, gfp_t gfp)
{
	static const struct {
		gfp_t mask;
		const char *name;
	} names[] = {
		{ GFP_HIGHUSER_MOVABLE, "GFP_HIGHUSER_MOVABLE" },
		{ GFP_HIGHUSER, "GFP_HIGHUSER" },
		{ GFP_USER, "GFP_USER" },
		{ GFP_KERNEL_ACCOUNT, "GFP_KERNEL_ACCOUNT" },
		{ GFP_KERNEL, "GFP_KERNEL" },
		{ GFP_NOFS, "GFP_NOFS" },
		{ GFP_ATOMIC, "GFP_ATOMIC" },
		{ GFP_NOIO, "GFP_NOIO" },
		{ GFP_NOWAIT, "GFP_NOWAIT" },
		{ GFP_DMA, "GFP_DMA" },
		{ __GFP_HIGHMEM, "__GFP_HIGHMEM" },
		{ GFP_DMA32, "GFP_DMA32" },
		{ __GFP_HIGH, "__GFP_HIGH" },
		{ __GFP_IO, "__GFP_IO" },
		{ __GFP_FS, "__GFP_FS" },
		{ __GFP_NOWARN, "__GFP_NOWARN" },
		{ __GFP_RETRY_MAYFAIL, "__GFP_RETRY_MAYFAIL" },
		{ __GFP_NOFAIL, "__GFP_NOFAIL" },
		{ __GFP_NORETRY, "__GFP_NORETRY" },
		{ __GFP_COMP, "__GFP_COMP" },
		{ __GFP_ZERO, "__GFP_ZERO" },
		{ __GFP_NOMEMALLOC, "__GFP_NOMEMALLOC" },
		{ __GFP_MEMALLOC, "__GFP_MEMALLOC" },
		{ __GFP_HARDWALL, "__GFP_HARDWALL" },
		{ __GFP_THISNODE, "__GFP_THISNODE" },
		{ __GFP_RECLAIMABLE, "__GFP_RECLAIMABLE" },
		{ __GFP_MOVABLE, "__GFP_MOVABLE" },
		{ __GFP_ACCOUNT, "__GFP_ACCOUNT" },
		{ __GFP_WRITE, "__GFP_WRITE" },
		{ __GFP_RECLAIM, "__GFP_RECLAIM" },
		{ __GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM" },
		{ __GFP_KSWAPD_RECLAIM, "__GFP_KSWAPD_RECLAIM" },
		{ __GFP_ZEROTAGS, "__GFP_ZEROTAGS" },
		{ __GFP_NO_OBJ_EXT, "__GFP_NO_OBJ_EXT" },
	};
	size_t len = 0;
	buf[0] = '\0';
	if (!gfp) {
		snprintf(buf, size, "none");
		return;
	}
	for (const auto &n : names) {
		if ((gfp & n.mask) != n.mask)
			continue;
		gfp &= ~n.mask;
		len += (size_t)snprintf(buf + len, len < size ? size - len : 0, "%s%s",
					len ? "|" : "", n.name);
	}
	if (gfp)
		snprintf(buf + len, len < size ? size - len : 0, "%s%#x", len ? "|" : "", gfp);
}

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

	char message[128], flags[256], nodes[16];
	va_list args;
	va_start(args, fmt);
	vsnprintf(message, sizeof(message), fmt, args);
	va_end(args);
	format_gfp_flags(flags, sizeof(flags), gfp_mask);
	nodes[0] = '\0';
	if (nodemask && (nodemask->bits[0] & 1))
		snprintf(nodes, sizeof(nodes), "0");

	pr_warn("%s: %s, mode:%#x(%s), nodemask=%s", current_task()->comm, message, gfp_mask,
		flags, nodes);
	cpuset_print_current_mems_allowed();
	pr_cont("\n");
	dump_stack();
	warn_alloc_show_mem(gfp_mask, nodemask);
}

} // extern "C"
