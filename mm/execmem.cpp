// The executable memory allocator: one address window per kind of allocation (module text
// and data, probes, trampolines, compiled filters), each with its protection and alignment,
// served by vmalloc. The architecture supplies the windows; without a table of its own the
// whole vmalloc range serves every kind.
#define pr_fmt(fmt) "execmem: " fmt

#include <orvex/bug.h>
#include <orvex/execmem.h>
#include <orvex/memblock.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/vmalloc.h>

extern "C" int preempt_count(void);

extern "C" {

struct execmem_info *execmem_info;
static struct execmem_info default_execmem_info;

static void *execmem_vmalloc(const struct execmem_range *range, size_t size)
{
	const void *caller = __builtin_return_address(0);
	// VM_RESET_PERMS: the users change the pages' permissions, so the free restores the
	// direct-map aliases and flushes before the pages are reused.
	void *p = __vmalloc_node_range_noprof(size, range->alignment, range->start, range->end,
					      GFP_KERNEL | __GFP_NOWARN, range->pgprot,
					      VM_RESET_PERMS, NUMA_NO_NODE, caller);
	if (!p && range->fallback_start)
		p = __vmalloc_node_range_noprof(size, range->alignment, range->fallback_start,
						range->fallback_end, GFP_KERNEL | __GFP_NOWARN,
						range->pgprot, VM_RESET_PERMS, NUMA_NO_NODE,
						caller);
	if (!p) {
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		if (__ratelimit(&rs))
			pr_warn("unable to allocate memory\n");
	}
	return p;
}

void *execmem_alloc(enum execmem_type type, size_t size)
{
	// A table that failed validation was never published: nothing can be allocated.
	if (!execmem_info || (unsigned int)type >= EXECMEM_TYPE_MAX)
		return nullptr;
	return execmem_vmalloc(&execmem_info->ranges[type], size);
}

void execmem_free(void *ptr)
{
	WARN_ON((unsigned int)preempt_count() & 0xffff00);
	vfree(ptr);
}

static bool execmem_validate(struct execmem_info *info)
{
	const struct execmem_range *r = &info->ranges[EXECMEM_DEFAULT];
	if (!r->alignment || !r->start || !r->end || !pgprot_val(r->pgprot)) {
		pr_crit("Invalid parameters for execmem allocator, module loading will fail");
		return false;
	}
	return true;
}

// Kinds without a window of their own take the default one; module data is never
// executable.
static void execmem_init_missing(struct execmem_info *info)
{
	const struct execmem_range *default_range = &info->ranges[EXECMEM_DEFAULT];

	for (int i = EXECMEM_DEFAULT + 1; i < EXECMEM_TYPE_MAX; i++) {
		struct execmem_range *r = &info->ranges[i];
		if (r->start)
			continue;
		r->pgprot = i == EXECMEM_MODULE_DATA ? PAGE_KERNEL : default_range->pgprot;
		r->alignment = default_range->alignment;
		r->start = default_range->start;
		r->end = default_range->end;
		r->flags = default_range->flags;
		r->fallback_start = default_range->fallback_start;
		r->fallback_end = default_range->fallback_end;
	}
}

struct execmem_info *execmem_publish(struct execmem_info *info)
{
	if (!execmem_validate(info)) {
		execmem_info = nullptr;
		return nullptr;
	}
	execmem_init_missing(info);
	execmem_info = info;
	return info;
}

void execmem_init(void)
{
	struct execmem_info *info = execmem_arch_setup();
	if (!info) {
		info = &default_execmem_info;
		info->ranges[EXECMEM_DEFAULT].start = vmalloc_start();
		info->ranges[EXECMEM_DEFAULT].end = vmalloc_end();
		info->ranges[EXECMEM_DEFAULT].pgprot = PAGE_KERNEL_EXEC;
		info->ranges[EXECMEM_DEFAULT].alignment = 1;
	}
	execmem_publish(info);
}

} // extern "C"
