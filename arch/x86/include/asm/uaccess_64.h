// User-memory access on x86-64: the highest user pointer, the range check and the address
// mask, the inline block copy and clear behind the out-of-line routines, single-value reads
// and writes, and the routines of the user-access library (arch/x86/lib/*user*).
//
// Every access to user memory happens inside the SMAP window (asm/smap.h) and has an
// exception-table entry, so that a fault ends it with a count of bytes left or -EFAULT.
#pragma once
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/extable.h>
#include <asm/smap.h>
#include <orvex/compiler.h>
#include <orvex/types.h>

// The highest address a user pointer may carry: the last page below it is the top of the
// 47-bit user half, and the page at it stays unmapped, so an access there always faults.
#define USER_PTR_MAX 0x7ffffffff000UL

// [addr, addr + size) lies wholly in user space: no wrap, end at most USER_PTR_MAX.
static __always_inline bool valid_user_range(unsigned long addr, unsigned long size)
{
	unsigned long end = addr + size;
	return end >= addr && end <= USER_PTR_MAX;
}

static __always_inline bool access_ok(const void *addr, unsigned long size)
{
	return valid_user_range((unsigned long)addr, size);
}

// An address above USER_PTR_MAX becomes USER_PTR_MAX, without a branch, so that neither the
// access nor a speculative one ever reaches kernel memory.
static __always_inline unsigned long mask_user_address(unsigned long addr)
{
	unsigned long max = USER_PTR_MAX;
	asm("cmpq %1, %0\n\tcmova %1, %0" : "+r"(addr) : "r"(max) : "cc");
	return addr;
}

__BEGIN_DECLS
// In %rdi destination, %rsi source, %rcx count; out %rcx bytes left. Clobbers %rax, %rsi,
// %rdi. Called inside an open SMAP window.
void rep_movs_alternative(void);
// The same copy with the large form forced: REP MOVSB, or the word loop (for the tests of
// both forms on any processor).
void rep_movs_alternative_erms(void);
void rep_movs_alternative_words(void);
// In %rdi destination, %rcx count; out %rcx bytes left. Clobbers %rax, %rdi.
void rep_stos_alternative(void);

// Single values: address in %rax, out error in %rax and value in %rdx.
void __get_user_1(void);
void __get_user_2(void);
void __get_user_4(void);
void __get_user_8(void);
void __get_user_nocheck_1(void);
void __get_user_nocheck_2(void);
void __get_user_nocheck_4(void);
void __get_user_nocheck_8(void);
// Address in %rcx, value in %rax, out error in %ecx; clobbers %rbx.
void __put_user_1(void);
void __put_user_2(void);
void __put_user_4(void);
void __put_user_8(void);
void __put_user_nocheck_1(void);
void __put_user_nocheck_2(void);
void __put_user_nocheck_4(void);
void __put_user_nocheck_8(void);

// Non-temporal copy from user memory, inside an open window: bytes not copied.
long __copy_user_nocache(void *dst, const void *src, unsigned int size);
long __copy_user_flushcache(void *dst, const void *src, unsigned int size);
unsigned long copy_mc_enhanced_fast_string(void *dst, const void *src, unsigned long len);
unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned long len);
unsigned long copy_mc_to_user(void *dst, const void *src, unsigned long len);
void enable_copy_mc_fragile(void);
__END_DECLS

// The block copy of both directions, inside an open window: one REP MOVSB with "fsrm",
// else rep_movs_alternative. Returns the bytes not copied.
static __always_inline unsigned long copy_user_generic(void *to, const void *from,
						       unsigned long len)
{
	asm volatile("1:\n\t" ALTERNATIVE("call rep_movs_alternative", "rep movsb",
					  X86_FEATURE_FSRM) "\n2:\n"
		     _ASM_EXTABLE_UA(1b, 2b)
		     : "+c"(len), "+D"(to), "+S"(from)
		     :
		     : "memory", "rax", "cc");
	return len;
}

// The single REP MOVSB form, whatever the processor has.
static __always_inline unsigned long copy_user_movsb(void *to, const void *from,
						     unsigned long len)
{
	asm volatile("1: rep movsb\n2:\n" _ASM_EXTABLE_UA(1b, 2b)
		     : "+c"(len), "+D"(to), "+S"(from)
		     :
		     : "memory", "cc");
	return len;
}

// The block copy with the window opened around it; either side may be user memory.
static __always_inline unsigned long raw_copy_user(void *to, const void *from, unsigned long n)
{
	stac();
	n = copy_user_generic(to, from, n);
	clac();
	return n;
}

static __always_inline unsigned long raw_copy_from_user(void *to, const void *from,
							unsigned long n)
{
	return raw_copy_user(to, from, n);
}

static __always_inline unsigned long raw_copy_to_user(void *to, const void *from,
						      unsigned long n)
{
	return raw_copy_user(to, from, n);
}

// Zeroing of user memory inside an open window: one REP STOSB with fast short REP STOSB,
// else rep_stos_alternative. Returns the bytes not cleared.
static __always_inline unsigned long __clear_user_window(void *addr, unsigned long size)
{
	asm volatile("1:\n\t" ALTERNATIVE("call rep_stos_alternative", "rep stosb",
					  X86_FEATURE_FSRS) "\n2:\n"
		     _ASM_EXTABLE_UA(1b, 2b)
		     : "+c"(size), "+D"(addr)
		     : "a"(0)
		     : "memory", "cc");
	return size;
}

static __always_inline unsigned long __clear_user(void *addr, unsigned long size)
{
	stac();
	size = __clear_user_window(addr, size);
	clac();
	return size;
}

// A read of 1, 2, 4 or 8 bytes (aligned or not) inside an open window: false on a fault.
template <typename T> static __always_inline bool unsafe_load(T *out, unsigned long addr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	int ok;
	T v;
	asm volatile("xorl %0, %0\n"
		     "1: mov (%2), %1\n"
		     "movl $1, %0\n"
		     "2:\n" _ASM_EXTABLE_UA(1b, 2b)
		     : "=&r"(ok), "=&q"(v)
		     : "r"(addr)
		     : "memory");
	*out = v;
	return ok;
}

static __always_inline bool unsafe_load_u64(u64 *out, unsigned long addr) { return unsafe_load(out, addr); }
static __always_inline bool unsafe_load_u32(u32 *out, unsigned long addr) { return unsafe_load(out, addr); }
static __always_inline bool unsafe_load_u16(u16 *out, unsigned long addr) { return unsafe_load(out, addr); }
static __always_inline bool unsafe_load_u8(u8 *out, unsigned long addr) { return unsafe_load(out, addr); }

// get_user(x, ptr): reads *ptr into x (whose size must match); 0, or -EFAULT with x = 0.
// put_user(x, ptr): writes x to *ptr; 0 or -EFAULT. Kernel addresses always fail.
template <typename T> static __always_inline int __get_user_sized(T *out, const volatile void *ptr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	long err;
	unsigned long val;
	asm volatile("call __get_user_%c[size]"
		     : "=a"(err), "=d"(val)
		     : "0"(ptr), [size] "i"(sizeof(T))
		     : "memory", "cc");
	__builtin_memcpy((void *)out, &val, sizeof(T));
	return (int)err;
}

template <typename P, typename V> static __always_inline int __put_user_sized(P *ptr, V value)
{
	static_assert(sizeof(P) == 1 || sizeof(P) == 2 || sizeof(P) == 4 || sizeof(P) == 8);
	P typed = (P)value;
	unsigned long val = 0;
	__builtin_memcpy(&val, (const void *)&typed, sizeof(P));
	long err;
	asm volatile("call __put_user_%c[size]"
		     : "=c"(err)
		     : "0"(ptr), "a"(val), [size] "i"(sizeof(P))
		     : "rbx", "memory", "cc");
	return (int)err;
}

#define get_user(x, ptr)                                                                  \
	({                                                                                \
		static_assert(sizeof(x) == sizeof(*(ptr)), "get_user: sizes differ");     \
		__get_user_sized(&(x), (ptr));                                            \
	})
#define put_user(x, ptr) __put_user_sized((ptr), (x))
