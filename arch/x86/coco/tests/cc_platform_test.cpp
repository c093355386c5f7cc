// Confidential-computing attributes on this machine and on synthetic vendor, encryption
// mask and SEV status values; the encrypted and shared forms of page-table values; the
// bounce-buffer sizing of an encrypted guest.
#include <asm/coco.h>
#include <orvex/cc_platform.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(cc_platform, KTEST_BOOT);

namespace {

constexpr u64 C_BIT = 1ULL << 47;
constexpr u64 PTE = 0x8000000012345067ULL;

// Synthetic values for one scope; the machine's own are put back afterwards.
struct cc_fake {
	enum cc_vendor vendor = cc_get_vendor();
	u64 me_mask = sme_me_mask, status = sev_status;
	bool host_snp = cc_platform_has(CC_ATTR_HOST_SEV_SNP);
	cc_fake(enum cc_vendor v, u64 mask, u64 sev)
	{
		cc_set_vendor(v);
		cc_set_mask(mask);
		sme_me_mask = v == CC_VENDOR_AMD ? mask : 0;
		sev_status = sev;
		cc_platform_clear(CC_ATTR_HOST_SEV_SNP);
	}
	~cc_fake()
	{
		cc_set_vendor(vendor);
		sme_me_mask = me_mask;
		sev_status = status;
		cc_set_mask(me_mask);
		if (host_snp)
			cc_platform_set(CC_ATTR_HOST_SEV_SNP);
	}
};

// Attribute bits, by cc_attr value.
unsigned int attrs(void)
{
	unsigned int bits = 0;
	for (int a = CC_ATTR_MEM_ENCRYPT; a <= CC_ATTR_HOST_SEV_SNP; a++)
		if (cc_platform_has((enum cc_attr)a))
			bits |= 1u << a;
	return bits;
}

constexpr unsigned int MEM = 1u << CC_ATTR_MEM_ENCRYPT, HOST = 1u << CC_ATTR_HOST_MEM_ENCRYPT,
		       GUEST = 1u << CC_ATTR_GUEST_MEM_ENCRYPT, STATE = 1u << CC_ATTR_GUEST_STATE_ENCRYPT,
		       UNROLL = 1u << CC_ATTR_GUEST_UNROLL_STRING_IO, SNP = 1u << CC_ATTR_GUEST_SEV_SNP;

} // namespace

// QEMU encrypts nothing: every attribute is false and the forms are the identity.
KTEST(cc_platform, this_machine)
{
	KTEST_EXPECT_EQ(t, attrs(), 0U);
	KTEST_EXPECT_EQ(t, cc_mkenc(PTE), PTE);
	KTEST_EXPECT_EQ(t, cc_mkdec(PTE), PTE);
}

KTEST(cc_platform, synthetic)
{
	static const struct {
		const char *what;
		enum cc_vendor vendor;
		u64 mask, sev;
		unsigned int want;
		u64 enc, dec;
	} rows[] = {
		{ "none", CC_VENDOR_NONE, C_BIT, 0x7, 0, PTE, PTE },
		{ "SME host", CC_VENDOR_AMD, C_BIT, 0, MEM | HOST, PTE | C_BIT, PTE },
		{ "SEV", CC_VENDOR_AMD, C_BIT, 0x1, MEM | GUEST | UNROLL, PTE | C_BIT, PTE },
		{ "SEV-ES", CC_VENDOR_AMD, C_BIT, 0x3, MEM | GUEST | STATE, PTE | C_BIT, PTE },
		{ "SEV-SNP", CC_VENDOR_AMD, C_BIT, 0x7, MEM | GUEST | STATE | SNP, PTE | C_BIT, PTE },
		{ "vTOM", CC_VENDOR_AMD, C_BIT, 0x8 | 0x7, MEM | GUEST, PTE, PTE | C_BIT },
		{ "TDX", CC_VENDOR_INTEL, C_BIT, 0, MEM | GUEST | UNROLL, PTE, PTE | C_BIT },
		{ "AMD, no mask", CC_VENDOR_AMD, 0, 0, 0, PTE, PTE },
	};
	for (const auto &row : rows) {
		cc_fake f(row.vendor, row.mask, row.sev);
		unsigned int got = attrs();
		if (got != row.want || cc_mkenc(PTE) != row.enc || cc_mkdec(PTE) != row.dec)
			ktest_fail(t, __FILE__, __LINE__, "%s: attributes %#x (want %#x), enc %#llx, dec %#llx",
				   row.what, got, row.want, (unsigned long long)cc_mkenc(PTE),
				   (unsigned long long)cc_mkdec(PTE));
		// Encrypted and shared forms undo each other.
		KTEST_EXPECT_EQ(t, cc_mkenc(cc_mkdec(row.enc)), row.enc);
	}
}

// The host SEV-SNP flag is set and cleared only for AMD.
KTEST(cc_platform, host_sev_snp_flag)
{
	{
		cc_fake f(CC_VENDOR_AMD, 0, 0);
		cc_platform_set(CC_ATTR_HOST_SEV_SNP);
		KTEST_EXPECT_TRUE(t, cc_platform_has(CC_ATTR_HOST_SEV_SNP));
		cc_platform_set(CC_ATTR_MEM_ENCRYPT); // not a flag: nothing changes
		KTEST_EXPECT_FALSE(t, cc_platform_has(CC_ATTR_MEM_ENCRYPT));
		cc_platform_clear(CC_ATTR_HOST_SEV_SNP);
		KTEST_EXPECT_FALSE(t, cc_platform_has(CC_ATTR_HOST_SEV_SNP));
	}
	{
		cc_fake f(CC_VENDOR_INTEL, 0, 0);
		cc_platform_set(CC_ATTR_HOST_SEV_SNP);
		KTEST_EXPECT_FALSE(t, cc_platform_has(CC_ATTR_HOST_SEV_SNP));
	}
}

// Six per cent of memory, no less than 64 MiB and no more than 1 GiB.
KTEST(cc_platform, bounce_buffer_size)
{
	static const struct {
		u64 mem;
		unsigned long size;
	} rows[] = {
		{ 512ULL << 20, 64UL << 20 },
		{ 8ULL << 30, (unsigned long)((8ULL << 30) * 6 / 100) },
		{ 64ULL << 30, 1UL << 30 },
	};
	for (const auto &row : rows)
		KTEST_EXPECT_EQ(t, sev_swiotlb_size(row.mem), row.size);
}
