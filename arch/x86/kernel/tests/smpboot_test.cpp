// Starting a secondary processor: the INIT/STARTUP sequence against a recording APIC driver
// (what is sent, when it stops, what counts as delivered), and a real processor of the
// machine sent through the real-mode trampoline into the kernel's 64-bit start-up code; and
// where a processor taken down parks.
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <asm/apic.h>
#include <asm/head64.h>
#include <asm/irqflags.h>
#include <asm/pcpu_hot.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/smp.h>
#include <asm/special_insns.h>
#include <asm/topology.h>
#include <testing/ktest/ktest.h>
#include "arch/x86/kernel/apic/tests/apic_capture.h"
#include "lib/tests/log_watch.h"

KTEST_SUITE(smpboot, KTEST_LATE);

namespace {

// A driver that records the ICR writes of the test's processor and answers its error-status
// and version reads and idle waits from a script. It is every processor's driver while it is
// in: every other access (another processor's, or a timer programmed meanwhile) goes on to the
// real driver, or that processor's tick would stop for good.
struct icr_recorder {
	static inline u32 low[8], high[8];
	static inline int n;
	static inline u32 esr;	 // what each error-status read after a STARTUP gives
	static inline u32 busy; // what each idle wait gives
	static inline bool has_wait;
	static inline struct apic rec;
	static inline struct apic *real;
	static inline unsigned int owner;

	struct apic *before;
	unsigned long flags;
	u32 udelay_before;

	icr_recorder()
	{
		local_irq_save(flags);
		before = apic;
		real = apic;
		owner = raw_smp_processor_id();
		rec = *apic;
		rec.name = "ktest icr recorder";
		rec.read = read;
		rec.write = write;
		rec.icr_write = icr_write;
		rec.safe_wait_icr_idle = has_wait ? safe_wait : nullptr;
		apic_install_driver(&rec);
		n = 0;
		udelay_before = init_udelay;
		init_udelay = 0;
	}
	~icr_recorder()
	{
		init_udelay = udelay_before;
		apic_install_driver(before);
		local_irq_restore(flags);
	}
	icr_recorder(const icr_recorder &) = delete;
	icr_recorder &operator=(const icr_recorder &) = delete;

	static bool foreign() { return (unsigned int)raw_smp_processor_id() != owner; }
	static bool scripted(u32 reg) { return !foreign() && (reg == APIC_LVR || reg == APIC_ESR); }

	static u32 read(u32 reg)
	{
		if (!scripted(reg))
			return real->read(reg);
		if (reg == APIC_LVR)
			return 5U << 16; // six LVT entries: the error status is cleared before reads
		return reg == APIC_ESR ? esr : 0;
	}
	static void write(u32 reg, u32 v)
	{
		if (!scripted(reg))
			real->write(reg, v);
	}
	static void icr_write(u32 lo, u32 hi)
	{
		if (foreign()) {
			real->icr_write(lo, hi);
			return;
		}
		if (n < 8) {
			low[n] = lo;
			high[n] = hi;
		}
		n++;
	}
	static u32 safe_wait(void)
	{
		if (foreign())
			return real->safe_wait_icr_idle ? real->safe_wait_icr_idle() : 0;
		return busy;
	}
};

} // namespace

// INIT asserted and deasserted, then STARTUP with the page number, twice unless an attempt
// failed; bit 4 of the error status does not count, a busy ICR or any other error bit does.
KTEST(smpboot, init_startup_sequence)
{
	const struct {
		bool has_wait;
		u32 busy, esr;
		int startups;
		int result;
		const char *message;
	} cases[] = {
		{ false, 0, 0, 2, 0, nullptr },
		{ true, 0, 0x10, 2, 0, nullptr },
		{ true, 0, 0x40, 1, 0x40, "APIC delivery error (40)" },
		{ true, 0x1000, 0, 1, 0x1000, "APIC never delivered???" },
	};
	for (const auto &c : cases) {
		icr_recorder::has_wait = c.has_wait;
		icr_recorder::busy = c.busy;
		icr_recorder::esr = c.esr;
		static console_capture cap;
		int ret;
		{
			icr_recorder r;
			capture_begin(&cap);
			ret = wakeup_secondary_cpu_via_init(3, 0x9b000);
			unregister_console(&capture_console);
		}
		KTEST_EXPECT_EQ(t, ret, c.result);
		KTEST_EXPECT_EQ(t, icr_recorder::n, 2 + c.startups);
		KTEST_EXPECT_EQ(t, icr_recorder::low[0], 0xc500U);
		KTEST_EXPECT_EQ(t, icr_recorder::low[1], 0x8500U);
		for (int i = 0; i < c.startups; i++)
			KTEST_EXPECT_EQ(t, icr_recorder::low[2 + i], 0x600U | 0x9b);
		for (int i = 0; i < min(icr_recorder::n, 8); i++)
			KTEST_EXPECT_EQ(t, icr_recorder::high[i], 3U);
		if (c.message)
			KTEST_EXPECT_EQ(t, count_of(&cap, c.message), 1U);
	}
}

namespace {

// What the started processor saw once it ran kernel code.
struct arrival {
	static inline volatile int cpu = -1;
	static inline volatile u32 apicid;
	static inline volatile unsigned long gs_base;
	static inline volatile unsigned long cr3;
};

// The started processor's first kernel function: it reports and stays halted (with
// interrupts off) until the next INIT.
[[noreturn]] void parked_entry(void *)
{
	arrival::apicid = this_cpu_read(x86_cpu_to_apicid);
	arrival::gs_base = this_cpu_read(this_cpu_off);
	arrival::cr3 = __native_read_cr3();
	__atomic_store_n(&arrival::cpu, smp_processor_id(), __ATOMIC_RELEASE);
	for (;;)
		asm volatile("cli; hlt" ::: "memory");
}

} // namespace

// A present processor that is not online goes through the trampoline: real mode, the
// 32-bit and 64-bit steps, the kernel's start-up code, and arrives with its own CPU number,
// per-CPU base and the kernel's page table, having released the trampoline stack.
KTEST(smpboot, processor_through_trampoline)
{
	// A present processor that is offline, or one taken down for the test.
	unsigned int cpu = cpumask_next_andnot(0, cpu_present_mask, cpu_online_mask);
	bool was_online = cpu >= nr_cpu_ids;
	if (was_online) {
		cpu = cpumask_last(cpu_online_mask);
		KTEST_ASSERT_TRUE(t, cpu != 0);
		KTEST_ASSERT_EQ(t, remove_cpu(cpu), 0);
	}
	KTEST_ASSERT_TRUE(t, real_mode_header != nullptr);
	// A stack for it, reached as its current task's saved stack pointer.
	auto *task = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	unsigned long stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
	KTEST_ASSERT_TRUE(t, task && stack);
	task->stack = (void *)stack;
	task->thread.sp = stack + (PAGE_SIZE << 2) - 64;

	struct task_struct *saved_current = per_cpu(current_task, cpu);
	void (*saved_code)(void *) = initial_code;
	u32 saved_control = smpboot_control;
	per_cpu(current_task, cpu) = task;
	initial_code = parked_entry;
	smpboot_control = cpu;
	__sync_synchronize();

	u32 apicid = apic->cpu_present_to_apicid((int)cpu);
	KTEST_EXPECT_EQ(t, wakeup_secondary_cpu_via_init(apicid, real_mode_header->trampoline_start), 0);
	// The runner's time limit ends a boot whose processor never arrives.
	while (__atomic_load_n(&arrival::cpu, __ATOMIC_ACQUIRE) < 0)
		cpu_relax();

	KTEST_EXPECT_EQ(t, arrival::cpu, (int)cpu);
	KTEST_EXPECT_EQ(t, arrival::apicid, apicid);
	KTEST_EXPECT_EQ(t, arrival::gs_base, per_cpu_offset(cpu));
	KTEST_EXPECT_EQ(t, arrival::cr3 & PAGE_MASK, __native_read_cr3() & PAGE_MASK);
	auto *th = static_cast<struct trampoline_header *>(__va(real_mode_header->trampoline_header));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&th->lock, __ATOMIC_ACQUIRE), 0U);
	KTEST_EXPECT_FALSE(t, cpu_online(cpu));

	// What it was handed goes back, and the processor is brought up properly (the next
	// INIT takes it out of its halt), then left as it was found.
	smpboot_control = saved_control;
	initial_code = saved_code;
	per_cpu(current_task, cpu) = saved_current;
	KTEST_EXPECT_EQ(t, add_cpu(cpu), 0);
	KTEST_EXPECT_TRUE(t, cpu_online(cpu));
	free_pages(stack, 2);
	kfree(task);
	if (!was_online)
		KTEST_EXPECT_EQ(t, remove_cpu(cpu), 0);
}

// Where a dead processor parks: the MWAIT hint from CPUID leaf 5 (the deepest C-state with
// sub-states, and its last one), and which processors park in MWAIT at all.
KTEST(smpboot, mwait_parking_hint_and_choice)
{
	static const struct {
		u32 ecx, edx, hint;
	} hints[] = {
		{0, 0x2220, 0},		      // no extensions: hint 0
		{1, 0, 0xffffffff},	      // no sub-state beyond C0
		{1, 0x0000000f, 0xffffffff},  // C0's own count is left out
		{1, 0x00000020, 0x01},	      // C1 with two
		{1, 0x00002220, 0x21},	      // C3 is the deepest
		{1, 0x00100020, 0x40},	      // a gap: C5 with one
		{1, 0x11111110, 0x60},	      // every field: C7
		{1, 0xf0000001, 0x6e},	      // the last field, fifteen sub-states
	};
	for (const auto &r : hints) {
		u32 got = mwait_play_dead_hint(r.ecx, r.edx);
		if (got != r.hint)
			ktest_fail(t, __FILE__, __LINE__, "ecx %#x edx %#x: hint %#x, expected %#x", r.ecx,
				   r.edx, got, r.hint);
	}
	static const struct {
		u8 vendor;
		bool monitor, clflush;
		int level;
		bool usable;
	} choices[] = {
		{X86_VENDOR_INTEL, true, true, 13, true},
		{X86_VENDOR_INTEL, true, true, 5, true},
		{X86_VENDOR_INTEL, true, true, 4, false}, // no MWAIT leaf
		{X86_VENDOR_INTEL, false, true, 13, false},
		{X86_VENDOR_INTEL, true, false, 13, false},
		{X86_VENDOR_AMD, true, true, 13, false},
		{X86_VENDOR_HYGON, true, true, 13, false},
	};
	for (const auto &r : choices)
		if (mwait_play_dead_usable(r.vendor, r.monitor, r.clflush, r.level) != r.usable)
			ktest_fail(t, __FILE__, __LINE__, "vendor %u monitor %d clflush %d level %d: %d",
				   r.vendor, r.monitor, r.clflush, r.level, !r.usable);
}

// A processor taken down parks in MWAIT on its record when it can (both words read
// 0xDEADBEEF), else halts and leaves the record alone; brought up again it clears it.
KTEST(smpboot, dead_processor_parks_and_clears_its_record)
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	if (last == 0)
		return; // one processor: none to take down
	bool mwait = mwait_play_dead_usable(boot_cpu_data.x86_vendor, boot_cpu_has(X86_FEATURE_MONITOR),
					    boot_cpu_has(X86_FEATURE_CLFLUSH), boot_cpu_data.cpuid_level);
	struct mwait_cpu_dead *md = per_cpu_ptr(&mwait_cpu_dead, last);
	KTEST_EXPECT_EQ(t, READ_ONCE(md->status), 0u);
	KTEST_ASSERT_EQ(t, remove_cpu(last), 0);
	if (mwait) {
		// It reports itself dead before it parks.
		for (int i = 0; i < 1000 && READ_ONCE(md->status) != CPUDEAD_MWAIT_WAIT; i++)
			schedule_timeout_uninterruptible(1);
		KTEST_EXPECT_EQ(t, READ_ONCE(md->status), CPUDEAD_MWAIT_WAIT);
		KTEST_EXPECT_EQ(t, READ_ONCE(md->control), CPUDEAD_MWAIT_WAIT);
		// Asked to, it moves to a HLT loop and says so; a second call finds nothing to
		// do. It comes up from there as from MWAIT.
		log_watch log;
		smp_kick_mwait_play_dead();
		KTEST_EXPECT_EQ(t, READ_ONCE(md->status), CPUDEAD_MWAIT_KEXEC_HLT);
		KTEST_EXPECT_EQ(t, READ_ONCE(md->control), CPUDEAD_MWAIT_KEXEC_HLT);
		smp_kick_mwait_play_dead();
		KTEST_EXPECT_EQ(t, log.count("is stuck in mwait_play_dead()"), 0);
	} else {
		KTEST_EXPECT_EQ(t, READ_ONCE(md->status), 0u);
		KTEST_EXPECT_EQ(t, READ_ONCE(md->control), 0u);
		// A stale record, as an earlier parking would have left it.
		WRITE_ONCE(md->status, CPUDEAD_MWAIT_WAIT);
		WRITE_ONCE(md->control, CPUDEAD_MWAIT_WAIT);
	}
	KTEST_ASSERT_EQ(t, add_cpu(last), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(md->status), 0u);
	KTEST_EXPECT_EQ(t, READ_ONCE(md->control), 0u);
}
