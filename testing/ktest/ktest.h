// In-kernel test framework: cases registered into a linker section, grouped into suites
// that declare the boot stage they need.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

enum ktest_stage {
	KTEST_BOOT = 0,  // as soon as the early console prints: no allocator, interrupts off
	KTEST_EARLY = 1, // right after the memory core is up
	KTEST_LATE = 2,  // after all initcalls, before the first user program
};

enum ktest_kind {
	KTEST_KIND_TEST = 0,
	KTEST_KIND_BENCH = 1,
};

struct ktest;

struct ktest_suite {
	const char *name;
	enum ktest_stage stage;
	enum ktest_kind kind;
};

struct ktest_case {
	const struct ktest_suite *suite;
	const char *name;
	void (*fn)(struct ktest *t);
};

// State of the running case.
struct ktest {
	const struct ktest_case *tcase;
	bool failed;
	bool aborted;
};

__BEGIN_DECLS
void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
void ktest_bench_report(struct ktest *t, const char *name, unsigned long long value, const char *unit);
void ktest_run_stage(enum ktest_stage stage);
bool ktest_selected(const char *suite);
// True when the boot selects suites (ktest=); the user-space tier's boots select none.
bool ktest_requested(void);
// True in the test image, false in the production image.
extern const bool ktest_image;
// Printable form of a value of any integral type for failure reports.
__END_DECLS

// The clock of the bench suites: the time-stamp counter, read after earlier instructions
// have completed.
static inline u64 ktest_cycles(void)
{
	u32 lo, hi;
	asm volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi) : : "memory");
	return ((u64)hi << 32) | lo;
}

#define KTEST_SUITE(sname, stage_) \
	extern const struct ktest_suite ktest_suite_##sname; \
	const struct ktest_suite ktest_suite_##sname = { #sname, stage_, KTEST_KIND_TEST }

#define KBENCH_SUITE(sname, stage_) \
	extern const struct ktest_suite ktest_suite_##sname; \
	const struct ktest_suite ktest_suite_##sname = { #sname, stage_, KTEST_KIND_BENCH }

#define KTEST(sname, cname)                                                              \
	static void ktest_fn_##sname##_##cname(struct ktest *t);                         \
	static const struct ktest_case ktest_case_##sname##_##cname __used              \
		__section(".ktest_cases") __aligned(8) = { &ktest_suite_##sname, #cname, \
							   ktest_fn_##sname##_##cname }; \
	static void ktest_fn_##sname##_##cname(struct ktest *t __maybe_unused)

namespace ktest_detail {
template <typename T> static inline long long as_ll(T v) { return (long long)v; }
template <typename T> static inline unsigned long long as_ull(T v) { return (unsigned long long)v; }
bool streq(const char *a, const char *b);
bool memeq(const void *a, const void *b, size_t n);
} // namespace ktest_detail

#define KTEST_EXPECT_TRUE(t, cond)                                                       \
	do {                                                                             \
		if (!(cond))                                                             \
			ktest_fail(t, __FILE__, __LINE__, "expected %s", #cond);        \
	} while (0)
#define KTEST_EXPECT_FALSE(t, cond) KTEST_EXPECT_TRUE(t, !(cond))

// Integer comparisons print both values, signed and in hex.
#define KTEST_EXPECT_OP(t, a, op, b)                                                     \
	do {                                                                             \
		auto __ka = (a);                                                         \
		auto __kb = (b);                                                         \
		if (!(__ka op __kb))                                                     \
			ktest_fail(t, __FILE__, __LINE__,                                \
				   "expected %s " #op " %s, got %lld (%#llx) vs %lld (%#llx)", \
				   #a, #b, ktest_detail::as_ll(__ka),                    \
				   ktest_detail::as_ull(__ka), ktest_detail::as_ll(__kb), \
				   ktest_detail::as_ull(__kb));                           \
	} while (0)
#define KTEST_EXPECT_EQ(t, a, b) KTEST_EXPECT_OP(t, a, ==, b)
#define KTEST_EXPECT_NE(t, a, b) KTEST_EXPECT_OP(t, a, !=, b)
#define KTEST_EXPECT_LT(t, a, b) KTEST_EXPECT_OP(t, a, <, b)
#define KTEST_EXPECT_LE(t, a, b) KTEST_EXPECT_OP(t, a, <=, b)
#define KTEST_EXPECT_GT(t, a, b) KTEST_EXPECT_OP(t, a, >, b)
#define KTEST_EXPECT_GE(t, a, b) KTEST_EXPECT_OP(t, a, >=, b)

#define KTEST_EXPECT_STREQ(t, a, b)                                                      \
	do {                                                                             \
		const char *__ka = (a);                                                  \
		const char *__kb = (b);                                                  \
		if (!ktest_detail::streq(__ka, __kb))                                    \
			ktest_fail(t, __FILE__, __LINE__, "expected %s == %s, got \"%s\" vs \"%s\"", \
				   #a, #b, __ka ? __ka : "(null)", __kb ? __kb : "(null)"); \
	} while (0)

#define KTEST_EXPECT_MEMEQ(t, a, b, n)                                                   \
	do {                                                                             \
		if (!ktest_detail::memeq((a), (b), (n)))                                 \
			ktest_fail(t, __FILE__, __LINE__, "expected %zu bytes of %s == %s", \
				   (size_t)(n), #a, #b);                                 \
	} while (0)

// ASSERT forms end the case at the first failure.
#define KTEST_ASSERT_TRUE(t, cond)                                                       \
	do {                                                                             \
		KTEST_EXPECT_TRUE(t, cond);                                              \
		if ((t)->failed)                                                         \
			return;                                                          \
	} while (0)
#define KTEST_ASSERT_EQ(t, a, b)                                                         \
	do {                                                                             \
		KTEST_EXPECT_EQ(t, a, b);                                                \
		if ((t)->failed)                                                         \
			return;                                                          \
	} while (0)
