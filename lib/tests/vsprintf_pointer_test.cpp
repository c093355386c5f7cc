// The "%p" extensions: one table per converter family. Network-address and UUID texts were
// produced by Python's ipaddress and uuid modules from the same bytes.
#include "testing/ktest/ktest.h"
#include "lib/tests/log_watch.h"
#include "lib/vsprintf.h"
#include <orvex/blkdev.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/hex.h>
#include <orvex/ioport.h>
#include <orvex/kallsyms.h>
#include <orvex/rtc.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <uapi/in.h>

extern const struct ktest_suite ktest_suite_vsprintf;

namespace {

char out[256];

int fmt_into(size_t size, const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vsnprintf(out, size, fmt, args);
	va_end(args);
	return r;
}

void expect(struct ktest *t, int line, const char *fmt, int r, const char *want)
{
	if (r != (int)strlen(want) || strcmp(out, want))
		ktest_fail(t, __FILE__, line, "\"%s\": got %d \"%s\", expected \"%s\"", fmt, r, out,
			   want);
}

#define EXPECT_P(want, fmt, ...) expect(t, __LINE__, fmt, fmt_into(sizeof(out), fmt, __VA_ARGS__), want)

struct ip6_case {
	const char *hex; // the 16 bytes
	const char *plain, *compressed;
};

} // namespace

KTEST(vsprintf, ip4)
{
	static const u8 a[4] = { 192, 168, 1, 10 };
	static const struct {
		const char *fmt, *want;
	} rows[] = {
		{ "%pI4", "192.168.1.10" },    { "%pi4", "192.168.001.010" },
		{ "%pI4n", "192.168.1.10" },   { "%pI4b", "192.168.1.10" },
		{ "%pI4h", "10.1.168.192" },   { "%pI4l", "10.1.168.192" },
		{ "%16pI4|", "    192.168.1.10|" }, { "%pI5", "(%pI?)" }, { "%pi", "(%pi?)" },
	};

	for (const auto &row : rows)
		EXPECT_P(row.want, row.fmt, a);
	EXPECT_P("(null)", "%pI4", (void *)nullptr);
}

KTEST(vsprintf, ip6)
{
	static const ip6_case rows[] = {
		{ "00000000000000000000000000000000", "0000:0000:0000:0000:0000:0000:0000:0000", "::" },
		{ "00000000000000000000000000000001", "0000:0000:0000:0000:0000:0000:0000:0001", "::1" },
		{ "00010000000000000000000000000000", "0001:0000:0000:0000:0000:0000:0000:0000", "1::" },
		{ "00000000000000000000ffff01020304", "0000:0000:0000:0000:0000:ffff:0102:0304", "::ffff:1.2.3.4" },
		{ "20010db8000000000000000000000001", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1" },
		{ "20010db8000000010000000000000001", "2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1" },
		// A lone zero group stays "0".
		{ "00010000000200030004000500060007", "0001:0000:0002:0003:0004:0005:0006:0007", "1:0:2:3:4:5:6:7" },
		// The longest run wins; the leftmost of equal runs.
		{ "00010000000000020000000000000003", "0001:0000:0000:0002:0000:0000:0000:0003", "1:0:0:2::3" },
		{ "00010000000000020000000000030004", "0001:0000:0000:0002:0000:0000:0003:0004", "1::2:0:0:3:4" },
		{ "fe800000000000000001000000000002", "fe80:0000:0000:0000:0001:0000:0000:0002", "fe80::1:0:0:2" },
		{ "ff0200000000000000000002ff000000", "ff02:0000:0000:0000:0000:0002:ff00:0000", "ff02::2:ff00:0" },
	};

	for (const auto &row : rows) {
		u8 addr[16];
		KTEST_ASSERT_EQ(t, hex2bin(addr, row.hex, sizeof(addr)), 0);
		EXPECT_P(row.plain, "%pI6", addr);
		EXPECT_P(row.compressed, "%pI6c", addr);
		char plain_i[40];
		char *q = plain_i;
		for (const char *c = row.plain; *c; c++) {
			if (*c != ':')
				*q++ = *c;
		}
		*q = '\0';
		EXPECT_P(plain_i, "%pi6", addr);
	}
}

KTEST(vsprintf, ip_socket_addresses)
{
	struct sockaddr_in sin = {};
	struct sockaddr_in6 sin6 = {};

	sin.sin_family = AF_INET;
	sin.sin_port = __builtin_bswap16(8080);
	sin.sin_addr.s_addr = 0x0a01a8c0; // 192.168.1.10 in network order
	EXPECT_P("192.168.1.10", "%pIS", &sin);
	EXPECT_P("192.168.1.10:8080", "%pISp", &sin);
	EXPECT_P("10.1.168.192:8080", "%pISph", &sin);

	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = __builtin_bswap16(443);
	sin6.sin6_flowinfo = __builtin_bswap32(0xf0012345); // the top four bits are not the label
	sin6.sin6_scope_id = 3;
	KTEST_ASSERT_EQ(t, hex2bin(sin6.sin6_addr.s6_addr, "20010db8000000000000000000000001", 16), 0);
	EXPECT_P("[2001:db8::1]:443", "%pISpc", &sin6);
	EXPECT_P("2001:db8::1", "%pISc", &sin6);
	EXPECT_P("2001:0db8:0000:0000:0000:0000:0000:0001", "%pIS", &sin6);
	EXPECT_P("[2001:db8::1]:443/74565%3", "%pISpfsc", &sin6);
	EXPECT_P("[20010db8000000000000000000000001]:443", "%piSpc", &sin6);

	sin.sin_family = 1;
	EXPECT_P("(einval)", "%pIS", &sin);
}

KTEST(vsprintf, uuids)
{
	u8 b[16];
	for (int i = 0; i < 16; i++)
		b[i] = (u8)(0x10 + i);
	static const struct {
		const char *fmt, *want;
	} rows[] = {
		{ "%pU", "10111213-1415-1617-1819-1a1b1c1d1e1f" },
		{ "%pUb", "10111213-1415-1617-1819-1a1b1c1d1e1f" },
		{ "%pUB", "10111213-1415-1617-1819-1A1B1C1D1E1F" },
		{ "%pUl", "13121110-1514-1716-1819-1a1b1c1d1e1f" },
		{ "%pUL", "13121110-1514-1716-1819-1A1B1C1D1E1F" },
	};

	for (const auto &row : rows)
		EXPECT_P(row.want, row.fmt, b);
}

KTEST(vsprintf, mac_addresses)
{
	static const u8 mac[6] = { 0x00, 0x1b, 0x21, 0xaa, 0x0f, 0xfe };
	static const struct {
		const char *fmt, *want;
	} rows[] = {
		{ "%pM", "00:1b:21:aa:0f:fe" }, { "%pMR", "fe:0f:aa:21:1b:00" },
		{ "%pMF", "00-1b-21-aa-0f-fe" }, { "%pm", "001b21aa0ffe" },
		{ "%pmR", "fe0faa211b00" },	 { "%20pM|", "   00:1b:21:aa:0f:fe|" },
	};

	for (const auto &row : rows)
		EXPECT_P(row.want, row.fmt, mac);
}

KTEST(vsprintf, hex_buffers)
{
	u8 bytes[80];
	for (int i = 0; i < 80; i++)
		bytes[i] = (u8)i;

	EXPECT_P("", "%*ph", 0, (void *)nullptr);
	EXPECT_P("(null)", "%*ph", 2, (void *)nullptr);
	EXPECT_P("00", "%ph", bytes + 0);
	EXPECT_P("00 01 02", "%*ph", 3, bytes);
	EXPECT_P("00:01:02", "%*phC", 3, bytes);
	EXPECT_P("00-01-02", "%*phD", 3, bytes);
	EXPECT_P("000102", "%*phN", 3, bytes);
	// At most 64 bytes.
	int r = fmt_into(sizeof(out), "%*phN", 65, bytes);
	KTEST_EXPECT_EQ(t, r, 128);
	KTEST_EXPECT_EQ(t, strncmp(out + 124, "3e3f", 5), 0);
}

KTEST(vsprintf, bitmaps)
{
	static const unsigned long map[2] = { 0x00000000f00000f1UL, 0x3UL };
	static const struct {
		int bits;
		const char *hex, *list;
	} rows[] = {
		{ 0, "", "" },
		{ 4, "1", "0" },
		{ 8, "f1", "0,4-7" },
		{ 32, "f00000f1", "0,4-7,28-31" },
		{ 36, "0,f00000f1", "0,4-7,28-31" },
		{ 66, "3,00000000,f00000f1", "0,4-7,28-31,64-65" },
	};

	for (const auto &row : rows) {
		EXPECT_P(row.hex, "%*pb", row.bits, map);
		EXPECT_P(row.list, "%*pbl", row.bits, map);
	}
	static const unsigned long empty[1] = {};
	EXPECT_P("", "%*pbl", 64, empty);
}

KTEST(vsprintf, resources)
{
	static const struct {
		struct resource res;
		const char *fmt, *want;
	} rows[] = {
		{ { 0, 0xfff, nullptr, IORESOURCE_MEM | IORESOURCE_UNSET }, "%pR",
		  "[mem size 0x00001000]" },
		{ { 0x3f8, 0x3ff, nullptr, IORESOURCE_IO }, "%pR", "[io  0x03f8-0x03ff]" },
		{ { 0xfe000000, 0xfe0fffff, nullptr,
		    IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW },
		  "%pR", "[mem 0xfe000000-0xfe0fffff 64bit pref window]" },
		{ { 9, 9, nullptr, IORESOURCE_IRQ | IORESOURCE_DISABLED }, "%pR", "[irq 9 disabled]" },
		{ { 0, 0xff, nullptr, IORESOURCE_BUS }, "%pR", "[bus 00-ff]" },
		{ { 0x3f8, 0x3ff, nullptr, IORESOURCE_IO }, "%pr", "[io  0x03f8-0x03ff flags 0x100]" },
		{ { 1, 2, nullptr, 0 }, "%pR", "[??? 0x00000001-0x00000002 flags 0x0]" },
	};

	for (const auto &row : rows)
		EXPECT_P(row.want, row.fmt, &row.res);
}

KTEST(vsprintf, error_names_and_fixed_texts)
{
	EXPECT_P("-ENOMEM", "%pe", ERR_PTR(-12));
	EXPECT_P("-4095", "%pe", ERR_PTR(-4095));
	EXPECT_P("   -ENOMEM", "%10pe", ERR_PTR(-12));
	EXPECT_P("(%pN?)", "%pN", (void *)16);
	EXPECT_P("(%pO?)", "%pO", (void *)16);
	EXPECT_P("(%pOF?)", "%pOF", (void *)16);
	EXPECT_P("(%pf?)", "%pf", (void *)16);
	EXPECT_P("(%p4?)", "%p4", (void *)16);
	EXPECT_P("(%pt?)", "%pt", (void *)16);
	EXPECT_P("(%pG?)", "%pGx", (void *)&out);
	EXPECT_P("(einval)", "%pk", (void *)"x");
	EXPECT_P("abc", "%pks", (void *)"abc");
	EXPECT_P("(efault)", "%pus", (void *)0x1000);
	u64 features = 0x123456789abcdefULL;
	EXPECT_P("0x0123456789abcdef", "%pNF", &features);
	EXPECT_P("0x0123456789abcdef", "%pa", &features);
	EXPECT_P("0x0123456789abcdef", "%pad", &features);
}

KTEST(vsprintf, rust_format_warns_once)
{
	log_watch log;

	EXPECT_P("(%pA?)", "%pA", (void *)16);
	EXPECT_P("(%pA?)", "%pA", (void *)16);
	KTEST_EXPECT_EQ(t, log.count("Please remove %pA from non-Rust code"), 1);
}

KTEST(vsprintf, fourcc)
{
	static const struct {
		u32 v;
		const char *want;
	} rows[] = {
		{ 0x34325241, "AR24 little-endian (0x34325241)" },
		{ 0xb4325241, "AR24 big-endian (0xb4325241)" },
		{ 0x00010241, "A... little-endian (0x00010241)" },
	};

	for (const auto &row : rows)
		EXPECT_P(row.want, "%p4cc", &row.v);
}

KTEST(vsprintf, times)
{
	static const struct rtc_time tm = { 5, 4, 3, 2, 0, 124 };
	s64 secs = 1700000000; // 2023-11-14 22:13:20 UTC

	EXPECT_P("2024-01-02T03:04:05", "%ptR", &tm);
	EXPECT_P("2024-01-02", "%ptRd", &tm);
	EXPECT_P("03:04:05", "%ptRt", &tm);
	EXPECT_P("2024-01-02 03:04:05", "%ptRs", &tm);
	EXPECT_P("0124-00-02T03:04:05", "%ptRr", &tm);
	EXPECT_P("2023-11-14T22:13:20", "%ptT", &secs);
	EXPECT_P("2023-11-14 22:13:20", "%ptTs", &secs);
}

KTEST(vsprintf, flag_names)
{
	unsigned long pflags = (1UL << 0) | (1UL << 5) | (2UL << 62);
	unsigned long zone_only = 1UL << 62;
	u32 gfp = GFP_KERNEL | __GFP_ZERO;
	u32 odd = __GFP_NOWARN | (1u << 30);
	u32 none = 0;
	unsigned long vma = 0x3 | 0x10000000000UL | (1UL << 50);

	EXPECT_P("0x8000000000000021(locked|lru|zone=2)", "%pGp", &pflags);
	EXPECT_P("0x4000000000000000(zone=1)", "%pGp", &zone_only);
	EXPECT_P("GFP_KERNEL|__GFP_ZERO", "%pGg", &gfp);
	EXPECT_P("__GFP_NOWARN|0x40000000", "%pGg", &odd);
	EXPECT_P("", "%pGg", &none);
	EXPECT_P("read|write|droppable|0x4000000000000", "%pGv", &vma);
}

namespace {

// "[%pV]" whose format "{%pV|%s}" nests the caller's format a second time.
int nested_outer(size_t size, ...)
{
	va_list a;
	va_start(a, size);
	struct va_format mid = { "{%pV|%s}", &a };
	int r = fmt_into(size, "[%pV]", &mid);
	va_end(a);
	return r;
}

int nested(size_t size, const char *f, ...)
{
	va_list b;
	va_start(b, f);
	struct va_format in = { f, &b };
	int r = nested_outer(size, &in, "tail");
	va_end(b);
	return r;
}

} // namespace

KTEST(vsprintf, nested_formats)
{
	const char *want = "[{<42-ab>|tail}]";

	KTEST_EXPECT_EQ(t, nested(sizeof(out), "<%d-%s>", 42, "ab"), (int)strlen(want));
	KTEST_EXPECT_STREQ(t, out, want);
	// Into a full buffer the length still counts the whole nested text.
	memset(out, 'z', sizeof(out));
	KTEST_EXPECT_EQ(t, nested(4, "<%d-%s>", 42, "ab"), (int)strlen(want));
	KTEST_EXPECT_STREQ(t, out, "[{<");
	EXPECT_P("(null)", "%pV", (void *)nullptr);
}

KTEST(vsprintf, escaped_strings)
{
	static const char s[] = "a\tb\"\\\x01";
	static const struct {
		const char *fmt, *want;
	} rows[] = {
		{ "%*pE", "a\\tb\"\\\\001" }, // printable bytes pass
		{ "%*pEs", "a\\tb\"\\\x01" },
		{ "%*pEh", "\\x61\\x09\\x62\\x22\\x5c\\x01" },
	};

	for (const auto &row : rows)
		EXPECT_P(row.want, row.fmt, 6, s);
	EXPECT_P("", "%*pE", 0, (void *)nullptr);
}

KTEST(vsprintf, symbols)
{
	char want[KSYM_SYMBOL_LEN];
	unsigned long size, offset;
	unsigned long fn = (unsigned long)&kallsyms_lookup_name;

	KTEST_ASSERT_TRUE(t, kallsyms_lookup_size_offset(fn, &size, &offset));
	snprintf(want, sizeof(want), "kallsyms_lookup_name+0x0/%#lx", size);
	EXPECT_P(want, "%pS", (void *)fn);
	EXPECT_P("kallsyms_lookup_name", "%ps", (void *)fn);
	snprintf(want, sizeof(want), "kallsyms_lookup_name+0x4/%#lx", size);
	EXPECT_P(want, "%pS", (void *)(fn + 4));
	EXPECT_P(want, "%pSb", (void *)(fn + 4));
	// A return address just past the end names the function it returns into.
	snprintf(want, sizeof(want), "kallsyms_lookup_name+%#lx/%#lx", size, size);
	EXPECT_P(want, "%pB", (void *)(fn + size));
	EXPECT_P(want, "%pBb", (void *)(fn + size));
	EXPECT_P("0x10", "%pS", (void *)16);
	snprintf(want, sizeof(want), "%40s|", "kallsyms_lookup_name");
	EXPECT_P(want, "%40ps|", (void *)fn);
}

KTEST(vsprintf, dentries_files_and_disks)
{
	static struct dentry root, etc, sub, leaf;
	root = { 0, &root, { { { 0, 1 } }, (const unsigned char *)"/" } };
	etc = { 0, &root, { { { 0, 3 } }, (const unsigned char *)"etc" } };
	sub = { 0, &etc, { { { 0, 3 } }, (const unsigned char *)"ssh" } };
	leaf = { 0, &sub, { { { 0, 6 } }, (const unsigned char *)"config" } };
	static const struct {
		const char *fmt;
		const struct dentry *d;
		const char *want;
	} rows[] = {
		{ "%pd", &leaf, "config" },	     { "%pd2", &leaf, "ssh/config" },
		{ "%pd3", &leaf, "etc/ssh/config" }, { "%pd4", &leaf, "/etc/ssh/config" },
		{ "%pd2", &etc, "/etc" },	     { "%pd", &root, "/" },
		{ "%pd4", &etc, "/etc" },	     { "%.6pd3", &leaf, "etc/ss" },
		{ "%12pd|", &etc, "         etc|" },
	};

	for (const auto &row : rows)
		EXPECT_P(row.want, row.fmt, row.d);
	static struct dentry broken;
	broken = { 0, (struct dentry *)nullptr, { { { 0, 1 } }, (const unsigned char *)"x" } };
	EXPECT_P("(null)", "%pd2", &broken);

	static struct file f;
	f = {};
	f.f_path = { nullptr, &leaf };
	EXPECT_P("ssh/config", "%pD2", &f);
	EXPECT_P("(null)", "%pD", (void *)nullptr);

	struct gendisk sda = { 8, 0, "sda" }, nvme = { 259, 0, "nvme0n1" };
	struct block_device whole = { 0, 0, &sda }, part = { 2048, 3, &sda },
			    nvme_part = { 2048, 2, &nvme };
	EXPECT_P("sda", "%pg", &whole);
	EXPECT_P("sda3", "%pg", &part);
	EXPECT_P("nvme0n1p2", "%pg", &nvme_part);
	EXPECT_P("(efault)", "%pg", (void *)16);
}
