// The formatted output engine (vsnprintf and its wrappers) and formatted input (vsscanf, the
// lenient simple_strto* parsers).
//
// The engine is bounded: it never stores past the end of the caller's buffer and always
// reports the length the complete output would have. It keeps no state between calls besides
// its one-time warning latches, never sleeps or allocates, and may run in any context.
#include "vsprintf.h"
#include <orvex/bug.h>
#include <orvex/config.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

namespace {

// One-time warnings. The latch is set before printing, since the message itself goes through
// this formatter. A race may print a warning twice, which is harmless.
bool warned_unsupported, warned_width, warned_precision;

inline bool warn_latch(bool &latch)
{
	if (latch)
		return false;
	latch = true;
	return true;
}

// Two decimal digits per entry, the low digit first, because digits are produced backwards.
struct decpair_table {
	char pair[100][2];
	constexpr decpair_table() : pair()
	{
		for (int v = 0; v < 100; v++) {
			pair[v][0] = '0' + v % 10;
			pair[v][1] = '0' + v / 10;
		}
	}
};
constexpr decpair_table decpair;

inline void put_pair(char *buf, unsigned int v)
{
	__builtin_memcpy(buf, decpair.pair[v], 2);
}

// Plain decimal accumulation; the caller truncates the result to its field.
int skip_atoi(const char **s)
{
	unsigned int i = 0;

	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	} while (isdigit(**s));
	return (int)i;
}

inline void emit(char *&buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	++buf;
}

} // namespace

// put_dec_trunc8: 1 to 8 digits of r (r < 10^8), two per step; the last pair is always stored
// in full (so the caller's scratch area needs one spare byte) but advances by its digit count.
char *put_dec_trunc8(char *buf, unsigned int r)
{
	while (r >= 100) {
		unsigned int q = r / 100;

		put_pair(buf, r - 100 * q);
		buf += 2;
		r = q;
	}
	put_pair(buf, r);
	buf += r < 10 ? 1 : 2;
	return buf;
}

// put_dec_full8: exactly eight digits of r (r < 10^8), leading zeros included.
char *put_dec_full8(char *buf, unsigned int r)
{
	for (int i = 0; i < 4; i++) {
		unsigned int q = r / 100;

		put_pair(buf, r - 100 * q);
		buf += 2;
		r = q;
	}
	return buf;
}

char *put_dec(char *buf, unsigned long long n)
{
	if (n >= 100000000) {
		unsigned long long q = n / 100000000;

		buf = put_dec_full8(buf, (unsigned int)(n - q * 100000000));
		n = q;
		if (n >= 100000000) {
			q = n / 100000000;
			buf = put_dec_full8(buf, (unsigned int)(n - q * 100000000));
			n = q;
		}
	}
	return put_dec_trunc8(buf, (unsigned int)n);
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3] __aligned(2);
	int idx, len;

	len = put_dec(tmp, num) - tmp;
	if (size < 0 || len > size || width > (unsigned int)size)
		return 0;

	int pad = 0;
	if (width > (unsigned int)len) {
		pad = (int)width - len;
		for (idx = 0; idx < pad; idx++)
			buf[idx] = ' ';
	}
	for (idx = 0; idx < len; ++idx)
		buf[idx + pad] = tmp[len - idx - 1];
	return len + pad;
}

char *number(char *buf, char *end, unsigned long long num, struct printf_spec fspec)
{
	// 20 decimal digits at most, plus the spare byte of put_dec_trunc8.
	char tmp[3 * sizeof(num)] __aligned(2);
	char sign;
	char locase;
	bool need_pfx = (fspec.flags & FMT_FLAG_ALTFORM) && fspec.base != 10;
	bool is_zero = num == 0;
	int field_width = fspec.field_width;
	int precision = fspec.precision;
	int i;

	// Lower-case letters are the upper-case ones with 0x20 or-ed in; digits keep that bit.
	locase = (fspec.flags & FMT_FLAG_LOWERCASE);
	if (fspec.flags & FMT_FLAG_LEFT)
		fspec.flags &= ~FMT_FLAG_ZEROPAD;

	sign = 0;
	if (fspec.flags & FMT_FLAG_SIGNED) {
		if ((signed long long)num < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (fspec.flags & FMT_FLAG_PLUS) {
			sign = '+';
			field_width--;
		} else if (fspec.flags & FMT_FLAG_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (fspec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < fspec.base) {
		tmp[i++] = hex_asc_upper[num] | locase;
	} else if (fspec.base != 10) {
		unsigned int mask = fspec.base - 1;
		int shift = fspec.base == 16 ? 4 : 3;

		do {
			tmp[i++] = hex_asc_upper[((unsigned char)num) & mask] | locase;
			num >>= shift;
		} while (num);
	} else {
		i = put_dec(tmp, num) - tmp;
	}

	if (i > precision)
		precision = i;
	field_width -= precision;

	if (!(fspec.flags & (FMT_FLAG_ZEROPAD | FMT_FLAG_LEFT))) {
		while (--field_width >= 0)
			emit(buf, end, ' ');
	}
	if (sign)
		emit(buf, end, sign);
	if (need_pfx) {
		if (fspec.base == 16 || !is_zero)
			emit(buf, end, '0');
		if (fspec.base == 16)
			emit(buf, end, 'X' | locase);
	}
	if (!(fspec.flags & FMT_FLAG_LEFT)) {
		char c = ' ' + (fspec.flags & FMT_FLAG_ZEROPAD);

		while (--field_width >= 0)
			emit(buf, end, c);
	}
	while (i <= --precision)
		emit(buf, end, '0');
	while (--i >= 0)
		emit(buf, end, tmp[i]);
	while (--field_width >= 0)
		emit(buf, end, ' ');

	return buf;
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	struct printf_spec fspec = {
		.type = FORMAT_TYPE_PTR,
		.field_width = 2 + 2 * size, // "0x" and two digits per byte
		.flags = FMT_FLAG_ALTFORM | FMT_FLAG_LOWERCASE | FMT_FLAG_ZEROPAD,
		.base = 16,
		.precision = -1,
	};

	return number(buf, end, num, fspec);
}

void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	size_t size;

	if (buf >= end)
		return;
	size = end - buf;
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = size - spaces;
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

char *widen_string(char *buf, int n, char *end, struct printf_spec fspec)
{
	unsigned int spaces;

	if (likely(n >= fspec.field_width))
		return buf;
	spaces = fspec.field_width - n;
	if (!(fspec.flags & FMT_FLAG_LEFT)) {
		// Shift what was emitted right and blank the gap, inside the buffer only.
		move_right(buf - n, end, n, spaces);
		return buf + spaces;
	}
	while (spaces--)
		emit(buf, end, ' ');
	return buf;
}

char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec fspec)
{
	int len = 0;
	// No precision given: no limit.
	size_t lim = fspec.precision < 0 ? SIZE_MAX : (size_t)fspec.precision;

	while (lim--) {
		char c = *s++;

		if (!c)
			break;
		emit(buf, end, c);
		++len;
	}
	return widen_string(buf, len, end, fspec);
}

char *error_string(char *buf, char *end, const char *s, struct printf_spec fspec)
{
	// Error texts are short; keep the field of a pointer's width when no precision was given.
	if (fspec.precision == -1)
		fspec.precision = 2 * sizeof(void *);
	return string_nocheck(buf, end, s, fspec);
}

const char *check_pointer_msg(const void *ptr)
{
	if (!ptr)
		return "(null)";
	// The first page and encoded error values are never valid objects.
	if ((unsigned long)ptr < PAGE_SIZE || IS_ERR_VALUE((unsigned long)ptr))
		return "(efault)";
	return NULL;
}

int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec fspec)
{
	const char *err_msg = check_pointer_msg(ptr);

	if (err_msg) {
		*buf = error_string(*buf, end, err_msg, fspec);
		return -EFAULT;
	}
	return 0;
}

char *string(char *buf, char *end, const char *s, struct printf_spec fspec)
{
	if (check_pointer(&buf, end, s, fspec))
		return buf;
	return string_nocheck(buf, end, s, fspec);
}

char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec fspec)
{
	fspec.base = 16;
	fspec.flags |= FMT_FLAG_LOWERCASE;
	if (fspec.field_width == -1) {
		fspec.field_width = 2 * sizeof(ptr);
		fspec.flags |= FMT_FLAG_ZEROPAD;
	}
	return number(buf, end, (unsigned long)ptr, fspec);
}

void set_field_width(struct printf_spec *fspec, int width)
{
	fspec->field_width = width;
	if (unlikely(fspec->field_width != width)) {
		if (warn_latch(warned_width))
			pr_warn("field width %d too large\n", width);
		fspec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
	}
}

void set_precision(struct printf_spec *fspec, int prec)
{
	fspec->precision = prec;
	if (unlikely(fspec->precision != prec)) {
		if (warn_latch(warned_precision))
			pr_warn("precision %d too large\n", prec);
		fspec->precision = clamp(prec, 0, PRECISION_MAX);
	}
}

// Decodes one step of the format. The caller keeps fspec across steps: a type of
// FORMAT_TYPE_WIDTH or FORMAT_TYPE_PRECISION on entry means it has just stored a "*"
// argument and decoding resumes after it. Returns the number of format bytes consumed.
int format_decode(const char *fmt, struct printf_spec *fspec)
{
	const char *start = fmt;
	char qualifier;

	if (fspec->type == FORMAT_TYPE_WIDTH) {
		if (fspec->field_width < 0) {
			fspec->field_width = -fspec->field_width;
			fspec->flags |= FMT_FLAG_LEFT;
		}
		fspec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (fspec->type == FORMAT_TYPE_PRECISION) {
		// A negative "*" precision means precision 0, not none.
		if (fspec->precision < 0)
			fspec->precision = 0;
		fspec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	fspec->type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt) {
		if (*fmt == '%')
			break;
	}
	// Literal text before the next conversion, or the end of the format.
	if (fmt != start || !*fmt)
		return fmt - start;

	fspec->flags = 0;
	while (1) {
		bool found = true;

		++fmt;
		switch (*fmt) {
		case '-':
			fspec->flags |= FMT_FLAG_LEFT;
			break;
		case '+':
			fspec->flags |= FMT_FLAG_PLUS;
			break;
		case ' ':
			fspec->flags |= FMT_FLAG_SPACE;
			break;
		case '#':
			fspec->flags |= FMT_FLAG_ALTFORM;
			break;
		case '0':
			fspec->flags |= FMT_FLAG_ZEROPAD;
			break;
		default:
			found = false;
		}
		if (!found)
			break;
	}

	fspec->field_width = -1;
	if (isdigit(*fmt)) {
		fspec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		fspec->type = FORMAT_TYPE_WIDTH;
		return ++fmt - start;
	}

precision:
	fspec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			fspec->precision = skip_atoi(&fmt);
			if (fspec->precision < 0)
				fspec->precision = 0;
		} else if (*fmt == '*') {
			fspec->type = FORMAT_TYPE_PRECISION;
			return ++fmt - start;
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	fspec->base = 10;
	switch (*fmt) {
	case 'c':
		fspec->type = FORMAT_TYPE_CHAR;
		return ++fmt - start;
	case 's':
		fspec->type = FORMAT_TYPE_STR;
		return ++fmt - start;
	case 'p':
		fspec->type = FORMAT_TYPE_PTR;
		return ++fmt - start;
	case '%':
		fspec->type = FORMAT_TYPE_PERCENT_CHAR;
		return ++fmt - start;
	case 'o':
		fspec->base = 8;
		break;
	case 'x':
		fspec->flags |= FMT_FLAG_LOWERCASE;
		[[fallthrough]];
	case 'X':
		fspec->base = 16;
		break;
	case 'd':
	case 'i':
		fspec->flags |= FMT_FLAG_SIGNED;
		break;
	case 'u':
		break;
	default:
		if (warn_latch(warned_unsupported))
			pr_warn("Please remove unsupported %%%c in format string\n", *fmt);
		fspec->type = FORMAT_TYPE_INVALID;
		return fmt - start;
	}

	// The signed integer types directly follow their unsigned counterparts.
	unsigned int is_signed = (fspec->flags & FMT_FLAG_SIGNED) ? 1 : 0;
	if (qualifier == 'L')
		fspec->type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		fspec->type = FORMAT_TYPE_ULONG + is_signed;
	else if (qualifier == 'z')
		fspec->type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		fspec->type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		fspec->type = FORMAT_TYPE_UBYTE + is_signed;
	else if (qualifier == 'h')
		fspec->type = FORMAT_TYPE_USHORT + is_signed;
	else
		fspec->type = FORMAT_TYPE_UINT + is_signed;

	return ++fmt - start;
}

namespace {

// Where the formatting engine takes its arguments from: a C argument list (vsnprintf) or a
// binary record made earlier by vbin_printf (bstr_printf).
struct va_source {
	va_list ap;

	int next_int() { return va_arg(ap, int); }
	char next_char() { return (char)(unsigned char)va_arg(ap, int); }
	char *string(char *str, char *end, struct printf_spec fspec)
	{
		return ::string(str, end, va_arg(ap, char *), fspec);
	}
	char *pointer(const char *fmt, char *str, char *end, struct printf_spec fspec)
	{
		return ::pointer(fmt, str, end, va_arg(ap, void *), fspec);
	}
	unsigned long long number(unsigned int type)
	{
		switch (type) {
		case FORMAT_TYPE_LONG_LONG:
			return va_arg(ap, long long);
		case FORMAT_TYPE_ULONG:
			return va_arg(ap, unsigned long);
		case FORMAT_TYPE_LONG:
			return va_arg(ap, long);
		case FORMAT_TYPE_SIZE_T:
			return va_arg(ap, size_t);
		case FORMAT_TYPE_PTRDIFF:
			return va_arg(ap, ptrdiff_t);
		case FORMAT_TYPE_UBYTE:
			return (unsigned char)va_arg(ap, int);
		case FORMAT_TYPE_BYTE:
			return (signed char)va_arg(ap, int);
		case FORMAT_TYPE_USHORT:
			return (unsigned short)va_arg(ap, int);
		case FORMAT_TYPE_SHORT:
			return (short)va_arg(ap, int);
		case FORMAT_TYPE_INT:
			return (int)va_arg(ap, int);
		default:
			return va_arg(ap, unsigned int);
		}
	}
};

// The "%p" letters whose argument a record keeps as the raw pointer value, rendered when
// the record is printed; the other letters are rendered when the record is made.
bool record_keeps_pointer(const char *fmt)
{
	return !isalnum(*fmt) || *fmt == 'K' || *fmt == 'S' || *fmt == 'e' || *fmt == 's' ||
	       *fmt == 'x';
}

// A record's argument: sizes of the C types, aligned to at most 4 bytes from the record's
// start; 8-byte values as two 32-bit halves, low half first.
constexpr size_t record_align(size_t size) { return size > 4 ? 4 : size; }

struct record_source {
	const char *base, *args;

	template <typename T> T get()
	{
		T v;

		args = base + ALIGN((size_t)(args - base), record_align(sizeof(T)));
		memcpy(&v, args, sizeof(v));
		args += sizeof(T);
		return v;
	}
	int next_int() { return get<int>(); }
	char next_char() { return get<char>(); }
	char *string(char *str, char *end, struct printf_spec fspec)
	{
		const char *s = args;

		args += strlen(s) + 1;
		return ::string(str, end, s, fspec);
	}
	char *pointer(const char *fmt, char *str, char *end, struct printf_spec)
	{
		// Rendered when the record was made: copy what fits, count it all.
		size_t len = strlen(args);

		if (str < end) {
			size_t room = end - str;
			memcpy(str, args, len < room ? len : room);
		}
		args += len + 1;
		(void)fmt;
		return str + len;
	}
	char *raw_pointer(const char *fmt, char *str, char *end, struct printf_spec fspec)
	{
		return ::pointer(fmt, str, end, (void *)get<unsigned long>(), fspec);
	}
	unsigned long long number(unsigned int type)
	{
		switch (type) {
		case FORMAT_TYPE_LONG_LONG:
			return get<long long>();
		case FORMAT_TYPE_ULONG:
			return get<unsigned long>();
		case FORMAT_TYPE_LONG:
			return get<long>();
		case FORMAT_TYPE_SIZE_T:
			return get<size_t>();
		case FORMAT_TYPE_PTRDIFF:
			return get<ptrdiff_t>();
		case FORMAT_TYPE_UBYTE:
			return get<unsigned char>();
		case FORMAT_TYPE_BYTE:
			return get<signed char>();
		case FORMAT_TYPE_USHORT:
			return get<unsigned short>();
		case FORMAT_TYPE_SHORT:
			return get<short>();
		case FORMAT_TYPE_INT:
			return get<int>();
		default:
			return get<unsigned int>();
		}
	}
};

template <typename Source> int format(char *buf, size_t size, const char *fmt, Source &src)
{
	char *str, *end;
	struct printf_spec fspec = {};

	// A size this large is a caller's arithmetic gone wrong: say so once, with a trace.
	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	str = buf;
	// A buffer reaching past the top of the address space ends there.
	if ((unsigned long)buf + size < (unsigned long)buf)
		size = -(unsigned long)buf - 1;
	end = (char *)((unsigned long)buf + size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &fspec);

		fmt += read;

		switch (fspec.type) {
		case FORMAT_TYPE_NONE: {
			int copy = read;

			if (str < end) {
				if (copy > end - str)
					copy = end - str;
				memcpy(str, old_fmt, copy);
			}
			str += read;
			break;
		}

		case FORMAT_TYPE_WIDTH:
			set_field_width(&fspec, src.next_int());
			break;

		case FORMAT_TYPE_PRECISION:
			set_precision(&fspec, src.next_int());
			break;

		case FORMAT_TYPE_CHAR: {
			int width = fspec.field_width;
			char c;

			if (!(fspec.flags & FMT_FLAG_LEFT)) {
				while (--width > 0)
					emit(str, end, ' ');
			}
			c = src.next_char();
			emit(str, end, c);
			while (--width > 0)
				emit(str, end, ' ');
			break;
		}

		case FORMAT_TYPE_STR:
			str = src.string(str, end, fspec);
			break;

		case FORMAT_TYPE_PTR:
			if constexpr (__is_same(Source, record_source)) {
				if (record_keeps_pointer(fmt))
					str = src.raw_pointer(fmt, str, end, fspec);
				else
					str = src.pointer(fmt, str, end, fspec);
			} else {
				str = src.pointer(fmt, str, end, fspec);
			}
			// Extension letters, known or not, are not printed.
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_PERCENT_CHAR:
			emit(str, end, '%');
			break;

		case FORMAT_TYPE_INVALID:
			// Nothing after an unsupported conversion is produced or fetched.
			goto out;

		default:
			str = number(str, end, src.number(fspec.type), fspec);
		}
	}

out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return str - buf;
}

} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	va_source src;

	va_copy(src.ap, args);
	int r = format(buf, size, fmt, src);
	va_end(src.ap);
	return r;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	record_source src = { (const char *)bin_buf, (const char *)bin_buf };

	return format(buf, size, fmt, src);
}

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct printf_spec fspec = {};
	char *base = (char *)bin_buf, *str = base, *end = base + size * sizeof(u32);

	// Stores a value only where it fits completely; the position advances regardless.
	auto save = [&](auto v) {
		str = base + ALIGN((size_t)(str - base), record_align(sizeof(v)));
		if (str + sizeof(v) <= end)
			memcpy(str, &v, sizeof(v));
		str += sizeof(v);
	};

	while (*fmt) {
		int read = format_decode(fmt, &fspec);

		fmt += read;
		switch (fspec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;
		case FORMAT_TYPE_INVALID:
			goto out;

		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int width = va_arg(args, int);

			save(width);
			// An extension rendered now needs it ("%*ph" takes its byte count there).
			if (*fmt == 'p')
				set_field_width(&fspec, width);
			break;
		}

		case FORMAT_TYPE_CHAR:
			save((char)va_arg(args, int));
			break;

		case FORMAT_TYPE_STR: {
			const char *s = va_arg(args, char *);
			const char *err = check_pointer_msg(s);
			size_t len;

			if (err)
				s = err;
			len = strlen(s) + 1;
			if (str + len < end)
				memcpy(str, s, len);
			str += len;
			break;
		}

		case FORMAT_TYPE_PTR:
			if (record_keeps_pointer(fmt)) {
				save((unsigned long)va_arg(args, void *));
			} else {
				// Objects may be gone when the record is printed: render them now.
				str = pointer(fmt, str, end, va_arg(args, void *), fspec);
				if (str + 1 < end)
					*str = '\0';
				else if (end > base)
					end[-1] = '\0';
				str++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;

		default:
			switch (fspec.type) {
			case FORMAT_TYPE_LONG_LONG:
				save(va_arg(args, long long));
				break;
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
				save(va_arg(args, unsigned long));
				break;
			case FORMAT_TYPE_SIZE_T:
				save(va_arg(args, size_t));
				break;
			case FORMAT_TYPE_PTRDIFF:
				save(va_arg(args, ptrdiff_t));
				break;
			case FORMAT_TYPE_UBYTE:
			case FORMAT_TYPE_BYTE:
				save((char)va_arg(args, int));
				break;
			case FORMAT_TYPE_USHORT:
			case FORMAT_TYPE_SHORT:
				save((short)va_arg(args, int));
				break;
			default:
				save(va_arg(args, int));
			}
		}
	}
out:
	return (int)(ALIGN((size_t)(str - base), sizeof(u32)) / sizeof(u32));
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i;

	if (unlikely(!size))
		return 0;
	i = vsnprintf(buf, size, fmt, args);
	if (likely((size_t)i < size))
		return i;
	return size - 1;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base,
				    size_t max_chars)
{
	const char *cp;
	unsigned long long result = 0;
	size_t prefix_chars;

	cp = _parse_integer_fixup_radix(startp, &base);
	prefix_chars = cp - startp;
	if (prefix_chars < max_chars) {
		// Overflow is not reported: the value wraps.
		unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
		cp += (rv & ~KSTRTOX_OVERFLOW);
	} else {
		// The budget ended inside the prefix.
		cp = startp + max_chars;
		result = 0;
	}

	if (endp)
		*endp = (char *)cp;
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, endp, base, INT_MAX);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long)(0 - simple_strtoull(cp + 1, endp, base));
	return simple_strtoull(cp, endp, base);
}

long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars)
{
	// The sign uses one character of the budget; with no budget left it is not read.
	if (*cp == '-' && max_chars > 0)
		return (long long)(0 - simple_strntoull(cp + 1, endp, base, max_chars - 1));
	return simple_strntoull(cp, endp, base, max_chars);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoll(cp, endp, base, INT_MAX);
}

namespace {

// The set of a "%[" conversion: one bit per byte value.
struct byte_set {
	u64 bits[4];

	void add(unsigned char c) { bits[c / 64] |= 1ULL << (c % 64); }
	void remove(unsigned char c) { bits[c / 64] &= ~(1ULL << (c % 64)); }
	bool has(unsigned char c) const { return bits[c / 64] & (1ULL << (c % 64)); }
	void complement()
	{
		for (u64 &w : bits)
			w = ~w;
	}
};

} // namespace

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	char *next;
	char digit;
	int num = 0;
	int qualifier;
	unsigned int base;
	union {
		long long s;
		unsigned long long u;
	} val;
	s16 field_width;
	bool is_sign;

	while (*fmt) {
		// White space in the format matches any amount of white space in the input.
		if (isspace(*fmt)) {
			fmt = skip_spaces(++fmt);
			str = skip_spaces(str);
			continue;
		}

		// Anything that is not a conversion must match exactly.
		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}

		++fmt;

		// "%*": skip one field of the input, storing nothing.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				// A skipped scan set is not supported.
				if (*fmt++ == '[')
					return num;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		field_width = -1;
		if (isdigit(*fmt)) {
			field_width = (s16)skip_atoi(&fmt);
			if (field_width <= 0)
				break;
		}

		qualifier = -1;
		if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
			qualifier = *fmt++;
			if (unlikely(qualifier == *fmt)) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;

		if (*fmt == 'n') {
			// The characters consumed so far; not counted as a conversion.
			*va_arg(args, int *) = str - buf;
			++fmt;
			continue;
		}

		if (!*str)
			break;

		base = 10;
		is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = S16_MAX;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			byte_set set = {};
			unsigned int len = 0;
			bool negate = (*fmt == '^');

			// A scan set needs a width to bound the copy.
			if (field_width == -1)
				return num;
			if (negate)
				++fmt;
			for (; *fmt && *fmt != ']'; ++fmt, ++len)
				set.add(*fmt);
			// The set must be closed and non-empty.
			if (!*fmt || !len)
				return num;
			++fmt;
			if (negate) {
				set.complement();
				set.remove(0);
			}
			if (!set.has(*str))
				return num;
			while (set.has(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			++num;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		// A number: the first character after an optional "-" must be a digit of the base.
		str = skip_spaces(str);

		digit = *str;
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = *(str + 1);
		}

		if (!digit || (base == 16 && !isxdigit(digit)) ||
		    (base == 8 && (!isdigit(digit) || digit > '7')) ||
		    ((base == 10 || base == 0) && !isdigit(digit)))
			break;

		if (is_sign)
			val.s = simple_strntoll(str, &next, base,
						field_width >= 0 ? field_width : INT_MAX);
		else
			val.u = simple_strntoull(str, &next, base,
						 field_width >= 0 ? field_width : INT_MAX);

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = val.s;
			else
				*va_arg(args, unsigned char *) = val.u;
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = val.s;
			else
				*va_arg(args, unsigned short *) = val.u;
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = val.s;
			else
				*va_arg(args, unsigned long *) = val.u;
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = val.s;
			else
				*va_arg(args, unsigned long long *) = val.u;
			break;
		case 'z':
			*va_arg(args, size_t *) = val.u;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = val.s;
			else
				*va_arg(args, unsigned int *) = val.u;
			break;
		}
		num++;

		if (!next)
			break;
		str = next;
	}

	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
