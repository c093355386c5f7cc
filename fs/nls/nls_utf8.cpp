// The "utf8" character set: one character in UTF-8, 16-bit values only.
#include <orvex/nls.h>
#include <orvex/errno.h>
#include <orvex/init.h>

namespace {

struct identity {
	unsigned char map[256];
	constexpr identity() : map()
	{
		for (int c = 0; c < 256; c++)
			map[c] = (unsigned char)c;
	}
};
constexpr identity same_case;

int uni2char(wchar_t16 uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	int n = utf32_to_utf8(uni, out, boundlen);
	if (n < 0) {
		*out = '?';
		return -EINVAL;
	}
	return n;
}

int char2uni(const unsigned char *rawstring, int boundlen, wchar_t16 *uni)
{
	u32 u;
	int n = utf8_to_utf32(rawstring, boundlen, &u);

	// Beyond the 16-bit range there is no value to give.
	if (n < 0 || u > 0xffff) {
		*uni = '?';
		return -EINVAL;
	}
	*uni = (wchar_t16)u;
	return n;
}

constinit struct nls_table table = {
	.charset = "utf8",
	.alias = nullptr,
	.uni2char = uni2char,
	.char2uni = char2uni,
	.charset2lower = same_case.map,
	.charset2upper = same_case.map,
	.owner = nullptr,
	.next = nullptr,
};

} // namespace

extern "C" int __init init_nls_utf8(void) { return register_nls(&table); }
extern "C" void exit_nls_utf8(void) { unregister_nls(&table); }
device_initcall_order(init_nls_utf8, 952);
