// Strict text-to-integer conversions and the digit scanner shared with the lenient parsers.
#include <orvex/kstrtox.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/uaccess.h>

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
				  size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	while (max_chars--) {
		unsigned int c = (unsigned char)*s;
		unsigned int lc = c | 0x20; // lower case of a letter
		unsigned int val;

		if ('0' <= c && c <= '9')
			val = c - '0';
		else if ('a' <= lc && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;

		if (val >= base)
			break;
		// Only a value with any of its top 4 bits set can overflow in one step.
		if (unlikely(res & (~0ULL << 60))) {
			if (res > (ULLONG_MAX - val) / base)
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return _parse_integer_limit(s, base, p, INT_MAX);
}

namespace {

// The whole string must be digits, optionally followed by one newline.
int convert_ull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;
	unsigned int rv;

	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

} // namespace

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return convert_ull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = convert_ull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		// A magnitude up to 2^63 negates into range.
		if ((long long)(0 - tmp) > 0)
			return -ERANGE;
		*res = (long long)(0 - tmp);
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = tmp;
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long tmp;
	int rv;

	rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != (unsigned long)tmp)
		return -ERANGE;
	*res = tmp;
	return 0;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	long long tmp;
	int rv;

	rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != (long)tmp)
		return -ERANGE;
	*res = tmp;
	return 0;
}

namespace {

template <typename T> int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv;

	rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != (T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

template <typename T> int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv;

	rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != (T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

} // namespace

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return kstrto_signed(s, base, res);
}

// Only the first one or two characters decide; the rest of the string is not looked at.
int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;

	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

// The conversions of a user buffer: at most a limit of bytes is copied into a stack buffer
// and converted as a string. An input longer than the limit (not counting one trailing
// newline) is refused rather than judged by its first bytes, so that a long number is never
// read as a shorter one.
namespace {

// Copies the count bytes at s into buf (of limit + 1 bytes) with a NUL after them.
int copy_number_from_user(char *buf, size_t limit, const char *s, size_t count)
{
	size_t n = count;
	if (n > limit) {
		if (n != limit + 1)
			return -EINVAL;
		// One byte over: acceptable only as the trailing newline.
		char last;
		if (copy_from_user(&last, s + limit, 1))
			return -EFAULT;
		if (last != '\n')
			return -EINVAL;
		n = limit;
	}
	if (copy_from_user(buf, s, n))
		return -EFAULT;
	buf[n] = '\0';
	return 0;
}

template <size_t LIMIT, typename T, typename F>
int kstrto_from_user(const char *s, size_t count, unsigned int base, T *res, F convert)
{
	char buf[LIMIT + 1];
	int rv = copy_number_from_user(buf, LIMIT, s, count);
	if (rv < 0)
		return rv;
	return convert(buf, base, res);
}

} // namespace

int kstrtoull_from_user(const char *s, size_t count, unsigned int base, unsigned long long *res)
{
	return kstrto_from_user<66>(s, count, base, res, kstrtoull);
}

int kstrtoll_from_user(const char *s, size_t count, unsigned int base, long long *res)
{
	return kstrto_from_user<66>(s, count, base, res, kstrtoll);
}

int kstrtoul_from_user(const char *s, size_t count, unsigned int base, unsigned long *res)
{
	return kstrto_from_user<66>(s, count, base, res, _kstrtoul);
}

int kstrtol_from_user(const char *s, size_t count, unsigned int base, long *res)
{
	return kstrto_from_user<66>(s, count, base, res, _kstrtol);
}

int kstrtouint_from_user(const char *s, size_t count, unsigned int base, unsigned int *res)
{
	return kstrto_from_user<34>(s, count, base, res, kstrtouint);
}

int kstrtoint_from_user(const char *s, size_t count, unsigned int base, int *res)
{
	return kstrto_from_user<34>(s, count, base, res, kstrtoint);
}

int kstrtou16_from_user(const char *s, size_t count, unsigned int base, u16 *res)
{
	return kstrto_from_user<18>(s, count, base, res, kstrtou16);
}

int kstrtos16_from_user(const char *s, size_t count, unsigned int base, s16 *res)
{
	return kstrto_from_user<18>(s, count, base, res, kstrtos16);
}

int kstrtou8_from_user(const char *s, size_t count, unsigned int base, u8 *res)
{
	return kstrto_from_user<10>(s, count, base, res, kstrtou8);
}

int kstrtos8_from_user(const char *s, size_t count, unsigned int base, s8 *res)
{
	return kstrto_from_user<10>(s, count, base, res, kstrtos8);
}

// A yes/no word is judged by its first bytes: "yes please" is yes.
int kstrtobool_from_user(const char *s, size_t count, bool *res)
{
	char buf[4];
	if (count > 3)
		count = 3;
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}
