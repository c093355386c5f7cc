// Inter-processor interrupts: the shorthand decision, which driver send each request turns
// into (through a recording driver), the xAPIC register sequences (on a fake register page),
// the vector handlers (through real self-IPIs) and the stop procedure's arbitration.
#include "testing/ktest/ktest.h"
#include "arch/x86/kernel/apic/tests/apic_capture.h"
#include "kernel/sched/tests/others_stopped.h"
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/smp.h>
#include <orvex/cpumask.h>
#include <orvex/reboot.h>
#include <orvex/string.h>

KTEST_SUITE(ipi, KTEST_LATE);

namespace {

enum send_op { OP_NONE, OP_SINGLE, OP_MASK, OP_MASK_ALLBUT, OP_ALLBUT, OP_ALL, OP_SELF };

struct sent {
	send_op op;
	int cpu;		// OP_SINGLE
	struct cpumask mask; // OP_MASK, OP_MASK_ALLBUT
	int vector;
};

sent sent_log[8]; // zero-initialised: no constructor runs
constinit unsigned int sent_count;

void log_send(send_op op, int cpu, const struct cpumask *mask, int vector)
{
	if (sent_count >= 8)
		return;
	sent &s = sent_log[sent_count++];
	s.op = op;
	s.cpu = cpu;
	cpumask_clear(&s.mask);
	if (mask)
		cpumask_copy(&s.mask, mask);
	s.vector = vector;
}

void rec_single(int cpu, int v) { log_send(OP_SINGLE, cpu, nullptr, v); }
void rec_mask(const struct cpumask *m, int v) { log_send(OP_MASK, -1, m, v); }
void rec_mask_allbut(const struct cpumask *m, int v) { log_send(OP_MASK_ALLBUT, -1, m, v); }
void rec_allbut(int v) { log_send(OP_ALLBUT, -1, nullptr, v); }
void rec_all(int v) { log_send(OP_ALL, -1, nullptr, v); }

struct cpumask mask_of(unsigned long bits)
{
	struct cpumask m;

	cpumask_clear(&m);
	for (unsigned int c = 0; c < 8; c++)
		if (bits & (1UL << c))
			cpumask_set_cpu(c, &m);
	return m;
}

// Installs a driver that records every IPI instead of sending it, and fakes the online,
// present and booted-once masks; the other processors are stopped and interrupts stay off so
// that nothing else sends, or reads the masks, meanwhile.
struct ipi_fixture {
	others_stopped others;
	struct apic *before;
	struct cpumask online, present, booted;
	unsigned int ids;
	int shorthand, shorthand_off;
	unsigned long flags;
	static inline struct apic rec;

	ipi_fixture()
	{
		local_irq_save(flags);
		before = apic;
		rec = *apic;
		rec.name = "ktest recorder";
		rec.send_IPI = rec_single;
		rec.send_IPI_mask = rec_mask;
		rec.send_IPI_mask_allbutself = rec_mask_allbut;
		rec.send_IPI_allbutself = rec_allbut;
		rec.send_IPI_all = rec_all;
		rec.send_IPI_self = rec_allbut; // never expected
		apic_install_driver(&rec);
		// The rows describe up to eight processors: the mask operations must see them.
		ids = nr_cpu_ids;
		nr_cpu_ids = 8;
		cpumask_copy(&online, cpu_online_mask);
		cpumask_copy(&present, cpu_present_mask);
		cpumask_copy(&booted, &cpus_booted_once_mask);
		shorthand = apic_use_ipi_shorthand;
		shorthand_off = apic_ipi_shorthand_off;
		sent_count = 0;
	}
	~ipi_fixture()
	{
		set_masks(online, present, booted);
		nr_cpu_ids = ids;
		apic_use_ipi_shorthand = shorthand;
		apic_ipi_shorthand_off = shorthand_off;
		apic_install_driver(before);
		local_irq_restore(flags);
	}
	static void set_masks(const struct cpumask &on, const struct cpumask &pr,
			      const struct cpumask &bo)
	{
		cpumask_copy(&__cpu_online_mask, &on);
		atomic_set(&__num_online_cpus, (int)cpumask_weight(&on));
		cpumask_copy(&__cpu_present_mask, &pr);
		cpumask_copy(&cpus_booted_once_mask, &bo);
	}
	static void set_masks(unsigned long on, unsigned long pr, unsigned long bo)
	{
		set_masks(mask_of(on), mask_of(pr), mask_of(bo));
	}
};

} // namespace

// Shorthands only with the parameter allowing them, several processors online and every
// present one booted once.
KTEST(ipi, shorthand_decision)
{
	static const struct {
		int off;
		unsigned long online, present, booted;
		int want;
	} rows[] = {
		{0, 0x1, 0x1, 0x1, 0},	   // alone: nothing to broadcast to
		{0, 0x3, 0x3, 0x3, 1},	   // two up
		{0, 0xf, 0xf, 0xf, 1},	   // four up
		{0, 0x3, 0xf, 0x3, 0},	   // two present never booted ("maxcpus=2" on four)
		{1, 0xf, 0xf, 0xf, 0},	   // "no_ipi_broadcast=1"
		{0, 0x5, 0xf, 0xf, 1},	   // one offline but booted once: still safe
		{0, 0x3, 0x3, 0x1, 0},	   // an online one not yet recorded as booted
	};
	ipi_fixture fx;

	for (const auto &r : rows) {
		ipi_fixture::set_masks(r.online, r.present, r.booted);
		apic_ipi_shorthand_off = r.off;
		apic_use_ipi_shorthand = !r.want;
		apic_smt_update();
		if (apic_use_ipi_shorthand != r.want)
			ktest_fail(t, __FILE__, __LINE__, "off %d online %lx present %lx booted %lx: shorthand %d, want %d",
				   r.off, r.online, r.present, r.booted, apic_use_ipi_shorthand, r.want);
	}
	KTEST_EXPECT_EQ(t, sent_count, 0u);
}

// Which driver send a call-function request becomes, from CPU 0.
KTEST(ipi, call_function_send_form)
{
	static const struct {
		int shorthand;
		unsigned long online, mask;
		send_op op;
	} rows[] = {
		{1, 0x7, 0x6, OP_ALLBUT}, // everyone else
		{1, 0x7, 0x7, OP_ALL},	  // everyone, caller included
		{1, 0x7, 0x2, OP_MASK},	  // a subset
		{1, 0x7, 0xe, OP_MASK},	  // one not online: the mask form, never a broadcast
		{0, 0x7, 0x6, OP_MASK},	  // shorthands off
		{0, 0x7, 0x7, OP_MASK},
		{1, 0x1, 0x0, OP_NONE},	  // the caller alone: nothing at all
	};
	ipi_fixture fx;

	for (const auto &r : rows) {
		ipi_fixture::set_masks(r.online, r.online, r.online);
		apic_use_ipi_shorthand = r.shorthand;
		sent_count = 0;
		struct cpumask m = mask_of(r.mask);
		native_send_call_func_ipi(&m);
		send_op got = sent_count ? sent_log[0].op : OP_NONE;
		if (sent_count > 1 || got != r.op ||
		    (sent_count && sent_log[0].vector != CALL_FUNCTION_VECTOR) ||
		    (got == OP_MASK && !cpumask_equal(&sent_log[0].mask, &m)))
			ktest_fail(t, __FILE__, __LINE__, "shorthand %d online %lx mask %lx: %u sends, op %d vector %#x, want op %d",
				   r.shorthand, r.online, r.mask, sent_count, got,
				   sent_count ? sent_log[0].vector : 0, r.op);
	}
}

// The broadcast to the others, the single-processor sends and the NMI to an offline one.
KTEST(ipi, broadcast_single_and_offline_nmi)
{
	ipi_fixture fx;

	ipi_fixture::set_masks(0x1, 0x1, 0x1);
	apic_send_IPI_allbutself(REBOOT_VECTOR);
	KTEST_EXPECT_EQ(t, sent_count, 0u);

	ipi_fixture::set_masks(0x7, 0x7, 0x7);
	apic_use_ipi_shorthand = 1;
	apic_send_IPI_allbutself(REBOOT_VECTOR);
	apic_use_ipi_shorthand = 0;
	apic_send_IPI_allbutself(REBOOT_VECTOR);
	KTEST_ASSERT_EQ(t, sent_count, 2u);
	KTEST_EXPECT_EQ(t, sent_log[0].op, OP_ALLBUT);
	KTEST_EXPECT_EQ(t, sent_log[0].vector, REBOOT_VECTOR);
	KTEST_EXPECT_EQ(t, sent_log[1].op, OP_MASK_ALLBUT);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&sent_log[1].mask, cpu_online_mask));

	sent_count = 0;
	native_send_call_func_single_ipi(2);
	native_smp_send_reschedule(1);
	KTEST_ASSERT_EQ(t, sent_count, 2u);
	KTEST_EXPECT_EQ(t, sent_log[0].op, OP_SINGLE);
	KTEST_EXPECT_EQ(t, sent_log[0].cpu, 2);
	KTEST_EXPECT_EQ(t, sent_log[0].vector, CALL_FUNCTION_SINGLE_VECTOR);
	KTEST_EXPECT_EQ(t, sent_log[1].cpu, 1);
	KTEST_EXPECT_EQ(t, sent_log[1].vector, RESCHEDULE_VECTOR);

	// CPU 2 was booted once and is now offline: the NMI that frees a parked processor.
	ipi_fixture::set_masks(0x3, 0x7, 0x7);
	sent_count = 0;
	apic_send_nmi_to_offline_cpu(2);
	KTEST_ASSERT_EQ(t, sent_count, 1u);
	KTEST_EXPECT_EQ(t, sent_log[0].cpu, 2);
	KTEST_EXPECT_EQ(t, sent_log[0].vector, 2);
}

// A reschedule of an offline processor warns and sends nothing.
KTEST(ipi, reschedule_offline_cpu_warns)
{
	static console_capture cap;
	unsigned int sent;

	// Started before the others stop (registering a console may start a printing thread);
	// unregistering prints what was logged meanwhile.
	capture_begin(&cap);
	{
		ipi_fixture fx;
		ipi_fixture::set_masks(0x7, 0xf, 0xf);
		native_smp_send_reschedule(3);
		sent = sent_count;
	}
	capture_stop();
	KTEST_EXPECT_EQ(t, sent, 0u);
	KTEST_EXPECT_EQ(t, count_of(&cap, "sched: Unexpected reschedule of offline CPU#3!"), 1u);
}

// Only one processor runs the stop procedure; a forced reboot skips it. Neither touches the
// driver.
KTEST(ipi, stop_other_cpus_arbitration)
{
	ipi_fixture fx;
	int saved = stopping_cpu;
	int force = reboot_force;

	ipi_fixture::set_masks(0x3, 0x3, 0x3);
	stopping_cpu = 1; // another processor is stopping everybody
	native_stop_other_cpus(0);
	KTEST_EXPECT_EQ(t, stopping_cpu, 1);
	stopping_cpu = -1;
	reboot_force = 1;
	native_stop_other_cpus(0);
	KTEST_EXPECT_EQ(t, stopping_cpu, -1);
	reboot_force = force;
	stopping_cpu = saved;
	KTEST_EXPECT_EQ(t, sent_count, 0u);
}

namespace {
// A page standing in for the xAPIC registers, with the other processors stopped (their EOIs
// and IPIs would go to it) and interrupts off.
struct fake_xapic {
	others_stopped others;
	static inline u32 regs[1024] __attribute__((aligned(4096)));
	void *saved;
	unsigned long flags;

	fake_xapic()
	{
		local_irq_save(flags);
		saved = apic_mmio_base;
		memset(regs, 0, sizeof(regs));
		apic_mmio_base = regs;
	}
	~fake_xapic()
	{
		apic_mmio_base = saved;
		local_irq_restore(flags);
	}
	static u32 &reg(u32 off) { return regs[off / 4]; }
};
} // namespace

// ICR high carries the destination, ICR low the mode and vector, or the NMI delivery mode
// for vector 2; shorthands write ICR low alone.
KTEST(ipi, xapic_register_sequences)
{
	static const struct {
		int kind; // 0 destination field, 1 all-but-self, 2 all, 3 self
		u32 dest;
		int vector;
		u32 icr, icr2;
	} rows[] = {
		{0, 3, 0xfd, 0x000fd, 3u << 24},
		{0, 0xff, 0xfb, 0x000fb, 0xffu << 24},
		{0, 1, 2, 0x00400, 1u << 24},
		{1, 0, 0xf8, 0xc00f8, 0},
		{1, 0, 2, 0xc0400, 0},
		{2, 0, 0xfc, 0x800fc, 0},
		{3, 0, 0x41, 0x40041, 0},
	};

	for (const auto &r : rows) {
		fake_xapic fx;

		switch (r.kind) {
		case 0:
			__default_send_IPI_dest_field(r.dest, r.vector, APIC_DEST_PHYSICAL);
			break;
		case 1:
			default_send_IPI_allbutself(r.vector);
			break;
		case 2:
			default_send_IPI_all(r.vector);
			break;
		default:
			default_send_IPI_self(r.vector);
		}
		u32 icr = fake_xapic::reg(APIC_ICR), icr2 = fake_xapic::reg(APIC_ICR2);
		if (icr != r.icr || icr2 != r.icr2)
			ktest_fail(t, __FILE__, __LINE__, "kind %d dest %#x vector %#x: ICR %#x ICR2 %#x, want %#x %#x",
				   r.kind, r.dest, r.vector, icr, icr2, r.icr, r.icr2);
	}
}

// An NMI does not wait forever for a stuck ICR: it gives up after 1,000 counted retries and
// is sent anyway.
KTEST(ipi, nmi_send_does_not_hang_on_busy_icr)
{
	fake_xapic fx;
	unsigned int retries = this_cpu_read(irq_stat.icr_read_retry_count);

	fake_xapic::reg(APIC_ICR) = APIC_ICR_BUSY;
	KTEST_EXPECT_EQ(t, apic_mem_wait_icr_idle_timeout(), APIC_ICR_BUSY);
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.icr_read_retry_count) - retries, 1000u);
	__default_send_IPI_dest_field(1, 2, APIC_DEST_PHYSICAL);
	KTEST_EXPECT_EQ(t, fake_xapic::reg(APIC_ICR2), 1u << 24);
	KTEST_EXPECT_EQ(t, fake_xapic::reg(APIC_ICR), APIC_DM_NMI);
	fake_xapic::reg(APIC_ICR) = 0;
	KTEST_EXPECT_EQ(t, apic_mem_wait_icr_idle_timeout(), 0u);
}

// The vector handlers through the real local APIC: each IPI to this processor is
// acknowledged and counted (a missing EOI would block every later interrupt). The other
// processors are stopped so that none of their IPIs moves the counts.
KTEST(ipi, vector_handlers_count_and_acknowledge)
{
	static const struct {
		unsigned int vector;
		unsigned int irq_cpustat_t::*counter;
	} rows[] = {
		{RESCHEDULE_VECTOR, &irq_cpustat_t::irq_resched_count},
		{CALL_FUNCTION_VECTOR, &irq_cpustat_t::irq_call_count},
		{CALL_FUNCTION_SINGLE_VECTOR, &irq_cpustat_t::irq_call_count},
		{RESCHEDULE_VECTOR, &irq_cpustat_t::irq_resched_count},
	};

	others_stopped others;
	unsigned long flags;

	KTEST_ASSERT_TRUE(t, others.ok());
	local_irq_save(flags);
	local_irq_enable();
	for (const auto &r : rows) {
		irq_cpustat_t *st = this_cpu_ptr(&irq_stat);
		unsigned int before = st->*r.counter;

		apic_send_self_ipi(r.vector);
		for (int i = 0; i < 1000000 && st->*r.counter == before; i++)
			cpu_relax();
		if (st->*r.counter != before + 1)
			ktest_fail(t, __FILE__, __LINE__, "vector %#x: counter moved by %u", r.vector,
				   st->*r.counter - before);
	}
	local_irq_restore(flags);
}
