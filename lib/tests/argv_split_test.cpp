// Splitting strings into argument vectors (allocates, so it runs once the heap exists).
#include <orvex/cmdline.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(argv_split, KTEST_EARLY);

KTEST(argv_split, words)
{
	static const struct {
		const char *in;
		int argc;
		const char *words[4];
	} cases[] = {
		{ "  a  b ", 2, { "a", "b" } },
		{ "one", 1, { "one" } },
		{ "\ta\nb\vc\f\rd", 4, { "a", "b", "c", "d" } },
		{ "/sbin/init --opt=1 x", 3, { "/sbin/init", "--opt=1", "x" } },
		{ "", 0, {} },
		{ " \t\n ", 0, {} },
	};
	for (const auto &c : cases) {
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, c.in, &argc);

		KTEST_ASSERT_TRUE(t, argv != nullptr);
		KTEST_EXPECT_EQ(t, argc, c.argc);
		for (int i = 0; i < c.argc; i++)
			KTEST_EXPECT_STREQ(t, argv[i], c.words[i]);
		KTEST_EXPECT_TRUE(t, argv[c.argc] == nullptr);
		argv_free(argv);
	}
}

KTEST(argv_split, copy_is_private)
{
	char line[] = "x y";
	char **argv = argv_split(GFP_KERNEL, line, nullptr);

	KTEST_ASSERT_TRUE(t, argv != nullptr);
	// The words live in a copy: the caller's string is neither cut nor referenced.
	KTEST_EXPECT_STREQ(t, line, "x y");
	KTEST_EXPECT_TRUE(t, argv[0] < line || argv[0] >= line + sizeof(line));
	line[0] = 'z';
	KTEST_EXPECT_STREQ(t, argv[0], "x");
	KTEST_EXPECT_STREQ(t, argv[1], "y");
	argv_free(argv);
	argv_free(nullptr);
}
