// Allocated formatted strings and numbered name arrays, with an allocator that fails on
// request and records what is freed.
#include "testing/ktest/ktest.h"
#include "lib/kasprintf.h"
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(pointer_formats, KTEST_EARLY);

namespace {

struct tracking {
	int calls, fail_at;
	const void *live[16];
	int nlive;
} track;

void *tracking_alloc(size_t size, gfp_t gfp, unsigned long)
{
	if (++track.calls == track.fail_at)
		return nullptr;
	void *p = kmalloc(size, gfp);
	if (p && track.nlive < 16)
		track.live[track.nlive++] = p;
	return p;
}

void tracking_free(const void *p)
{
	for (int i = 0; i < track.nlive; i++) {
		if (track.live[i] == p) {
			track.live[i] = track.live[--track.nlive];
			break;
		}
	}
	kfree(p);
}

class tracked_allocator {
public:
	explicit tracked_allocator(int fail_at)
	{
		saved_ = kasprintf_allocator;
		track = {};
		track.fail_at = fail_at;
		kasprintf_allocator = { tracking_alloc, tracking_free };
	}
	~tracked_allocator() { kasprintf_allocator = saved_; }

private:
	struct kasprintf_allocator saved_;
};

const char *const_form(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const char *r = kvasprintf_const(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return r;
}

} // namespace

KTEST(pointer_formats, kasprintf_sizes)
{
	static const u8 mac[6] = { 1, 2, 3, 4, 5, 6 };
	char *s = kasprintf(GFP_KERNEL, "%s", "");

	KTEST_ASSERT_TRUE(t, s != nullptr);
	KTEST_EXPECT_EQ(t, s[0], '\0');
	KTEST_EXPECT_EQ(t, ksize(s) >= 1, true);
	kfree(s);

	s = kasprintf(GFP_KERNEL, "%d-%pM-%s", -17, mac, "tail");
	KTEST_ASSERT_TRUE(t, s != nullptr);
	KTEST_EXPECT_STREQ(t, s, "-17-01:02:03:04:05:06-tail");
	kfree(s);

	tracked_allocator alloc(1);
	KTEST_EXPECT_TRUE(t, kasprintf(GFP_KERNEL, "x%d", 1) == nullptr);
}

KTEST(pointer_formats, kvasprintf_const_keeps_literals)
{
	static const char lit[] = "abc";
	char writable[] = "abc";

	const char *r = const_form(lit);
	KTEST_EXPECT_TRUE(t, r == lit);
	kfree_const(r);
	r = const_form("%s", lit);
	KTEST_EXPECT_TRUE(t, r == lit);
	kfree_const(r);
	r = const_form(writable);
	KTEST_EXPECT_TRUE(t, r != writable);
	KTEST_EXPECT_STREQ(t, r, "abc");
	kfree_const(r);
	r = const_form("%s!", lit);
	KTEST_EXPECT_STREQ(t, r, "abc!");
	kfree_const(r);
}

KTEST(pointer_formats, strarray)
{
	char **names = kasprintf_strarray(GFP_KERNEL, "gpio", 3);

	KTEST_ASSERT_TRUE(t, names != nullptr);
	KTEST_EXPECT_STREQ(t, names[0], "gpio-0");
	KTEST_EXPECT_STREQ(t, names[1], "gpio-1");
	KTEST_EXPECT_STREQ(t, names[2], "gpio-2");
	KTEST_EXPECT_TRUE(t, names[3] == nullptr);
	kfree_strarray(names, 3);

	names = kasprintf_strarray(GFP_KERNEL, "gpio", 0);
	KTEST_ASSERT_TRUE(t, names != nullptr);
	KTEST_EXPECT_TRUE(t, names[0] == nullptr);
	kfree_strarray(names, 0);
	kfree_strarray(nullptr, 5);
	KTEST_EXPECT_TRUE(t, kasprintf_strarray(GFP_KERNEL, "x", ~(size_t)0) == nullptr);
}

KTEST(pointer_formats, strarray_failure_frees_everything)
{
	// Allocation 1 is the array, 2 and 3 the first names: the third allocation fails.
	static const int fail_at[] = { 1, 2, 3, 4 };

	for (int f : fail_at) {
		tracked_allocator alloc(f);

		KTEST_EXPECT_TRUE(t, kasprintf_strarray(GFP_KERNEL, "gpio", 3) == nullptr);
		KTEST_EXPECT_EQ(t, track.calls, f);
		KTEST_EXPECT_EQ(t, track.nlive, 0);
	}
}
