// String helpers: human-readable sizes, escaping and unescaping, quoted copies, table
// lookups, trimming and replacing, padded copies, and the overflow reports of the checked
// string functions.
#include <orvex/string_helpers.h>
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/hex.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/cmdline.h>
#include <orvex/err.h>
#include <orvex/uaccess.h>
#include <orvex/dcache.h>
#include <orvex/fs.h>
#include <orvex/mm.h>

namespace {

constexpr const char *units_10[] = { "", "k", "M", "G", "T", "P", "E", "Z", "Y" };
constexpr const char *units_2[] = { "", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi" };
constexpr const char *const *units_str[] = { units_10, units_2 };
constexpr unsigned int divisor[] = { 1000, 1024 };
// Half of the last decimal shown, by the number of decimals.
constexpr unsigned int rounding[] = { 500, 50, 5 };

// The output of the escaper: stores only below the limit but counts everything.
struct escape_out {
	char *dst;
	size_t osz;
	size_t len;

	void put(char c)
	{
		if (len < osz)
			dst[len] = c;
		len++;
	}
};

bool escape_space(unsigned char c, escape_out &out)
{
	static constexpr char letters[] = "tnvfr"; // bytes 9 to 13

	if (c < '\t' || c > '\r')
		return false;
	out.put('\\');
	out.put(letters[c - '\t']);
	return true;
}

bool escape_special(unsigned char c, escape_out &out)
{
	char to;

	switch (c) {
	case '\"': to = '\"'; break;
	case '\\': to = '\\'; break;
	case '\a': to = 'a'; break;
	case '\e': to = 'e'; break;
	default: return false;
	}
	out.put('\\');
	out.put(to);
	return true;
}

void escape_octal(unsigned char c, escape_out &out)
{
	out.put('\\');
	out.put((char)('0' + ((c >> 6) & 07)));
	out.put((char)('0' + ((c >> 3) & 07)));
	out.put((char)('0' + (c & 07)));
}

void escape_hex(unsigned char c, escape_out &out)
{
	out.put('\\');
	out.put('x');
	out.put(hex_asc_hi(c));
	out.put(hex_asc_lo(c));
}

bool unescape_space(char **src, char **dst)
{
	char c;

	switch (**src) {
	case 'n': c = '\n'; break;
	case 'r': c = '\r'; break;
	case 't': c = '\t'; break;
	case 'v': c = '\v'; break;
	case 'f': c = '\f'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

// One to three octal digits; a further digit is taken only while the value is below 32, so
// the result stays a byte.
bool unescape_octal(char **src, char **dst)
{
	char *p = *src;

	if (!isodigit(*p))
		return false;
	unsigned int num = *p++ & 7;
	while (num < 32 && isodigit(*p) && p - *src < 3)
		num = (num << 3) + (*p++ & 7);
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

// "x" and one or two hex digits.
bool unescape_hex(char **src, char **dst)
{
	char *p = *src;

	if (*p++ != 'x')
		return false;
	int digit = hex_to_bin((unsigned char)*p++);
	if (digit < 0)
		return false;
	unsigned int num = digit;
	digit = hex_to_bin((unsigned char)*p);
	if (digit >= 0) {
		p++;
		num = (num << 4) | digit;
	}
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

bool unescape_special(char **src, char **dst)
{
	char c;

	switch (**src) {
	case '\"': c = '\"'; break;
	case '\\': c = '\\'; break;
	case 'a': c = '\a'; break;
	case 'e': c = '\e'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

constexpr const char *fortify_func_name[] = {
	"strncpy", "strnlen", "strlen",	 "strscpy", "strlcat", "strcat",     "strncat",
	"memset",  "memcpy",  "memmove", "memscan", "memcmp",  "memchr",     "memchr_inv",
	"kmemdup", "strcpy",  "UNKNOWN",
};
static_assert(ARRAY_SIZE(fortify_func_name) == FORTIFY_FUNC_UNKNOWN + 1);

} // namespace

int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	const unsigned int base = units & STRING_UNITS_MASK;
	const unsigned int d = divisor[base];
	unsigned int i = 0, j;
	u32 remainder = 0;
	char tmp[8] = "";
	const char *unit;

	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	// Both factors below 2^32, so that their product fits.
	while (blk_size >> 32) {
		blk_size /= d;
		i++;
	}
	while (size >> 32) {
		size /= d;
		i++;
	}
	size *= blk_size;

	// Only the last division's remainder feeds the fraction.
	while (size >= d) {
		remainder = (u32)(size % d);
		size /= d;
		i++;
	}

	// Three significant digits: two decimals for one integer digit, one for two.
	j = 0;
	for (u32 sf_cap = (u32)size; sf_cap * 10 < 1000; j++)
		sf_cap *= 10;

	if (base == STRING_UNITS_2) {
		// The remainder in thousandths of the unit.
		remainder *= 1000;
		remainder >>= 10;
	}

	remainder += rounding[j];
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}

	if (j) {
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		tmp[j + 1] = '\0';
	}

out:
	if (i >= ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = units_str[base][i];

	return snprintf(buf, len, "%u%s%s%s%s", (u32)size, tmp,
			(units & STRING_UNITS_NO_SPACE) ? "" : " ", unit,
			(units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only)
{
	escape_out out = { dst, osz, 0 };
	const bool is_dict = only && *only;
	const bool is_append = flags & ESCAPE_EXTRA_SET;

	while (isz--) {
		unsigned char c = (unsigned char)*src++;
		// The set's terminator is not a member of it.
		const bool in_dict = is_dict && c && strchr(only, c);

		// Bytes outside the given set pass unless the set only adds to the escapes.
		if (is_dict && !in_dict && !is_append) {
			out.put((char)c);
			continue;
		}
		// The kept classes, unless the byte is one that was asked to be escaped.
		if (!(is_append && in_dict)) {
			if (isascii(c) && isprint(c) && (flags & ESCAPE_KEEP_ASCII_PRINTABLE)) {
				out.put((char)c);
				continue;
			}
			if (isprint(c) && (flags & ESCAPE_KEEP_PRINTABLE)) {
				out.put((char)c);
				continue;
			}
			if (isascii(c) && (flags & ESCAPE_KEEP_ASCII)) {
				out.put((char)c);
				continue;
			}
		}
		if ((flags & ESCAPE_SPACE) && escape_space(c, out))
			continue;
		if ((flags & ESCAPE_SPECIAL) && escape_special(c, out))
			continue;
		if ((flags & ESCAPE_NULL) && c == '\0') {
			out.put('\\');
			out.put('0');
			continue;
		}
		if (flags & ESCAPE_OCTAL) {
			escape_octal(c, out);
			continue;
		}
		if (flags & ESCAPE_HEX) {
			escape_hex(c, out);
			continue;
		}
		out.put((char)c);
	}
	return (int)out.len;
}

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	if (!size)
		size = SIZE_MAX;

	// One unit of size stays reserved for the terminator.
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return (int)(out - dst);
}

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	// Control and quote characters become \xhh; everything else is kept.
	static constexpr char esc[] = "\f\n\r\t\v\a\e\\\"";
	const unsigned int flags = ESCAPE_HEX;

	if (!src)
		return nullptr;
	size_t slen = strlen(src);
	int dlen = string_escape_mem(src, slen, nullptr, 0, flags, esc);
	char *dst = (char *)kmalloc(dlen + 1, gfp);
	if (!dst)
		return nullptr;
	WARN_ON(string_escape_mem(src, slen, dst, dlen, flags, esc) != dlen);
	dst[dlen] = '\0';
	return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
	char *buffer = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buffer)
		return nullptr;
	int res = get_cmdline(task, buffer, PAGE_SIZE - 1);
	if (res < 0)
		res = 0;
	buffer[res] = '\0';
	// Trailing NULs go; the NULs between the arguments become blanks.
	while (--res >= 0 && buffer[res] == '\0')
		;
	for (int i = 0; i <= res; i++)
		if (buffer[i] == '\0')
			buffer[i] = ' ';
	char *quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

char *kstrdup_quotable_file(struct file *file, gfp_t gfp)
{
	if (!file)
		return kstrdup("<unknown>", gfp);
	// The path maximum and room for what d_path adds.
	char *temp = (char *)kmalloc(PATH_MAX + 11, GFP_KERNEL);
	if (!temp)
		return kstrdup("<no_memory>", gfp);
	char *pathname = file_path(file, temp, PATH_MAX + 11);
	char *quoted = IS_ERR(pathname) ? kstrdup("<too_long>", gfp) : kstrdup_quotable(pathname, gfp);
	kfree(temp);
	return quoted;
}

char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp)
{
	size_t len = strlen(src) + 1;
	char *dst = (char *)kmalloc(len, gfp);

	if (!dst)
		return nullptr;
	memcpy(dst, src, len);
	strreplace(dst, old, new_);
	return dst;
}

char *strreplace(char *str, char old, char new_)
{
	for (; *str; ++str)
		if (*str == old)
			*str = new_;
	return str;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];

		if (!item)
			break;
		if (!strcmp(item, string))
			return (int)index;
	}
	return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];

		if (!item)
			break;
		if (sysfs_streq(item, str))
			return (int)index;
	}
	return -EINVAL;
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		++str;
	return (char *)str;
}

char *strim(char *s)
{
	size_t end = strlen(s);

	while (end && isspace(s[end - 1]))
		end--;
	s[end] = '\0';
	return skip_spaces(s);
}

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset((char *)dest + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

void __fortify_report(u8 reason, size_t avail, size_t size)
{
	const bool write = reason & 1;
	unsigned int func = reason >> 1;

	if (func > FORTIFY_FUNC_UNKNOWN)
		func = FORTIFY_FUNC_UNKNOWN;
	WARN(1, "%s: detected buffer overflow: %zu byte %s of buffer size %zu\n",
	     fortify_func_name[func], size, write ? "write" : "read", avail);
}

void __fortify_panic(u8 reason, size_t avail, size_t size)
{
	__fortify_report(reason, avail, size);
	BUG();
}

void __read_overflow2_field(size_t, size_t) {}

void __write_overflow_field(size_t, size_t) {}

int parse_int_array_user(const char *from, size_t count, int **array)
{
	char *buf = (char *)memdup_user_nul(from, count);
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);

	int ret = 0;
	int counted[1];
	get_options(buf, 0, counted);
	int nints = counted[0];
	if (!nints) {
		ret = -ENOENT;
	} else {
		// The array holds the count too: nints + 1 must not overflow.
		int *ints = nints == INT_MAX ? nullptr
					     : (int *)kcalloc((size_t)nints + 1, sizeof(*ints), GFP_KERNEL);
		if (!ints) {
			ret = -ENOMEM;
		} else {
			get_options(buf, nints + 1, ints);
			*array = ints;
		}
	}
	kfree(buf);
	return ret;
}
