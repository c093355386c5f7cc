// Character-set tables: a registry of byte-to-Unicode tables and the UTF-8 conversions.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

struct module;
typedef u16 wchar_t16;

struct nls_table {
	const char *charset;
	const char *alias;
	// One 16-bit Unicode value to bytes: the byte count or a negative error.
	int (*uni2char)(wchar_t16 uni, unsigned char *out, int boundlen);
	// Bytes to one 16-bit Unicode value: the bytes used or a negative error.
	int (*char2uni)(const unsigned char *rawstring, int boundlen, wchar_t16 *uni);
	const unsigned char *charset2lower;
	const unsigned char *charset2upper;
	struct module *owner;
	struct nls_table *next;
};

__BEGIN_DECLS
int __register_nls(struct nls_table *nls, struct module *owner);
int unregister_nls(struct nls_table *nls);
struct nls_table *load_nls(const char *charset);
void unload_nls(struct nls_table *nls);
struct nls_table *load_nls_default(void);
// One UTF-8 sequence of at most inlen bytes: its length, -EILSEQ or -EOVERFLOW.
int utf8_to_utf32(const u8 *s, int inlen, u32 *pu);
// The UTF-8 form of u in at most maxout bytes: its length, -EILSEQ or -EOVERFLOW.
int utf32_to_utf8(u32 u, u8 *s, int maxout);
__END_DECLS

#define register_nls(nls) __register_nls((nls), nullptr)
