// Shell-style wildcard matching.
#include <orvex/glob.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(glob, KTEST_BOOT);

KTEST(glob, patterns)
{
	static const struct {
		const char *pat;
		const char *str;
		bool match;
	} cases[] = {
		// Literals, "?" and "*".
		{ "", "", true },
		{ "", "a", false },
		{ "abc", "abc", true },
		{ "abc", "ab", false },
		{ "?", "", false },
		{ "a?c", "abc", true },
		{ "*", "", true },
		{ "*", "anything", true },
		{ "*.txt", "file.txt", true },
		{ "*.txt", "file.txt.gz", false },
		{ "a*b*c", "aXbYc", true },
		{ "a*b*c", "aXbYcd", false },
		{ "*a", "bba", true },
		{ "**a", "a", true },
		{ "*ab", "aab", true }, // needs a retry after the first "a"
		// Classes.
		{ "[abc]", "b", true },
		{ "[abc]", "d", false },
		{ "a[0-9]b", "a5b", true },
		{ "a[0-9]b", "axb", false },
		{ "[!a-c]x", "dx", true },
		{ "[!a-c]x", "bx", false },
		{ "[]]", "]", true },
		{ "[!]]x", "ax", true },
		{ "[!]]x", "]x", false },
		{ "[a-]", "-", true },
		{ "[a-]", "b", false },
		{ "[z-a]", "m", false },
		{ "[!a]", "", false },
		{ "[a]", "", false },
		{ "*[0-9]", "abc7", true },
		// A class without its "]" is an ordinary "[".
		{ "[abc", "[abc", true },
		{ "[abc", "a", false },
		{ "[a-", "[a-", true },
		// Escapes.
		{ "\\*", "*", true },
		{ "\\*", "a", false },
		{ "\\[a]", "[a]", true },
		{ "a\\", "a", true }, // a trailing backslash matches the end of the string
		{ "a\\", "ab", false },
		{ "*\\", "xyz", true },
	};
	for (const auto &c : cases) {
		bool got = glob_match(c.pat, c.str);

		if (got != c.match)
			ktest_fail(t, __FILE__, __LINE__, "glob_match(\"%s\", \"%s\") is %d", c.pat,
				   c.str, got);
	}
}
