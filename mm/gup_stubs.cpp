// Stubs standing in for the user-page lookup and fault-in until virtual memory is built.
// There are no user mappings to look pages up in, so every lookup finds none; fault-in cannot
// bring anything in, so it only probes each page with a one-byte read and reports the bytes
// from the first page that is not readable.
#include <orvex/uaccess.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>

struct vm_area_struct;

namespace {

size_t probe_readable(const char *uaddr, size_t size)
{
	if (!size)
		return 0;
	if (!access_ok(uaddr, size))
		return size;
	unsigned long start = (unsigned long)uaddr, end = start + size;
	for (unsigned long a = start; a < end; a = (a & PAGE_MASK) + PAGE_SIZE) {
		char c;
		if (__copy_from_user_inatomic(&c, (const void *)a, 1))
			return end - a;
	}
	return 0;
}

} // namespace

extern "C" {

int get_user_pages_fast(unsigned long, int, unsigned int, struct page **) { return -EFAULT; }
int pin_user_pages_fast(unsigned long, int, unsigned int, struct page **) { return -EFAULT; }
// Nothing is ever pinned.
void unpin_user_page(struct page *) {}

// Nothing is faulted in ahead: the pages of a populated range come on first touch.
int __mm_populate(unsigned long, unsigned long, int) { return 0; }
long populate_vma_page_range(struct vm_area_struct *, unsigned long, unsigned long, int *)
{
	return 0;
}

size_t fault_in_readable(const char *uaddr, size_t size) { return probe_readable(uaddr, size); }
size_t fault_in_safe_writeable(const char *uaddr, size_t size)
{
	return probe_readable(uaddr, size);
}

} // extern "C"
