// Command-line text: splitting words, integer options and lists, sizes with suffixes, option
// flags.
#include <orvex/cmdline.h>
#include <orvex/ctype.h>
#include <orvex/kstrtox.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

namespace {

// Reads the digits of an int at s (the sign, if any, already stepped over and given as neg):
// base 0 prefixes, and the magnitude must fit in int. Sets *end after the digits.
bool parse_int(const char *s, bool neg, int *value, char **end)
{
	unsigned int base = 0;
	const char *digits = _parse_integer_fixup_radix(s, &base);
	unsigned long long v;
	unsigned int rv = _parse_integer(digits, base, &v);

	if (!rv || (rv & KSTRTOX_OVERFLOW))
		return false;
	if (v > (neg ? (unsigned long long)INT_MAX + 1 : (unsigned long long)INT_MAX))
		return false;
	*value = neg ? (int)(0 - v) : (int)v;
	*end = (char *)digits + rv;
	return true;
}

} // namespace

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
	bool neg = *cur == '-';
	if (neg)
		cur++;
	// No digits, or a number outside int: nothing is read. Deliberately so: an overflowing
	// number is refused, never cut to the bits that fit.
	if (!parse_int(cur, neg, &value, &end)) {
		*str = cur;
		return 0;
	}
	*str = end;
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
		// which also takes the comma after it. An end that is no valid number, or lies
		// below a, ends the list before the range.
		int b;
		char *b_end;
		bool b_neg = p[1] == '-';
		if (!parse_int(p + 1 + b_neg, b_neg, &b, &b_end) || b < a) {
			count = i - 1;
			break;
		}
		p++;
		if (!counting) {
			for (long long k = 0; k < (long long)b - a && i + k < nints; k++)
				ints[i + k] = (int)(a + k);
		}
		i += (long long)b - a;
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
	unsigned int base = 0;
	const char *digits = _parse_integer_fixup_radix(ptr, &base);
	unsigned long long ret;
	unsigned int rv = _parse_integer(digits, base, &ret);
	char *endptr = (char *)digits + (rv & ~KSTRTOX_OVERFLOW);
	int shift = 0;

	if (!rv) {
		// No digits: nothing parsed, and a suffix alone means nothing.
		endptr = (char *)ptr;
		ret = 0;
	} else {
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
	// Deliberately strict: a size that does not fit 64 bits is refused as a whole, never
	// cut to the bits that fit.
	if ((rv & KSTRTOX_OVERFLOW) || (shift && (ret >> (64 - shift)))) {
		ret = 0;
		endptr = (char *)ptr;
		shift = 0;
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		while (*str && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
	return false;
}

} // extern "C"
