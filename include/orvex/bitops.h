// Single-bit operations on arrays of unsigned long words, and bit scans of one word.
// Bit nr of an array is bit nr % 64 of word nr / 64. The atomic forms (set_bit, ...) are
// locked instructions that other processors see whole; the forms with two leading
// underscores are plain read-modify-writes for data that the caller owns or locks.
#pragma once
#include <orvex/types.h>
#include <asm/alternative.h>

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_PER_TYPE(type) (sizeof(type) * BITS_PER_BYTE)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_TYPE(long) - 1) / BITS_PER_TYPE(long))
#define BITS_TO_U64(nr) (((nr) + BITS_PER_TYPE(u64) - 1) / BITS_PER_TYPE(u64))
#define BITS_TO_U32(nr) (((nr) + BITS_PER_TYPE(u32) - 1) / BITS_PER_TYPE(u32))
#define BITS_TO_BYTES(nr) (((nr) + BITS_PER_BYTE - 1) / BITS_PER_BYTE)

// Bits l to h inclusive (h >= l).
#define GENMASK(h, l) ((~0UL << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l) ((~0ULL << (l)) & (~0ULL >> (64 - 1 - (h))))

#ifdef __cplusplus

// The plain forms access the word without volatile, so that the compiler may combine them.
static __always_inline unsigned long *__bitop_word(unsigned long nr, volatile unsigned long *addr)
{
	return (unsigned long *)addr + BIT_WORD(nr);
}

// ---------------------------------------------------------------------------------------
// Atomic bit operations. A register bit offset addresses the whole array (bt* with a
// register operand takes any signed offset from the base); a constant offset uses a locked
// byte operation on the byte that holds the bit.

#define __ORVEX_BITOP_BYTE(nr, addr) (((volatile u8 *)(addr))[(nr) >> 3])

static __always_inline void set_bit(long nr, volatile unsigned long *addr)
{
	if (__builtin_constant_p(nr))
		__asm__ __volatile__(LOCK_PREFIX "orb %b1,%0"
				     : "+m"(__ORVEX_BITOP_BYTE(nr, addr))
				     : "iq"((u8)(1 << (nr & 7)))
				     : "memory");
	else
		__asm__ __volatile__(LOCK_PREFIX "btsq %1,%0" : : "m"(*addr), "r"(nr) : "memory");
}

static __always_inline void clear_bit(long nr, volatile unsigned long *addr)
{
	if (__builtin_constant_p(nr))
		__asm__ __volatile__(LOCK_PREFIX "andb %b1,%0"
				     : "+m"(__ORVEX_BITOP_BYTE(nr, addr))
				     : "iq"((u8) ~(1 << (nr & 7)))
				     : "memory");
	else
		__asm__ __volatile__(LOCK_PREFIX "btrq %1,%0" : : "m"(*addr), "r"(nr) : "memory");
}

static __always_inline void change_bit(long nr, volatile unsigned long *addr)
{
	if (__builtin_constant_p(nr))
		__asm__ __volatile__(LOCK_PREFIX "xorb %b1,%0"
				     : "+m"(__ORVEX_BITOP_BYTE(nr, addr))
				     : "iq"((u8)(1 << (nr & 7)))
				     : "memory");
	else
		__asm__ __volatile__(LOCK_PREFIX "btcq %1,%0" : : "m"(*addr), "r"(nr) : "memory");
}

#undef __ORVEX_BITOP_BYTE

// The test-and-modify forms return the bit's old value and are full barriers.
static __always_inline bool test_and_set_bit(long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__(LOCK_PREFIX "btsq %2,%1" : "=@ccc"(old), "+m"(*addr) : "r"(nr) : "memory");
	return old;
}

static __always_inline bool test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__(LOCK_PREFIX "btrq %2,%1" : "=@ccc"(old), "+m"(*addr) : "r"(nr) : "memory");
	return old;
}

static __always_inline bool test_and_change_bit(long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__(LOCK_PREFIX "btcq %2,%1" : "=@ccc"(old), "+m"(*addr) : "r"(nr) : "memory");
	return old;
}

// Bit locks: acquire on a successful set, release on the clear.
static __always_inline bool test_and_set_bit_lock(long nr, volatile unsigned long *addr)
{
	return test_and_set_bit(nr, addr);
}

static __always_inline void clear_bit_unlock(long nr, volatile unsigned long *addr)
{
	__asm__ __volatile__("" ::: "memory");
	clear_bit(nr, addr);
}

// Release of a bit lock when no other bit of the word can change meanwhile.
static __always_inline void __clear_bit_unlock(long nr, volatile unsigned long *addr)
{
	__asm__ __volatile__("" ::: "memory");
	unsigned long *p = __bitop_word(nr, addr);
	__atomic_store_n(p, *p & ~BIT_MASK(nr), __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------------------
// Non-atomic bit operations.

static __always_inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
	*__bitop_word(nr, addr) |= BIT_MASK(nr);
}

static __always_inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	*__bitop_word(nr, addr) &= ~BIT_MASK(nr);
}

static __always_inline void __change_bit(unsigned long nr, volatile unsigned long *addr)
{
	*__bitop_word(nr, addr) ^= BIT_MASK(nr);
}

static __always_inline bool __test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = __bitop_word(nr, addr);
	unsigned long old = *p;
	*p = old | BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static __always_inline bool __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = __bitop_word(nr, addr);
	unsigned long old = *p;
	*p = old & ~BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static __always_inline bool __test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = __bitop_word(nr, addr);
	unsigned long old = *p;
	*p = old ^ BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static __always_inline bool test_bit(unsigned long nr, const volatile unsigned long *addr)
{
	return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

static __always_inline bool test_bit_acquire(unsigned long nr, const volatile unsigned long *addr)
{
	const unsigned long *p = (const unsigned long *)addr + BIT_WORD(nr);
	return (__atomic_load_n(p, __ATOMIC_ACQUIRE) >> (nr % BITS_PER_LONG)) & 1;
}

// Writes bit nr to value.
static __always_inline void __assign_bit(unsigned long nr, volatile unsigned long *addr, bool value)
{
	if (value)
		__set_bit(nr, addr);
	else
		__clear_bit(nr, addr);
}

static __always_inline void assign_bit(long nr, volatile unsigned long *addr, bool value)
{
	if (value)
		set_bit(nr, addr);
	else
		clear_bit(nr, addr);
}

// ---------------------------------------------------------------------------------------
// Scans of one word.

// Index of the lowest set bit; word must not be 0.
static __always_inline constexpr unsigned long __ffs(unsigned long word)
{
	return (unsigned long)__builtin_ctzl(word);
}

// Index of the lowest clear bit; word must not be ~0.
static __always_inline constexpr unsigned long ffz(unsigned long word)
{
	return __ffs(~word);
}

// Index of the highest set bit; word must not be 0.
static __always_inline constexpr unsigned long __fls(unsigned long word)
{
	return BITS_PER_LONG - 1 - (unsigned long)__builtin_clzl(word);
}

// One-based index of the lowest set bit; 0 for 0.
static __always_inline constexpr int ffs(int x)
{
	return x ? __builtin_ctz((unsigned int)x) + 1 : 0;
}

// One-based index of the highest set bit; 0 for 0.
static __always_inline constexpr int fls(unsigned int x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

static __always_inline constexpr int fls64(u64 x)
{
	return x ? 64 - __builtin_clzll(x) : 0;
}

static __always_inline constexpr unsigned int fls_long(unsigned long x)
{
	return (unsigned int)fls64(x);
}

static __always_inline constexpr unsigned long __ffs64(u64 word)
{
	return __ffs((unsigned long)word);
}

// Population counts by the parallel-adder method (the compiler's builtin would call a
// library routine when the processor's instruction is not assumed).
static __always_inline constexpr unsigned int hweight64(u64 w)
{
	w = w - ((w >> 1) & 0x5555555555555555ULL);
	w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
	return (unsigned int)((w * 0x0101010101010101ULL) >> 56);
}

static __always_inline constexpr unsigned int hweight32(u32 w)
{
	return hweight64(w);
}

static __always_inline constexpr unsigned int hweight16(u16 w)
{
	return hweight64(w);
}

static __always_inline constexpr unsigned int hweight8(u8 w)
{
	return hweight64(w);
}

static __always_inline constexpr unsigned long hweight_long(unsigned long w)
{
	return hweight64(w);
}

static_assert(hweight64(~0ULL) == 64 && hweight64(0x8000000000000001ULL) == 2);
static_assert(fls(0) == 0 && fls(1) == 1 && fls(0x80000000u) == 32 && ffs(0x10) == 5);

#endif // __cplusplus
