// Path names copied in from callers (the filename record and the names cache) and the one
// hash function that names a directory entry, computed a machine word at a time.
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern "C" long strncpy_from_user(char *dst, const char *src, long count);
#include <orvex/bug.h>
#include "internal.h"

static_assert(sizeof(struct filename) == 32);
static_assert(offsetof(struct filename, iname) == 32);

constexpr unsigned int PATH_MAX_LEN = 4096;

constinit struct kmem_cache *names_cachep = nullptr;

static struct filename *names_alloc(void)
{
	return static_cast<struct filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
}
static void names_free(void *p) { kmem_cache_free(names_cachep, p); }

void names_cache_init(void)
{
	names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX_LEN, 0, SLAB_PANIC, 0,
						 PATH_MAX_LEN, nullptr);
}

// The copy of getname_flags, over a bounded string copy of the caller's choice (the user
// copy for system calls; the tests give a kernel copy to reach the same paths).
struct filename *__getname_copy(const char *filename, int flags,
				long (*copy)(char *dst, const char *src, long count))
{
	struct filename *result = names_alloc();
	char *kname;
	long len;

	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);
	kname = const_cast<char *>(result->iname);
	result->name = kname;
	len = copy(kname, filename, EMBEDDED_NAME_MAX);
	if (len < 0) {
		names_free(result);
		return (struct filename *)ERR_PTR(len);
	}
	if (len == EMBEDDED_NAME_MAX) {
		// No NUL within the inline space: the whole buffer takes the text and the header
		// moves to a small record of its own.
		struct filename *tmp =
			static_cast<struct filename *>(kzalloc(sizeof(*tmp) + 1, GFP_KERNEL));
		if (!tmp) {
			names_free(result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		kname = reinterpret_cast<char *>(result);
		tmp->name = kname;
		result = tmp;
		len = copy(kname, filename, PATH_MAX_LEN);
		if (len < 0) {
			names_free(kname);
			kfree(result);
			return (struct filename *)ERR_PTR(len);
		}
		if (len == PATH_MAX_LEN) {
			names_free(kname);
			kfree(result);
			return (struct filename *)ERR_PTR(-ENAMETOOLONG);
		}
	}
	if (!len && !(flags & LOOKUP_ALLOW_EMPTY)) {
		if (result->name != result->iname) {
			names_free(const_cast<char *>(result->name));
			kfree(result);
		} else {
			names_free(result);
		}
		return (struct filename *)ERR_PTR(-ENOENT);
	}
	atomic_set(&result->refcnt, 1);
	result->uptr = filename;
	result->aname = nullptr;
	return result;
}

extern "C" {

// Audit keeps no records of names yet: no reuse is tried and nothing is recorded.
struct filename *getname_flags(const char *filename, int flags)
{
	return __getname_copy(filename, flags, strncpy_from_user);
}

struct filename *getname(const char *filename) { return getname_flags(filename, 0); }

struct filename *getname_uflags(const char *filename, int uflags)
{
	return getname_flags(filename, (uflags & AT_EMPTY_PATH) ? LOOKUP_ALLOW_EMPTY : 0);
}

struct filename *getname_kernel(const char *filename)
{
	size_t len = strlen(filename) + 1;
	struct filename *result = names_alloc();

	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);
	if (len <= EMBEDDED_NAME_MAX) {
		result->name = result->iname;
	} else if (len <= PATH_MAX_LEN) {
		struct filename *tmp =
			static_cast<struct filename *>(kmalloc(sizeof(*tmp) + 1, GFP_KERNEL));
		if (!tmp) {
			names_free(result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		tmp->name = reinterpret_cast<const char *>(result);
		result = tmp;
	} else {
		names_free(result);
		return (struct filename *)ERR_PTR(-ENAMETOOLONG);
	}
	memcpy(const_cast<char *>(result->name), filename, len);
	result->uptr = nullptr;
	result->aname = nullptr;
	atomic_set(&result->refcnt, 1);
	return result;
}

void putname(struct filename *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	int refcnt = atomic_read(&name->refcnt);
	if (WARN_ON_ONCE(refcnt <= 0))
		return;
	if (refcnt != 1 && !atomic_dec_and_test(&name->refcnt))
		return;
	if (name->name != name->iname) {
		names_free(const_cast<char *>(name->name));
		kfree(name);
	} else {
		names_free(name);
	}
}

} // extern "C"

// ---- The name hash ----

constexpr u64 GOLDEN_RATIO_64 = 0x61C8864680B583EBull;
constexpr u64 ONE_BYTES = 0x0101010101010101ull;
constexpr u64 HIGH_BYTES = 0x8080808080808080ull;
constexpr u64 SLASH_BYTES = 0x2F2F2F2F2F2F2F2Full;

static inline u64 rol64(u64 w, unsigned int s) { return (w << s) | (w >> (64 - s)); }

static inline void hash_mix(u64 &x, u64 &y, u64 a)
{
	x ^= a;
	y ^= x;
	x = rol64(x, 12);
	x += y;
	y = rol64(y, 45);
	y *= 9;
}

static inline u32 fold_hash(u64 x, u64 y)
{
	y ^= x * GOLDEN_RATIO_64;
	y *= GOLDEN_RATIO_64;
	return (u32)(y >> 32);
}

// The word at p. Within a page it is one load; a word that would cross into the next page is
// read byte by byte up to the first byte that can end a name (NUL, or '/' when slash is
// set), and zero beyond it: the caller masks those bytes away, and the next page, which
// may not be mapped, is never touched unless the name runs on into it.
static inline u64 load_word_zeropad(const char *p, bool slash)
{
	if (((unsigned long)p & 4095) <= 4096 - 8) {
		u64 v;
		__builtin_memcpy(&v, p, 8);
		return v;
	}
	u64 v = 0;
	for (int i = 0; i < 8; i++) {
		unsigned char c = (unsigned char)p[i];
		v |= (u64)c << (8 * i);
		if (!c || (slash && c == '/'))
			break;
	}
	return v;
}

// Flags (in bit 7 of each byte) the zero bytes of v, exact for the lowest one.
static inline u64 has_zero(u64 v) { return (v - ONE_BYTES) & ~v & HIGH_BYTES; }

// Index of the lowest flagged byte, and the mask of the bytes below it.
static inline unsigned int find_zero(u64 mask) { return (unsigned int)__builtin_ctzll(mask) >> 3; }
static inline u64 bytes_below(u64 mask) { return ((mask - 1) & ~mask) >> 7; }

extern "C" {

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len)
{
	u64 x = 0, y = (u64)(unsigned long)salt;
	u64 a;

	for (; len >= 8; len -= 8, name += 8) {
		__builtin_memcpy(&a, name, 8);
		hash_mix(x, y, a);
	}
	if (len) {
		a = 0;
		__builtin_memcpy(&a, name, len);
		x ^= a;
	}
	return fold_hash(x, y);
}

u64 hashlen_string(const void *salt, const char *name)
{
	u64 x = 0, y = (u64)(unsigned long)salt;
	u64 a, mask;
	unsigned long len = 0;

	a = load_word_zeropad(name, false);
	mask = has_zero(a);
	while (!mask) {
		hash_mix(x, y, a);
		len += 8;
		a = load_word_zeropad(name + len, false);
		mask = has_zero(a);
	}
	x ^= a & bytes_below(mask);
	len += find_zero(mask);
	return hashlen_create(fold_hash(x, y), len);
}

} // extern "C"

const char *hash_name(const void *salt, const char *name, struct qstr *last, u64 *lastword)
{
	u64 x = 0, y = (u64)(unsigned long)salt;
	u64 a, b, mask;
	unsigned long len = 0;

	a = load_word_zeropad(name, true);
	b = a ^ SLASH_BYTES;
	mask = has_zero(a) | has_zero(b);
	if (!mask) {
		do {
			hash_mix(x, y, a);
			len += 8;
			a = load_word_zeropad(name + len, true);
			b = a ^ SLASH_BYTES;
			mask = has_zero(a) | has_zero(b);
		} while (!mask);
		*lastword = 0;
	} else {
		*lastword = a & bytes_below(mask);
	}
	x ^= a & bytes_below(mask);
	len += find_zero(mask);
	last->hash_len = hashlen_create(fold_hash(x, y), len);
	last->name = reinterpret_cast<const unsigned char *>(name);
	return name + len;
}
