// Allocated quoted and replaced copies of strings (run once the heap exists).
#include <orvex/slab.h>
#include <orvex/string_helpers.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(string_helpers_alloc, KTEST_EARLY);

KTEST(string_helpers_alloc, quotable_copies)
{
	static const struct {
		const char *in;
		const char *want;
	} cases[] = {
		{ "plain text", "plain text" },
		{ "a\tb\"c\\", "a\\x09b\\x22c\\x5c" },
		{ "\f\n\r\t\v\a\e", "\\x0c\\x0a\\x0d\\x09\\x0b\\x07\\x1b" },
		{ "\x01\x7f\xe9", "\x01\x7f\xe9" }, // only the listed characters are escaped
		{ "", "" },
	};
	for (const auto &c : cases) {
		char *q = kstrdup_quotable(c.in, GFP_KERNEL);

		KTEST_ASSERT_TRUE(t, q != nullptr);
		KTEST_EXPECT_STREQ(t, q, c.want);
		kfree(q);
	}
	KTEST_EXPECT_TRUE(t, kstrdup_quotable(nullptr, GFP_KERNEL) == nullptr);
}

KTEST(string_helpers_alloc, replaced_copy)
{
	const char src[] = "a/b/c";
	char *r = kstrdup_and_replace(src, '/', '!', GFP_KERNEL);

	KTEST_ASSERT_TRUE(t, r != nullptr);
	KTEST_EXPECT_STREQ(t, r, "a!b!c");
	KTEST_EXPECT_STREQ(t, src, "a/b/c");
	kfree(r);
}
