// The character-set registry, its built-in default table (ISO 8859-1) and the UTF-8
// conversions shared by the tables.
#include <orvex/nls.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

namespace {

// One row per UTF-8 sequence length.
struct utf8_row {
	u32 cmask, cval, shift, lmask, lval;
};
constexpr utf8_row utf8_table[] = {
	{ 0x80, 0x00, 0 * 6, 0x7f, 0 },
	{ 0xe0, 0xc0, 1 * 6, 0x7ff, 0x80 },
	{ 0xf0, 0xe0, 2 * 6, 0xffff, 0x800 },
	{ 0xf8, 0xf0, 3 * 6, 0x1fffff, 0x10000 },
	{ 0xfc, 0xf8, 4 * 6, 0x3ffffff, 0x200000 },
	{ 0xfe, 0xfc, 5 * 6, 0x7fffffff, 0x4000000 },
};

constexpr u32 UNICODE_MAX = 0x10ffff;
constexpr bool is_surrogate(u32 u) { return u >= 0xd800 && u <= 0xdfff; }

constinit DEFINE_SPINLOCK(nls_lock);
constinit struct nls_table *tables;

// The case tables of ISO 8859-1 as this table sees it: only A to Z and a to z change.
struct ascii_case {
	unsigned char lower[256];
	unsigned char upper[256];
	constexpr ascii_case() : lower(), upper()
	{
		for (int c = 0; c < 256; c++) {
			lower[c] = (unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
			upper[c] = (unsigned char)(c >= 'a' && c <= 'z' ? c - 32 : c);
		}
	}
};
constexpr ascii_case default_case;

int default_uni2char(wchar_t16 uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	if (uni > 0xff)
		return -EINVAL;
	*out = (unsigned char)uni;
	return 1;
}

int default_char2uni(const unsigned char *rawstring, int boundlen, wchar_t16 *uni)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	*uni = *rawstring;
	// Byte 0 has no mapping.
	return *uni ? 1 : -EINVAL;
}

constinit struct nls_table default_table = {
	.charset = "default",
	.alias = nullptr,
	.uni2char = default_uni2char,
	.char2uni = default_char2uni,
	.charset2lower = default_case.lower,
	.charset2upper = default_case.upper,
	.owner = nullptr,
	.next = nullptr,
};

struct nls_table *find_nls(const char *charset)
{
	spin_guard guard(&nls_lock);
	for (struct nls_table *nls = tables; nls; nls = nls->next) {
		if (!strcmp(nls->charset, charset) || (nls->alias && !strcmp(nls->alias, charset)))
			return try_module_get(nls->owner) ? nls : nullptr;
	}
	return nullptr;
}

} // namespace

extern "C" {

int utf8_to_utf32(const u8 *s, int inlen, u32 *pu)
{
	u32 c0 = *s, l = c0;
	int nc = 0;

	for (const utf8_row &t : utf8_table) {
		nc++;
		if ((c0 & t.cmask) == t.cval) {
			l &= t.lmask;
			if (l < t.lval || l > UNICODE_MAX || is_surrogate(l))
				return -EILSEQ;
			*pu = l;
			return nc;
		}
		if (inlen <= nc)
			return -EOVERFLOW;
		s++;
		u32 c = (u32)(*s ^ 0x80) & 0xff;
		if (c & 0xc0)
			return -EILSEQ;
		l = (l << 6) | c;
	}
	return -EILSEQ;
}

int utf32_to_utf8(u32 u, u8 *s, int maxout)
{
	if (!s)
		return 0;
	if (u > UNICODE_MAX || is_surrogate(u))
		return -EILSEQ;
	int nc = 0;
	for (const utf8_row &t : utf8_table) {
		nc++;
		if (u <= t.lmask) {
			if (nc > maxout)
				return -EOVERFLOW;
			u32 c = t.shift;
			*s = (u8)(t.cval | (u >> c));
			while (c > 0) {
				c -= 6;
				*++s = (u8)(0x80 | ((u >> c) & 0x3f));
			}
			return nc;
		}
	}
	return -EILSEQ;
}

int __register_nls(struct nls_table *nls, struct module *owner)
{
	if (nls->next)
		return -EBUSY;
	nls->owner = owner;
	spin_guard guard(&nls_lock);
	for (struct nls_table *p = tables; p; p = p->next)
		if (p == nls)
			return -EBUSY;
	nls->next = tables;
	tables = nls;
	return 0;
}

int unregister_nls(struct nls_table *nls)
{
	spin_guard guard(&nls_lock);
	for (struct nls_table **p = &tables; *p; p = &(*p)->next) {
		if (*p == nls) {
			*p = nls->next;
			nls->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

struct nls_table *load_nls(const char *charset)
{
	struct nls_table *nls = find_nls(charset);

	if (nls)
		return nls;
	if (request_module("nls_%s", charset) == 0)
		nls = find_nls(charset);
	return nls;
}

void unload_nls(struct nls_table *nls)
{
	if (nls)
		module_put(nls->owner);
}

struct nls_table *load_nls_default(void)
{
	struct nls_table *nls = load_nls("utf8");

	return nls ? nls : &default_table;
}

} // extern "C"
