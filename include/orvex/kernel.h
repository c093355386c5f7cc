// Small arithmetic and container helpers shared by all kernel code.
#pragma once
#include <orvex/types.h>

#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#define BUILD_BUG_ON(cond) static_assert(!(cond), "BUILD_BUG_ON: " #cond)

#ifdef __cplusplus
template <typename A, typename B> static constexpr auto min(A a, B b) { return a < b ? a : b; }
template <typename A, typename B> static constexpr auto max(A a, B b) { return a > b ? a : b; }
template <typename T> static constexpr T min_t_impl(T a, T b) { return a < b ? a : b; }
#define min_t(type, a, b) min_t_impl<type>((type)(a), (type)(b))
#define max_t(type, a, b) (((type)(a)) > ((type)(b)) ? ((type)(a)) : ((type)(b)))
template <typename T, typename L, typename H> static constexpr T clamp(T v, L lo, H hi)
{
	return v < (T)lo ? (T)lo : (v > (T)hi ? (T)hi : v);
}
#define clamp_t(type, v, lo, hi) clamp<type>((type)(v), (type)(lo), (type)(hi))
template <typename T> static constexpr void swap(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}
#endif

#define ALIGN(x, a) (((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define round_up(x, y) ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y) ((x) & ~((__typeof__(x))((y) - 1)))
#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)((n) & 0xffffffff))

#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - __builtin_offsetof(type, member)))
#define offsetofend(type, member) (__builtin_offsetof(type, member) + sizeof(((type *)0)->member))
#define sizeof_field(type, member) sizeof((((type *)0)->member))
