// Stubs standing in for services of other subsystems until they are built: the crypto API's
// hash transforms (only "crc32c", computed by the table-driven CRC-32C as the generic
// algorithm will), the FIPS-mode flag (never on), and the random generator's
// get_random_bytes (a fixed pseudo-random sequence: NOT random).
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
constinit u64 stub_random_state = 0x9e3779b97f4a7c15ULL;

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

void get_random_bytes(void *buf, size_t len)
{
	u8 *p = (u8 *)buf;

	while (len) {
		// xorshift64*
		u64 x = stub_random_state;

		x ^= x >> 12;
		x ^= x << 25;
		x ^= x >> 27;
		stub_random_state = x;
		x *= 0x2545f4914f6cdd1dULL;
		size_t n = len < sizeof(x) ? len : sizeof(x);

		memcpy(p, &x, n);
		p += n;
		len -= n;
	}
}

} // extern "C"
