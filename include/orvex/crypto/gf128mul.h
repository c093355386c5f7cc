// Multiplication in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1 for 16-byte blocks in three
// orderings:
//   "lle": bit 7 of byte 0 is the coefficient of x^0, bit 0 of byte 15 that of x^127 (GHASH);
//   "bbe": the block as a big-endian number, bit 0 of byte 15 being x^0;
//   "ble": the block as a little-endian number, bit 0 of byte 0 being x^0.
#pragma once
#include <orvex/types.h>

// Bytes 0-7 in a, bytes 8-15 in b, each a big-endian word.
typedef struct {
	__be64 a;
	__be64 b;
} be128;

// Bytes 0-7 in b, bytes 8-15 in a, each a little-endian word.
typedef struct {
	__le64 b;
	__le64 a;
} le128;

// The products of a fixed element with every byte value, in the table's ordering.
struct gf128mul_4k {
	be128 t[256];
};

// One 4 KiB table per byte position of the other operand.
struct gf128mul_64k {
	struct gf128mul_4k *t[16];
};

__BEGIN_DECLS

// Reduction values for the byte shifted out by a multiplication by x^8.
extern const u16 gf128mul_table_le[256];
extern const u16 gf128mul_table_be[256];

// r = r * b. The "lle" form runs in time independent of both operands.
void gf128mul_lle(be128 *r, const be128 *b);
void gf128mul_bbe(be128 *r, const be128 *b);
// r = x * x^8 in the "ble" ordering.
void gf128mul_x8_ble(le128 *r, const le128 *x);

// Tables for a fixed g (NULL when allocation fails). They hold key-dependent values: the
// 4 KiB tables are released with gf128mul_free_4k, the 64 KiB ones with gf128mul_free_64k.
struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g);
struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g);
void gf128mul_4k_lle(be128 *a, const struct gf128mul_4k *t);
void gf128mul_4k_bbe(be128 *a, const struct gf128mul_4k *t);
void gf128mul_free_4k(struct gf128mul_4k *t);

struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g);
void gf128mul_free_64k(struct gf128mul_64k *t);
void gf128mul_64k_bbe(be128 *a, const struct gf128mul_64k *t);

__END_DECLS

static inline void be128_xor(be128 *r, const be128 *p, const be128 *q)
{
	r->a = p->a ^ q->a;
	r->b = p->b ^ q->b;
}
