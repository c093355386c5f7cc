// Option strings matched against tables of patterns, with typed arguments.
#include <orvex/parser.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// End of the number at s in base (0: by its prefix), a "-" first when signed; NULL when
// there are no digits. A "0x" that no hex digit follows is just the number 0.
char *scan_number(char *s, unsigned int base, bool is_signed)
{
	char *p = s + (is_signed && *s == '-');
	const char *digits = _parse_integer_fixup_radix(p, &base);
	unsigned long long value;
	unsigned int rv = _parse_integer(digits, base, &value) & ~KSTRTOX_OVERFLOW;

	if (rv)
		return (char *)digits + rv;
	if (digits != p)
		return p + 1;
	return nullptr;
}

// One pattern against the whole of s.
bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		const char *meta = strchr(p, '%');
		size_t width = SIZE_MAX;

		if (!meta)
			return strcmp(p, s) == 0;
		if (strncmp(p, s, meta - p))
			return false;
		s += meta - p;
		p = meta + 1;

		if (isdigit(*p)) {
			width = simple_strtoul(p, (char **)&p, 10);
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;
		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t rest = strlen(s);

			if (rest == 0)
				return false;
			args[argc].to = s + min(width, rest);
			break;
		}
		// Numbers: the width is ignored, and at least one digit is needed.
		case 'd':
			args[argc].to = scan_number(s, 0, true);
			break;
		case 'u':
			args[argc].to = scan_number(s, 0, false);
			break;
		case 'o':
			args[argc].to = scan_number(s, 8, false);
			break;
		case 'x':
			args[argc].to = scan_number(s, 16, false);
			break;
		default:
			return false;
		}
		if (!args[argc].to)
			return false;
		s = args[argc].to;
		argc++;
	}
}

// The piece in a 24-byte buffer; longer ones are out of range for every number kind.
int copy_piece(substring_t *s, char (&buf)[24])
{
	if (match_strlcpy(buf, s, sizeof(buf)) >= sizeof(buf))
		return -ERANGE;
	return 0;
}

int match_number(substring_t *s, int *result, unsigned int base)
{
	char buf[24];
	int ret = copy_piece(s, buf);

	if (ret)
		return ret;

	const bool neg = buf[0] == '-';
	char *p = buf + neg;
	char *end = scan_number(p, base, false);
	if (!end)
		return -EINVAL;

	// The digits again, now for their value; one that does not fit 64 bits is out of
	// range, not a wrapped smaller number.
	const char *digits = _parse_integer_fixup_radix(p, &base);
	unsigned long long value;
	unsigned int rv = _parse_integer(digits, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (value > (neg ? (unsigned long long)INT_MAX + 1 : (unsigned long long)INT_MAX))
		return -ERANGE;
	*result = neg ? (int)(0 - value) : (int)value;
	return 0;
}

} // namespace

int match_token(char *s, const match_table_t table, substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}

int match_uint(substring_t *s, unsigned int *result)
{
	char buf[24];
	int ret = copy_piece(s, buf);

	if (ret)
		return ret;
	return kstrtouint(buf, 10, result);
}

int match_u64(substring_t *s, u64 *result)
{
	char buf[24];
	int ret = copy_piece(s, buf);

	if (ret)
		return ret;
	return kstrtoull(buf, 0, (unsigned long long *)result);
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = src->to - src->from;

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;

		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	size_t len = s->to - s->from;
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!p)
		return nullptr;
	memcpy(p, s->from, len);
	p[len] = '\0';
	return p;
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			// Remember where the run starts, to retry one character further on.
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	// What is left of the pattern must match the empty string.
	while (*p == '*')
		++p;
	return !*p;
}
