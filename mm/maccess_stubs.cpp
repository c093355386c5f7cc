// Stand-in for reads of kernel memory that must not fault, until the fault-tolerant copy is
// built. Only the kernel image is known to be mapped, so only reads inside it are made; any
// other address is refused as unreadable.
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/types.h>

extern "C" char _text[], _end[];

extern "C" long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	unsigned long start = (unsigned long)src;

	if (start < (unsigned long)_text || start > (unsigned long)_end ||
	    size > (unsigned long)_end - start)
		return -EFAULT;
	memcpy(dst, src, size);
	return 0;
}
