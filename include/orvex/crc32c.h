// CRC-32C (Castagnoli), reflected. The table-driven form and crc32c, which goes through the
// crypto API so that the fastest registered implementation serves it.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS

u32 __crc32c_le(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len);
// What __crc32c_le would return for len zero bytes from crc, computed without data.
u32 __crc32c_le_shift(u32 crc, size_t len);
u32 crc32c(u32 crc, const void *address, unsigned int length);

extern const u32 crc32ctable_le[8][256];

int libcrc32c_mod_init(void);
void libcrc32c_mod_fini(void);

__END_DECLS

static inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return __crc32c_le_shift(crc1, len2) ^ crc2;
}
