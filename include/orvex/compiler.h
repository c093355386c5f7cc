// Compiler attributes and small language helpers used everywhere in the kernel.
#pragma once

#define __always_inline inline __attribute__((__always_inline__))
#define noinline __attribute__((__noinline__))
#define __noreturn __attribute__((__noreturn__))
#define __packed __attribute__((__packed__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __section(s) __attribute__((__section__(s)))
#define __used __attribute__((__used__))
#define __maybe_unused __attribute__((__unused__))
#define __weak __attribute__((__weak__))
#define __printf(a, b) __attribute__((__format__(printf, a, b)))
#define __scanf(a, b) __attribute__((__format__(scanf, a, b)))
#define __cold __attribute__((__cold__))
#define __pure __attribute__((__pure__))
#define __must_check [[nodiscard]]
#define __visible __attribute__((__externally_visible__))

// Lock annotations, checked by the clang build with -Wthread-safety; g++ sees none.
#ifdef __clang__
#define __lock_attr(x) __attribute__((x))
#else
#define __lock_attr(x)
#endif
#define __lock_capability(name) __lock_attr(capability(name))
#define __scoped_lock __lock_attr(scoped_lockable)
#define __guarded_by(lock) __lock_attr(guarded_by(lock))
#define __pt_guarded_by(lock) __lock_attr(pt_guarded_by(lock))
#define __requires_lock(lock...) __lock_attr(requires_capability(lock))
#define __requires_shared_lock(lock...) __lock_attr(requires_shared_capability(lock))
#define __acquires_lock(lock...) __lock_attr(acquire_capability(lock))
#define __acquires_shared_lock(lock...) __lock_attr(acquire_shared_capability(lock))
#define __releases_lock(lock...) __lock_attr(release_capability(lock))
#define __releases_shared_lock(lock...) __lock_attr(release_shared_capability(lock))
#define __releases_generic_lock(lock...) __lock_attr(release_generic_capability(lock))
#define __try_acquires_lock(ret, lock...) __lock_attr(try_acquire_capability(ret, lock))
#define __try_acquires_shared_lock(ret, lock...) __lock_attr(try_acquire_shared_capability(ret, lock))
#define __asserts_lock(lock...) __lock_attr(assert_capability(lock))
#define __no_lock_analysis __lock_attr(no_thread_safety_analysis)

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")
#define unreachable() __builtin_unreachable()

#define __stringify_1(x...) #x
#define __stringify(x...) __stringify_1(x)
#define ___PASTE(a, b) a##b
#define __PASTE(a, b) ___PASTE(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#ifdef __cplusplus
#define __BEGIN_DECLS extern "C" {
#define __END_DECLS }
#else
#define __BEGIN_DECLS
#define __END_DECLS
#endif

#ifdef __cplusplus
namespace orvex {
template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T &> { using type = T; };
template <typename T> struct remove_reference<T &&> { using type = T; };
template <typename T> constexpr typename remove_reference<T>::type &&move(T &&t) noexcept
{
	return static_cast<typename remove_reference<T>::type &&>(t);
}
template <typename T> constexpr T &&forward(typename remove_reference<T>::type &t) noexcept
{
	return static_cast<T &&>(t);
}
} // namespace orvex

// Single, non-torn accesses that the compiler may not merge, split or re-read.
template <typename T> static __always_inline T READ_ONCE(const T &x)
{
	return *static_cast<const volatile T *>(&x);
}
template <typename T, typename V> static __always_inline void WRITE_ONCE(T &x, V v)
{
	*static_cast<volatile T *>(&x) = static_cast<T>(v);
}
#endif
