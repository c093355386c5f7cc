// The part of the crypto API's synchronous hash interface that library code calls: a
// transform bound to an algorithm by name, and a descriptor holding one computation's state.
#pragma once
#include <orvex/types.h>

struct crypto_shash;

struct shash_desc {
	struct crypto_shash *tfm;
	void *__ctx[] __aligned(8);
};

// Room for the state of the largest hash descriptor.
constexpr size_t HASH_MAX_DESCSIZE = 360;

#define SHASH_DESC_ON_STACK(shash, ctx)                                                    \
	char __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE] __aligned(8); \
	struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

static inline void *shash_desc_ctx(struct shash_desc *desc)
{
	return desc->__ctx;
}

__BEGIN_DECLS

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
void crypto_free_shash(struct crypto_shash *tfm);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);

// Non-zero when the system runs in FIPS mode.
extern int fips_enabled;

__END_DECLS
