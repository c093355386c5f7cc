// Small allocation utilities on top of kmalloc: copies of kernel memory and strings (with a
// shortcut for constant strings in the read-only data), and the kvmalloc family, which tries
// kmalloc first and may fall back to virtually contiguous memory.
//
// The fallback to virtually contiguous memory comes with vmalloc; until then kvmalloc is
// kmalloc, and every kvmalloc address is a kmalloc address.
#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/config.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/head64.h>

// The caller of the duplicating routine, recorded as the allocation site.
#define caller_ip() ((unsigned long)__builtin_return_address(0))

extern "C" {

// The largest request kvmalloc accepts.
constexpr size_t KVMALLOC_MAX = 0x7fffffff;

static bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_node_track_caller_noprof(len, gfp, -1, caller_ip());
	if (p)
		memcpy(p, src, len);
	return p;
}

void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
	size_t len;
	// An overflowing product asks for the largest size, which cannot be had.
	if (__builtin_mul_overflow(count, element_size, &len))
		len = SIZE_MAX;
	return kmemdup_noprof(src, len, gfp);
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = (char *)__kmalloc_node_track_caller_noprof(len + 1, gfp, -1, caller_ip());
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = (char *)__kmalloc_node_track_caller_noprof(len, gfp, -1, caller_ip());
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *buf = (char *)__kmalloc_node_track_caller_noprof(len + 1, gfp, -1, caller_ip());
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kvmalloc_node_noprof(len, gfp, -1);
	if (p)
		memcpy(p, src, len);
	return p;
}

void *__kvmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
	if (size <= PAGE_SIZE)
		return __kmalloc_node_noprof(size, flags, node);

	// A larger request must not try hard to find contiguous pages: the fallback is meant
	// to serve it.
	gfp_t kmalloc_flags = flags | __GFP_NOWARN;
	if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
		kmalloc_flags |= __GFP_NORETRY;
	kmalloc_flags &= ~__GFP_NOFAIL;

	void *ret = __kmalloc_node_noprof(size, kmalloc_flags, node);
	if (ret || !gfpflags_allow_blocking(flags))
		return ret;

	if (unlikely(size > KVMALLOC_MAX)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	// The virtually contiguous fallback needs vmalloc.
	return nullptr;
}

void kvfree(const void *addr)
{
	kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (likely(!ZERO_OR_NULL_PTR(addr))) {
		memzero_explicit((void *)addr, len);
		kvfree(addr);
	}
}

void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	gfp_t kflags = flags;
	if (size > PAGE_SIZE) {
		kflags |= __GFP_NOWARN;
		if (!(kflags & __GFP_RETRY_MAYFAIL))
			kflags |= __GFP_NORETRY;
		kflags &= ~__GFP_NOFAIL;
	}

	void *n = krealloc_noprof(p, size, kflags);
	if (n)
		return n;

	n = __kvmalloc_node_noprof(size, flags, -1);
	if (!n)
		return nullptr;
	if (p) {
		memcpy(n, p, ksize(p));
		kfree(p);
	}
	return n;
}

} // extern "C"
