// Path names: the embedded and separate-header forms at their boundaries, the errors of the
// copy, and the name hash agreeing between its three entry points.
#include "../../testing/ktest/ktest.h"
#include "../internal.h"
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(names, KTEST_LATE);

namespace {

// The bounded string copy of the user-copy contract, over kernel memory: the length copied
// without the NUL, or count when no NUL came within count bytes.
long kernel_strncpy(char *dst, const char *src, long count)
{
	for (long i = 0; i < count; i++) {
		dst[i] = src[i];
		if (!src[i])
			return i;
	}
	return count;
}

long faulting_copy(char *, const char *, long) { return -EFAULT; }

// A string of n 'a's (with its NUL when terminated) in a buffer of 4097 bytes.
char *make_name(size_t n, bool terminated)
{
	char *s = static_cast<char *>(kmalloc(4097, GFP_KERNEL));
	if (!s)
		return nullptr;
	memset(s, 'a', 4097);
	if (terminated)
		s[n] = 0;
	return s;
}

} // namespace

KTEST(names, user_name_forms_and_limits)
{
	static const struct {
		size_t len;
		bool terminated;
		long err;
		bool embedded;
	} rows[] = {
		{ 1, true, 0, true },	    { 4063, true, 0, true },
		{ 4064, true, 0, false },   { 4095, true, 0, false },
		{ 4096, false, -ENAMETOOLONG, false },
	};
	for (const auto &row : rows) {
		char *s = make_name(row.len, row.terminated);
		KTEST_ASSERT_TRUE(t, s != nullptr);
		struct filename *f = __getname_copy(s, 0, kernel_strncpy);
		if (row.err) {
			KTEST_EXPECT_EQ(t, PTR_ERR(f), row.err);
		} else {
			KTEST_ASSERT_TRUE(t, !IS_ERR(f));
			KTEST_EXPECT_EQ(t, strlen(f->name), row.len);
			KTEST_EXPECT_EQ(t, f->name == f->iname, row.embedded);
			KTEST_EXPECT_TRUE(t, f->uptr == s);
			KTEST_EXPECT_EQ(t, atomic_read(&f->refcnt), 1);
			putname(f);
		}
		kfree(s);
	}
}

KTEST(names, empty_names_and_faults)
{
	struct filename *f = __getname_copy("", 0, kernel_strncpy);
	KTEST_EXPECT_EQ(t, PTR_ERR(f), -ENOENT);
	f = __getname_copy("", LOOKUP_ALLOW_EMPTY, kernel_strncpy);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->name[0], 0);
	putname(f);
	KTEST_EXPECT_EQ(t, PTR_ERR(__getname_copy("x", 0, faulting_copy)), -EFAULT);
	// With no user memory yet, the user entry point reports the copy's fault.
	KTEST_EXPECT_EQ(t, PTR_ERR(getname_uflags("x", AT_EMPTY_PATH)), -EFAULT);
	// Error pointers are ignored.
	putname((struct filename *)ERR_PTR(-ENOENT));
}

KTEST(names, kernel_names)
{
	static const struct {
		size_t len;
		long err;
		bool embedded;
	} rows[] = {
		{ 0, 0, true }, { 4063, 0, true }, { 4064, 0, false }, { 4095, 0, false },
		{ 4096, -ENAMETOOLONG, false },
	};
	for (const auto &row : rows) {
		char *s = make_name(row.len, true);
		KTEST_ASSERT_TRUE(t, s != nullptr);
		struct filename *f = getname_kernel(s);
		if (row.err) {
			KTEST_EXPECT_EQ(t, PTR_ERR(f), row.err);
		} else {
			KTEST_ASSERT_TRUE(t, !IS_ERR(f));
			KTEST_EXPECT_EQ(t, strlen(f->name), row.len);
			KTEST_EXPECT_EQ(t, f->name == f->iname, row.embedded);
			KTEST_EXPECT_TRUE(t, f->uptr == nullptr);
			atomic_inc(&f->refcnt);
			putname(f); // one reference left: still readable
			KTEST_EXPECT_EQ(t, strlen(f->name), row.len);
			putname(f);
		}
		kfree(s);
	}
}

// The hash as the algorithm defines it, byte by byte: the reference the word-at-a-time
// forms must agree with.
static u32 reference_hash(u64 salt, const unsigned char *s, unsigned int n)
{
	u64 x = 0, y = salt;
	unsigned int i = 0;
	for (; i + 8 <= n; i += 8) {
		u64 w = 0;
		for (int b = 0; b < 8; b++)
			w |= (u64)s[i + b] << (8 * b);
		x ^= w;
		y ^= x;
		x = (x << 12) | (x >> 52);
		x += y;
		y = (y << 45) | (y >> 19);
		y *= 9;
	}
	u64 w = 0;
	for (unsigned int b = 0; i + b < n; b++)
		w |= (u64)s[i + b] << (8 * b);
	x ^= w;
	y ^= x * 0x61C8864680B583EBull;
	y *= 0x61C8864680B583EBull;
	return (u32)(y >> 32);
}

KTEST(names, hash_entry_points_agree)
{
	// Names placed against the end of a page, so the word loads meet the page edge too.
	char *page = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, page != nullptr);
	unsigned int lens[24] = { 0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 39, 40, 63 };
	for (int i = 14; i < 24; i++)
		lens[i] = 1 + get_random_u32() % 200;
	const void *salt = page + 123;
	for (unsigned int n : lens) {
		for (int at_edge = 0; at_edge < 2; at_edge++) {
			char *base = reinterpret_cast<char *>(
				((unsigned long)page + 4096) & ~4095UL);
			char *s = at_edge ? base - n - 1 : base + 64;
			for (unsigned int i = 0; i < n; i++) {
				s[i] = (char)(get_random_u32() % 255 + 1);
				if (s[i] == '/')
					s[i] = 'q';
			}
			s[n] = 0;
			u32 want = reference_hash((u64)(unsigned long)salt,
						  reinterpret_cast<const unsigned char *>(s), n);
			KTEST_EXPECT_EQ(t, full_name_hash(salt, s, n), want);
			u64 hl = hashlen_string(salt, s);
			KTEST_EXPECT_EQ(t, hashlen_len(hl), n);
			KTEST_EXPECT_EQ(t, hashlen_hash(hl), want);
			// The walk's hash ends at '/' as well as at the NUL.
			char c = s[n];
			s[n] = '/';
			struct qstr q;
			u64 word;
			const char *end = hash_name(salt, s, &q, &word);
			KTEST_EXPECT_TRUE(t, end == s + n);
			KTEST_EXPECT_EQ(t, q.len, n);
			KTEST_EXPECT_EQ(t, q.hash, want);
			s[n] = c;
		}
	}
	kfree(page);
}

KTEST(names, dot_components)
{
	static const struct {
		const char *name;
		u64 word;
		unsigned int len;
	} rows[] = {
		{ ".", DOT_WORD, 1 },	     { "..", DOTDOT_WORD, 2 },  { "./x", DOT_WORD, 1 },
		{ "../y", DOTDOT_WORD, 2 }, { "...", 0x2e2e2e, 3 },     { ".x", 0x782e, 2 },
		{ "abcdefgh", 0, 8 },
	};
	for (const auto &row : rows) {
		struct qstr q;
		u64 word;
		hash_name(nullptr, row.name, &q, &word);
		KTEST_EXPECT_EQ(t, word, row.word);
		KTEST_EXPECT_EQ(t, q.len, row.len);
		bool dot = word == DOT_WORD || word == DOTDOT_WORD;
		KTEST_EXPECT_EQ(t, dot, row.word == DOT_WORD || row.word == DOTDOT_WORD);
	}
}
