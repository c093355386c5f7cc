// CRC-16, reflected polynomial 0xA001; the table is computed at compile time.
#include <orvex/crc16.h>
#include <orvex/table_init.h>

namespace {

struct crc16_table_t {
	u16 v[256];
};

constexpr crc16_table_t make_crc16_table()
{
	crc16_table_t t{};

	for (unsigned int i = 0; i < 256; i++) {
		u16 c = (u16)i;

		for (int k = 0; k < 8; k++)
			c = (u16)((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
		t.v[i] = c;
	}
	return t;
}

constexpr crc16_table_t table = make_crc16_table();
static_assert(table.v[1] == 0xC0C1 && table.v[255] == 0x4040);

} // namespace

extern "C" {

#define E(i) table.v[i]
const u16 crc16_table[256] = { TABLE_INIT_256(E) };
#undef E

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = crc16_byte(crc, *buffer++);
	return crc;
}

} // extern "C"
