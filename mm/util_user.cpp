// Kernel copies of user buffers and strings. Each copy is refused above 0x7fffffff bytes
// (with a one-time warning), like any other copy from user memory, and a failed copy frees
// the new buffer before -EFAULT is returned.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>

namespace {

constexpr size_t USER_COPY_MAX = 0x7fffffff;

// The bucket set for memdup_user; the bucket facility gives none in this image, so the
// copies come from the ordinary kmalloc caches.
kmem_buckets *user_buckets;

// The copy with the size limit applied: bytes not copied.
unsigned long checked_copy(void *to, const void *from, size_t len)
{
	if (WARN_ON_ONCE(len > USER_COPY_MAX))
		return len;
	return copy_from_user(to, from, len);
}

} // namespace

extern "C" {

int __init init_user_buckets(void)
{
	user_buckets = kmem_buckets_create("memdup_user", 0, 0, INT_MAX, nullptr);
	return 0;
}
subsys_initcall(init_user_buckets);

void *memdup_user(const void *src, size_t len)
{
	void *p = kmalloc(len, GFP_USER | __GFP_NOWARN);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (checked_copy(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *memdup_user_nul(const void *src, size_t len)
{
	if (len > USER_COPY_MAX)
		return ERR_PTR(-EFAULT);
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (checked_copy(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

void *vmemdup_user(const void *src, size_t len)
{
	void *p = __kvmalloc_node_noprof(len, GFP_USER, -1);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (checked_copy(p, src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

char *strndup_user(const char *s, long n)
{
	long length = strnlen_user(s, n);
	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	char *p = (char *)memdup_user(s, (size_t)length);
	if (IS_ERR(p))
		return p;
	// The string may have changed since its length was taken.
	p[length - 1] = '\0';
	return p;
}

} // extern "C"
