// Atomic integers, exchange and compare-and-exchange on plain objects, and the memory
// barriers. x86-64 orders ordinary loads and stores strongly (only a later load may pass an
// earlier store), so the read and write barriers are compiler barriers and only the full
// barrier costs an instruction; every read-modify-write below is one locked instruction
// generated from the compiler's __atomic builtins.
#pragma once
#include <orvex/types.h>

// ---------------------------------------------------------------------------------------
// Barriers

// Mandatory barriers, also ordering against device memory and non-temporal stores.
#define mb() __asm__ __volatile__("mfence" ::: "memory")
#define rmb() __asm__ __volatile__("lfence" ::: "memory")
#define wmb() __asm__ __volatile__("sfence" ::: "memory")

// Barriers between processors. A locked add of 0 to a stack word orders normal memory as
// mfence does and is cheaper; the word keeps its value.
#define smp_mb() __asm__ __volatile__("lock addl $0,-4(%%rsp)" ::: "memory", "cc")
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#define __smp_mb() smp_mb()

// Locked instructions are full barriers already.
#define smp_mb__before_atomic() barrier()
#define smp_mb__after_atomic() barrier()
// A load whose result controls a later store is ordered before it; make later loads wait too.
#define smp_acquire__after_ctrl_dep() smp_rmb()

#ifdef __cplusplus
namespace orvex
{
template <typename T> struct remove_cv {
	using type = T;
};
template <typename T> struct remove_cv<const T> {
	using type = T;
};
template <typename T> struct remove_cv<volatile T> {
	using type = T;
};
template <typename T> struct remove_cv<const volatile T> {
	using type = T;
};
template <typename T> using remove_cv_t = typename remove_cv<T>::type;
} // namespace orvex

// Load with acquire ordering: no later access is performed before it.
template <typename T> static __always_inline orvex::remove_cv_t<T> smp_load_acquire(T *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// Store with release ordering: every earlier access is performed before it.
template <typename T, typename V> static __always_inline void smp_store_release(T *p, V v)
{
	__atomic_store_n(p, static_cast<orvex::remove_cv_t<T>>(v), __ATOMIC_RELEASE);
}

// Store followed by a full barrier.
template <typename T, typename V> static __always_inline void smp_store_mb(T &x, V v)
{
	__atomic_exchange_n(&x, static_cast<orvex::remove_cv_t<T>>(v), __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------------------
// Exchange and compare-and-exchange on plain objects: cmpxchg returns the value found (the
// exchange happened when that equals old); try_cmpxchg returns whether it happened and,
// when not, stores the value found into *old.

#define __ORVEX_XCHG_FORMS(suffix, order)                                                          \
	template <typename T, typename V>                                                          \
	static __always_inline orvex::remove_cv_t<T> xchg##suffix(T *p, V v)                       \
	{                                                                                          \
		return __atomic_exchange_n(p, static_cast<orvex::remove_cv_t<T>>(v), order);       \
	}                                                                                          \
	template <typename T, typename O, typename N>                                              \
	static __always_inline orvex::remove_cv_t<T> cmpxchg##suffix(T *p, O o, N n)               \
	{                                                                                          \
		orvex::remove_cv_t<T> expected = static_cast<orvex::remove_cv_t<T>>(o);            \
		__atomic_compare_exchange_n(p, &expected, static_cast<orvex::remove_cv_t<T>>(n),   \
					    false, order, __ATOMIC_RELAXED);                       \
		return expected;                                                                   \
	}                                                                                          \
	template <typename T, typename N>                                                          \
	static __always_inline bool try_cmpxchg##suffix(T *p, orvex::remove_cv_t<T> *o, N n)       \
	{                                                                                          \
		return __atomic_compare_exchange_n(p, o, static_cast<orvex::remove_cv_t<T>>(n),    \
						   false, order, __ATOMIC_RELAXED);                \
	}

__ORVEX_XCHG_FORMS(, __ATOMIC_SEQ_CST)
__ORVEX_XCHG_FORMS(_relaxed, __ATOMIC_RELAXED)
__ORVEX_XCHG_FORMS(_acquire, __ATOMIC_ACQUIRE)
__ORVEX_XCHG_FORMS(_release, __ATOMIC_RELEASE)
#undef __ORVEX_XCHG_FORMS

#endif // __cplusplus

// ---------------------------------------------------------------------------------------
// Atomic integer types

typedef struct {
	int counter;
} atomic_t;

typedef struct {
	s64 counter;
} atomic64_t;

typedef struct {
	long counter;
} atomic_long_t;

#define ATOMIC_INIT(i)                                                                             \
	{                                                                                          \
		(i)                                                                                \
	}
#define ATOMIC64_INIT(i)                                                                           \
	{                                                                                          \
		(i)                                                                                \
	}
#define ATOMIC_LONG_INIT(i)                                                                        \
	{                                                                                          \
		(i)                                                                                \
	}

#ifdef __cplusplus
// The operations of one atomic type, generated under the specified names: prefix atomic,
// atomic64 or atomic_long; value type T.
#define __ORVEX_ATOMIC_ORDERED(prefix, T, op, sfx, order)                                          \
	static __always_inline T prefix##_##op##_return##sfx(T i, prefix##_t *v)                   \
	{                                                                                          \
		return __atomic_##op##_fetch(&v->counter, i, order);                               \
	}                                                                                          \
	static __always_inline T prefix##_fetch_##op##sfx(T i, prefix##_t *v)                      \
	{                                                                                          \
		return __atomic_fetch_##op(&v->counter, i, order);                                 \
	}

#define __ORVEX_ATOMIC_BITWISE(prefix, T, op, sfx, order)                                          \
	static __always_inline T prefix##_fetch_##op##sfx(T i, prefix##_t *v)                      \
	{                                                                                          \
		return __atomic_fetch_##op(&v->counter, i, order);                                 \
	}

#define __ORVEX_ATOMIC_ORDERS(prefix, T, sfx, order)                                               \
	__ORVEX_ATOMIC_ORDERED(prefix, T, add, sfx, order)                                         \
	__ORVEX_ATOMIC_ORDERED(prefix, T, sub, sfx, order)                                         \
	__ORVEX_ATOMIC_BITWISE(prefix, T, and, sfx, order)                                         \
	__ORVEX_ATOMIC_BITWISE(prefix, T, or, sfx, order)                                          \
	__ORVEX_ATOMIC_BITWISE(prefix, T, xor, sfx, order)                                         \
	static __always_inline T prefix##_fetch_andnot##sfx(T i, prefix##_t *v)                    \
	{                                                                                          \
		return __atomic_fetch_and(&v->counter, ~i, order);                                 \
	}                                                                                          \
	static __always_inline T prefix##_inc_return##sfx(prefix##_t *v)                           \
	{                                                                                          \
		return __atomic_add_fetch(&v->counter, 1, order);                                  \
	}                                                                                          \
	static __always_inline T prefix##_dec_return##sfx(prefix##_t *v)                           \
	{                                                                                          \
		return __atomic_sub_fetch(&v->counter, 1, order);                                  \
	}                                                                                          \
	static __always_inline T prefix##_fetch_inc##sfx(prefix##_t *v)                            \
	{                                                                                          \
		return __atomic_fetch_add(&v->counter, 1, order);                                  \
	}                                                                                          \
	static __always_inline T prefix##_fetch_dec##sfx(prefix##_t *v)                            \
	{                                                                                          \
		return __atomic_fetch_sub(&v->counter, 1, order);                                  \
	}                                                                                          \
	static __always_inline T prefix##_xchg##sfx(prefix##_t *v, T n)                            \
	{                                                                                          \
		return __atomic_exchange_n(&v->counter, n, order);                                 \
	}                                                                                          \
	static __always_inline T prefix##_cmpxchg##sfx(prefix##_t *v, T o, T n)                    \
	{                                                                                          \
		__atomic_compare_exchange_n(&v->counter, &o, n, false, order, __ATOMIC_RELAXED);   \
		return o;                                                                          \
	}                                                                                          \
	static __always_inline bool prefix##_try_cmpxchg##sfx(prefix##_t *v, T *o, T n)            \
	{                                                                                          \
		return __atomic_compare_exchange_n(&v->counter, o, n, false, order,                \
						   __ATOMIC_RELAXED);                              \
	}

#define __ORVEX_ATOMIC_TYPE(prefix, T)                                                             \
	static __always_inline T prefix##_read(const prefix##_t *v)                                \
	{                                                                                          \
		return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);                             \
	}                                                                                          \
	static __always_inline T prefix##_read_acquire(const prefix##_t *v)                        \
	{                                                                                          \
		return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE);                             \
	}                                                                                          \
	static __always_inline void prefix##_set(prefix##_t *v, T i)                               \
	{                                                                                          \
		__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);                                \
	}                                                                                          \
	static __always_inline void prefix##_set_release(prefix##_t *v, T i)                       \
	{                                                                                          \
		__atomic_store_n(&v->counter, i, __ATOMIC_RELEASE);                                \
	}                                                                                          \
	__ORVEX_ATOMIC_ORDERS(prefix, T, , __ATOMIC_SEQ_CST)                                       \
	__ORVEX_ATOMIC_ORDERS(prefix, T, _relaxed, __ATOMIC_RELAXED)                               \
	__ORVEX_ATOMIC_ORDERS(prefix, T, _acquire, __ATOMIC_ACQUIRE)                               \
	__ORVEX_ATOMIC_ORDERS(prefix, T, _release, __ATOMIC_RELEASE)                               \
	static __always_inline void prefix##_add(T i, prefix##_t *v)                               \
	{                                                                                          \
		__atomic_add_fetch(&v->counter, i, __ATOMIC_RELAXED);                              \
	}                                                                                          \
	static __always_inline void prefix##_sub(T i, prefix##_t *v)                               \
	{                                                                                          \
		__atomic_sub_fetch(&v->counter, i, __ATOMIC_RELAXED);                              \
	}                                                                                          \
	static __always_inline void prefix##_inc(prefix##_t *v)                                    \
	{                                                                                          \
		__atomic_add_fetch(&v->counter, 1, __ATOMIC_RELAXED);                              \
	}                                                                                          \
	static __always_inline void prefix##_dec(prefix##_t *v)                                    \
	{                                                                                          \
		__atomic_sub_fetch(&v->counter, 1, __ATOMIC_RELAXED);                              \
	}                                                                                          \
	static __always_inline void prefix##_and(T i, prefix##_t *v)                               \
	{                                                                                          \
		__atomic_and_fetch(&v->counter, i, __ATOMIC_RELAXED);                              \
	}                                                                                          \
	static __always_inline void prefix##_or(T i, prefix##_t *v)                                \
	{                                                                                          \
		__atomic_or_fetch(&v->counter, i, __ATOMIC_RELAXED);                               \
	}                                                                                          \
	static __always_inline void prefix##_xor(T i, prefix##_t *v)                               \
	{                                                                                          \
		__atomic_xor_fetch(&v->counter, i, __ATOMIC_RELAXED);                              \
	}                                                                                          \
	static __always_inline void prefix##_andnot(T i, prefix##_t *v)                            \
	{                                                                                          \
		__atomic_and_fetch(&v->counter, ~i, __ATOMIC_RELAXED);                             \
	}                                                                                          \
	static __always_inline bool prefix##_sub_and_test(T i, prefix##_t *v)                      \
	{                                                                                          \
		return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST) == 0;                  \
	}                                                                                          \
	static __always_inline bool prefix##_dec_and_test(prefix##_t *v)                           \
	{                                                                                          \
		return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST) == 0;                  \
	}                                                                                          \
	static __always_inline bool prefix##_inc_and_test(prefix##_t *v)                           \
	{                                                                                          \
		return __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST) == 0;                  \
	}                                                                                          \
	static __always_inline bool prefix##_add_negative(T i, prefix##_t *v)                      \
	{                                                                                          \
		return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST) < 0;                   \
	}                                                                                          \
	/* Adds a unless the value is u; returns the value found. */                               \
	static __always_inline T prefix##_fetch_add_unless(prefix##_t *v, T a, T u)                \
	{                                                                                          \
		T c = prefix##_read(v);                                                            \
		do {                                                                               \
			if (unlikely(c == u))                                                      \
				break;                                                             \
		} while (!prefix##_try_cmpxchg(v, &c, c + a));                                     \
		return c;                                                                          \
	}                                                                                          \
	static __always_inline bool prefix##_add_unless(prefix##_t *v, T a, T u)                   \
	{                                                                                          \
		return prefix##_fetch_add_unless(v, a, u) != u;                                    \
	}                                                                                          \
	static __always_inline bool prefix##_inc_not_zero(prefix##_t *v)                           \
	{                                                                                          \
		return prefix##_add_unless(v, 1, 0);                                               \
	}                                                                                          \
	/* Decrements unless that makes it negative; returns the old value minus one. */           \
	static __always_inline T prefix##_dec_if_positive(prefix##_t *v)                           \
	{                                                                                          \
		T c = prefix##_read(v);                                                            \
		do {                                                                               \
			if (unlikely(c - 1 < 0))                                                   \
				return c - 1;                                                      \
		} while (!prefix##_try_cmpxchg(v, &c, c - 1));                                     \
		return c - 1;                                                                      \
	}

__ORVEX_ATOMIC_TYPE(atomic, int)
__ORVEX_ATOMIC_TYPE(atomic64, s64)
__ORVEX_ATOMIC_TYPE(atomic_long, long)

#undef __ORVEX_ATOMIC_TYPE
#undef __ORVEX_ATOMIC_ORDERS
#undef __ORVEX_ATOMIC_BITWISE
#undef __ORVEX_ATOMIC_ORDERED

#define atomic_cond_read_relaxed(v, c) smp_cond_load_relaxed(&(v)->counter, (c))

// Spins until the condition on VAL (the loaded value) holds; returns the value that met it.
#define smp_cond_load_relaxed(ptr, cond_expr)                                                      \
	({                                                                                         \
		auto __PTR = (ptr);                                                                \
		orvex::remove_cv_t<__typeof__(*__PTR)> VAL;                                        \
		for (;;) {                                                                         \
			VAL = __atomic_load_n(__PTR, __ATOMIC_RELAXED);                            \
			if (cond_expr)                                                             \
				break;                                                             \
			__asm__ __volatile__("pause" ::: "memory");                                \
		}                                                                                  \
		VAL;                                                                               \
	})
#define smp_cond_load_acquire(ptr, cond_expr)                                                      \
	({                                                                                         \
		auto __val = smp_cond_load_relaxed(ptr, cond_expr);                                \
		smp_acquire__after_ctrl_dep();                                                     \
		__val;                                                                             \
	})
#endif // __cplusplus
