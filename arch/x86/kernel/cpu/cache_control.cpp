// Cache control on each processor. The MTRRs and the PAT register may only change while
// the processor does not fill its caches: this sequence opens that window, makes the
// registers equal to the saved state, and runs on the boot processor at boot, on the
// secondary processors together once they are up, and on each processor brought online.
#include <orvex/cpuhotplug.h>
#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/memtype.h>
#include <asm/mtrr.h>
#include <asm/processor-flags.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/spinlock.h>

extern "C" unsigned int memory_caching_control;
unsigned int memory_caching_control;

namespace {

DEFINE_RAW_SPINLOCK(cache_disable_lock);
constinit unsigned long saved_cr4;
constinit bool cache_aps_delayed_init = true;
struct cpumask cpu_cacheinfo_mask;

constexpr unsigned long X86_CR0_CD = 1UL << 30;

inline void wbinvd(void) { asm volatile("wbinvd" ::: "memory"); }

// Each processor of a rendezvous sets itself up while the delayed mode is on or while it
// is not yet online.
int cache_rendezvous_handler(void *)
{
	if (get_cache_aps_delayed_init() || !cpu_online(smp_processor_id()))
		cache_cpu_init();
	return 0;
}

// Every processor of the mask runs the handler at the same time. Until stop-machine and
// processor hot-plug exist only the boot processor runs, so it alone takes part.
void cache_rendezvous(void) { cache_rendezvous_handler(nullptr); }

} // namespace

extern "C" {

__no_lock_analysis void cache_disable(void)
{
	raw_spin_lock(&cache_disable_lock);
	native_write_cr0(native_read_cr0() | X86_CR0_CD); // no-fill mode
	// A processor that snoops its own caches needs no write-back.
	if (!boot_cpu_has(X86_FEATURE_SS))
		wbinvd();
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		saved_cr4 = cr4_read_shadow();
		native_write_cr4(saved_cr4 & ~X86_CR4_PGE);
	}
	flush_tlb_local();
	if (boot_cpu_has(X86_FEATURE_MTRR))
		mtrr_disable();
	if (!boot_cpu_has(X86_FEATURE_SS))
		wbinvd();
}

__no_lock_analysis void cache_enable(void)
{
	flush_tlb_local();
	if (boot_cpu_has(X86_FEATURE_MTRR))
		mtrr_enable();
	native_write_cr0(native_read_cr0() & ~X86_CR0_CD);
	if (boot_cpu_has(X86_FEATURE_PGE))
		native_write_cr4(saved_cr4);
	raw_spin_unlock(&cache_disable_lock);
}

void cache_cpu_init(void)
{
	unsigned long flags;
	local_irq_save(flags);
	if (memory_caching_control & CACHE_MTRR) {
		cache_disable();
		mtrr_generic_set_state();
		cache_enable();
	}
	if (memory_caching_control & CACHE_PAT)
		pat_cpu_init();
	local_irq_restore(flags);
}

void cache_bp_init(void)
{
	mtrr_bp_init();
	pat_bp_init();
	if (memory_caching_control)
		cache_cpu_init();
}

void cache_bp_restore(void)
{
	if (memory_caching_control)
		cache_cpu_init();
}

void set_cache_aps_delayed_init(bool val) { cache_aps_delayed_init = val; }
bool get_cache_aps_delayed_init(void) { return cache_aps_delayed_init; }

int cache_ap_online(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &cpu_cacheinfo_mask);
	if (!memory_caching_control || get_cache_aps_delayed_init())
		return 0;
	cache_rendezvous();
	return 0;
}

int cache_ap_offline(unsigned int cpu)
{
	cpumask_clear_cpu(cpu, &cpu_cacheinfo_mask);
	return 0;
}

void cache_aps_init(void)
{
	if (!memory_caching_control || !get_cache_aps_delayed_init())
		return;
	cache_rendezvous();
	set_cache_aps_delayed_init(false);
}

} // extern "C"


extern "C" int __init cache_ap_register(void)
{
	cpumask_clear(&cpu_cacheinfo_mask);
	cpumask_set_cpu(smp_processor_id(), &cpu_cacheinfo_mask);
	cpuhp_setup_state(CPUHP_AP_CACHECTRL_STARTING, "x86/cachectrl:starting", cache_ap_online,
				  cache_ap_offline);
	return 0;
}
early_initcall(cache_ap_register);
