// The "ascii" character set: bytes 0x00 to 0x7f are themselves, nothing above.
#include <orvex/nls.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include "fs/nls/nls_single_byte.h"

namespace {

constexpr nls_single_byte::table<0> ascii_map(nullptr, nullptr);

int uni2char(wchar_t16 uni, unsigned char *out, int boundlen)
{
	return ascii_map.uni2char(uni, out, boundlen);
}

int char2uni(const unsigned char *rawstring, int boundlen, wchar_t16 *uni)
{
	return ascii_map.char2uni(rawstring, boundlen, uni);
}

constinit struct nls_table table = {
	.charset = "ascii",
	.alias = nullptr,
	.uni2char = uni2char,
	.char2uni = char2uni,
	.charset2lower = ascii_map.lower,
	.charset2upper = ascii_map.upper,
	.owner = nullptr,
	.next = nullptr,
};

} // namespace

extern "C" int __init init_nls_ascii(void) { return register_nls(&table); }
extern "C" void exit_nls_ascii(void) { unregister_nls(&table); }
device_initcall_order(init_nls_ascii, 951);
