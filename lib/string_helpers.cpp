// String helpers for sizes, escaping, matching and trimming.
#include <orvex/string_helpers.h>
#include <orvex/ctype.h>

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		++str;
	return (char *)str;
}
