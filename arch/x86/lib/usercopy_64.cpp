// User copies beside the plain block copy: non-temporal and persistent-memory copies from
// user memory, the machine-check-safe copies, and the read of user memory from NMI context.
#include <asm/cpufeature.h>
#include <asm/flushcache.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/uaccess_64.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

__always_inline void movnti8(char *dst, u64 v)
{
	asm volatile("movnti %1, %0" : "=m"(*(u64 *)dst) : "r"(v));
}

__always_inline void movnti4(char *dst, u32 v)
{
	asm volatile("movnti %1, %0" : "=m"(*(u32 *)dst) : "r"(v));
}

__always_inline void sfence() { asm volatile("sfence" ::: "memory"); }

} // namespace

extern "C" {

// The source is user memory, read inside the caller's SMAP window; the destination gets
// non-temporal stores for its aligned body and ordinary ones for the 2- and 1-byte ends.
long __copy_user_nocache(void *dst, const void *src, unsigned int size)
{
	char *d = (char *)dst;
	unsigned long s = (unsigned long)src;
	unsigned long n = size;

	// Align the destination: 1, then 2, then 4 bytes, the last one non-temporal.
	if (((unsigned long)d & 1) && n >= 1) {
		u8 b;
		if (!unsafe_load_u8(&b, s))
			return (long)n;
		*d = (char)b;
		d++, s++, n--;
	}
	if (((unsigned long)d & 2) && n >= 2) {
		u16 w;
		if (!unsafe_load_u16(&w, s))
			return (long)n;
		__builtin_memcpy(d, &w, 2);
		d += 2, s += 2, n -= 2;
	}
	if (((unsigned long)d & 4) && n >= 4) {
		u32 w;
		if (!unsafe_load_u32(&w, s))
			return (long)n;
		movnti4(d, w);
		d += 4, s += 4, n -= 4;
	}

	// 64-byte blocks, in two halves of four loads and four stores; a fault in a half
	// leaves the rest to the word loop, from that half on.
	bool faulted = false;
	while (n >= 64 && !faulted) {
		for (int half = 0; half < 2; half++) {
			u64 w0, w1, w2, w3;
			if (!unsafe_load_u64(&w0, s) || !unsafe_load_u64(&w1, s + 8) ||
			    !unsafe_load_u64(&w2, s + 16) || !unsafe_load_u64(&w3, s + 24)) {
				faulted = true;
				break;
			}
			movnti8(d, w0);
			movnti8(d + 8, w1);
			movnti8(d + 16, w2);
			movnti8(d + 24, w3);
			d += 32, s += 32, n -= 32;
		}
	}
	// Words; a faulting word is retried as one 4-byte load.
	while (n >= 8) {
		u64 w;
		if (!unsafe_load_u64(&w, s)) {
			u32 h;
			if (unsafe_load_u32(&h, s)) {
				movnti4(d, h);
				n -= 4;
			}
			sfence();
			return (long)n;
		}
		movnti8(d, w);
		d += 8, s += 8, n -= 8;
	}
	if (n & 4) {
		u32 h;
		if (!unsafe_load_u32(&h, s)) {
			sfence();
			return (long)n;
		}
		movnti4(d, h);
		d += 4, s += 4, n -= 4;
	}
	sfence();
	if (n & 2) {
		u16 w;
		if (!unsafe_load_u16(&w, s))
			return (long)n;
		__builtin_memcpy(d, &w, 2);
		d += 2, s += 2, n -= 2;
	}
	if (n & 1) {
		u8 b;
		if (!unsafe_load_u8(&b, s))
			return (long)n;
		*d = (char)b;
		n--;
	}
	return 0;
}

// The non-temporal copy, then a write-back of the lines that ordinary stores touched.
long __copy_user_flushcache(void *dst, const void *src, unsigned int size)
{
	unsigned long dest = (unsigned long)dst;

	stac();
	long rc = __copy_user_nocache(dst, src, size);
	clac();

	if (size < 8) {
		if ((dest & 3) || size != 4)
			clean_cache_range(dst, size);
	} else {
		unsigned long line = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
		if (dest & 7) {
			dest = (dest + line - 1) & ~(line - 1);
			clean_cache_range(dst, 1);
		}
		unsigned long flushed = dest - (unsigned long)dst;
		if (size > flushed && ((size - flushed) & 7))
			clean_cache_range((char *)dst + size - 1, 1);
	}
	return rc;
}

unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned long len)
{
	if (boot_cpu_has(X86_FEATURE_ERMS))
		return copy_mc_enhanced_fast_string(dst, src, len);
	memcpy(dst, src, len);
	return 0;
}

unsigned long copy_mc_to_user(void *dst, const void *src, unsigned long len)
{
	unsigned long ret;
	stac();
	if (boot_cpu_has(X86_FEATURE_ERMS))
		ret = copy_mc_enhanced_fast_string(dst, src, len);
	else
		ret = copy_user_generic(dst, src, len);
	clac();
	return ret;
}

// There is no machine-check-fragile copy to switch to.
void enable_copy_mc_fragile(void) {}

// A read of user memory that never sleeps: page faults are disabled, so a page that is
// not present counts as a fault. Bytes not copied.
unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n)
{
	if (!valid_user_range((unsigned long)from, n))
		return n;
	if (!nmi_uaccess_okay())
		return n;
	pagefault_disable();
	unsigned long ret = raw_copy_from_user(to, from, n);
	pagefault_enable();
	return ret;
}

} // extern "C"
