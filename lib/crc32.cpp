// CRC-32 (reflected and normal order) and CRC-32C, sliced by eight: eight tables of 256
// entries per polynomial, computed at compile time, take eight bytes per step. Also the
// shift of a CRC over a run of zero bytes.
#include <orvex/byteorder.h>
#include <orvex/crc32.h>
#include <orvex/crc32c.h>
#include <orvex/table_init.h>
#include <orvex/unaligned.h>

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;

struct slice_tables {
	u32 t[8][256];
};

// Table 0 runs a byte through eight reflected steps; table k + 1 is table k advanced by
// one more zero byte.
constexpr slice_tables make_le_tables(u32 poly)
{
	slice_tables s{};

	for (u32 i = 0; i < 256; i++) {
		u32 c = i;

		for (int k = 0; k < 8; k++)
			c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
		s.t[0][i] = c;
	}
	for (int k = 0; k < 7; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k + 1][i] = (s.t[k][i] >> 8) ^ s.t[0][s.t[k][i] & 0xff];
	return s;
}

// The same for the most-significant-bit-first order, every entry stored byte-swapped so
// that the little-endian slicing loop serves this order too.
constexpr slice_tables make_be_tables(u32 poly)
{
	slice_tables s{};

	for (u32 i = 0; i < 256; i++) {
		u32 c = i << 24;

		for (int k = 0; k < 8; k++)
			c = (c & 0x80000000) ? (c << 1) ^ poly : c << 1;
		s.t[0][i] = c;
	}
	for (int k = 0; k < 7; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k + 1][i] = (s.t[k][i] << 8) ^ s.t[0][s.t[k][i] >> 24];
	for (int k = 0; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = swab32(s.t[k][i]);
	return s;
}

constexpr slice_tables le_tables = make_le_tables(CRC32_POLY_LE);
constexpr slice_tables c_tables = make_le_tables(CRC32C_POLY_LE);
constexpr slice_tables be_tables = make_be_tables(CRC32_POLY_BE);
static_assert(le_tables.t[0][1] == 0x77073096 && le_tables.t[0][255] == 0x2d02ef8d);
static_assert(c_tables.t[0][1] == 0xf26b8303);
static_assert(be_tables.t[0][1] == swab32(CRC32_POLY_BE));

__always_inline u32 crc32_body(u32 crc, const u8 *buf, size_t len, const u32 (*tab)[256])
{
	while (len && ((unsigned long)buf & 3)) {
		crc = tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
		len--;
	}
	for (size_t n = len / 8; n; n--) {
		u32 q = crc ^ get_unaligned_le32(buf);

		crc = tab[7][q & 0xff] ^ tab[6][(q >> 8) & 0xff] ^ tab[5][(q >> 16) & 0xff] ^
		      tab[4][q >> 24];
		q = get_unaligned_le32(buf + 4);
		crc ^= tab[3][q & 0xff] ^ tab[2][(q >> 8) & 0xff] ^ tab[1][(q >> 16) & 0xff] ^
		       tab[0][q >> 24];
		buf += 8;
	}
	for (len %= 8; len; len--)
		crc = tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
	return crc;
}

// x * y modulo the reflected polynomial: bit 31 is the coefficient of x^0.
u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
	u32 product = (x & 1) ? y : 0;

	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? modulus : 0);
		x >>= 1;
		product ^= (x & 1) ? y : 0;
	}
	return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
	u32 power = polynomial; // x^32 modulo the polynomial

	for (size_t i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
	for (len >>= 2; len; len >>= 1) {
		if (len & 1)
			crc = gf2_multiply(crc, power, polynomial);
		power = gf2_multiply(power, power, polynomial);
	}
	return crc;
}

} // namespace

extern "C" {

#define LE(k) \
	{ TABLE_INIT_256(LE_##k) }
#define LE_0(i) le_tables.t[0][i]
#define LE_1(i) le_tables.t[1][i]
#define LE_2(i) le_tables.t[2][i]
#define LE_3(i) le_tables.t[3][i]
#define LE_4(i) le_tables.t[4][i]
#define LE_5(i) le_tables.t[5][i]
#define LE_6(i) le_tables.t[6][i]
#define LE_7(i) le_tables.t[7][i]
const u32 crc32table_le[8][256] = { LE(0), LE(1), LE(2), LE(3), LE(4), LE(5), LE(6), LE(7) };

#define C(k) \
	{ TABLE_INIT_256(C_##k) }
#define C_0(i) c_tables.t[0][i]
#define C_1(i) c_tables.t[1][i]
#define C_2(i) c_tables.t[2][i]
#define C_3(i) c_tables.t[3][i]
#define C_4(i) c_tables.t[4][i]
#define C_5(i) c_tables.t[5][i]
#define C_6(i) c_tables.t[6][i]
#define C_7(i) c_tables.t[7][i]
const u32 crc32ctable_le[8][256] = { C(0), C(1), C(2), C(3), C(4), C(5), C(6), C(7) };

#define BE(k) \
	{ TABLE_INIT_256(BE_##k) }
#define BE_0(i) be_tables.t[0][i]
#define BE_1(i) be_tables.t[1][i]
#define BE_2(i) be_tables.t[2][i]
#define BE_3(i) be_tables.t[3][i]
#define BE_4(i) be_tables.t[4][i]
#define BE_5(i) be_tables.t[5][i]
#define BE_6(i) be_tables.t[6][i]
#define BE_7(i) be_tables.t[7][i]
const u32 crc32table_be[8][256] = { BE(0), BE(1), BE(2), BE(3), BE(4), BE(5), BE(6), BE(7) };

u32 crc32_le_base(u32 crc, const u8 *p, size_t len)
{
	return crc32_body(crc, p, len, crc32table_le);
}

u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len)
{
	return crc32_body(crc, p, len, crc32ctable_le);
}

u32 crc32_be_base(u32 crc, const u8 *p, size_t len)
{
	return swab32(crc32_body(swab32(crc), p, len, crc32table_be));
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}

// The unsuffixed names are the table-driven forms unless the architecture has its own.
u32 crc32_le(u32 crc, const u8 *p, size_t len) __attribute__((__weak__, __alias__("crc32_le_base")));
u32 crc32_be(u32 crc, const u8 *p, size_t len) __attribute__((__weak__, __alias__("crc32_be_base")));
u32 __crc32c_le(u32 crc, const u8 *p, size_t len)
	__attribute__((__weak__, __alias__("__crc32c_le_base")));

} // extern "C"
