// Stubs standing in for services of other subsystems until they are built: the crypto API's
// hash transforms (only "crc32c", computed by the table-driven CRC-32C as the generic
// algorithm will) and the FIPS-mode flag (never on).
#include <orvex/crc32c.h>
#include <orvex/crypto/hash.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/string.h>

struct crypto_shash {
	const char *name;
};

namespace {

constinit struct crypto_shash crc32c_stub_tfm = { "crc32c" };

} // namespace

extern "C" {

int fips_enabled;

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32, u32)
{
	if (strcmp(alg_name, crc32c_stub_tfm.name))
		return (struct crypto_shash *)ERR_PTR(-ENOENT);
	return &crc32c_stub_tfm;
}

void crypto_free_shash(struct crypto_shash *) {}

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	if (desc->tfm != &crc32c_stub_tfm)
		return -EINVAL;
	u32 *crc = (u32 *)shash_desc_ctx(desc);

	*crc = __crc32c_le_base(*crc, data, len);
	return 0;
}

} // extern "C"
