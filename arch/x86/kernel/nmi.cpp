// The NMI handler: an NMI that arrives while one is handled is latched and handled right
// after it; an NMI is attributed to the processor-local handlers, then to the platform's
// hardware-error reasons, then to the last-chance handlers, and reported when nobody
// claims it.
#include <asm/coco.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/idtentry.h>
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/x86_init.h>
#include <asm/percpu_stubs.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched_clock.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

__BEGIN_DECLS
// The crash shootdown's callback, run while waiting for the reason lock (a processor being
// shot down may hold it).
void run_crash_ipi_callback(struct pt_regs *regs);
void synchronize_rcu(void);
// The breakpoint layer's copy of this processor's DR7.
extern unsigned long cpu_dr7;
__END_DECLS

// The four global-enable bits of DR7.
constexpr unsigned long DR7_GLOBAL_ENABLE_MASK = 0xaa;

extern "C" {
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
}

struct nmi_desc {
	raw_spinlock_t lock;
	nmi_handler_t emerg_handler;
	struct nmi_list_node head;
};

int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
u64 nmi_longest_ns = 1000000;

DEFINE_PER_CPU_GS(struct nmi_stats, nmi_stats);

namespace {

struct nmi_desc nmi_desc[NMI_MAX] = {
	{ __RAW_SPIN_LOCK_UNLOCKED(nmi_desc[0].lock), nullptr, { &nmi_desc[0].head, &nmi_desc[0].head } },
	{ __RAW_SPIN_LOCK_UNLOCKED(nmi_desc[1].lock), nullptr, { &nmi_desc[1].head, &nmi_desc[1].head } },
	{ __RAW_SPIN_LOCK_UNLOCKED(nmi_desc[2].lock), nullptr, { &nmi_desc[2].head, &nmi_desc[2].head } },
	{ __RAW_SPIN_LOCK_UNLOCKED(nmi_desc[3].lock), nullptr, { &nmi_desc[3].head, &nmi_desc[3].head } },
};

DEFINE_RAW_SPINLOCK(nmi_reason_lock);
int ignore_nmis;

DEFINE_PER_CPU_GS(int, nmi_state);
DEFINE_PER_CPU_GS(unsigned long, nmi_cr2);
DEFINE_PER_CPU_GS(unsigned long, nmi_dr7);
DEFINE_PER_CPU_GS(unsigned long, last_nmi_rip);
DEFINE_PER_CPU_GS(bool, swallow_nmi);

struct nmi_desc *nmi_to_desc(unsigned int type)
{
	return &nmi_desc[type];
}

// The list walks run in NMI context without a lock: a new node is published only once it
// is complete, and a removed node keeps its forward pointer for a walker standing on it.
bool nmi_list_empty(const struct nmi_list_node *n)
{
	return __atomic_load_n(&n->next, __ATOMIC_ACQUIRE) == n;
}

void nmi_list_insert(struct nmi_list_node *n, struct nmi_list_node *prev,
		     struct nmi_list_node *next)
{
	n->next = next;
	n->prev = prev;
	next->prev = n;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
}

void nmi_list_del(struct nmi_list_node *n)
{
	n->next->prev = n->prev;
	__atomic_store_n(&n->prev->next, n->next, __ATOMIC_RELEASE);
}

struct nmiaction *action_of(struct nmi_list_node *n)
{
	return (struct nmiaction *)((char *)n - __builtin_offsetof(struct nmiaction, list));
}

// The platform's NMI-reason operation (the system control port on PCs).
unsigned char get_nmi_reason()
{
	return x86_platform.get_nmi_reason();
}

DEFINE_RATELIMIT_STATE(nmi_duration_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
DEFINE_RATELIMIT_STATE(unknown_nmi_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
DEFINE_RATELIMIT_STATE(dazed_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void nmi_check_duration(struct nmiaction *action, u64 duration)
{
	if (duration < nmi_longest_ns || duration < action->max_duration)
		return;
	action->max_duration = duration;
	u64 whole_msecs = duration / 1000000;
	int decimal_msecs = (int)((duration % 1000000) / 1000);
	if (___ratelimit(&nmi_duration_rs, "nmi_check_duration"))
		pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
			(void *)action->handler, (long long)whole_msecs, decimal_msecs);
}

#define gs_add_stat(field, n) gs_write(field, gs_read(field) + (unsigned int)(n))

// About 100 microseconds: port 0x80 writes take about a microsecond each.
void io_check_delay_100us()
{
	for (int i = 0; i < 100; i++)
		outb(0, 0x80);
}

void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;
	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
	// Clear and disable the PCI system-error line.
	outb((u8)((reason & 0x0f) | NMI_REASON_CLEAR_SERR), NMI_REASON_PORT);
}

void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;
	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi) {
		nmi_panic(regs, "NMI IOCK error: Not continuing");
		// Still here: this processor is the one panicking already.
		return;
	}
	// Clear and disable the channel check for about two seconds, then re-enable it.
	reason = (unsigned char)((reason & 0x07) | NMI_REASON_CLEAR_IOCHK);
	outb(reason, NMI_REASON_PORT);
	for (int i = 19999; i; i--)
		io_check_delay_100us();
	reason &= (unsigned char)~NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
}

void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	int handled = nmi_handle(NMI_UNKNOWN, regs);
	if (handled) {
		gs_add_stat(nmi_stats.unknown, handled);
		return;
	}
	gs_add_stat(nmi_stats.unknown, 1);
	if (___ratelimit(&unknown_nmi_rs, "unknown_nmi_error"))
		pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
			 smp_processor_id());
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	if (___ratelimit(&dazed_rs, "unknown_nmi_error"))
		pr_emerg("Dazed and confused, but trying to continue\n");
}

// Decrements this processor's NMI state; true when an NMI was latched meanwhile.
bool nmi_state_dec_latched()
{
	bool more;
	asm volatile("decl %%gs:%c1\n\tsetnz %0" : "=qm"(more) : "i"(&nmi_state) : "memory", "cc");
	return more;
}

// An encrypted-state guest, whose NMIs go through the hypervisor's protocol.
bool sev_es_guest()
{
	return cc_vendor == CC_VENDOR_AMD && cc_platform_has(CC_ATTR_GUEST_STATE_ENCRYPT);
}

// Disables the hardware breakpoints for the pass; under a hypervisor with none enabled on
// this processor DR7 is not touched at all (each access may be a costly exit).
unsigned long nmi_db_save()
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) && !(this_cpu_read(cpu_dr7) & DR7_GLOBAL_ENABLE_MASK))
		return 0;
	return local_db_save();
}

int __init setup_unknown_nmi_panic(char *)
{
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

} // namespace

int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	struct nmi_desc *desc = nmi_to_desc(type);
	nmi_handler_t ehandler = __atomic_load_n(&desc->emerg_handler, __ATOMIC_ACQUIRE);
	int handled = 0;

	if (ehandler)
		return ehandler(type, regs);

	// Every action runs: one NMI may stand for several latched events.
	for (struct nmi_list_node *n = __atomic_load_n(&desc->head.next, __ATOMIC_ACQUIRE);
	     n != &desc->head; n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		struct nmiaction *a = action_of(n);
		u64 delta = local_clock();
		handled += a->handler(type, regs);
		delta = local_clock() - delta;
		nmi_check_duration(a, delta);
	}
	return handled;
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	if (WARN_ON_ONCE(type >= NMI_MAX || !action->handler || !nmi_list_empty(&action->list)))
		return -22;

	struct nmi_desc *desc = nmi_to_desc(type);
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	// The hardware-error types expect one handler each.
	WARN_ON_ONCE(type == NMI_SERR && !nmi_list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !nmi_list_empty(&desc->head));
	if (action->flags & NMI_FLAG_FIRST)
		nmi_list_insert(&action->list, &desc->head, desc->head.next);
	else
		nmi_list_insert(&action->list, desc->head.prev, &desc->head);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	struct nmi_desc *desc = nmi_to_desc(type);
	struct nmiaction *found = nullptr;
	unsigned long flags;

	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct nmi_list_node *n = desc->head.next; n != &desc->head; n = n->next) {
		struct nmiaction *a = action_of(n);
		if (!strcmp(a->name, name)) {
			WARN(gs_read(nmi_state) != NMI_NOT_RUNNING,
			     "Trying to free NMI (%s) from NMI context!\n", a->name);
			nmi_list_del(&a->list);
			found = a;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	if (found) {
		// A walker may still stand on the node: wait before it can be reused.
		synchronize_rcu();
		found->list.next = found->list.prev = &found->list;
	}
}

void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler)
{
	struct nmi_desc *desc = nmi_to_desc(type);

	if (WARN_ON_ONCE(desc->emerg_handler == handler))
		return;
	// Visible to every processor before any of them is sent an NMI.
	__atomic_store_n(&desc->emerg_handler, handler, __ATOMIC_RELEASE);
}

void default_do_nmi(struct pt_regs *regs)
{
	bool b2b = false;

	// Back-to-back NMIs interrupt the same instruction.
	if (regs->ip == gs_read(last_nmi_rip))
		b2b = true;
	else
		gs_write(swallow_nmi, false);
	gs_write(last_nmi_rip, regs->ip);

	int handled = nmi_handle(NMI_LOCAL, regs);
	gs_add_stat(nmi_stats.normal, handled);
	if (handled) {
		// More than one event: one of them may have latched an NMI of its own, which then
		// arrives with nothing left to do.
		if (handled > 1)
			gs_write(swallow_nmi, true);
		return;
	}

	while (!raw_spin_trylock(&nmi_reason_lock)) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}

	unsigned char reason = get_nmi_reason();
	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else
			io_check_error(reason, regs);
		gs_add_stat(nmi_stats.external, 1);
		raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	raw_spin_unlock(&nmi_reason_lock);

	if (b2b && gs_read(swallow_nmi))
		gs_add_stat(nmi_stats.swallow, 1);
	else
		unknown_nmi_error(reason, regs);
}

void exc_nmi(struct pt_regs *regs)
{
	if (sev_es_guest())
		__sev_es_nmi_complete();
	// A processor that is not online yet (or any more) takes no part.
	if (!cpu_online(smp_processor_id()))
		return;

	// An NMI during one on this processor (its handler took an exception whose return
	// unblocked NMIs) is remembered and handled once the first is done.
	if (gs_read(nmi_state) != NMI_NOT_RUNNING) {
		gs_write(nmi_state, NMI_LATCHED);
		return;
	}
	gs_write(nmi_state, NMI_EXECUTING);
	// A page fault inside the handler would overwrite the interrupted code's CR2.
	gs_write(nmi_cr2, native_read_cr2());

	do {
		if (sev_es_guest())
			__sev_es_ist_enter(regs);
		gs_write(nmi_dr7, nmi_db_save());
		irqentry_state_t irq_state = irqentry_nmi_enter(regs);
		this_cpu_inc(irq_stat.__nmi_count);
		if (!__atomic_load_n(&ignore_nmis, __ATOMIC_RELAXED))
			default_do_nmi(regs);
		irqentry_nmi_exit(regs, irq_state);
		local_db_restore(gs_read(nmi_dr7));
		if (sev_es_guest())
			__sev_es_ist_exit();

		unsigned long cr2 = gs_read(nmi_cr2);
		if (cr2 != native_read_cr2())
			asm volatile("mov %0, %%cr2" ::"r"(cr2) : "memory");
	} while (nmi_state_dec_latched());
}

void stop_nmi(void)
{
	__atomic_fetch_add(&ignore_nmis, 1, __ATOMIC_RELAXED);
}

void restart_nmi(void)
{
	__atomic_fetch_sub(&ignore_nmis, 1, __ATOMIC_RELAXED);
}

void local_touch_nmi(void)
{
	gs_write(last_nmi_rip, 0UL);
}
