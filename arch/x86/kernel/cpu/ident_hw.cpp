// The register accesses of processor set-up: the fault-tolerant MSR forms, the register-block
// forms and the early PCI configuration read, behind one table that tests may replace, and
// the single-bit MSR updates built on them.
#include <orvex/errno.h>
#include <asm/msr_access.h>
#include <asm/pci-direct.h>
#include "cpu.h"

namespace {

int native_rdmsr_safe(u32 msr, u64 *val) { return rdmsrq_safe(msr, val); }
int native_wrmsr_safe(u32 msr, u64 val) { return wrmsrq_safe(msr, val); }

// RDMSR and WRMSR with every general register of the block loaded, for the registers that
// check a password in EDI.
int native_rdmsr_safe_regs(u32 gprs[8]) { return rdmsr_safe_regs(gprs); }
int native_wrmsr_safe_regs(u32 gprs[8]) { return wrmsr_safe_regs(gprs); }

int msr_update_bit(u32 msr, u8 bit, bool set)
{
	u64 old, val;

	if (bit > 63)
		return -EINVAL;
	int err = ident_rdmsr(msr, &old);
	if (err)
		return err;
	val = set ? old | (1ULL << bit) : old & ~(1ULL << bit);
	if (val == old)
		return 0;
	err = ident_wrmsr(msr, val);
	return err ? err : 1;
}

} // namespace

struct ident_hw_ops ident_hw = {
	native_rdmsr_safe, native_wrmsr_safe, native_rdmsr_safe_regs, native_wrmsr_safe_regs,
	read_pci_config,
};

extern "C" {

int msr_set_bit(u32 msr, u8 bit) { return msr_update_bit(msr, bit, true); }
int msr_clear_bit(u32 msr, u8 bit) { return msr_update_bit(msr, bit, false); }

} // extern "C"
