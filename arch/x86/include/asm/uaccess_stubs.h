// Stand-ins until the user-memory access routines are built: the user-range check and the
// block moves that usercopy_stubs.cpp provides with a plain byte-string move. Every routine
// returns the number of bytes it left undone.
#pragma once
#include <orvex/types.h>

// The highest address a user pointer may carry on this 4-level paging system.
constexpr unsigned long USER_PTR_MAX = 0x7ffffffff000UL;

// A user range is acceptable when it does not wrap and ends at or below USER_PTR_MAX.
static inline bool __access_ok(const void *ptr, unsigned long size)
{
	unsigned long start = (unsigned long)ptr, end = start + size;
	return end >= start && end <= USER_PTR_MAX;
}

__BEGIN_DECLS
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
// Without a range check and, for reads, without clearing the uncopied tail.
unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n);
unsigned long __copy_to_user_inatomic(void *to, const void *from, unsigned long n);
unsigned long __clear_user(void *to, unsigned long n);
int __copy_user_nocache(void *dst, const void *src, unsigned size);
long __copy_user_flushcache(void *dst, const void *src, unsigned size);
unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned len);
unsigned long copy_mc_to_user(void *dst, const void *src, unsigned len);
__END_DECLS
