// The TSC adjust register (the signed offset the processor adds to its TSC) kept consistent:
// recorded and sanitised at boot and bring-up, restored when firmware changed it (checked
// from idle, from a timer that visits every processor in turn, and on resume). A processor
// that comes up without a usable adjust register measures its TSC against an online one
// (the warp test), corrects its register where it can and gives the TSC up where not.
#define pr_fmt(fmt) fmt
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/msr.h>
#include <asm/topology.h>
#include <asm/tsc.h>
#include <asm/tsc_sync.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/smp.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>
#include <asm/special_insns.h>

namespace {

constexpr unsigned long CHECK_INTERVAL = 250;     // one second of ticks
constexpr unsigned long SYNC_CHECK_INTERVAL = 150000; // ten minutes

bool native_has_adjust(void) { return boot_cpu_has(X86_FEATURE_TSC_ADJUST); }
s64 native_read(void) { return (s64)rdmsrq(MSR_IA32_TSC_ADJUST); }
void native_write(s64 val) { wrmsrq(MSR_IA32_TSC_ADJUST, (u64)val); }

const struct tsc_adjust_hw_ops native_adjust_hw = {native_has_adjust, native_read, native_write};

u64 native_read_tsc_ordered(void)
{
	asm volatile("lfence" ::: "memory");
	return rdtsc();
}

void tsc_sync_mark_tsc_unstable(struct work_struct *) { mark_tsc_unstable("check_tsc_sync_source failed"); }
DECLARE_WORK(tsc_sync_work, tsc_sync_mark_tsc_unstable);
void native_warp_failed(void) { schedule_work(&tsc_sync_work); }

const struct tsc_sync_ops native_sync_ops = {native_read_tsc_ordered, native_warp_failed};

// The warp test's shared state: one test at a time (bring-up is serialised).
atomic_t start_count, stop_count, test_runs;
DEFINE_RAW_SPINLOCK(sync_lock);
u64 last_tsc, max_warp;
int nr_warps, random_warps;

// Both processors read the TSC in turn under one lock for timeout_ms; a reading below the
// last one taken on the other processor is a warp. The result is the largest warp seen here.
u64 check_tsc_warp(unsigned int timeout_ms)
{
	u64 start = tsc_sync->read_ordered(), now = start;
	u64 end = start + (u64)tsc_khz * timeout_ms;
	u64 cur_max_warp = 0;
	int cur_warps = 0;

	for (unsigned long i = 0;; i++) {
		raw_spin_lock(&sync_lock);
		u64 prev = last_tsc;
		now = tsc_sync->read_ordered();
		last_tsc = now;
		raw_spin_unlock(&sync_lock);

		if (i % 8 == 0) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
		}
		if (unlikely(prev > now)) {
			raw_spin_lock(&sync_lock);
			if (prev - now > max_warp)
				max_warp = prev - now;
			cur_max_warp = max_warp;
			// Warps seen on both sides: the TSCs are not merely offset.
			if (cur_warps != nr_warps)
				random_warps++;
			nr_warps++;
			cur_warps = nr_warps;
			raw_spin_unlock(&sync_lock);
		}
	}
	if (now == start)
		pr_warn("Warning: zero tsc calibration delta: %lld [max: %lld]\n",
			(long long)(now - start), (long long)max_warp);
	return cur_max_warp;
}

// 2 ms when package siblings are online already (they share a TSC source), else 20 ms.
unsigned int loop_timeout(unsigned int cpu)
{
	return cpumask_weight(topology_core_cpumask(cpu)) > 1 ? 2 : 20;
}

void spin_until(atomic_t *v, int val)
{
	while (atomic_read(v) != val)
		cpu_relax();
}

void check_tsc_sync_source_fn(void *info) { check_tsc_sync_source((unsigned int)(unsigned long)info); }
call_single_data_t sync_source_csd = CSD_INIT(check_tsc_sync_source_fn, nullptr);

struct timer_list tsc_sync_check_timer;
bool differs_logged;

void tsc_sync_check_timer_fn(struct timer_list *)
{
	tsc_verify_tsc_adjust(false);
	// The check visits every online processor in turn.
	unsigned int next_cpu = cpumask_next(smp_processor_id(), cpu_online_mask);
	if (next_cpu >= nr_cpu_ids)
		next_cpu = cpumask_first(cpu_online_mask);
	tsc_sync_check_timer.expires += SYNC_CHECK_INTERVAL;
	add_timer_on(&tsc_sync_check_timer, (int)next_cpu);
}

} // namespace

extern "C" {

DEFINE_PER_CPU(struct tsc_adjust, tsc_adjust);
constinit const struct tsc_adjust_hw_ops *tsc_adjust_hw = &native_adjust_hw;
constinit const struct tsc_sync_ops *tsc_sync = &native_sync_ops;
bool tsc_async_resets;

void mark_tsc_async_resets(const char *reason)
{
	if (tsc_async_resets)
		return;
	tsc_async_resets = true;
	pr_info("tsc: Marking TSC async resets true due to %s\n", reason);
}

bool tsc_verify_tsc_adjust(bool resume)
{
	struct tsc_adjust *adj = this_cpu_ptr(&tsc_adjust);

	if (!tsc_adjust_hw->has_adjust() || check_tsc_unstable())
		return false;
	if (!resume && time_before(jiffies, adj->nextcheck))
		return false;
	adj->nextcheck = jiffies + CHECK_INTERVAL;

	s64 curval = tsc_adjust_hw->read();
	if (adj->adjusted == curval)
		return false;
	tsc_adjust_hw->write(adj->adjusted);
	if (!adj->warned || resume) {
		pr_warn("[Firmware Bug]: TSC ADJUST differs: CPU%u %lld --> %lld. Restoring\n",
			smp_processor_id(), (long long)adj->adjusted, (long long)curval);
		adj->warned = true;
	}
	return true;
}

bool tsc_store_and_check_tsc_adjust(bool bootcpu)
{
	unsigned int cpu = smp_processor_id();
	struct tsc_adjust *cur = this_cpu_ptr(&tsc_adjust);

	if (!tsc_adjust_hw->has_adjust())
		return false;
	s64 bootval = tsc_adjust_hw->read();
	cur->bootval = bootval;
	cur->adjusted = bootval;
	cur->nextcheck = jiffies + CHECK_INTERVAL;
	cur->warned = false;

	// Another processor of the same package, already recorded.
	const struct cpumask *mask = topology_core_cpumask(cpu);
	unsigned int refcpu = cpumask_first(mask);
	if (refcpu == cpu)
		refcpu = cpumask_next(cpu, mask);
	if (refcpu >= nr_cpu_ids) {
		// The first processor of a package: a boot value other than 0 is firmware's doing.
		if (bootcpu && bootval) {
			if (!tsc_async_resets) {
				pr_warn("[Firmware Bug]: TSC ADJUST: CPU%u: %lld force to 0\n", cpu,
					(long long)bootval);
				tsc_adjust_hw->write(0);
				bootval = 0;
			} else {
				pr_info("TSC ADJUST: CPU%u: %lld NOT forced to 0\n", cpu,
					(long long)bootval);
			}
		}
		cur->adjusted = bootval;
		return false;
	}

	struct tsc_adjust *ref = per_cpu_ptr(&tsc_adjust, refcpu);
	if (bootval != ref->bootval && !differs_logged) {
		differs_logged = true;
		pr_warn("[Firmware Bug]: TSC ADJUST differs within socket(s), fixing all errors\n");
	}
	// The package's adjusted value wins: the TSCs of one package then agree.
	if (bootval != ref->adjusted) {
		cur->adjusted = ref->adjusted;
		tsc_adjust_hw->write(ref->adjusted);
	}
	return true;
}

void check_tsc_sync_source(unsigned int cpu)
{
	int this_cpu = (int)smp_processor_id();

	atomic_set(&test_runs, tsc_adjust_hw->has_adjust() ? 3 : 1);
	for (;;) {
		spin_until(&start_count, 1);
		atomic_inc(&start_count);
		check_tsc_warp(loop_timeout(cpu));
		spin_until(&stop_count, 1);

		if (!nr_warps) {
			atomic_set(&test_runs, 0);
			pr_debug("TSC synchronization [CPU#%d -> CPU#%u]: passed\n", this_cpu, cpu);
		} else if (atomic_dec_and_test(&test_runs) || random_warps) {
			atomic_set(&test_runs, 0);
			pr_warn("TSC synchronization [CPU#%d -> CPU#%u]:\n", this_cpu, cpu);
			pr_warn("Measured %lld cycles TSC warp between CPUs, turning off TSC clock.\n",
				(long long)max_warp);
			if (random_warps)
				pr_warn("TSC warped randomly between CPUs\n");
			tsc_sync->warp_failed();
		}

		atomic_set(&start_count, 0);
		random_warps = 0;
		nr_warps = 0;
		max_warp = 0;
		last_tsc = 0;
		// Releases the target.
		atomic_inc(&stop_count);
		if (atomic_read(&test_runs) <= 0)
			return;
	}
}

void check_tsc_sync_target(void)
{
	struct tsc_adjust *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int cpu = smp_processor_id();

	if (unsynchronized_tsc() || tsc_store_and_check_tsc_adjust(false) ||
	    tsc_clocksource_reliable)
		return;

	// The source side runs on the first online processor, started by a call that does not
	// wait: both sides must run at once.
	sync_source_csd.info = (void *)(unsigned long)cpu;
	smp_call_function_single_async((int)cpumask_first(cpu_online_mask), &sync_source_csd);

	for (;;) {
		atomic_inc(&start_count);
		spin_until(&start_count, 2);
		u64 cur_max_warp = check_tsc_warp(loop_timeout(cpu));
		u64 gbl_max_warp = max_warp;
		atomic_inc(&stop_count);
		spin_until(&stop_count, 2);
		atomic_set(&stop_count, 0);

		if (!atomic_read(&test_runs))
			return;
		// A warp seen here: this TSC is behind, move it forward; none: it is ahead by at
		// least what the source saw.
		s64 adj = cur_max_warp ? (s64)cur_max_warp : -(s64)gbl_max_warp;
		cur->adjusted += adj;
		pr_warn("TSC ADJUST compensate: CPU%u observed %lld warp. Adjust: %lld\n", cpu,
			(long long)cur_max_warp, (long long)cur->adjusted);
		tsc_adjust_hw->write(cur->adjusted);
	}
}

int start_sync_check_timer(void)
{
	if (!tsc_adjust_hw->has_adjust() || tsc_clocksource_reliable)
		return 0;
	timer_setup(&tsc_sync_check_timer, tsc_sync_check_timer_fn, TIMER_PINNED);
	tsc_sync_check_timer.expires = jiffies + SYNC_CHECK_INTERVAL;
	add_timer(&tsc_sync_check_timer);
	return 0;
}
late_initcall(start_sync_check_timer);

} // extern "C"
