// Strings allocated to fit their formatted text, and arrays of numbered names.
#include "kasprintf.h"
#include <orvex/bug.h>
#include <orvex/memblock.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

void *heap_alloc(size_t size, gfp_t gfp, unsigned long caller)
{
	return __kmalloc_node_track_caller_noprof(size, gfp, NUMA_NO_NODE, caller);
}

char *kvasprintf_caller(gfp_t gfp, const char *fmt, va_list ap, unsigned long caller)
{
	unsigned int first, second;
	char *p;
	va_list aq;

	va_copy(aq, ap);
	first = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = (char *)kasprintf_allocator.alloc(first + 1, gfp, caller);
	if (!p)
		return nullptr;

	second = vsnprintf(p, first + 1, fmt, ap);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

} // namespace

struct kasprintf_allocator kasprintf_allocator = { heap_alloc, kfree };

extern "C" {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	return kvasprintf_caller(gfp, fmt, ap, _RET_IP_);
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = kvasprintf_caller(gfp, fmt, ap, _RET_IP_);
	va_end(ap);
	return p;
}

// A format without conversions, or exactly "%s", needs no formatting: the constant itself
// is returned when it lies in the image's read-only data.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf_caller(gfp, fmt, ap, _RET_IP_);
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
	char **names;
	size_t i, bytes;

	if (__builtin_mul_overflow(n + 1, sizeof(char *), &bytes) || n + 1 < n)
		return nullptr;
	names = (char **)kasprintf_allocator.alloc(bytes, gfp | __GFP_ZERO, _RET_IP_);
	if (!names)
		return nullptr;

	for (i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kasprintf_allocator.free(array[i]);
	kasprintf_allocator.free(array);
}

} // extern "C"
