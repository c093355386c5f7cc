// UCS-2 strings: measuring, comparing, copying and conversion to UTF-8.
#include <orvex/ucs2_string.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>

unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
	unsigned long length = 0;

	while (length < maxlength && s[length])
		length++;
	return length;
}

unsigned long ucs2_strlen(const ucs2_char_t *s)
{
	return ucs2_strnlen(s, ~0UL);
}

unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
	return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
	for (; len; a++, b++, len--) {
		if (*a < *b)
			return -1;
		if (*a > *b)
			return 1;
		if (*a == 0) // both strings end here
			return 0;
	}
	return 0;
}

ssize_t ucs2_strscpy(ucs2_char_t *dst, const ucs2_char_t *src, size_t count)
{
	// A count this large can only come from a size mix-up: copy nothing.
	if (count == 0 || WARN_ON_ONCE(count > INT_MAX / sizeof(*dst)))
		return -E2BIG;

	for (size_t res = 0; res < count; res++) {
		ucs2_char_t c = src[res];

		dst[res] = c;
		if (!c)
			return (ssize_t)res;
	}
	dst[count - 1] = 0;
	return -E2BIG;
}

unsigned long ucs2_utf8size(const ucs2_char_t *src)
{
	unsigned long j = 0;

	for (unsigned long i = 0; src[i]; i++) {
		u16 c = src[i];

		if (c >= 0x800)
			j += 3;
		else if (c >= 0x80)
			j += 2;
		else
			j += 1;
	}
	return j;
}

unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength)
{
	unsigned long j = 0;
	unsigned long limit = ucs2_strnlen(src, maxlength);

	// Units are converted one at a time: a surrogate pair becomes two 3-byte sequences.
	for (unsigned long i = 0; maxlength && i < limit; i++) {
		u16 c = src[i];

		if (c >= 0x800) {
			if (maxlength < 3)
				break;
			maxlength -= 3;
			dest[j++] = (u8)(0xe0 | (c >> 12));
			dest[j++] = (u8)(0x80 | ((c >> 6) & 0x3f));
			dest[j++] = (u8)(0x80 | (c & 0x3f));
		} else if (c >= 0x80) {
			if (maxlength < 2)
				break;
			maxlength -= 2;
			dest[j++] = (u8)(0xc0 | (c >> 6));
			dest[j++] = (u8)(0x80 | (c & 0x3f));
		} else {
			maxlength -= 1;
			dest[j++] = (u8)c;
		}
	}
	if (maxlength)
		dest[j] = '\0';
	return j;
}
