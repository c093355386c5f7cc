// The paravirtual operations: the native defaults a hypervisor-aware set-up may replace.
#pragma once
#include <orvex/types.h>

struct cpumask;
struct flush_tlb_info;
struct mm_struct;

struct pv_info {
	const char *name;
};

struct pv_cpu_ops {
	void (*io_delay)(void);
};

struct pv_irq_ops {
	void (*safe_halt)(void);
	void (*halt)(void);
};

struct pv_mmu_slots {
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_one_user)(unsigned long addr);
	void (*flush_tlb_multi)(const struct cpumask *cpumask, const struct flush_tlb_info *info);
	void (*exit_mmap)(struct mm_struct *mm);
	void (*notify_page_enc_status_changed)(unsigned long pfn, int npages, bool enc);
};

// No paravirtual spinlocks in this system: the lock group is empty.
struct pv_lock_ops {};

struct paravirt_patch_template {
	struct pv_cpu_ops cpu;
	struct pv_irq_ops irq;
	struct pv_mmu_slots mmu;
	struct pv_lock_ops lock;
};

typedef u64 (*sched_clock_fn)(void);

__BEGIN_DECLS
extern struct pv_info pv_info;
extern struct paravirt_patch_template pv_ops;
extern sched_clock_fn pv_sched_clock;
extern u64 (*pv_steal_clock)(int cpu);
void default_banner(void);
u64 native_steal_clock(int cpu);
void paravirt_set_sched_clock(u64 (*func)(void));
// Claims the whole I/O port range, so that no driver can use port I/O: 0 or the error.
int paravirt_disable_iospace(void);
void pv_native_safe_halt(void);
void pv_native_halt(void);
void native_io_delay(void);
__END_DECLS
