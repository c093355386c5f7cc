// The "%p" conversion: the letters after "p" select how the pointed-to object is rendered
// (symbols, resources, hex dumps, bitmaps, network addresses, escaped strings, UUIDs, nested
// formats, times, flag words, error names). Without a known letter the pointer itself is
// printed as a keyed hash, so that plain "%p" never reveals a kernel address.
//
// Each converter follows the formatter's output convention (vsprintf.h) and keeps its scratch
// text on its own stack frame, so the formatter's frame does not carry these areas.
#include "vsprintf.h"
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/errname.h>
#include <orvex/find.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/kallsyms.h>
#include <orvex/mmdebug.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/random.h>
#include <orvex/preempt.h>
#include <orvex/rtc.h>
#include <orvex/siphash.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/unaligned.h>
#include <orvex/uuid.h>
#include <uapi/in.h>

extern "C" {
bool capable(int cap);
}

namespace {

constexpr int CAP_SYSLOG = 34;
// Hard interrupt, softirq being served, NMI.

constexpr struct printf_spec str_spec = {
	.type = 0, .field_width = -1, .flags = FMT_FLAG_LEFT, .base = 10, .precision = 10,
};
constexpr struct printf_spec io_spec = {
	.type = 0, .field_width = 6,
	.flags = FMT_FLAG_ALTFORM | FMT_FLAG_LOWERCASE | FMT_FLAG_ZEROPAD, .base = 16,
	.precision = -1,
};
constexpr struct printf_spec mem_spec = {
	.type = 0, .field_width = 10,
	.flags = FMT_FLAG_ALTFORM | FMT_FLAG_LOWERCASE | FMT_FLAG_ZEROPAD, .base = 16,
	.precision = -1,
};
constexpr struct printf_spec bus_spec = {
	.type = 0, .field_width = 2, .flags = FMT_FLAG_LOWERCASE | FMT_FLAG_ZEROPAD, .base = 16,
	.precision = -1,
};

inline void emit(char *&buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	++buf;
}

char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec fspec, const char *fmt)
{
	char sym[KSYM_SYMBOL_LEN];
	unsigned long value = (unsigned long)ptr;

	if (fmt[0] == 'B' && fmt[1] == 'b')
		sprint_backtrace_build_id(sym, value);
	else if (fmt[0] == 'B')
		sprint_backtrace(sym, value);
	else if (fmt[0] == 'S' && (fmt[1] == 'b' || (fmt[1] == 'R' && fmt[2] == 'b')))
		sprint_symbol_build_id(sym, value);
	else if (fmt[0] == 's')
		sprint_symbol_no_offset(sym, value);
	else
		sprint_symbol(sym, value);
	return string_nocheck(buf, end, sym, fspec);
}

char *resource_string(char *buf, char *end, const struct resource *res, struct printf_spec fspec,
		      const char *fmt)
{
	// "[mem " and two 64-bit bounds, then the decorations or the raw flags word.
	char sym[75];
	char *p = sym, *pend = sym + sizeof(sym) - 1;
	bool decode = fmt[0] == 'R';
	const struct printf_spec *specp;

	if (check_pointer(&buf, end, res, fspec))
		return buf;

	*p++ = '[';
	if (res->flags & IORESOURCE_IO) {
		p = string_nocheck(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = string_nocheck(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = string_nocheck(p, pend, "irq ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = string_nocheck(p, pend, "dma ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = string_nocheck(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = string_nocheck(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}
	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = string_nocheck(p, pend, "size ", str_spec);
		p = number(p, pend, resource_size(res), *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			emit(p, pend, '-');
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = string_nocheck(p, pend, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			p = string_nocheck(p, pend, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			p = string_nocheck(p, pend, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			p = string_nocheck(p, pend, " disabled", str_spec);
	} else {
		p = string_nocheck(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, default_flag_spec);
	}
	emit(p, pend, ']');
	*(p < pend ? p : pend) = '\0';
	return string_nocheck(buf, end, sym, fspec);
}

char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec, const char *fmt)
{
	int len;
	char separator;

	if (fspec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, fspec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	len = fspec.field_width > 0 ? fspec.field_width : 1;
	if (len > 64)
		len = 64;
	for (int i = 0; i < len; ++i) {
		emit(buf, end, hex_asc_hi(addr[i]));
		emit(buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			emit(buf, end, separator);
	}
	return buf;
}

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec fspec)
{
	constexpr int CHUNKSZ = 32;
	int nr_bits = fspec.field_width > 0 ? fspec.field_width : 0;
	int chunksz = nr_bits % CHUNKSZ ? nr_bits % CHUNKSZ : CHUNKSZ;
	bool first = true;

	if (check_pointer(&buf, end, bitmap, fspec))
		return buf;

	fspec.flags = FMT_FLAG_LOWERCASE | FMT_FLAG_ZEROPAD;
	fspec.base = 16;
	fspec.precision = -1;
	for (int i = (nr_bits + CHUNKSZ - 1) / CHUNKSZ * CHUNKSZ - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		unsigned long long chunkmask = (1ULL << chunksz) - 1;
		unsigned long val = (bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;

		if (!first)
			emit(buf, end, ',');
		first = false;
		fspec.field_width = (chunksz + 3) / 4;
		buf = number(buf, end, val, fspec);
		chunksz = CHUNKSZ;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
			 struct printf_spec fspec)
{
	unsigned long nr_bits = fspec.field_width > 0 ? fspec.field_width : 0;
	bool first = true;

	if (check_pointer(&buf, end, bitmap, fspec))
		return buf;

	for (unsigned long rbot = find_first_bit(bitmap, nr_bits); rbot < nr_bits;) {
		unsigned long rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1) - 1;

		if (!first)
			emit(buf, end, ',');
		first = false;
		buf = number(buf, end, rbot, default_dec_spec);
		if (rtop != rbot) {
			emit(buf, end, '-');
			buf = number(buf, end, rtop, default_dec_spec);
		}
		rbot = find_next_bit(bitmap, nr_bits, rtop + 1);
	}
	return buf;
}

char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec,
			 const char *fmt)
{
	char mac[3 * 6];
	char *p = mac;
	char separator = fmt[1] == 'F' ? '-' : ':';
	bool reversed = fmt[1] == 'R';

	if (check_pointer(&buf, end, addr, fspec))
		return buf;

	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string_nocheck(buf, end, mac, fspec);
}

// Dotted IPv4 of the four bytes at addr; fmt is the letter pair ("I4", "i4") and an optional
// byte-order letter.
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = fmt[0] == 'i';
	int index, step;

	switch (fmt[2]) {
	case 'h':
	case 'l':
		// Host order, little-endian here: byte 3 first.
		index = 3;
		step = -1;
		break;
	default:
		index = 0;
		step = 1;
		break;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4] __aligned(2);
		int digits = put_dec_trunc8(temp, addr[index]) - temp;

		if (leading_zeros) {
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		while (digits--)
			*p++ = temp[digits];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, *addr++);
		p = hex_byte_pack(p, *addr++);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char *ip6_compressed_string(char *p, const u8 *addr)
{
	u8 zerolength[8] = {};
	int longest = 1, colonpos = -1, range;
	bool needcolon = false, useIPv4;
	auto group = [addr](int i) { return (unsigned int)addr[2 * i] << 8 | addr[2 * i + 1]; };
	static const u8 zero8[8] = {};
	static const u8 mapped[4] = { 0, 0, 0xff, 0xff };
	static const u8 isatap[4] = { 0, 0, 0x5e, 0xfe };
	static const u8 isatap_u[4] = { 2, 0, 0x5e, 0xfe };

	useIPv4 = (!memcmp(addr, zero8, 8) && !memcmp(addr + 8, mapped, 4)) ||
		  !memcmp(addr + 8, isatap, 4) || !memcmp(addr + 8, isatap_u, 4);
	range = useIPv4 ? 6 : 8;

	for (int i = 0; i < range; i++) {
		for (int j = i; j < range && !group(j); j++)
			zerolength[i]++;
	}
	for (int i = 0; i < range; i++) {
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}

	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		unsigned int word = group(i);
		u8 hi = word >> 8, lo = word & 0xff;
		if (hi) {
			if (hi > 0x0f)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc_lo(hi);
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0f) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc_lo(lo);
		}
		needcolon = true;
	}
	if (useIPv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, &addr[12], "I4");
	}
	*p = '\0';
	return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec,
		      const char *fmt)
{
	char ip6_addr[46];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string_nocheck(buf, end, ip6_addr, fspec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec,
		      const char *fmt)
{
	char ip4_addr[23];

	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, fspec);
}

char *ip6_addr_string_sa(char *buf, char *end, const struct sockaddr_in6 *sa,
			 struct printf_spec fspec, const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[78];
	char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr);
	char fmt6[2] = { fmt[0], '6' };

	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}
	if (have_p || have_s || have_f)
		*p++ = '[';
	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(p, sa->sin6_addr.s6_addr);
	else
		p = ip6_string(p, sa->sin6_addr.s6_addr, fmt6);
	if (have_p || have_s || have_f)
		*p++ = ']';
	if (have_p) {
		*p++ = ':';
		p = number(p, pend, be16_to_cpu(sa->sin6_port), fspec);
	}
	if (have_f) {
		*p++ = '/';
		p = number(p, pend, be32_to_cpu(sa->sin6_flowinfo) & 0x0fffffff, fspec);
	}
	if (have_s) {
		*p++ = '%';
		p = number(p, pend, sa->sin6_scope_id, fspec);
	}
	*(p < pend ? p : pend - 1) = '\0';
	return string_nocheck(buf, end, ip6_addr, fspec);
}

char *ip4_addr_string_sa(char *buf, char *end, const struct sockaddr_in *sa,
			 struct printf_spec fspec, const char *fmt)
{
	bool have_p = false;
	char ip4_addr[23];
	char *p = ip4_addr, *pend = ip4_addr + sizeof(ip4_addr);
	char fmt4[3] = { fmt[0], '4', 0 };

	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;
			break;
		}
	}
	p = ip4_string(p, (const u8 *)&sa->sin_addr.s_addr, fmt4);
	if (have_p) {
		*p++ = ':';
		p = number(p, pend, be16_to_cpu(sa->sin_port), fspec);
	}
	*(p < pend ? p : pend - 1) = '\0';
	return string_nocheck(buf, end, ip4_addr, fspec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec fspec,
		     const char *fmt)
{
	if (check_pointer(&buf, end, ptr, fspec))
		return buf;

	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, (const u8 *)ptr, fspec, fmt);
	case '4':
		return ip4_addr_string(buf, end, (const u8 *)ptr, fspec, fmt);
	case 'S': {
		const struct sockaddr_in *sa = (const struct sockaddr_in *)ptr;

		switch (sa->sin_family) {
		case AF_INET:
			return ip4_addr_string_sa(buf, end, sa, fspec, fmt);
		case AF_INET6:
			return ip6_addr_string_sa(buf, end, (const struct sockaddr_in6 *)ptr, fspec,
						  fmt);
		default:
			return error_string(buf, end, "(einval)", fspec);
		}
	}
	}
	return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", fspec);
}

char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec,
		     const char *fmt)
{
	unsigned int flags = 0;
	int len;

	if (fspec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, fspec))
		return buf;

	for (fmt++; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'a':
			flags |= ESCAPE_ANY;
			break;
		case 'c':
			flags |= ESCAPE_SPECIAL;
			break;
		case 'h':
			flags |= ESCAPE_HEX;
			break;
		case 'n':
			flags |= ESCAPE_NULL;
			break;
		case 'o':
			flags |= ESCAPE_OCTAL;
			break;
		case 'p':
			flags |= ESCAPE_KEEP_PRINTABLE;
			break;
		case 's':
			flags |= ESCAPE_SPACE;
			break;
		}
	}
	if (!flags)
		flags = ESCAPE_ANY_KEEP_PRINTABLE;
	len = fspec.field_width < 0 ? 1 : fspec.field_width;
	buf += string_escape_mem((const char *)addr, len, buf, buf < end ? end - buf : 0, flags,
				 nullptr);
	return buf;
}

char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec, const char *fmt)
{
	char uuid[UUID_STRING_LEN + 1];
	char *p = uuid;
	const u8 *index = uuid_index;
	bool uc = false;

	if (check_pointer(&buf, end, addr, fspec))
		return buf;

	switch (fmt[1]) {
	case 'L':
		uc = true;
		[[fallthrough]];
	case 'l':
		index = guid_index;
		break;
	case 'B':
		uc = true;
		break;
	}
	for (int i = 0; i < 16; i++) {
		p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string_nocheck(buf, end, uuid, fspec);
}

char *va_format_string(char *buf, char *end, struct va_format *va_fmt, struct printf_spec fspec)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, fspec))
		return buf;
	va_copy(va, *va_fmt->va);
	buf += vsnprintf(buf, buf < end ? end - buf : 0, va_fmt->fmt, va);
	va_end(va);
	return buf;
}

char *netdev_bits(char *buf, char *end, const void *addr, struct printf_spec fspec,
		  const char *fmt)
{
	if (fmt[1] != 'F')
		return error_string(buf, end, "(%pN?)", fspec);
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	return special_hex_number(buf, end, get_unaligned<u64>(addr), sizeof(u64));
}

char *fourcc_string(char *buf, char *end, const u32 *fourcc, struct printf_spec fspec,
		    const char *fmt)
{
	char output[sizeof("0123 little-endian (0x01234567)")];
	char *p = output;
	u32 orig, val;

	if (fmt[1] != 'c' || fmt[2] != 'c')
		return error_string(buf, end, "(%p4?)", fspec);
	if (check_pointer(&buf, end, fourcc, fspec))
		return buf;

	orig = get_unaligned<u32>(fourcc);
	val = orig & ~(1U << 31);
	for (int i = 0; i < 4; i++) {
		unsigned char c = val >> (i * 8);

		*p++ = isascii(c) && isprint(c) ? c : '.';
	}
	strcpy(p, orig & (1U << 31) ? " big-endian" : " little-endian");
	p += strlen(p);
	*p++ = ' ';
	*p++ = '(';
	p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';
	return string(buf, end, output, fspec);
}

char *address_val(char *buf, char *end, const void *addr, struct printf_spec fspec)
{
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	return special_hex_number(buf, end, get_unaligned<u64>(addr), sizeof(u64));
}

// The last 1 to 4 components of a dentry's path, from the top down, joined by "/".
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec fspec,
		  const char *fmt)
{
	const char *array[4], *s;
	const struct dentry *p;
	int depth;
	int i, n;

	switch (fmt[1]) {
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
	}

	rcu_read_lock();
	for (i = 0; i < depth; i++, d = p) {
		if (check_pointer(&buf, end, d, fspec)) {
			rcu_read_unlock();
			return buf;
		}
		p = READ_ONCE(d->d_parent);
		array[i] = READ_ONCE(d->d_name.name) ? (const char *)READ_ONCE(d->d_name.name) : "";
		if (p == d) {
			// The root: an empty name when it is not the first level.
			if (i)
				array[i] = "";
			i++;
			break;
		}
	}
	s = array[--i];
	for (n = 0; n != fspec.precision; n++, buf++) {
		char c = *s++;

		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, fspec);
}

char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec fspec,
		       const char *fmt)
{
	if (check_pointer(&buf, end, f, fspec))
		return buf;
	return dentry_name(buf, end, f->f_path.dentry, fspec, fmt);
}

char *bdev_name(char *buf, char *end, const struct block_device *bdev, struct printf_spec fspec)
{
	const struct gendisk *hd;

	if (check_pointer(&buf, end, bdev, fspec))
		return buf;
	hd = bdev->bd_disk;
	buf = string(buf, end, hd->disk_name, fspec);
	if (bdev_partno(bdev)) {
		if (isdigit(hd->disk_name[strlen(hd->disk_name) - 1]))
			emit(buf, end, 'p');
		buf = number(buf, end, bdev_partno(bdev), fspec);
	}
	return buf;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void time64_to_rtc(s64 secs, struct rtc_time *tm)
{
	s64 days = secs / 86400, rem = secs % 86400;

	if (rem < 0) {
		rem += 86400;
		days--;
	}
	tm->tm_hour = (int)(rem / 3600);
	tm->tm_min = (int)(rem % 3600 / 60);
	tm->tm_sec = (int)(rem % 60);

	s64 z = days + 719468;
	s64 era = (z >= 0 ? z : z - 146096) / 146097;
	s64 doe = z - era * 146097;
	s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	s64 mp = (5 * doy + 2) / 153;
	s64 month = mp < 10 ? mp + 3 : mp - 9;

	tm->tm_mday = (int)(doy - (153 * mp + 2) / 5 + 1);
	tm->tm_mon = (int)(month - 1);
	tm->tm_year = (int)(yoe + era * 400 + (month <= 2) - 1900);
}

char *rtc_str(char *buf, char *end, const struct rtc_time *tm, const char *fmt)
{
	bool have_t = true, have_d = true, raw = false, iso8601_separator = true;

	// "d" date only, "t" time only; "r" raw year and month, "s" a blank before the time.
	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'd':
			have_t = false;
			break;
		case 't':
			have_d = false;
			break;
		case 'r':
			raw = true;
			break;
		case 's':
			iso8601_separator = false;
			break;
		}
	}
	if (have_d) {
		buf = number(buf, end, tm->tm_year + (raw ? 0 : 1900), default_dec04_spec);
		emit(buf, end, '-');
		buf = number(buf, end, tm->tm_mon + (raw ? 0 : 1), default_dec02_spec);
		emit(buf, end, '-');
		buf = number(buf, end, tm->tm_mday, default_dec02_spec);
	}
	if (have_d && have_t)
		emit(buf, end, iso8601_separator ? 'T' : ' ');
	if (have_t) {
		buf = number(buf, end, tm->tm_hour, default_dec02_spec);
		emit(buf, end, ':');
		buf = number(buf, end, tm->tm_min, default_dec02_spec);
		emit(buf, end, ':');
		buf = number(buf, end, tm->tm_sec, default_dec02_spec);
	}
	return buf;
}

char *time_and_date(char *buf, char *end, void *ptr, struct printf_spec fspec, const char *fmt)
{
	struct rtc_time tm;

	switch (fmt[1]) {
	case 'R':
		if (check_pointer(&buf, end, ptr, fspec))
			return buf;
		return rtc_str(buf, end, (const struct rtc_time *)ptr, fmt);
	case 'T':
		if (check_pointer(&buf, end, ptr, fspec))
			return buf;
		time64_to_rtc(*(const s64 *)ptr, &tm);
		return rtc_str(buf, end, &tm, fmt);
	default:
		return error_string(buf, end, "(%pt?)", fspec);
	}
}

char *format_flags(char *buf, char *end, unsigned long flags,
		   const struct trace_print_flags *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;

		if ((flags & mask) != mask)
			continue;
		buf = string(buf, end, names->name, default_str_spec);
		flags &= ~mask;
		if (flags)
			emit(buf, end, '|');
	}
	if (flags)
		buf = number(buf, end, flags, default_flag_spec);
	return buf;
}

// The page flags word: its low 21 bits by name, then the fields packed at the top.
char *format_page_flags(char *buf, char *end, unsigned long flags)
{
	static const struct {
		int width, shift;
		unsigned long mask;
		const char *name;
	} pff[] = {
		{ 0, 0, 0, "section" }, { 0, 0, 0, "node" }, { 2, 62, 3, "zone" },
		{ 0, 0, 0, "lastcpupid" }, { 0, 0, 0, "kasantag" },
	};
	unsigned long main_flags = flags & 0x1fffff;
	bool append = false;

	buf = number(buf, end, flags, default_flag_spec);
	emit(buf, end, '(');
	if (main_flags) {
		buf = format_flags(buf, end, main_flags, pageflag_names);
		append = true;
	}
	for (const auto &f : pff) {
		if (!f.width)
			continue;
		if (append)
			emit(buf, end, '|');
		buf = string(buf, end, f.name, default_str_spec);
		emit(buf, end, '=');
		buf = number(buf, end, (flags >> f.shift) & f.mask, default_dec_spec);
		append = true;
	}
	emit(buf, end, ')');
	return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec fspec,
		   const char *fmt)
{
	if (check_pointer(&buf, end, flags_ptr, fspec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		return format_page_flags(buf, end, *(const unsigned long *)flags_ptr);
	case 'v':
		return format_flags(buf, end, *(const unsigned long *)flags_ptr, vmaflag_names);
	case 'g':
		return format_flags(buf, end, *(const u32 *)flags_ptr, gfpflag_names);
	default:
		return error_string(buf, end, "(%pG?)", fspec);
	}
}

char *err_ptr(char *buf, char *end, void *ptr, struct printf_spec fspec)
{
	int err = (int)PTR_ERR(ptr);
	const char *sym = errname(err);

	if (sym)
		return string_nocheck(buf, end, sym, fspec);
	// No name: the number itself, signed, in the caller's width.
	fspec.flags |= FMT_FLAG_SIGNED;
	fspec.base = 10;
	return number(buf, end, err, fspec);
}

// Hashed pointers.

constinit siphash_key_t ptr_key __aligned(16) = {};

int fill_ptr_key(struct notifier_block *, unsigned long, void *)
{
	get_random_bytes(&ptr_key, sizeof(ptr_key));
	__atomic_store_n(&filled_random_ptr_key, true, __ATOMIC_RELEASE);
	return 0;
}

constinit struct notifier_block fill_ptr_key_nb = { fill_ptr_key, nullptr, 0 };

char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec fspec)
{
	switch (kptr_restrict) {
	case 0:
		return default_pointer(buf, end, ptr, fspec);
	case 1:
		// The credentials of an interrupted task must not decide.
		if (in_hardirq() || in_serving_softirq() || in_nmi()) {
			if (fspec.field_width == -1)
				fspec.field_width = 2 * sizeof(ptr);
			return error_string(buf, end, "pK-error", fspec);
		}
		if (!capable(CAP_SYSLOG))
			ptr = nullptr;
		break;
	default:
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, fspec);
}

} // namespace

bool filled_random_ptr_key;
bool no_hash_pointers __ro_after_init;
int debug_boot_weak_hash __ro_after_init;
int kptr_restrict;

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	if (!__atomic_load_n(&filled_random_ptr_key, __ATOMIC_ACQUIRE))
		return -EBUSY;
	*hashval_out = (u32)siphash_1u64((u64)(unsigned long)ptr, &ptr_key);
	return 0;
}

char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec fspec)
{
	unsigned long hashval;

	if (no_hash_pointers)
		return pointer_string(buf, end, ptr, fspec);
	// NULL and encoded errors are not addresses.
	if (!ptr || IS_ERR(ptr))
		return pointer_string(buf, end, ptr, fspec);
	if (debug_boot_weak_hash) {
		hashval = ((u64)(unsigned long)ptr * 0x61c8864680b583ebULL) >> 32;
		return pointer_string(buf, end, (const void *)hashval, fspec);
	}
	if (ptr_to_hashval(ptr, &hashval)) {
		fspec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, "(____ptrval____)", fspec);
	}
	return pointer_string(buf, end, (const void *)hashval, fspec);
}

char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec fspec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, fspec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, (const struct resource *)ptr, fspec, fmt);
	case 'h':
		return hex_string(buf, end, (const u8 *)ptr, fspec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, (const unsigned long *)ptr, fspec);
		return bitmap_string(buf, end, (const unsigned long *)ptr, fspec);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, (const u8 *)ptr, fspec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, fspec, fmt);
	case 'E':
		return escaped_string(buf, end, (const u8 *)ptr, fspec, fmt);
	case 'U':
		return uuid_string(buf, end, (const u8 *)ptr, fspec, fmt);
	case 'V':
		return va_format_string(buf, end, (struct va_format *)ptr, fspec);
	case 'K':
		return restricted_pointer(buf, end, ptr, fspec);
	case 'N':
		return netdev_bits(buf, end, ptr, fspec, fmt);
	case '4':
		return fourcc_string(buf, end, (const u32 *)ptr, fspec, fmt);
	case 'a':
		return address_val(buf, end, ptr, fspec);
	case 'd':
		return dentry_name(buf, end, (const struct dentry *)ptr, fspec, fmt);
	case 'D':
		return file_dentry_name(buf, end, (const struct file *)ptr, fspec, fmt);
	case 'g':
		return bdev_name(buf, end, (const struct block_device *)ptr, fspec);
	case 't':
		return time_and_date(buf, end, ptr, fspec, fmt);
	case 'G':
		return flags_string(buf, end, ptr, fspec, fmt);
	case 'O':
		// Firmware device trees are not supported.
		return error_string(buf, end, fmt[1] == 'F' ? "(%pOF?)" : "(%pO?)", fspec);
	case 'f':
		if (fmt[1] != 'w')
			return error_string(buf, end, "(%pf?)", fspec);
		break;
	case 'x':
		return pointer_string(buf, end, ptr, fspec);
	case 'e':
		if (!IS_ERR(ptr))
			return default_pointer(buf, end, ptr, fspec);
		return err_ptr(buf, end, ptr, fspec);
	case 'k':
		if (fmt[1] != 's')
			return error_string(buf, end, "(einval)", fspec);
		return string(buf, end, (const char *)ptr, fspec);
	case 'u':
		// User strings are copied without faulting; until user copies exist, every
		// user address counts as unreadable.
		if (fmt[1] != 's')
			return error_string(buf, end, "(einval)", fspec);
		return error_string(buf, end, "(efault)", fspec);
	case 'A':
		WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
		return error_string(buf, end, "(%pA?)", fspec);
	}
	return default_pointer(buf, end, ptr, fspec);
}

// The key is filled as soon as the generator is ready, at once if it already is.
extern "C" int vsprintf_init_hashval(void)
{
	execute_with_initialized_rng(&fill_ptr_key_nb);
	return 0;
}
subsys_initcall(vsprintf_init_hashval);

namespace {

int no_hash_pointers_enable(char *)
{
	static const char *const notice[] = {
		"**********************************************************",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
		"**                                                      **",
		"** This system shows unhashed kernel memory addresses   **",
		"** via the console, logs, and other interfaces. This    **",
		"** might reduce the security of your system.            **",
		"**                                                      **",
		"** If you see this message and you are not debugging    **",
		"** the kernel, report this immediately to your system   **",
		"** administrator!                                       **",
		"**                                                      **",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
		"**********************************************************",
	};

	if (no_hash_pointers)
		return 0;
	no_hash_pointers = true;
	for (const char *line : notice)
		pr_warn("%s\n", line);
	return 0;
}

int debug_boot_weak_hash_enable(char *)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}

} // namespace

early_param("no_hash_pointers", no_hash_pointers_enable);
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);
