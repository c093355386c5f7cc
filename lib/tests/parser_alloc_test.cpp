// Allocated copies of matched pieces (runs once the heap exists).
#include <orvex/parser.h>
#include <orvex/slab.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(parser_alloc, KTEST_EARLY);

KTEST(parser_alloc, match_strdup_piece)
{
	char text[] = "hello world";
	substring_t s = { text + 6, text + 11 };
	char *copy = match_strdup(&s);

	KTEST_ASSERT_TRUE(t, copy != nullptr);
	KTEST_EXPECT_STREQ(t, copy, "world");
	kfree(copy);

	substring_t empty = { text, text };
	copy = match_strdup(&empty);
	KTEST_ASSERT_TRUE(t, copy != nullptr);
	KTEST_EXPECT_STREQ(t, copy, "");
	kfree(copy);
}
