// Confidential-computing attributes on this machine and on synthetic vendor, encryption
// mask and SEV status values; the encrypted and shared forms of page-table values; the
// bounce-buffer sizing of an encrypted guest.
#include <asm/bootparam.h>
#include <asm/coco.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/pgtable_types.h>
#include <orvex/early_ioremap.h>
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

// Encrypted or decrypted mappings of RAM on synthetic encrypting hosts and guests: RAM
// encrypted, firmware-reserved ranges decrypted on a host only, the loader's setup data
// decrypted on a host.
KTEST_SUITE(cc_remap, KTEST_EARLY);

KTEST(cc_remap, rules)
{
	u64 reserved = 0;
	for (u32 i = 0; i < e820_table->nr_entries && !reserved; i++)
		if (e820_table->entries[i].type == E820_TYPE_RESERVED)
			reserved = e820_table->entries[i].addr;
	KTEST_ASSERT_TRUE(t, reserved != 0);
	constexpr u64 RAM = 0x200000;
	constexpr pgprotval_t PROT = __PAGE_KERNEL;
	static const struct {
		const char *what;
		enum cc_vendor vendor;
		u64 sev;
		bool ram_enc, reserved_enc;
	} rows[] = {
		{ "SME host", CC_VENDOR_AMD, 0, true, false },
		{ "SEV guest", CC_VENDOR_AMD, 0x1, true, true },
		{ "SEV-SNP guest", CC_VENDOR_AMD, 0x7, true, true },
	};
	for (const auto &row : rows) {
		cc_fake f(row.vendor, C_BIT, row.sev);
		bool ram_enc = early_memremap_pgprot_adjust(RAM, 4096, PROT | C_BIT) & C_BIT;
		bool res_enc = early_memremap_pgprot_adjust(reserved, 16, PROT | C_BIT) & C_BIT;
		if (ram_enc != row.ram_enc || res_enc != row.reserved_enc)
			ktest_fail(t, __FILE__, __LINE__, "%s: RAM %s, reserved %s", row.what,
				   ram_enc ? "encrypted" : "decrypted", res_enc ? "encrypted" : "decrypted");
		KTEST_EXPECT_EQ(t, arch_memremap_can_ram_remap(reserved, 16, 0), row.reserved_enc);
		KTEST_EXPECT_TRUE(t, arch_memremap_can_ram_remap(RAM, 4096, 0));
		KTEST_EXPECT_TRUE(t, arch_memremap_can_ram_remap(reserved, 16, MEMREMAP_ENC));
		KTEST_EXPECT_FALSE(t, arch_memremap_can_ram_remap(RAM, 4096, MEMREMAP_DEC));
		if (boot_params.hdr.setup_data && row.sev == 0)
			KTEST_EXPECT_FALSE(t, early_memremap_pgprot_adjust(boot_params.hdr.setup_data, 16,
									   PROT | C_BIT) & C_BIT);
	}
	// Without encryption nothing changes and the direct map may always be used.
	KTEST_EXPECT_EQ(t, early_memremap_pgprot_adjust(reserved, 16, PROT), PROT);
	KTEST_EXPECT_TRUE(t, arch_memremap_can_ram_remap(reserved, 16, MEMREMAP_DEC));
}
