// Model-specific registers: numbers used by processor identification, and the plain and
// fault-tolerant access forms on the current processor.
#pragma once
#include <orvex/types.h>
#include <asm/extable.h>
#include <asm/special_insns.h>

#define MSR_FS_BASE 0xc0000100
// Debug control: branch-trap stepping and bus-lock detection.
#define MSR_IA32_DEBUGCTLMSR 0x000001d9
#define DEBUGCTLMSR_BTF (1ULL << 1)
#define DEBUGCTLMSR_BUS_LOCK_DETECT (1ULL << 2)
#define MSR_IA32_ARCH_CAPABILITIES 0x0000010a
#define MSR_PPIN_CTL 0x0000004e
#define MSR_PPIN 0x0000004f
#define MSR_AMD_PPIN_CTL 0xc00102f0
#define MSR_AMD_PPIN 0xc00102f1

// IA32_ARCH_CAPABILITIES bits.
#define ARCH_CAP_RDCL_NO (1ULL << 0)
#define ARCH_CAP_IBRS_ALL (1ULL << 1)
#define ARCH_CAP_RSBA (1ULL << 2)
#define ARCH_CAP_SSB_NO (1ULL << 4)
#define ARCH_CAP_MDS_NO (1ULL << 5)
#define ARCH_CAP_PSCHANGE_MC_NO (1ULL << 6)
#define ARCH_CAP_TSX_CTRL_MSR (1ULL << 7)
#define ARCH_CAP_TAA_NO (1ULL << 8)
#define ARCH_CAP_SBDR_SSDP_NO (1ULL << 13)
#define ARCH_CAP_FBSDP_NO (1ULL << 14)
#define ARCH_CAP_PSDP_NO (1ULL << 15)
#define ARCH_CAP_PBRSB_NO (1ULL << 24)
#define ARCH_CAP_GDS_NO (1ULL << 26)
#define ARCH_CAP_RFDS_NO (1ULL << 27)
#define ARCH_CAP_RFDS_CLEAR (1ULL << 28)
#define ARCH_CAP_ITS_NO (1ULL << 62)

static __always_inline u64 rdmsrq(u32 msr) { return native_read_msr(msr); }

static __always_inline void wrmsrq(u32 msr, u64 val)
{
	native_write_msr(msr, (u32)val, (u32)(val >> 32));
}

// The fault-tolerant forms: 0, or -EIO (-5) when the access faults (the MSR does not
// exist or refuses the value). The exception-table record lets the fault handler put -EIO
// into %esi, zero the read value and resume after the instruction.
[[nodiscard]] static __always_inline int rdmsrq_safe(u32 msr, u64 *val)
{
	u32 lo, hi;
	int err;
	asm volatile("xorl %%esi, %%esi\n"
		     "1: rdmsr\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_RDMSR_SAFE | EX_DATA_REG(EX_REG_SI))
		     : "=a"(lo), "=d"(hi), "=S"(err)
		     : "c"(msr));
	*val = ((u64)hi << 32) | lo;
	return err;
}

[[nodiscard]] static __always_inline int wrmsrq_safe(u32 msr, u64 val)
{
	int err;
	asm volatile("xorl %%esi, %%esi\n"
		     "1: wrmsr\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_WRMSR_SAFE | EX_DATA_REG(EX_REG_SI))
		     : "=S"(err)
		     : "c"(msr), "a"((u32)val), "d"((u32)(val >> 32))
		     : "memory");
	return err;
}

