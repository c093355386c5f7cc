// The single-byte character sets: the Unicode value of each byte (0 below 0x80 means the
// byte itself, when the table keeps ASCII), and the case tables built from their pairs.
#pragma once
#include <orvex/nls.h>
#include <orvex/errno.h>

namespace nls_single_byte {

// N is the number of high bytes (0x80 and up) with a mapping given in high; pairs lists
// upper and lower case partners among the high bytes, ending with a 0 entry.
template <unsigned int N> struct table {
	u16 to_uni[256];
	unsigned char lower[256];
	unsigned char upper[256];

	constexpr table(const u16 *high, const unsigned char (*pairs)[2]) : to_uni(), lower(), upper()
	{
		for (unsigned int c = 0; c < 0x80; c++) {
			to_uni[c] = (u16)c;
			lower[c] = (unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
			upper[c] = (unsigned char)(c >= 'a' && c <= 'z' ? c - 32 : c);
		}
		for (unsigned int c = 0; c < N; c++)
			to_uni[0x80 + c] = high[c];
		for (; pairs && pairs[0][0]; pairs++) {
			lower[pairs[0][0]] = pairs[0][1];
			upper[pairs[0][1]] = pairs[0][0];
		}
	}

	int char2uni(const unsigned char *raw, int boundlen, wchar_t16 *uni) const
	{
		if (boundlen <= 0)
			return -ENAMETOOLONG;
		*uni = to_uni[*raw];
		return *uni ? 1 : -EINVAL;
	}

	int uni2char(wchar_t16 uni, unsigned char *out, int boundlen) const
	{
		if (boundlen <= 0)
			return -ENAMETOOLONG;
		if (uni && uni < 0x80) {
			*out = (unsigned char)uni;
			return 1;
		}
		for (unsigned int c = 0x80; c < 0x80 + N; c++) {
			if (to_uni[c] == uni) {
				*out = (unsigned char)c;
				return 1;
			}
		}
		return -EINVAL;
	}
};

} // namespace nls_single_byte
