// Bitmaps to and from text: the hex mask form, parsed from its right end, and the list form
// with ranges and group patterns; the page-buffer and file-offset printers sysfs files use.
#include <orvex/bitmap.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/find.h>
#include <orvex/hex.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/libfs.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern "C" {

static bool end_of_str(char c) { return c == '\0' || c == '\n'; }
static bool end_of_region(char c) { return isspace(c) || c == ','; }
static bool end_of_item(char c) { return end_of_str(c) || end_of_region(c); }

// A number or "N" (the last bit); the text after it, or an error pointer.
static const char *bitmap_getnum(const char *str, unsigned int *num, unsigned int lastbit)
{
	unsigned long long n;

	if (str[0] == 'N') {
		*num = lastbit;
		return str + 1;
	}
	unsigned int len = _parse_integer(str, 10, &n);
	if (!len)
		return (const char *)ERR_PTR(-EINVAL);
	if ((len & KSTRTOX_OVERFLOW) || n != (u32)n)
		return (const char *)ERR_PTR(-EOVERFLOW);
	*num = (unsigned int)n;
	return str + len;
}

// The next item, past blanks and commas; NULL at the end of the text.
static const char *bitmap_find_region(const char *str)
{
	while (end_of_region(*str))
		str++;
	return end_of_str(*str) ? nullptr : str;
}

// One item into r; the text after it (NULL when the text ends there) or an error pointer.
static const char *bitmap_parse_region(const char *str, struct region *r)
{
	unsigned int lastbit = r->nbits - 1;

	if (!strncasecmp(str, "all", 3)) {
		r->start = 0;
		r->end = lastbit;
		str += 3;
	} else {
		str = bitmap_getnum(str, &r->start, lastbit);
		if (IS_ERR(str))
			return str;
		if (end_of_item(*str)) {
			r->end = r->start;
			goto no_pattern;
		}
		if (*str != '-')
			return (const char *)ERR_PTR(-EINVAL);
		str = bitmap_getnum(str + 1, &r->end, lastbit);
		if (IS_ERR(str))
			return str;
	}
	if (end_of_item(*str))
		goto no_pattern;
	if (*str != ':')
		return (const char *)ERR_PTR(-EINVAL);
	str = bitmap_getnum(str + 1, &r->off, lastbit);
	if (IS_ERR(str))
		return str;
	if (*str != '/')
		return (const char *)ERR_PTR(-EINVAL);
	return bitmap_getnum(str + 1, &r->group_len, lastbit);

no_pattern:
	r->off = r->end + 1;
	r->group_len = r->end + 1;
	return end_of_str(*str) ? nullptr : str;
}

static int bitmap_check_region(const struct region *r)
{
	if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
		return -EINVAL;
	if (r->end >= r->nbits)
		return -ERANGE;
	return 0;
}

// Reads up to 8 hex digits leftward from text[*pos] into *num; -EINVAL or -EOVERFLOW.
static int bitmap_get_x32_reverse(const char *text, long *pos, u32 *num)
{
	u32 ret = 0;

	for (unsigned int i = 0; i < 32; i += 4) {
		int c = hex_to_bin((unsigned char)text[(*pos)--]);
		if (c < 0)
			return -EINVAL;
		ret |= (u32)c << i;
		if (*pos < 0 || end_of_region(text[*pos]))
			goto out;
	}
	// Eight digits read: a ninth means the chunk is too wide; anything else is stepped over.
	if (hex_to_bin((unsigned char)text[(*pos)--]) >= 0)
		return -EOVERFLOW;
out:
	*num = ret;
	return 0;
}

} // extern "C"

extern "C" {

void bitmap_set_region(const struct region *r, unsigned long *bitmap)
{
	for (unsigned int start = r->start; start <= r->end; start += r->group_len) {
		bitmap_set(bitmap, start, min(r->end - start + 1, r->off));
		if (start + r->group_len < start) // the next group would wrap past bit 2^32 - 1
			break;
	}
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	struct region r = {};

	r.nbits = (unsigned int)nmaskbits;
	bitmap_zero(maskp, r.nbits);
	while (buf) {
		buf = bitmap_find_region(buf);
		if (!buf)
			return 0;
		buf = bitmap_parse_region(buf, &r);
		if (IS_ERR(buf))
			return (int)PTR_ERR(buf);
		int ret = bitmap_check_region(&r);
		if (ret)
			return ret;
		bitmap_set_region(&r, maskp);
	}
	return 0;
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = (char *)memdup_user_nul(ubuf, ulen);
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	int ret = bitmap_parselist(buf, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	const char *stop = strnchrnul(start, buflen, '\n');
	int chunks = (int)DIV_ROUND_UP((unsigned int)nmaskbits, 32U);
	u32 *bitmap = reinterpret_cast<u32 *>(maskp);
	int read = 0;
	long pos = (long)(stop - start) - 1;

	for (;;) {
		while (pos >= 0 && end_of_region(start[pos]))
			pos--;
		if (pos < 0)
			break;
		if (read == chunks)
			return -EOVERFLOW;
		u32 chunk;
		int ret = bitmap_get_x32_reverse(start, &pos, &chunk);
		if (ret)
			return ret;
		// Element n of the 32-bit view is bits 32n..32n+31 on this little-endian machine.
		bitmap[read++] = chunk;
	}
	unsigned int unset_bit = (unsigned int)read * 32;
	if (unset_bit < (unsigned int)nmaskbits) {
		bitmap_clear(maskp, unset_bit, (unsigned int)nmaskbits - unset_bit);
		return 0;
	}
	if (find_next_bit(maskp, unset_bit, (unsigned int)nmaskbits) != unset_bit)
		return -EOVERFLOW;
	return 0;
}

int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = (char *)memdup_user_nul(ubuf, ulen);
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	int ret = bitmap_parse(buf, UINT_MAX, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	size_t len = PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1));

	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits,
			loff_t off, size_t count)
{
	char *data = list ? kasprintf(GFP_KERNEL, "%*pbl\n", nmaskbits, maskp)
			  : kasprintf(GFP_KERNEL, "%*pb\n", nmaskbits, maskp);
	if (!data)
		return -ENOMEM;
	int size = (int)memory_read_from_buffer(buf, count, &off, data, strlen(data) + 1);
	kfree(data);
	return size;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
				size_t count)
{
	return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
			     size_t count)
{
	return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

} // extern "C"
