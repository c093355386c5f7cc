// crc32c: CRC-32C through the crypto API, so that the highest-priority registered "crc32c"
// implementation serves it. The transform is allocated once at start-up.
#include <orvex/bug.h>
#include <orvex/crc32c.h>
#include <orvex/crypto/hash.h>
#include <orvex/err.h>
#include <orvex/init.h>

namespace {

struct crypto_shash *tfm;

} // namespace

extern "C" {

u32 crc32c(u32 crc, const void *address, unsigned int length)
{
	SHASH_DESC_ON_STACK(shash, tfm);
	int err;

	shash->tfm = tfm;
	*(u32 *)shash_desc_ctx(shash) = crc;
	err = crypto_shash_update(shash, (const u8 *)address, length);
	BUG_ON(err);
	return *(u32 *)shash_desc_ctx(shash);
}

int __init libcrc32c_mod_init(void)
{
	struct crypto_shash *t = crypto_alloc_shash("crc32c", 0, 0);

	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	tfm = t;
	return 0;
}

void libcrc32c_mod_fini(void)
{
	crypto_free_shash(tfm);
}

} // extern "C"

device_initcall_order(libcrc32c_mod_init, 530);
