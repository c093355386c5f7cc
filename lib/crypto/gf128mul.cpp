// GF(2^128) multiplication: bit-serial products in the "lle" and "bbe" orderings, table
// products by a fixed element, and multiplication by x^8.
#include <orvex/byteorder.h>
#include <orvex/crypto/gf128mul.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/table_init.h>

namespace {

struct u16_table {
	u16 v[256];
};

// Entry i: the carry-less product of i and 0x87.
constexpr u16_table make_table_be()
{
	u16_table t{};

	for (unsigned int i = 0; i < 256; i++)
		t.v[i] = (u16)(i ^ (i << 1) ^ (i << 2) ^ (i << 7));
	return t;
}

// Entry i: the XOR, over the set bits k of i, of 0xe100 >> (7 - k).
constexpr u16_table make_table_le()
{
	u16_table t{};

	for (unsigned int i = 0; i < 256; i++) {
		u16 v = 0;

		for (int k = 0; k < 8; k++)
			if (i & (1U << k))
				v ^= (u16)(0xe100 >> (7 - k));
		t.v[i] = v;
	}
	return t;
}

constexpr u16_table table_be = make_table_be();
constexpr u16_table table_le = make_table_le();
static_assert(table_be.v[1] == 0x0087 && table_be.v[0x80] == 0x4380);
static_assert(table_le.v[0x80] == 0xe100 && table_le.v[1] == 0x01c2);

// r = x * x in the "lle" ordering: a right shift, 0xe1 into byte 0 for the bit shifted out.
__always_inline void x_lle(be128 *r, const be128 *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 tt = (b & 1) ? 0xe1ULL << 56 : 0;

	r->b = cpu_to_be64((b >> 1) | (a << 63));
	r->a = cpu_to_be64((a >> 1) ^ tt);
}

// r = x * x in the "bbe" ordering: a left shift, 0x87 into byte 15 for the bit shifted out.
__always_inline void x_bbe(be128 *r, const be128 *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 tt = (a >> 63) ? 0x87 : 0;

	r->a = cpu_to_be64((a << 1) | (b >> 63));
	r->b = cpu_to_be64((b << 1) ^ tt);
}

__always_inline void x8_lle(be128 *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 tt = table_le.v[b & 0xff];

	x->b = cpu_to_be64((b >> 8) | (a << 56));
	x->a = cpu_to_be64((a >> 8) ^ (tt << 48));
}

// The same without a table lookup on the data: the reduction value of the byte shifted
// out is computed from its bits.
__always_inline void x8_lle_ti(be128 *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 byte = b & 0xff;
	u64 tt = (byte << 8) ^ (byte << 7) ^ (byte << 6) ^ (byte << 1);

	x->b = cpu_to_be64((b >> 8) | (a << 56));
	x->a = cpu_to_be64((a >> 8) ^ (tt << 48));
}

__always_inline void x8_bbe(be128 *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 tt = table_be.v[a >> 56];

	x->a = cpu_to_be64((a << 8) | (b >> 56));
	x->b = cpu_to_be64((b << 8) ^ tt);
}

// Fills entry j + k with entry j XOR entry k for every power of two j and k below j.
void fill_by_xor(struct gf128mul_4k *t)
{
	for (int j = 2; j < 256; j += j)
		for (int k = 1; k < j; k++)
			be128_xor(&t->t[j + k], &t->t[j], &t->t[k]);
}

} // namespace

extern "C" {

#define E(i) table_le.v[i]
const u16 gf128mul_table_le[256] = { TABLE_INIT_256(E) };
#undef E
#define E(i) table_be.v[i]
const u16 gf128mul_table_be[256] = { TABLE_INIT_256(E) };
#undef E

void gf128mul_x8_ble(le128 *r, const le128 *x)
{
	u64 a = le64_to_cpu(x->a);
	u64 b = le64_to_cpu(x->b);
	u64 tt = table_be.v[a >> 56];

	r->a = cpu_to_le64((a << 8) | (b >> 56));
	r->b = cpu_to_le64((b << 8) ^ tt);
}

void gf128mul_lle(be128 *r, const be128 *b)
{
	// Even slots hold r * x^0 .. r * x^7, each followed by a zero slot in the same 32-byte
	// line; a bit picks the multiple or its zero neighbour by address, not by a branch.
	be128 array[16 + 3] = {};
	be128 *p = PTR_ALIGN(&array[0], 32);
	const u8 *bytes = (const u8 *)b;

	p[0] = *r;
	for (int i = 0; i < 7; i++)
		x_lle(&p[2 * i + 2], &p[2 * i]);

	memset(r, 0, sizeof(*r));
	for (int i = 0;;) {
		u8 ch = bytes[15 - i];

		be128_xor(r, r, &p[0 + !(ch & 0x80)]);
		be128_xor(r, r, &p[2 + !(ch & 0x40)]);
		be128_xor(r, r, &p[4 + !(ch & 0x20)]);
		be128_xor(r, r, &p[6 + !(ch & 0x10)]);
		be128_xor(r, r, &p[8 + !(ch & 0x08)]);
		be128_xor(r, r, &p[10 + !(ch & 0x04)]);
		be128_xor(r, r, &p[12 + !(ch & 0x02)]);
		be128_xor(r, r, &p[14 + !(ch & 0x01)]);

		if (++i >= 16)
			break;
		x8_lle_ti(r);
	}
	memzero_explicit(array, sizeof(array));
}

void gf128mul_bbe(be128 *r, const be128 *b)
{
	be128 p[8];
	const u8 *bytes = (const u8 *)b;

	p[0] = *r;
	for (int i = 0; i < 7; i++)
		x_bbe(&p[i + 1], &p[i]);

	memset(r, 0, sizeof(*r));
	for (int i = 0;;) {
		u8 ch = bytes[i];

		for (int k = 0; k < 8; k++)
			if (ch & (1 << k))
				be128_xor(r, r, &p[k]);
		if (++i >= 16)
			break;
		x8_bbe(r);
	}
	memzero_explicit(p, sizeof(p));
}

struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g)
{
	struct gf128mul_4k *t = (struct gf128mul_4k *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return NULL;
	t->t[128] = *g;
	for (int j = 64; j > 0; j >>= 1)
		x_lle(&t->t[j], &t->t[j + j]);
	fill_by_xor(t);
	return t;
}

struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g)
{
	struct gf128mul_4k *t = (struct gf128mul_4k *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return NULL;
	t->t[1] = *g;
	for (int j = 1; j <= 64; j <<= 1)
		x_bbe(&t->t[j + j], &t->t[j]);
	fill_by_xor(t);
	return t;
}

void gf128mul_4k_lle(be128 *a, const struct gf128mul_4k *t)
{
	const u8 *ap = (const u8 *)a;
	be128 r = t->t[ap[15]];

	for (int i = 14; i >= 0; i--) {
		x8_lle(&r);
		be128_xor(&r, &r, &t->t[ap[i]]);
	}
	*a = r;
}

void gf128mul_4k_bbe(be128 *a, const struct gf128mul_4k *t)
{
	const u8 *ap = (const u8 *)a;
	be128 r = t->t[ap[0]];

	for (int i = 1; i < 16; i++) {
		x8_bbe(&r);
		be128_xor(&r, &r, &t->t[ap[i]]);
	}
	*a = r;
}

void gf128mul_free_4k(struct gf128mul_4k *t)
{
	kfree_sensitive(t);
}

void gf128mul_free_64k(struct gf128mul_64k *t)
{
	for (int i = 0; i < 16; i++)
		kfree_sensitive(t->t[i]);
	kfree_sensitive(t);
}

struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g)
{
	struct gf128mul_64k *t = (struct gf128mul_64k *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return NULL;
	for (int i = 0; i < 16; i++) {
		t->t[i] = (struct gf128mul_4k *)kzalloc(sizeof(*t->t[i]), GFP_KERNEL);
		if (!t->t[i]) {
			gf128mul_free_64k(t);
			return NULL;
		}
	}

	t->t[0]->t[1] = *g;
	for (int j = 1; j <= 64; j <<= 1)
		x_bbe(&t->t[0]->t[j + j], &t->t[0]->t[j]);
	for (int i = 0;;) {
		fill_by_xor(t->t[i]);
		if (++i >= 16)
			break;
		for (int j = 128; j > 0; j >>= 1) {
			t->t[i]->t[j] = t->t[i - 1]->t[j];
			x8_bbe(&t->t[i]->t[j]);
		}
	}
	return t;
}

void gf128mul_64k_bbe(be128 *a, const struct gf128mul_64k *t)
{
	const u8 *ap = (const u8 *)a;
	be128 r = t->t[0]->t[ap[15]];

	for (int i = 1; i < 16; i++)
		be128_xor(&r, &r, &t->t[i]->t[ap[15 - i]]);
	*a = r;
}

} // extern "C"
