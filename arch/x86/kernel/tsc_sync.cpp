// The TSC adjust register (the signed offset the processor adds to its TSC) kept consistent:
// recorded and sanitised at boot and bring-up, restored when firmware changed it (checked
// from idle, from a timer that visits every processor in turn, and on resume).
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
#include <orvex/timer.h>

namespace {

constexpr unsigned long CHECK_INTERVAL = 250;     // one second of ticks
constexpr unsigned long SYNC_CHECK_INTERVAL = 150000; // ten minutes

bool native_has_adjust(void) { return boot_cpu_has(X86_FEATURE_TSC_ADJUST); }
s64 native_read(void) { return (s64)rdmsrq(MSR_IA32_TSC_ADJUST); }
void native_write(s64 val) { wrmsrq(MSR_IA32_TSC_ADJUST, (u64)val); }

const struct tsc_adjust_hw_ops native_adjust_hw = {native_has_adjust, native_read, native_write};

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
