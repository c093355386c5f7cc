// Command-line text: splitting words, integer options and lists, sizes with suffixes.
#include <orvex/cmdline.h>
#include <orvex/ctype.h>
#include <orvex/kstrtox.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/string_helpers.h>

extern "C" {

char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		// An "=" in first position names nothing: a later one may still split.
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		// The value's quotes are not part of it.
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

int get_option(char **str, int *pint)
{
	char *cur = *str;
	char *end;
	int value;

	if (!cur || !*cur)
		return 0;
	if (*cur == '-') {
		cur++;
		value = -(int)simple_strtoull(cur, &end, 0);
	} else {
		value = (int)simple_strtoull(cur, &end, 0);
	}
	*str = end;
	if (end == cur)
		return 0;
	if (pint)
		*pint = value;
	if (*end == ',') {
		(*str)++;
		return 2;
	}
	if (*end == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	const bool counting = nints == 0;
	char *p = (char *)str;
	// Ranges can advance far past the array: count wide and clamp at the end.
	long long i = 1;
	long long count;

	for (;;) {
		if (!counting && i >= nints) {
			count = i - 1;
			break;
		}
		int a;
		int res = get_option(&p, &a);
		if (res == 0) {
			count = i - 1;
			break;
		}
		ints[counting ? 0 : i] = a;
		if (res == 1) {
			count = i;
			break;
		}
		if (res == 2) {
			i++;
			continue;
		}
		// A range a-b: store a .. b-1 here; b itself is read again as the next number,
		// which also takes the comma after it.
		long b = simple_strtol(p + 1, nullptr, 0);
		if (b < a) {
			count = i - 1;
			break;
		}
		p++;
		if (!counting) {
			for (long long k = 0; k < b - a && i + k < nints; k++)
				ints[i + k] = (int)(a + k);
		}
		i += b - a;
	}

	if (!counting && count > nints - 1)
		count = nints - 1;
	if (count > INT_MAX)
		count = INT_MAX;
	ints[0] = (int)count;
	return p;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	int shift = 0;

	// A suffix counts only after digits.
	if (endptr != ptr) {
		switch (*endptr) {
		case 'E': case 'e': shift = 60; break;
		case 'P': case 'p': shift = 50; break;
		case 'T': case 't': shift = 40; break;
		case 'G': case 'g': shift = 30; break;
		case 'M': case 'm': shift = 20; break;
		case 'K': case 'k': shift = 10; break;
		default: break;
		}
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

} // extern "C"
