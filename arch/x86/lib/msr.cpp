// MSR access on this processor and on others: the fault-tolerant read, the register-block
// forms, the per-CPU value arrays, and the cross-processor calls that run an access where
// the register lives.
#include <asm/msr_access.h>
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/smp.h>

namespace {

struct msr_info {
	u32 msr_no;
	struct msr reg;
	struct msr *msrs;
	int err;
};

struct msr_info_completion {
	struct msr_info msr;
	struct completion done;
};

struct msr_regs_info {
	u32 *regs;
	int err;
};

void __rdmsr_on_cpu(void *info)
{
	struct msr_info *rv = static_cast<struct msr_info *>(info);
	struct msr *reg = rv->msrs ? per_cpu_ptr(rv->msrs, smp_processor_id()) : &rv->reg;
	reg->q = rdmsrq(rv->msr_no);
}

void __wrmsr_on_cpu(void *info)
{
	struct msr_info *rv = static_cast<struct msr_info *>(info);
	struct msr *reg = rv->msrs ? per_cpu_ptr(rv->msrs, smp_processor_id()) : &rv->reg;
	wrmsrq(rv->msr_no, reg->q);
}

void __rdmsr_safe_on_cpu(void *info)
{
	struct msr_info_completion *rv = static_cast<struct msr_info_completion *>(info);
	rv->msr.err = rdmsrq_safe(rv->msr.msr_no, &rv->msr.reg.q);
	complete(&rv->done);
}

void __wrmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = static_cast<struct msr_info *>(info);
	rv->err = wrmsrq_safe(rv->msr_no, rv->reg.q);
}

void __rdmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = static_cast<struct msr_regs_info *>(info);
	rv->err = rdmsr_safe_regs(rv->regs);
}

void __wrmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = static_cast<struct msr_regs_info *>(info);
	rv->err = wrmsr_safe_regs(rv->regs);
}

void __rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs,
		     void (*msr_func)(void *info))
{
	struct msr_info rv = {};
	rv.msrs = msrs;
	rv.msr_no = msr_no;

	unsigned int this_cpu = (unsigned int)smp_processor_id();
	if (cpumask_test_cpu(this_cpu, mask))
		msr_func(&rv);
	smp_call_function_many(mask, msr_func, &rv, true);
}

// The register block through the general registers; the EBP slot travels in R12 and EBP
// itself is left alone. The error lands in R8, which the block does not use.
#define MSR_REGS_ACCESS(insn, extype)                                                        \
	u32 a = regs[0], c = regs[1], d = regs[2], b = regs[3], bp = regs[5], si = regs[6],  \
	    di = regs[7];                                                                    \
	register int err asm("r8");                                                          \
	register u32 r12 asm("r12") = bp;                                                    \
	asm volatile("xorl %%r8d, %%r8d\n"                                                   \
		     "1: " insn "\n"                                                         \
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, extype | EX_DATA_REG(EX_REG_R8))       \
		     : "+a"(a), "+c"(c), "+d"(d), "+b"(b), "+S"(si), "+D"(di), "+r"(r12),    \
		       "=&r"(err)                                                            \
		     :                                                                       \
		     : "memory");                                                            \
	regs[0] = a;                                                                         \
	regs[1] = c;                                                                         \
	regs[2] = d;                                                                         \
	regs[3] = b;                                                                         \
	regs[5] = r12;                                                                       \
	regs[6] = si;                                                                        \
	regs[7] = di;                                                                        \
	return err ? -EIO : 0

} // namespace

extern "C" {

int msr_read(u32 msr, struct msr *m)
{
	u64 val;
	int err = rdmsrq_safe(msr, &val);
	if (!err)
		m->q = val;
	return err;
}

int rdmsr_safe_regs(u32 regs[8]) { MSR_REGS_ACCESS("rdmsr", EX_TYPE_RDMSR_SAFE); }

int wrmsr_safe_regs(u32 regs[8]) { MSR_REGS_ACCESS("wrmsr", EX_TYPE_WRMSR_SAFE); }

struct msr *msrs_alloc(void)
{
	struct msr *msrs = alloc_percpu(struct msr);
	if (!msrs) {
		pr_warn("%s: error allocating msrs\n", "msrs_alloc");
		return nullptr;
	}
	return msrs;
}

void msrs_free(struct msr *msrs) { free_percpu(msrs); }

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	int err = smp_call_function_single((int)cpu, __rdmsr_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	int err = smp_call_function_single((int)cpu, __rdmsr_on_cpu, &rv, 1);
	*q = rv.reg.q;
	return err;
}

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return smp_call_function_single((int)cpu, __wrmsr_on_cpu, &rv, 1);
}

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return wrmsr_on_cpu(cpu, msr_no, (u32)q, (u32)(q >> 32));
}

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info_completion rv = {};
	call_single_data_t csd = CSD_INIT(__rdmsr_safe_on_cpu, &rv);

	init_completion(&rv.done);
	rv.msr.msr_no = msr_no;
	int err = smp_call_function_single_async((int)cpu, &csd);
	if (!err) {
		wait_for_completion(&rv.done);
		err = rv.msr.err;
	}
	*l = rv.msr.reg.l;
	*h = rv.msr.reg.h;
	return err;
}

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	u32 low = 0, high = 0;
	int err = rdmsr_safe_on_cpu(cpu, msr_no, &low, &high);
	*q = (u64)high << 32 | low;
	return err;
}

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	int err = smp_call_function_single((int)cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return wrmsr_safe_on_cpu(cpu, msr_no, (u32)q, (u32)(q >> 32));
}

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	// -EIO stays when the function never ran.
	struct msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single((int)cpu, __rdmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single((int)cpu, __wrmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

void wbinvd_on_cpu(int cpu)
{
	smp_call_function_single(cpu, [](void *) { asm volatile("wbinvd" ::: "memory"); }, nullptr, 1);
}

int wbinvd_on_all_cpus(void)
{
	on_each_cpu([](void *) { asm volatile("wbinvd" ::: "memory"); }, nullptr, 1);
	return 0;
}

} // extern "C"
