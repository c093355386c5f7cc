// Conversions between bytes and hexadecimal text, and row-oriented hex dumps.
#pragma once
#include <orvex/types.h>

// What print_hex_dump() puts in front of each row.
enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1, // the row's address, printed like any "%p"
	DUMP_PREFIX_OFFSET = 2,	 // the row's offset from the start of the buffer
};

__BEGIN_DECLS

// The digit strings of every hex writer: "0123456789abcdef" and "0123456789ABCDEF".
extern const char hex_asc[];
extern const char hex_asc_upper[];

// Value 0..15 of a hexadecimal digit in either case, or -1. Takes the same time for every
// input (no branch, no table).
int hex_to_bin(unsigned char ch);
// 2 * count hex characters to count bytes: 0, or -EINVAL at the first non-digit (the bytes
// before it stay written).
__must_check int hex2bin(u8 *dst, const char *src, size_t count);
// 2 * count lower-case hex characters, no NUL; returns the position after them.
char *bin2hex(char *dst, const void *src, size_t count);

// Renders one row (at most rowsize bytes of buf, rowsize 16 or 32) in groups of 1, 2, 4 or 8
// bytes, with the printable characters after them when ascii is set. Never writes past
// linebuflen; returns the row's length without its NUL, which exceeds linebuflen - 1 when
// the row was cut.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);
// Logs the whole buffer, one message per row, each at level and after prefix_str.
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);

__END_DECLS

static inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
static inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
static inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
static inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }

// Two lower-case (upper-case) digits of byte at buf; returns the position after them.
static inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}

static inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
	*buf++ = hex_asc_upper_hi(byte);
	*buf++ = hex_asc_upper_lo(byte);
	return buf;
}
