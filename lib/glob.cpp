// Shell-style wildcard matching without recursion: on a mismatch after a "*", the match is
// retried from just after that "*" with the string one character further on.
#include <orvex/glob.h>

bool glob_match(const char *pat, const char *str)
{
	// Where to retry after a mismatch: the pattern after the last "*" and the string
	// position that "*" matched up to.
	const char *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		unsigned char c = *str++;
		unsigned char d = *pat++;

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str; // matches nothing so far
			break;
		case '[': {
			if (c == '\0')
				return false;
			bool match = false;
			bool inverted = *pat == '!';
			const char *cls = pat + inverted;
			unsigned char a = *cls++;

			// The first member may be "]"; the class ends at the next one.
			do {
				unsigned char b = a;

				if (a == '\0')
					goto literal; // no closing "]": "[" is an ordinary character
				if (cls[0] == '-' && cls[1] != ']') {
					b = cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= a <= c && c <= b;
			} while ((a = *cls++) != ']');

			if (match == inverted)
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			d = *pat++;
			[[fallthrough]];
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}
