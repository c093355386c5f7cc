// Hexadecimal conversion of bytes and the standard hex dump: the bytes in hex, in groups,
// followed by their printable characters.
#include <orvex/hex.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

namespace {

// All ones in the low 24 bits when both differences are negative, i.e. when the character
// lies inside the range they bound; else 0.
constexpr unsigned int range_mask(int below_hi, int above_lo)
{
	return (unsigned int)(below_hi & above_lo) >> 8;
}

template <typename T> T load_unaligned(const u8 *p)
{
	T v;

	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

} // namespace

int hex_to_bin(unsigned char ch)
{
	int c = ch;
	int cu = ch & 0xdf; // letters folded to upper case

	int digit = (c - 0x2f) & (int)range_mask(c - 0x3a, 0x2f - c);
	int letter = (cu - 0x36) & (int)range_mask(cu - 0x47, 0x40 - cu);
	return digit + letter - 1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin((unsigned char)*src++);
		if (hi < 0)
			return -EINVAL;
		int lo = hex_to_bin((unsigned char)*src++);
		if (lo < 0)
			return -EINVAL;
		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *s = (const u8 *)src;

	while (count--)
		dst = hex_byte_pack(dst, *s++);
	return dst;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t lx = 0;
	int ngroups, ascii_column;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = rowsize;
	if ((groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) ||
	    len % groupsize)
		groupsize = 1;
	ngroups = (int)len / groupsize;
	// Fixed for the row size, so a short last row keeps its text under the others.
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	// An empty row needs nothing, not even when there is no room for its terminator.
	if (!len) {
		if (linebuflen)
			linebuf[0] = '\0';
		return 0;
	}
	if (!linebuflen)
		goto overflow;

	if (groupsize > 1) {
		for (int j = 0; j < ngroups; j++) {
			const u8 *g = ptr + j * groupsize;
			const char *sep = j ? " " : "";
			size_t room = linebuflen - lx;
			int ret;

			if (groupsize == 8)
				ret = snprintf(linebuf + lx, room, "%s%16.16llx", sep,
					       (unsigned long long)load_unaligned<u64>(g));
			else if (groupsize == 4)
				ret = snprintf(linebuf + lx, room, "%s%8.8x", sep, load_unaligned<u32>(g));
			else
				ret = snprintf(linebuf + lx, room, "%s%4.4x", sep,
					       (unsigned int)load_unaligned<u16>(g));
			if ((size_t)ret >= room)
				goto overflow;
			lx += ret;
		}
	} else {
		// Every store keeps room for itself and the terminator.
		for (size_t j = 0; j < len; j++) {
			if (linebuflen < lx + 2)
				goto overflow_terminate;
			linebuf[lx++] = hex_asc_hi(ptr[j]);
			if (linebuflen < lx + 2)
				goto overflow_terminate;
			linebuf[lx++] = hex_asc_lo(ptr[j]);
			if (linebuflen < lx + 2)
				goto overflow_terminate;
			linebuf[lx++] = ' ';
		}
		lx--; // no blank after the last byte
	}

	if (ascii) {
		while (lx < (size_t)ascii_column) {
			if (linebuflen < lx + 2)
				goto overflow_terminate;
			linebuf[lx++] = ' ';
		}
		for (size_t j = 0; j < len; j++) {
			if (linebuflen < lx + 2)
				goto overflow_terminate;
			u8 ch = ptr[j];
			linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
		}
	}
	linebuf[lx] = '\0';
	return (int)lx;

overflow_terminate:
	linebuf[lx] = '\0';
overflow:
	// The length the whole row needs, so the caller sees the cut.
	return ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	char linebuf[32 * 3 + 2 + 32 + 1]; // 32 bytes in groups of 1 with the ASCII column

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
