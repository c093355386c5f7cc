// Parsing of hardware addresses.
#include <orvex/net_utils.h>
#include <orvex/ctype.h>
#include <orvex/hex.h>
#include <orvex/string.h>

bool mac_pton(const char *s, u8 *mac)
{
	// Two digits per byte and a ":" between bytes.
	constexpr size_t maxlen = ETH_ALEN * 3 - 1;

	if (strnlen(s, maxlen) < maxlen)
		return false;

	// Check the whole text first, so a bad one leaves mac as it was.
	for (int i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = (u8)((hex_to_bin((unsigned char)s[i * 3]) << 4) |
			      hex_to_bin((unsigned char)s[i * 3 + 1]));
	return true;
}
