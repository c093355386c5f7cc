// Test fixture: another processor presented to identification. Canned CPUID leaves, canned
// model-specific registers (with the writes made to them) and a canned north-bridge PCI
// register replace the real ones, and everything identifying a processor changes globally
// is put back afterwards.
#pragma once
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/special_insns.h>
#include "../cpu.h"

namespace cpu_fake {

struct leaf {
	u32 leaf, subleaf, eax, ebx, ecx, edx;
};

// A canned MSR: reads give value (writes change it) unless it faults; an MSR not listed
// faults.
struct msr {
	u32 index;
	u64 value;
	bool faults = false;
	bool read_only = false; // writes are counted but change nothing (revision registers)
	unsigned int writes = 0;
};

constexpr u32 s4(const char *s)
{
	return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24;
}

// Leaf 0 with a highest basic leaf and a 12-letter vendor string.
constexpr leaf leaf0(u32 level, const char *vendor)
{
	return { 0, 0, level, s4(vendor), s4(vendor + 8), s4(vendor + 4) };
}

constexpr u32 bit(unsigned int feature) { return 1U << (feature % 32); }

// The leaf-1 signature of a family, model and stepping.
constexpr u32 signature(u32 family, u32 model, u32 stepping)
{
	u32 f = family > 0xf ? 0xf : family;
	u32 ext_f = family > 0xf ? family - 0xf : 0;
	return ext_f << 20 | (model >> 4) << 16 | f << 8 | (model & 0xf) << 4 | stepping;
}

inline const leaf *fake_leaves;
inline size_t fake_count;
inline msr *fake_msrs;
inline size_t fake_msr_count;
inline u32 fake_pci_value;

inline void fake_reader(u32 l, u32 sub, u32 regs[4])
{
	for (size_t i = 0; i < fake_count; i++) {
		const leaf &f = fake_leaves[i];
		if (f.leaf == l && f.subleaf == sub) {
			regs[0] = f.eax;
			regs[1] = f.ebx;
			regs[2] = f.ecx;
			regs[3] = f.edx;
			return;
		}
	}
	regs[0] = regs[1] = regs[2] = regs[3] = 0;
}

inline msr *find_msr(u32 index)
{
	for (size_t i = 0; i < fake_msr_count; i++)
		if (fake_msrs[i].index == index && !fake_msrs[i].faults)
			return &fake_msrs[i];
	return nullptr;
}

inline int fake_rdmsr(u32 index, u64 *val)
{
	msr *m = find_msr(index);
	*val = m ? m->value : 0;
	return m ? 0 : -5;
}

inline int fake_wrmsr(u32 index, u64 val)
{
	msr *m = find_msr(index);
	if (!m)
		return -5;
	// Cross-calls write from every processor at once.
	if (!m->read_only)
		__atomic_store_n(&m->value, val, __ATOMIC_RELAXED);
	__atomic_add_fetch(&m->writes, 1, __ATOMIC_RELAXED);
	return 0;
}

inline int fake_rdmsr_regs(u32 gprs[8])
{
	u64 v;
	int err = fake_rdmsr(gprs[1], &v);
	gprs[0] = (u32)v;
	gprs[2] = (u32)(v >> 32);
	return err;
}

inline int fake_wrmsr_regs(u32 gprs[8])
{
	return fake_wrmsr(gprs[1], gprs[0] | (u64)gprs[2] << 32);
}

inline u32 fake_pci(u8, u8, u8, u8) { return fake_pci_value; }

// The MSR of a canned table, for checking what was written.
inline const msr *msr_of(u32 index)
{
	for (size_t i = 0; i < fake_msr_count; i++)
		if (fake_msrs[i].index == index)
			return &fake_msrs[i];
	return nullptr;
}

// Presents canned leaves (and registers) to identification and afterwards puts back
// everything that identifying another processor changes: the boot record, the forced bits,
// the vendor choice, the TLB sizes, the ELF capability word and CR4. While it lives, code
// patching counts as not yet done, as during a real identification.
class fake_cpu {
public:
	fake_cpu(const leaf *leaves, size_t n, msr *msrs = nullptr, size_t nmsrs = 0,
		 u32 pci = 0xffffffff)
		: saved_boot(boot_cpu_data), saved_dev(this_cpu), saved_hwcap2(elf_hwcap2),
		  saved_cr4(native_read_cr4()), saved_reader(ident_cpuid_reader),
		  saved_hw(ident_hw), saved_patched(alternatives_patched)
	{
		memcpy(saved_set, cpu_caps_set, sizeof(saved_set));
		memcpy(saved_cleared, cpu_caps_cleared, sizeof(saved_cleared));
		saved_tlb[0] = tlb_lli_4k;
		saved_tlb[1] = tlb_lli_2m;
		saved_tlb[2] = tlb_lli_4m;
		saved_tlb[3] = tlb_lld_4k;
		saved_tlb[4] = tlb_lld_2m;
		saved_tlb[5] = tlb_lld_4m;
		saved_tlb[6] = tlb_lld_1g;
		fake_leaves = leaves;
		fake_count = n;
		fake_msrs = msrs;
		fake_msr_count = nmsrs;
		fake_pci_value = pci;
		ident_cpuid_reader = fake_reader;
		ident_hw = { fake_rdmsr, fake_wrmsr, fake_rdmsr_regs, fake_wrmsr_regs, fake_pci };
		alternatives_patched = 0;
	}
	~fake_cpu()
	{
		ident_cpuid_reader = saved_reader;
		ident_hw = saved_hw;
		alternatives_patched = saved_patched;
		boot_cpu_data = saved_boot;
		this_cpu = saved_dev;
		elf_hwcap2 = saved_hwcap2;
		memcpy(cpu_caps_set, saved_set, sizeof(saved_set));
		memcpy(cpu_caps_cleared, saved_cleared, sizeof(saved_cleared));
		tlb_lli_4k = saved_tlb[0];
		tlb_lli_2m = saved_tlb[1];
		tlb_lli_4m = saved_tlb[2];
		tlb_lld_4k = saved_tlb[3];
		tlb_lld_2m = saved_tlb[4];
		tlb_lld_4m = saved_tlb[5];
		tlb_lld_1g = saved_tlb[6];
		// Through the same helpers identification uses, so that a CR4 shadow stays right.
		unsigned long cr4 = native_read_cr4();
		cr4_set_bits(saved_cr4 & ~cr4);
		cr4_clear_bits(cr4 & ~saved_cr4);
	}
	fake_cpu(const fake_cpu &) = delete;
	fake_cpu &operator=(const fake_cpu &) = delete;

	// Start from no forced bits at all, as a boot on this processor would.
	void forget_forced_bits()
	{
		memset(cpu_caps_set, 0, sizeof(saved_set));
		memset(cpu_caps_cleared, 0, sizeof(saved_cleared));
	}

	// The boot processor's identification on the canned processor: the early steps that
	// decide the vendor's bits (without the command line, topology, bugs and split-lock
	// parts, which have tests of their own), then the full identification into the boot
	// record.
	void identify_as_boot()
	{
		forget_forced_bits();
		struct cpuinfo_x86 *c = &boot_cpu_data;
		memset(c, 0, sizeof(*c));
		cpu_detect(c);
		get_cpu_vendor(c);
		intel_unlock_cpuid_leafs(c);
		get_cpu_cap(c);
		setup_force_cpu_cap(X86_FEATURE_CPUID);
		get_cpu_address_sizes(c);
		if (this_cpu->c_early_init)
			this_cpu->c_early_init(c);
		filter_cpuid_features(c, false);
		if (this_cpu->c_bsp_init)
			this_cpu->c_bsp_init(c);
		identify_cpu(c);
	}

	// The readers in place before the fixture, for runs on the real processor under the
	// fixture's restoring.
	cpuid_reader_t saved_reader_for_bench() const { return saved_reader; }
	struct ident_hw_ops saved_hw_for_bench() const { return saved_hw; }

	const struct cpuinfo_x86 saved_boot;

private:
	const struct cpu_dev *saved_dev;
	u32 saved_hwcap2;
	unsigned long saved_cr4;
	cpuid_reader_t saved_reader;
	struct ident_hw_ops saved_hw;
	int saved_patched;
	u32 saved_set[NCAPINTS + NBUGINTS];
	u32 saved_cleared[NCAPINTS + NBUGINTS];
	u16 saved_tlb[7];
};

// What identification leaves in a word read from CPUID: the register with the bits forced
// off and on for every processor applied.
inline u32 forced(unsigned int word, u32 raw)
{
	return (raw & ~cpu_caps_cleared[word]) | cpu_caps_set[word];
}

// Brand-string leaves 0x80000002..4 from a text of at most 48 bytes.
inline void brand_leaves(leaf out[3], const char *text)
{
	char buf[48] = {};
	memcpy(buf, text, strlen(text));
	for (unsigned int i = 0; i < 3; i++) {
		u32 r[4];
		memcpy(r, buf + 16 * i, 16);
		out[i] = { 0x80000002 + i, 0, r[0], r[1], r[2], r[3] };
	}
}

} // namespace cpu_fake
