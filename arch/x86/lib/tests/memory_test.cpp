// Tests of the block copy and fill routines, the page routines and the I/O-memory copies,
// against byte-wise models, with guard bytes around every destination.
#include "testing/ktest/ktest.h"
#include <asm/page_64.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

KTEST_SUITE(x86_memory, KTEST_BOOT);

namespace {

constexpr size_t ARENA = 3 * 4096;
constexpr unsigned char GUARD = 0xa5;

// 256-aligned, so the offsets below set the low address byte of each pointer.
unsigned char arena[ARENA] __aligned(4096);
unsigned char model[ARENA] __aligned(4096);
unsigned char scratch[ARENA] __aligned(4096);
unsigned char source[ARENA] __aligned(4096);

// Byte loops through volatile pointers, so that the compiler cannot turn them into calls
// of the routines under test.
void byte_copy(void *dst, const void *src, size_t n)
{
	volatile unsigned char *d = (volatile unsigned char *)dst;
	const volatile unsigned char *s = (const volatile unsigned char *)src;

	for (size_t i = 0; i < n; i++)
		d[i] = s[i];
}

void byte_fill(void *dst, unsigned char c, size_t n)
{
	volatile unsigned char *d = (volatile unsigned char *)dst;

	for (size_t i = 0; i < n; i++)
		d[i] = c;
}

// Index of the first differing byte, or -1.
long first_diff(const void *a, const void *b, size_t n)
{
	const volatile unsigned char *x = (const volatile unsigned char *)a;
	const volatile unsigned char *y = (const volatile unsigned char *)b;

	for (size_t i = 0; i < n; i++)
		if (x[i] != y[i])
			return (long)i;
	return -1;
}

// A pattern that differs from byte to byte and from seed to seed.
void pattern(void *dst, size_t n, unsigned int seed)
{
	volatile unsigned char *d = (volatile unsigned char *)dst;

	for (size_t i = 0; i < n; i++)
		d[i] = (unsigned char)(i * 131 + seed * 17 + (i >> 8) + 1);
}

// Copies len bytes within the arena from offset s to offset d with memmove, and the same
// through a temporary buffer in the model; the window around both ranges must then agree.
bool check_move(struct ktest *t, size_t d, size_t s, size_t len)
{
	size_t lo = (d < s ? d : s) - 64;
	size_t hi = (d > s ? d : s) + len + 64;

	pattern(arena + lo, hi - lo, (unsigned int)(d + s + len));
	byte_copy(model + lo, arena + lo, hi - lo);
	byte_copy(scratch, model + s, len);
	byte_copy(model + d, scratch, len);

	void *r = memmove(arena + d, arena + s, len);
	long diff = first_diff(arena + lo, model + lo, hi - lo);

	if (r != arena + d || diff >= 0) {
		ktest_fail(t, __FILE__, __LINE__, "memmove(+%zu, +%zu, %zu): result %s, byte %ld", d,
			   s, len, r == arena + d ? "ok" : "wrong", diff);
		return false;
	}
	return true;
}

} // namespace

KTEST(x86_memory, memcpy_alignments)
{
	static const size_t lens[] = { 0,  1,  2,  3,  4,  5,  7,  8,   9,   15,  16,  17,   31,
				       32, 33, 47, 63, 64, 65, 95, 127, 255, 256, 680, 1000, 4096 };

	for (size_t len : lens) {
		for (size_t so = 0; so < 8; so++) {
			for (size_t dof = 0; dof < 8; dof++) {
				// Destinations 64 bytes in, so the guard area lies on both sides.
				unsigned char *dst = arena + 64 + dof;
				const unsigned char *src = source + 32 + so;

				pattern(source, len + 64, (unsigned int)(len + so));
				byte_fill(arena, GUARD, len + 256);
				byte_fill(model, GUARD, len + 256);
				byte_copy(model + 64 + dof, src, len);

				void *r = memcpy(dst, src, len);
				long diff = first_diff(arena, model, len + 256);

				if (r != dst || diff >= 0) {
					ktest_fail(t, __FILE__, __LINE__,
						   "memcpy len %zu src +%zu dst +%zu: byte %ld", len, so,
						   dof, diff);
					return;
				}
			}
		}
	}

	// Low address bytes on both sides of 0x80 pick either chunk direction.
	static const size_t src_offs[] = { 0x7f, 0x80, 0xc1 };
	static const size_t dst_offs[] = { 0x01, 0x7f, 0x80, 0xff };

	for (size_t so : src_offs) {
		for (size_t dof : dst_offs) {
			for (size_t len = 32; len < 200; len += 13) {
				pattern(source, 1024, (unsigned int)(len + so));
				byte_fill(arena, GUARD, 1024);
				byte_fill(model, GUARD, 1024);
				byte_copy(model + dof, source + so, len);
				memcpy(arena + dof, source + so, len);
				if (first_diff(arena, model, 1024) >= 0) {
					ktest_fail(t, __FILE__, __LINE__, "memcpy len %zu src +%#zx dst +%#zx",
						   len, so, dof);
					return;
				}
			}
		}
	}
}

// Every length up to 700 (which crosses the REP MOVSQ threshold of 680) at overlapping and
// disjoint distances in both directions; distances that are multiples of 256 keep the low
// address bytes equal, which is what selects the string-instruction path.
KTEST(x86_memory, memmove_overlaps)
{
	static const long distances[] = { -512, -256, -33, -32, -31, -8, -7, -1, 0,
					  1,    7,    8,   31,  32,  33, 256, 512 };
	const size_t base = 4096;

	for (size_t len = 0; len <= 700; len++) {
		for (long dist : distances) {
			size_t s = base + (len % 8);
			if (!check_move(t, s + dist, s, len))
				return;
		}
	}

	// Long moves with remainders, through both string paths and both loops.
	static const size_t lens[] = { 680, 681, 687, 1023, 2049, 4000 };
	static const long long_distances[] = { -4096, -1024, -768, -256, -40,
					       40,    256,   768,  1024, 4096 };
	for (size_t len : lens) {
		for (long dist : long_distances) {
			size_t s = 4096 + 3;
			if (s + dist + len + 64 > ARENA || (long)s + dist < 64 || s + len + 64 > ARENA)
				continue;
			if (!check_move(t, s + dist, s, len))
				return;
		}
	}
}

KTEST(x86_memory, memset_alignments)
{
	static const size_t lens[] = { 0,  1,  2,  6,  7,  8,  9,   15,  16,  63,  64,
				       65, 71, 72, 127, 128, 129, 255, 256, 1000, 4096 };
	static const int values[] = { 0, 0xff, 0x5a, 0x1234 }; // only the low byte counts

	for (size_t len : lens) {
		for (size_t off = 0; off < 16; off++) {
			for (int v : values) {
				unsigned char *dst = arena + 64 + off;

				byte_fill(arena, GUARD, len + 256);
				byte_fill(model, GUARD, len + 256);
				byte_fill(model + 64 + off, (unsigned char)v, len);

				void *r = memset(dst, v, len);
				long diff = first_diff(arena, model, len + 256);

				if (r != dst || diff >= 0) {
					ktest_fail(t, __FILE__, __LINE__,
						   "memset len %zu off %zu value %#x: byte %ld", len, off,
						   v, diff);
					return;
				}
			}
		}
	}
	KTEST_EXPECT_TRUE(t, __memset(arena + 3, 1, 5) == arena + 3);
	KTEST_EXPECT_TRUE(t, __memcpy(arena + 3, source, 5) == arena + 3);
	KTEST_EXPECT_TRUE(t, __memmove(arena + 3, arena + 4, 5) == arena + 3);
}

// Each page routine touches exactly the 4096 bytes of its page.
KTEST(x86_memory, page_routines)
{
	static void (*const clears[])(void *) = { clear_page_orig, clear_page_rep, clear_page_erms,
						  clear_page };

	for (auto clear : clears) {
		byte_fill(arena, GUARD, ARENA);
		clear(arena + 4096);
		KTEST_EXPECT_TRUE(t, memchr_inv(arena, GUARD, 4096) == NULL);
		KTEST_EXPECT_TRUE(t, memchr_inv(arena + 4096, 0, 4096) == NULL);
		KTEST_EXPECT_TRUE(t, memchr_inv(arena + 8192, GUARD, 4096) == NULL);
	}

	static void (*const copies[])(void *, void *) = { copy_page, copy_page_regs };

	for (auto copy : copies) {
		pattern(source, ARENA, 7);
		byte_fill(arena, GUARD, ARENA);
		copy(arena + 4096, source + 4096);
		KTEST_EXPECT_TRUE(t, memchr_inv(arena, GUARD, 4096) == NULL);
		KTEST_EXPECT_EQ(t, first_diff(arena + 4096, source + 4096, 4096), -1L);
		KTEST_EXPECT_TRUE(t, memchr_inv(arena + 8192, GUARD, 4096) == NULL);
	}
}

// The I/O copies over ordinary memory: every device-side alignment and the lengths around
// the 1-, 2- and 4-byte steps.
KTEST(x86_memory, io_copies)
{
	for (size_t len = 0; len <= 24; len++) {
		for (size_t off = 0; off < 8; off++) {
			for (size_t so = 0; so < 4; so++) {
				pattern(source, 256, (unsigned int)(len * 8 + off));

				byte_fill(arena, GUARD, 256);
				byte_fill(model, GUARD, 256);
				byte_copy(model + 64 + off, source + 16 + so, len);
				memcpy_toio(arena + 64 + off, source + 16 + so, len);
				if (first_diff(arena, model, 256) >= 0) {
					ktest_fail(t, __FILE__, __LINE__,
						   "memcpy_toio len %zu off %zu src +%zu", len, off, so);
					return;
				}

				byte_fill(arena, GUARD, 256);
				byte_fill(model, GUARD, 256);
				byte_copy(model + 16 + so, source + 64 + off, len);
				memcpy_fromio(arena + 16 + so, source + 64 + off, len);
				if (first_diff(arena, model, 256) >= 0) {
					ktest_fail(t, __FILE__, __LINE__,
						   "memcpy_fromio len %zu off %zu dst +%zu", len, off, so);
					return;
				}
			}
		}
	}

	byte_fill(arena, GUARD, 64);
	memset_io(arena + 5, 0x3c, 9);
	KTEST_EXPECT_TRUE(t, memchr_inv(arena + 5, 0x3c, 9) == NULL);
	KTEST_EXPECT_EQ(t, arena[4], GUARD);
	KTEST_EXPECT_EQ(t, arena[14], GUARD);
}
