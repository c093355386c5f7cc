// Parsing of hardware addresses.
#pragma once
#include <orvex/types.h>

constexpr int ETH_ALEN = 6;

__BEGIN_DECLS
// Parses "xx:xx:xx:xx:xx:xx" (hex digits in either case) into the 6 bytes at mac. False, with
// mac untouched, when the first 17 characters do not have that form; what follows them is not
// examined.
bool mac_pton(const char *s, u8 *mac);
__END_DECLS
