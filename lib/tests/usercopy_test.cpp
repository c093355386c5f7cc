// User-memory access on a hand-built user mapping with holes: block copies and clears in
// every form the processor could select, single values, the all-zero test, user strings,
// the NMI-safe read, the user forms of the number parsers and the user-buffer duplicates.
//
// Layout (the top of the user half): page A mapped, a hole after it, page B mapped, a hole,
// and page L, the last user page, which ends at USER_PTR_MAX.
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/tests/user_pages.h"
#include "arch/x86/lib/tests/user_copy_forms.h"
#include <asm/uaccess_64.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/uaccess.h>
#include "mm/tests/kmalloc_slabs.h"
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/tlbflush.h>

KTEST_SUITE(usercopy, KTEST_LATE);

namespace {

constexpr unsigned long PAGE_A = 0x7fffffff0000UL;
constexpr unsigned long HOLE_A = PAGE_A + PAGE_SIZE;
constexpr unsigned long PAGE_B = 0x7fffffff4000UL;
constexpr unsigned long PAGE_L = USER_PTR_MAX - PAGE_SIZE;

struct user_fixture {
	user_pages up;
	bool ok;
	user_fixture()
	{
		ok = up.create(PAGE_A) && up.map(PAGE_A) && up.map(PAGE_B) && up.map(PAGE_L);
	}
	~user_fixture() { up.destroy(); }
	char *k(unsigned long uaddr) { return up.kernel_view(uaddr); }
};

typedef unsigned long (*clear_fn)(void *to, unsigned long n);

unsigned long clear_patched(void *to, unsigned long n) { return __clear_user(to, n); }

unsigned long clear_stosb(void *to, unsigned long n)
{
	stac();
	asm volatile("1: rep stosb\n2:\n" _ASM_EXTABLE_UA(1b, 2b)
		     : "+c"(n), "+D"(to)
		     : "a"(0)
		     : "memory", "cc");
	clac();
	return n;
}

unsigned long clear_loops(void *to, unsigned long n)
{
	stac();
	asm volatile("call rep_stos_alternative" : "+c"(n), "+D"(to) : : "rax", "memory", "cc");
	clac();
	return n;
}

const struct {
	const char *name;
	clear_fn fn;
} clear_forms[] = {
	{ "as patched", clear_patched },
	{ "rep stosb", clear_stosb },
	{ "rep_stos_alternative", clear_loops },
};

// Copies that run from page A into the hole after it: "before" bytes lie in the page.
const struct {
	unsigned long before, len;
} hole_rows[] = {
	{ 59, 100 }, // the reference case: 41 bytes left
	{ 0, 1 },    { 1, 2 },	 { 7, 8 },     { 8, 9 },     { 3, 63 },
	{ 63, 64 },  { 64, 65 }, { 100, 700 }, { 2000, 4096 + 5 },
	{ 4096, 4096 }, // all of the page, nothing in the hole
	{ 40, 20 },	// wholly mapped
};

u8 kbuf[2 * 4096 + 64];

} // namespace

KTEST(usercopy, copy_from_user_stops_at_the_hole)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		f.k(PAGE_A)[i] = (char)(i * 13 + 5);
	for (const auto &form : copy_forms) {
		for (const auto &r : hole_rows) {
			unsigned long src = HOLE_A - r.before;
			unsigned long want = r.len > r.before ? r.len - r.before : 0;
			memset(kbuf, 0xaa, sizeof(kbuf));
			unsigned long left = form.fn(kbuf, (const void *)src, r.len);
			unsigned long done = r.len - want;
			if (left != want || memcmp(kbuf, f.k(src), done) ||
			    kbuf[done] != (r.len > done ? 0xaa : kbuf[done]))
				ktest_fail(t, __FILE__, __LINE__, "%s: %lu bytes %lu before the hole: %lu left",
					   form.name, r.len, r.before, left);
		}
	}
}

KTEST(usercopy, copy_to_user_stops_at_the_hole)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	for (unsigned long i = 0; i < sizeof(kbuf); i++)
		kbuf[i] = (u8)(i * 7 + 3);
	for (const auto &form : copy_forms) {
		for (const auto &r : hole_rows) {
			unsigned long dst = HOLE_A - r.before;
			unsigned long want = r.len > r.before ? r.len - r.before : 0;
			memset(f.k(PAGE_A), 0x55, PAGE_SIZE);
			unsigned long left = form.fn((void *)dst, kbuf, r.len);
			unsigned long done = r.len - want;
			bool before_ok = dst == PAGE_A || (u8)f.k(dst - 1)[0] == 0x55;
			if (left != want || memcmp(f.k(dst), kbuf, done) || !before_ok)
				ktest_fail(t, __FILE__, __LINE__, "%s: %lu bytes %lu before the hole: %lu left",
					   form.name, r.len, r.before, left);
		}
	}
}

// The checked entry points: a failed read zeroes the kernel tail; kernel addresses never
// reach kernel memory.
KTEST(usercopy, checked_copies)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	memset(f.k(PAGE_A), 'u', PAGE_SIZE);

	memset(kbuf, 0xaa, 100);
	KTEST_EXPECT_EQ(t, _copy_from_user(kbuf, (const void *)(HOLE_A - 59), 100), 41UL);
	bool head = true, tail = true;
	for (int i = 0; i < 59; i++)
		head &= kbuf[i] == 'u';
	for (int i = 59; i < 100; i++)
		tail &= kbuf[i] == 0;
	KTEST_EXPECT_TRUE(t, head);
	KTEST_EXPECT_TRUE(t, tail);

	static u8 secret[64];
	memset(secret, 's', sizeof(secret));
	const unsigned long bad_sources[] = { (unsigned long)secret, USER_PTR_MAX, USER_PTR_MAX + 1,
					      0xffff888000000000UL };
	for (unsigned long src : bad_sources) {
		memset(kbuf, 0xaa, 64);
		KTEST_EXPECT_EQ(t, copy_from_user(kbuf, (const void *)src, 64), 64UL);
		bool zero = true;
		for (int i = 0; i < 64; i++)
			zero &= kbuf[i] == 0;
		if (!zero)
			ktest_fail(t, __FILE__, __LINE__, "source %#lx: destination not zeroed", src);
	}

	// A destination range reaching past USER_PTR_MAX or into the kernel writes nothing.
	memset(kbuf, 'k', 64);
	KTEST_EXPECT_EQ(t, copy_to_user(secret, kbuf, 64), 64UL);
	KTEST_EXPECT_EQ(t, secret[0], 's');
	KTEST_EXPECT_EQ(t, copy_to_user((void *)(USER_PTR_MAX - 8), kbuf, 16), 16UL);
	KTEST_EXPECT_EQ(t, (u8)f.k(PAGE_L)[PAGE_SIZE - 8], 0);
	KTEST_EXPECT_EQ(t, copy_to_user((void *)PAGE_B, kbuf, 64), 0UL);
	KTEST_EXPECT_MEMEQ(t, f.k(PAGE_B), kbuf, 64);
	KTEST_EXPECT_EQ(t, copy_to_user((void *)PAGE_B, kbuf, 0), 0UL);

	// The typed user pointer reaches the same copies.
	user_ptr<void> ub(PAGE_B);
	memset(kbuf, 'q', 8);
	KTEST_EXPECT_EQ(t, copy_to_user(ub + 8, kbuf, 8), 0UL);
	u8 back[8] = {};
	KTEST_EXPECT_EQ(t, copy_from_user(back, ub.cast<const void>() + 8, 8), 0UL);
	KTEST_EXPECT_MEMEQ(t, back, kbuf, 8);
	KTEST_EXPECT_EQ(t, clear_user(user_ptr<void>(HOLE_A - 4), 8), 4UL);
	// The cleared bytes read back as an empty string.
	KTEST_EXPECT_EQ(t, strnlen_user(user_ptr<const char>(HOLE_A - 4), 8), 1L);
}

KTEST(usercopy, clear_user_returns_the_bytes_left)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	for (const auto &form : clear_forms) {
		for (const auto &r : hole_rows) {
			unsigned long dst = HOLE_A - r.before;
			unsigned long want = r.len > r.before ? r.len - r.before : 0;
			memset(f.k(PAGE_A), 0x55, PAGE_SIZE);
			unsigned long left = form.fn((void *)dst, r.len);
			bool zero = true;
			for (unsigned long i = 0; i < r.len - want; i++)
				zero &= f.k(dst)[i] == 0;
			bool before_ok = dst == PAGE_A || (u8)f.k(dst - 1)[0] == 0x55;
			if (left != want || !zero || !before_ok)
				ktest_fail(t, __FILE__, __LINE__, "%s: %lu bytes %lu before the hole: %lu left",
					   form.name, r.len, r.before, left);
		}
	}
	KTEST_EXPECT_EQ(t, clear_user((void *)kbuf, 16), 16UL);
	KTEST_EXPECT_EQ(t, clear_user((void *)(HOLE_A - 10), 30), 20UL);
}

KTEST(usercopy, single_values)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	u64 pattern = 0x8877665544332211ULL;
	memcpy(f.k(PAGE_B + 3), &pattern, 8);

	u8 v1;
	u16 v2;
	u32 v4;
	u64 v8;
	KTEST_EXPECT_EQ(t, get_user(v1, (const u8 *)(PAGE_B + 3)), 0);
	KTEST_EXPECT_EQ(t, v1, 0x11);
	KTEST_EXPECT_EQ(t, get_user(v2, (const u16 *)(PAGE_B + 3)), 0);
	KTEST_EXPECT_EQ(t, v2, 0x2211);
	KTEST_EXPECT_EQ(t, get_user(v4, (const u32 *)(PAGE_B + 3)), 0);
	KTEST_EXPECT_EQ(t, v4, 0x44332211U);
	KTEST_EXPECT_EQ(t, get_user(v8, (const u64 *)(PAGE_B + 3)), 0);
	KTEST_EXPECT_EQ(t, v8, pattern);

	// Faults give -EFAULT and 0, and a kernel address is never read.
	static u64 kernel_value = 0x1234567812345678ULL;
	const unsigned long bad[] = { USER_PTR_MAX + 1, (unsigned long)&kernel_value, HOLE_A,
				      USER_PTR_MAX, ~0UL - 7 };
	for (unsigned long a : bad) {
		v8 = 1;
		int e8 = get_user(v8, (const u64 *)a);
		v1 = 1;
		int e1 = get_user(v1, (const u8 *)a);
		if (e8 != -EFAULT || v8 != 0 || e1 != -EFAULT || v1 != 0)
			ktest_fail(t, __FILE__, __LINE__, "get_user from %#lx: %d/%d, %#llx", a, e8, e1,
				   (unsigned long long)v8);
	}

	KTEST_EXPECT_EQ(t, put_user((u32)0xcafef00d, (u32 *)(PAGE_B + 100)), 0);
	u32 back;
	memcpy(&back, f.k(PAGE_B + 100), 4);
	KTEST_EXPECT_EQ(t, back, 0xcafef00dU);
	KTEST_EXPECT_EQ(t, put_user((u8)7, (u8 *)(PAGE_L + PAGE_SIZE - 1)), 0);
	KTEST_EXPECT_EQ(t, f.k(PAGE_L)[PAGE_SIZE - 1], 7);
	const unsigned long bad_dst[] = { (unsigned long)&kernel_value, HOLE_A, USER_PTR_MAX,
					  0xffff888000001000UL };
	for (unsigned long a : bad_dst) {
		int e = put_user((u64)0, (u64 *)a);
		if (e != -EFAULT)
			ktest_fail(t, __FILE__, __LINE__, "put_user to %#lx: %d", a, e);
	}
	KTEST_EXPECT_EQ(t, kernel_value, 0x1234567812345678ULL);
}

KTEST(usercopy, check_zeroed_user_rows)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	char *b = f.k(PAGE_B);
	const struct {
		unsigned long off, size;
		int set; // offset of a non-zero byte, -1 for none
		int want;
	} rows[] = {
		{ 7, 3, -1, 1 },
		{ 7, 3, 7, 0 },
		{ 7, 3, 9, 0 },
		// The neighbours of the area do not count.
		{ 7, 3, 6, 1 },
		{ 7, 3, 10, 1 },
		{ 7, 0, 7, 1 },
		{ 0, 64, 63, 0 },
		{ 0, 64, 64, 1 },
		{ 13, 100, 112, 0 },
		{ 13, 100, 113, 1 },
		{ 4096 - 5, 5, 4095, 0 },
	};
	for (const auto &r : rows) {
		memset(b, 0, PAGE_SIZE);
		if (r.set >= 0)
			b[r.set] = 1;
		int got = check_zeroed_user((const void *)(PAGE_B + r.off), r.size);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "offset %lu size %lu byte %d: %d", r.off,
				   r.size, r.set, got);
	}
	memset(b, 0, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, check_zeroed_user((const void *)(PAGE_B + PAGE_SIZE - 4), 8), -EFAULT);
	KTEST_EXPECT_EQ(t, check_zeroed_user(kbuf, 8), -EFAULT);
	KTEST_EXPECT_EQ(t, check_zeroed_user((const void *)(USER_PTR_MAX - 4), 8), -EFAULT);
}

KTEST(usercopy, user_strings)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	memset(f.k(PAGE_B), 'x', PAGE_SIZE);
	memcpy(f.k(PAGE_B), "abc", 4);
	memcpy(f.k(PAGE_B + 101), "hello, world", 13);
	// A string whose NUL is the last byte of the last user page.
	memset(f.k(PAGE_L), 0, PAGE_SIZE);
	memcpy(f.k(PAGE_L + PAGE_SIZE - 6), "tail!", 6);
	// A string that runs into the hole without a NUL.
	memset(f.k(PAGE_A), 'y', PAGE_SIZE);

	const struct {
		unsigned long src;
		long count;
		long want;
		const char *text; // what dst holds, for want > 0
		bool nul;	  // dst[want] is the NUL
	} copy_rows[] = {
		{ PAGE_B, 5, 3, "abc", true },
		{ PAGE_B, 4, 3, "abc", true },
		{ PAGE_B, 3, 3, "abc", false },
		{ PAGE_B, 0, 0, "", false },
		{ PAGE_B, -1, 0, "", false },
		{ PAGE_B + 101, 100, 12, "hello, world", true },
		{ PAGE_B + 101, 9, 9, "hello, wo", false },
		{ PAGE_L + PAGE_SIZE - 6, 4096, 5, "tail!", true },
		{ HOLE_A - 20, 100, -EFAULT, "", false },
		{ (unsigned long)"kernel", 10, -EFAULT, "", false },
		{ USER_PTR_MAX + 16, 10, -EFAULT, "", false },
	};
	for (const auto &r : copy_rows) {
		char dst[128];
		memset(dst, '#', sizeof(dst));
		long got = strncpy_from_user(dst, (const char *)r.src, r.count);
		bool ok = got == r.want;
		if (ok && got > 0) {
			ok = !memcmp(dst, r.text, (size_t)got);
			ok &= r.nul ? dst[got] == '\0' : dst[got] == '#' || got == r.count;
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "strncpy_from_user(%#lx, %ld): %ld", r.src,
				   r.count, got);
	}
	// Bytes after the NUL in the last word stored are cleared, never copied.
	char dst[16];
	memset(dst, '#', sizeof(dst));
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)PAGE_B, 16), 3L);
	KTEST_EXPECT_EQ(t, dst[4], '\0');
	KTEST_EXPECT_EQ(t, dst[7], '\0');

	const struct {
		unsigned long str;
		long count, want;
	} len_rows[] = {
		{ PAGE_B, 4, 4 },
		{ PAGE_B, 3, 4 },
		// The NUL lies in the one aligned word examined: still found.
		{ PAGE_B, 2, 4 },
		{ PAGE_B, 0, 0 },
		{ PAGE_B + 101, 13, 13 },
		{ PAGE_B + 101, 100, 13 },
		{ PAGE_B + 101, 5, 6 },
		{ PAGE_B + 1, 3, 3 },
		{ PAGE_L + PAGE_SIZE - 6, 4096, 6 },
		{ HOLE_A - 20, 100, 0 },
		{ PAGE_A + 8, 16, 17 },
		{ (unsigned long)"kernel", 10, 0 },
	};
	for (const auto &r : len_rows) {
		long got = strnlen_user((const char *)r.str, r.count);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "strnlen_user(%#lx, %ld): %ld", r.str, r.count,
				   got);
	}
}

KTEST(usercopy, nmi_and_nocache_copies)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		f.k(PAGE_A)[i] = (char)(i ^ 0x5a);
	memset(kbuf, 0, sizeof(kbuf));
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(kbuf, (const void *)(~0UL - 7), 16), 16UL);
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(kbuf, (const void *)USER_PTR_MAX, 1), 1UL);
	// Without an address space of its own the task's user memory is not readable.
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(kbuf, (const void *)PAGE_A, 64), 64UL);
	{
		// The loaded address space lent to the task for a moment, interrupts off.
		unsigned long flags;
		local_irq_save(flags);
		struct task_struct *tsk = get_current();
		struct mm_struct *saved = tsk->mm;
		tsk->mm = gs_read(cpu_tlbstate.loaded_mm);
		unsigned long whole = copy_from_user_nmi(kbuf, (const void *)PAGE_A, 64);
		unsigned long part = copy_from_user_nmi(kbuf + 64, (const void *)(HOLE_A - 59), 100);
		tsk->mm = saved;
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, whole, 0UL);
		KTEST_EXPECT_MEMEQ(t, kbuf, f.k(PAGE_A), 64);
		KTEST_EXPECT_EQ(t, part, 41UL);
	}
	KTEST_EXPECT_EQ(t, get_current()->pagefault_disabled, 0);

	// Non-temporal copies: every destination alignment, into the hole or not. A fault in
	// the 4-byte steps leaves up to 3 readable bytes uncopied, never more.
	const struct {
		unsigned long dst_off, before, len;
	} rows[] = {
		{ 2, 4096, 200 }, { 0, 4096, 64 }, { 1, 4096, 7 }, { 3, 4096, 3 },
		{ 5, 4096, 130 }, { 6, 59, 100 },  { 0, 12, 64 },  { 4, 2, 9 },
		{ 7, 100, 300 },  { 0, 4096, 0 },
	};
	for (const auto &r : rows) {
		unsigned long src = HOLE_A - r.before;
		unsigned long want = r.len > r.before ? r.len - r.before : 0;
		u8 *dst = kbuf + 64 + r.dst_off;
		memset(kbuf, 0xee, sizeof(kbuf));
		stac();
		long left = __copy_user_nocache(dst, (const void *)src, (unsigned int)r.len);
		clac();
		long left_fc = -1;
		bool same = !memcmp(dst, f.k(src), r.len - (unsigned long)left);
		memset(kbuf, 0xee, sizeof(kbuf));
		left_fc = __copy_user_flushcache(dst, (const void *)src, (unsigned int)r.len);
		same &= !memcmp(dst, f.k(src), r.len - (unsigned long)left_fc);
		bool near = (unsigned long)left >= want && (unsigned long)left - want < 4 &&
			    (want || !left);
		if (!near || left_fc != left || !same || dst[-1] != 0xee)
			ktest_fail(t, __FILE__, __LINE__, "nocache +%lu, %lu of %lu: %ld/%ld left",
				   r.dst_off, r.before, r.len, left, left_fc);
	}
	// The machine-check-safe copies.
	KTEST_EXPECT_EQ(t, copy_mc_to_kernel(kbuf, f.k(PAGE_A), 100), 0UL);
	KTEST_EXPECT_MEMEQ(t, kbuf, f.k(PAGE_A), 100);
	KTEST_EXPECT_EQ(t, copy_mc_to_user((void *)(HOLE_A - 10), kbuf, 30), 20UL);
}

KTEST(usercopy, number_parsers_from_user)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	char *b = f.k(PAGE_B);
	const struct {
		const char *text;
		int kind; // 0 u8, 1 int, 2 ull, 3 bool
		int want;
		long long value;
	} rows[] = {
		{ "255", 0, 0, 255 },
		{ "256", 0, -ERANGE, 0 },
		{ "0000000255", 0, 0, 255 },
		{ "0000000255\n", 0, 0, 255 },
		// Longer than the 10-byte limit: refused, not read as "0000000025".
		{ "00000000255", 0, -EINVAL, 0 },
		{ "0000000255\n\n", 0, -EINVAL, 0 },
		{ "-12\n", 1, 0, -12 },
		{ "0x7fffffff", 1, 0, 0x7fffffff },
		{ "1234567890123456789012345678901234567890", 1, -EINVAL, 0 },
		{ "18446744073709551615", 2, 0, -1 },
		{ "yes please", 3, 0, 1 },
		{ "0\n", 3, 0, 0 },
	};
	for (const auto &r : rows) {
		size_t len = strlen(r.text);
		memcpy(b, r.text, len);
		const char *u = (const char *)PAGE_B;
		int got;
		long long value = 0;
		if (r.kind == 0) {
			u8 v = 0;
			got = kstrtou8_from_user(u, len, 10, &v);
			value = v;
		} else if (r.kind == 1) {
			int v = 0;
			got = kstrtoint_from_user(u, len, 0, &v);
			value = v;
		} else if (r.kind == 2) {
			unsigned long long v = 0;
			got = kstrtoull_from_user(u, len, 10, &v);
			value = (long long)v;
		} else {
			bool v = false;
			got = kstrtobool_from_user(u, len, &v);
			value = v;
		}
		if (got != r.want || (got == 0 && value != r.value))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, %lld", r.text, got, value);
	}
	u8 v = 9;
	KTEST_EXPECT_EQ(t, kstrtou8_from_user((const char *)(HOLE_A - 2), 4, 0, &v), -EFAULT);
	KTEST_EXPECT_EQ(t, v, 9);
	KTEST_EXPECT_EQ(t, kstrtou8_from_user("12", 2, 0, &v), -EFAULT);
}

KTEST(usercopy, int_arrays_and_duplicates)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	char *b = f.k(PAGE_B);
	const char *u = (const char *)PAGE_B;

	memcpy(b, "1-3,5", 5);
	int *array = nullptr;
	KTEST_ASSERT_EQ(t, parse_int_array_user(u, 5, &array), 0);
	const int want[] = { 4, 1, 2, 3, 5 };
	KTEST_EXPECT_MEMEQ(t, array, want, sizeof(want));
	kfree(array);

	const struct {
		unsigned long src;
		size_t len;
		int want;
	} bad[] = {
		{ PAGE_B + 100, 0, -ENOENT },
		{ PAGE_B + 200, 3, -ENOENT }, // "xyz"
		{ HOLE_A - 3, 8, -EFAULT },
	};
	memcpy(b + 200, "xyz", 3);
	for (const auto &r : bad) {
		array = nullptr;
		int got = parse_int_array_user((const char *)r.src, r.len, &array);
		if (got != r.want || array)
			ktest_fail(t, __FILE__, __LINE__, "parse_int_array_user(%#lx, %zu): %d", r.src,
				   r.len, got);
	}

	memset(f.k(PAGE_A), 'y', PAGE_SIZE);
	memcpy(b + 300, "duplicate", 10);
	char *p = (char *)memdup_user(u + 300, 10);
	KTEST_ASSERT_TRUE(t, !IS_ERR(p));
	KTEST_EXPECT_STREQ(t, p, "duplicate");
	kfree(p);
	p = (char *)memdup_user_nul(u + 300, 3);
	KTEST_ASSERT_TRUE(t, !IS_ERR(p));
	KTEST_EXPECT_STREQ(t, p, "dup");
	kfree(p);
	p = (char *)vmemdup_user(u + 300, 10);
	KTEST_ASSERT_TRUE(t, !IS_ERR(p));
	KTEST_EXPECT_STREQ(t, p, "duplicate");
	kvfree(p);
	p = strndup_user(u + 300, 10);
	KTEST_ASSERT_TRUE(t, !IS_ERR(p));
	KTEST_EXPECT_STREQ(t, p, "duplicate");
	kfree(p);

	KTEST_EXPECT_EQ(t, PTR_ERR(strndup_user(u + 300, 9)), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(strndup_user((const char *)(HOLE_A - 3), 9)), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, PTR_ERR(memdup_user((const void *)(HOLE_A - 3), 9)), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, PTR_ERR(memdup_user_nul((const void *)(HOLE_A - 3), 9)), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, PTR_ERR(vmemdup_user((const void *)(HOLE_A - 3), 9)), (long)-EFAULT);
}

// The error rows of the parsers and duplicates, many times over: the kmalloc caches hold
// as many slabs as before (a leak of even one small object per row would add dozens; a
// few of slack cover the per-processor caches).
KTEST(usercopy, error_rows_leak_nothing)
{
	user_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	memset(f.k(PAGE_A), 'y', PAGE_SIZE);
	memcpy(f.k(PAGE_B), "xyz", 3);
	const char *u = (const char *)PAGE_B;
	const char *hole = (const char *)(HOLE_A - 3);

	long before = kmalloc_slabs();
	int odd = 0;
	for (int i = 0; i < 3000; i++) {
		int *array = nullptr;
		odd += parse_int_array_user(u, 3, &array) != -ENOENT;
		odd += parse_int_array_user(hole, 8, &array) != -EFAULT;
		odd += PTR_ERR(strndup_user(u, 2)) != -EINVAL;
		odd += PTR_ERR(strndup_user(hole, 9)) != -EFAULT;
		odd += PTR_ERR(memdup_user(hole, 9)) != -EFAULT;
		odd += PTR_ERR(memdup_user_nul(hole, 9)) != -EFAULT;
		odd += PTR_ERR(vmemdup_user(hole, 9)) != -EFAULT;
		u8 v;
		odd += kstrtou8_from_user(hole, 5, 10, &v) != -EFAULT;
		odd += array != nullptr;
	}
	KTEST_EXPECT_EQ(t, odd, 0);
	KTEST_EXPECT_LE(t, kmalloc_slabs(), before + 4);
}
