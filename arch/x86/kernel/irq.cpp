// The body of every external-interrupt entry and of the system vectors handled outside the
// local APIC driver: the per-CPU vector table lookup, the register-frame pointer, the
// architecture's interrupt counters and the clean-up of a processor going offline.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/hw_irq.h>
#include <asm/pcpu_hot.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <orvex/cpumask.h>
#include <orvex/entry_common.h>
#include <orvex/hardirq.h>
#include <orvex/irq.h>
#include <orvex/irq_work.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/seq_file.h>
#include <orvex/panic.h>

extern "C" {

DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_PER_CPU(struct pt_regs *, __irq_regs);
constinit atomic_t irq_err_count = ATOMIC_INIT(0);
constinit atomic_t irq_mis_count = ATOMIC_INIT(0);
void (*x86_platform_ipi_callback)(void) = nullptr;

void __udelay(unsigned long usecs);

struct pt_regs *get_irq_regs(void) { return this_cpu_read(__irq_regs); }

struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = this_cpu_read(__irq_regs);

	this_cpu_write(__irq_regs, new_regs);
	return old;
}

// The callee keeps rbx, which holds the interrupted stack pointer across the call; the top
// slot of the interrupt stack holds it too, for the unwinder.
void run_on_irqstack_cond(void (*fn)(void *), void *arg, struct pt_regs *regs)
{
	void *stack = this_cpu_read(hardirq_stack_ptr);

	if (user_mode(regs) || !stack || this_cpu_read(pcpu_hot.hardirq_stack_inuse)) {
		fn(arg);
		return;
	}
	this_cpu_write(pcpu_hot.hardirq_stack_inuse, true);
	__asm__ __volatile__("movq %%rsp, %%rbx\n\t"
			     "movq %[stack], %%rsp\n\t"
			     "movq %%rbx, (%%rsp)\n\t"
			     "call *%[fn]\n\t"
			     "movq %%rbx, %%rsp"
			     : [stack] "+r"(stack), [fn] "+r"(fn), "+D"(arg)
			     :
			     : "rax", "rbx", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "cc",
			       "memory");
	this_cpu_write(pcpu_hot.hardirq_stack_inuse, false);
}

static void handle_desc(struct irq_desc *desc) { desc->handle_irq(desc); }

// A vector with no valid descriptor: decide against the allocator's state, because another
// processor may have installed one since the lock-free read.
static void reevaluate_vector(u32 vector) __no_lock_analysis
{
	static DEFINE_RATELIMIT_STATE(reevaluate_vector_rs, 1250, 10);
	struct irq_desc *desc;

	raw_spin_lock(&vector_lock);
	desc = this_cpu_read(vector_irq[vector]);
	if (vector_desc_valid(desc)) {
		raw_spin_unlock(&vector_lock);
		handle_desc(desc);
		return;
	}
	if (desc == VECTOR_UNUSED) {
		if (___ratelimit(&reevaluate_vector_rs, "reevaluate_vector"))
			pr_emerg("No irq handler for %d.%u\n", smp_processor_id(), vector);
	} else {
		// A late interrupt on a released vector: absorbed once without a word.
		this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
	}
	raw_spin_unlock(&vector_lock);
	apic_eoi();
}

void __common_interrupt(struct pt_regs *regs, u32 vector)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	struct irq_desc *desc = this_cpu_read(vector_irq[vector]);

	if (vector_desc_valid(desc))
		handle_desc(desc);
	else
		reevaluate_vector(vector);
	set_irq_regs(old_regs);
}

namespace {
struct common_args {
	struct pt_regs *regs;
	u32 vector;
};
} // namespace

static void common_interrupt_body(void *arg)
{
	auto *a = static_cast<common_args *>(arg);

	irq_enter_rcu();
	__common_interrupt(a->regs, a->vector);
	irq_exit_rcu();
}

void common_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	common_args args = {regs, (u32)(u8)error_code};

	run_on_irqstack_cond(common_interrupt_body, &args, regs);
	irqentry_exit(regs, state);
}

// A system vector: the entry state, the stack choice and the hard-interrupt bookkeeping
// around its body.
void sysvec_run(struct pt_regs *regs, void (*body)(struct pt_regs *))
{
	struct sysvec_args {
		struct pt_regs *regs;
		void (*body)(struct pt_regs *);
	} args = {regs, body};
	irqentry_state_t state = irqentry_enter(regs);

	run_on_irqstack_cond(
		[](void *p) {
			auto *a = static_cast<sysvec_args *>(p);
			irq_enter_rcu();
			a->body(a->regs);
			irq_exit_rcu();
		},
		&args, regs);
	irqentry_exit(regs, state);
}

void __sysvec_x86_platform_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	void (*callback)(void) = READ_ONCE(x86_platform_ipi_callback);

	apic_eoi();
	this_cpu_inc(irq_stat.x86_platform_ipis);
	if (callback)
		callback();
	set_irq_regs(old_regs);
}

void __sysvec_thermal(struct pt_regs *)
{
	this_cpu_inc(irq_stat.irq_thermal_count);
	if (x86_thermal_enabled())
		intel_thermal_interrupt();
	else
		pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
	apic_eoi();
}

void __sysvec_irq_work(struct pt_regs *)
{
	apic_eoi();
	this_cpu_inc(irq_stat.apic_irq_work_irqs);
	irq_work_run();
}

// Queued irq work runs from a self-interrupt at once; without a local APIC it waits for
// the tick.
bool arch_irq_work_has_interrupt(void) { return boot_cpu_has(X86_FEATURE_APIC); }

void arch_irq_work_raise(void)
{
	if (!arch_irq_work_has_interrupt())
		return;
	apic_send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

void sysvec_x86_platform_ipi(struct pt_regs *regs) { sysvec_run(regs, __sysvec_x86_platform_ipi); }
void sysvec_thermal(struct pt_regs *regs) { sysvec_run(regs, __sysvec_thermal); }
void sysvec_irq_work(struct pt_regs *regs) { sysvec_run(regs, __sysvec_irq_work); }

void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(ack_bad_irq_rs, 1250, 10);

	if (___ratelimit(&ack_bad_irq_rs, "ack_bad_irq"))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
	// An unacknowledged vector would block its whole priority class.
	apic_eoi();
}

namespace {
struct stat_line {
	const char *label;
	unsigned int irq_cpustat_t::*counter;
	const char *text;
	bool platform_only; // shown and counted only while a platform callback is installed
};
} // namespace

static constexpr stat_line stat_lines[] = {
	{"NMI", &irq_cpustat_t::__nmi_count, "  Non-maskable interrupts\n", false},
	{"LOC", &irq_cpustat_t::apic_timer_irqs, "  Local timer interrupts\n", false},
	{"SPU", &irq_cpustat_t::irq_spurious_count, "  Spurious interrupts\n", false},
	{"PMI", &irq_cpustat_t::apic_perf_irqs, "  Performance monitoring interrupts\n", false},
	{"IWI", &irq_cpustat_t::apic_irq_work_irqs, "  IRQ work interrupts\n", false},
	{"RTR", &irq_cpustat_t::icr_read_retry_count, "  APIC ICR read retries\n", false},
	{"PLT", &irq_cpustat_t::x86_platform_ipis, "  Platform interrupts\n", true},
	{"RES", &irq_cpustat_t::irq_resched_count, "  Rescheduling interrupts\n", false},
	{"CAL", &irq_cpustat_t::irq_call_count, "  Function call interrupts\n", false},
	{"TLB", &irq_cpustat_t::irq_tlb_count, "  TLB shootdowns\n", false},
	{"TRM", &irq_cpustat_t::irq_thermal_count, "  Thermal event interrupts\n", false},
};

int arch_show_interrupts(struct seq_file *p, int prec)
{
	bool platform = READ_ONCE(x86_platform_ipi_callback) != nullptr;
	unsigned int cpu;

	for (const stat_line &line : stat_lines) {
		if (line.platform_only && !platform)
			continue;
		seq_printf(p, "%*s: ", prec, line.label);
		for_each_online_cpu(cpu)
			seq_printf(p, "%10u ", per_cpu(irq_stat, cpu).*line.counter);
		seq_puts(p, line.text);
	}
	seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
	seq_printf(p, "%*s: %10u\n", prec, "MIS", (unsigned int)atomic_read(&irq_mis_count));
	return 0;
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	bool platform = READ_ONCE(x86_platform_ipi_callback) != nullptr;
	const irq_cpustat_t &st = per_cpu(irq_stat, cpu);
	u64 sum = 0;

	for (const stat_line &line : stat_lines) {
		if (line.counter == &irq_cpustat_t::irq_tlb_count)
			continue;
		if (line.platform_only && !platform)
			continue;
		sum += st.*line.counter;
	}
	return sum;
}

u64 arch_irq_stat(void) { return (u64)(unsigned int)atomic_read(&irq_err_count); }

// Runs on a processor going offline, interrupts disabled, after it left the online mask.
void fixup_irqs(void) __no_lock_analysis
{
	irq_migrate_all_off_this_cpu();
	// Let interrupts already on their way to this processor arrive.
	__udelay(1000);

	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		struct irq_desc *desc = __this_cpu_read(vector_irq[vector]);

		if (!vector_desc_valid(desc))
			continue;
		u32 irr = apic_read(0x200 + 0x10 * (vector / 32));
		if (irr & (1U << (vector % 32))) {
			struct irq_chip *chip;

			raw_spin_lock(&desc->lock);
			chip = irq_desc_get_chip(desc);
			if (chip && chip->irq_retrigger) {
				chip->irq_retrigger(irq_desc_get_irq_data(desc));
				__this_cpu_write(vector_irq[vector], VECTOR_RETRIGGERED);
			}
			raw_spin_unlock(&desc->lock);
		}
		if (__this_cpu_read(vector_irq[vector]) != VECTOR_RETRIGGERED)
			__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
	}
}

} // extern "C"
