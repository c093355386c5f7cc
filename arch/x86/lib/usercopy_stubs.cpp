// Stubs standing in until the user-memory access routines are built. The block moves are one
// byte-string move with the user-access window open (EFLAGS.AC) and an exception-table entry,
// so a fault ends the move and leaves the bytes undone in RCX; the string and NMI forms fail.
#include <asm/extable.h>
#include <asm/flushcache.h>
#include <asm/uaccess_stubs.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/types.h>

namespace {

constexpr unsigned long EFLAGS_AC = 1UL << 18;

unsigned long stub_user_move(void *to, const void *from, unsigned long n)
{
	asm volatile("pushfq\n\t"
		     "orq %[ac], (%%rsp)\n\t"
		     "popfq\n"
		     "1: rep movsb\n"
		     "2:\n\t"
		     "pushfq\n\t"
		     "andq %[nac], (%%rsp)\n\t"
		     "popfq\n" _ASM_EXTABLE_UA(1b, 2b)
		     : "+c"(n), "+D"(to), "+S"(from)
		     : [ac] "i"(EFLAGS_AC), [nac] "i"(~EFLAGS_AC)
		     : "memory", "cc");
	return n;
}

unsigned long stub_user_clear(void *to, unsigned long n)
{
	asm volatile("pushfq\n\t"
		     "orq %[ac], (%%rsp)\n\t"
		     "popfq\n"
		     "1: rep stosb\n"
		     "2:\n\t"
		     "pushfq\n\t"
		     "andq %[nac], (%%rsp)\n\t"
		     "popfq\n" _ASM_EXTABLE_UA(1b, 2b)
		     : "+c"(n), "+D"(to)
		     : "a"(0), [ac] "i"(EFLAGS_AC), [nac] "i"(~EFLAGS_AC)
		     : "memory", "cc");
	return n;
}

} // namespace

extern "C" {

// The number of bytes not copied: all of them.
unsigned long copy_from_user_nmi(void *, const void *, unsigned long n) { return n; }

long strncpy_from_user(char *, const char *, long) { return -EFAULT; }

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	unsigned long left = __access_ok(from, n) ? stub_user_move(to, from, n) : n;
	if (left)
		memset((char *)to + (n - left), 0, left);
	return left;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	return __access_ok(to, n) ? stub_user_move(to, from, n) : n;
}

unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n)
{
	return stub_user_move(to, from, n);
}

unsigned long __copy_to_user_inatomic(void *to, const void *from, unsigned long n)
{
	return stub_user_move(to, from, n);
}

unsigned long __clear_user(void *to, unsigned long n) { return stub_user_clear(to, n); }

// Ordinary stores stand in for the non-temporal ones; the flushing form writes the
// destination back afterwards.
int __copy_user_nocache(void *dst, const void *src, unsigned size)
{
	return (int)stub_user_move(dst, src, size);
}

long __copy_user_flushcache(void *dst, const void *src, unsigned size)
{
	unsigned long left = stub_user_move(dst, src, size);
	clean_cache_range(dst, size - left);
	return (long)left;
}

// No machine-check recovery: plain moves.
unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned len)
{
	memcpy(dst, src, len);
	return 0;
}

unsigned long copy_mc_to_user(void *dst, const void *src, unsigned len)
{
	return stub_user_move(dst, src, len);
}

// A fault on the first byte: 0.
long strnlen_user(const char *, long) { return 0; }

} // extern "C"
