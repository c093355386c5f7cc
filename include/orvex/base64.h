// Base64 with the standard alphabet and "=" padding.
#pragma once
#include <orvex/kernel.h>
#include <orvex/types.h>

// Characters that base64_encode() writes for nbytes bytes.
#define BASE64_CHARS(nbytes) (DIV_ROUND_UP((nbytes), 3) * 4)

__BEGIN_DECLS
// Writes BASE64_CHARS(srclen) characters, no NUL; returns their number (0 for srclen 0 or
// negative).
int base64_encode(const u8 *src, int srclen, char *dst);
// Returns the number of bytes written, or -1 for a character outside the alphabet or when the
// bits left over at the end are not all zero. Padding is optional.
int base64_decode(const char *src, int srclen, u8 *dst);
__END_DECLS
