// CRC-16 with the reflected polynomial 0xA001 (normal form 0x8005), one table lookup per
// byte; no inversion on entry or exit.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS

extern const u16 crc16_table[256];

u16 crc16(u16 crc, const u8 *buffer, size_t len);

__END_DECLS

static inline u16 crc16_byte(u16 crc, const u8 data)
{
	return (u16)((crc >> 8) ^ crc16_table[(crc ^ data) & 0xff]);
}
