// The platform's processor operations for parking and taking down processors.
#pragma once

#include <orvex/types.h>
#include <orvex/cpumask.h>

struct task_struct;

struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned int max_cpus);
	void (*smp_cpus_done)(unsigned int max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*crash_stop_other_cpus)(void);
	void (*smp_send_reschedule)(int cpu);
	void (*cleanup_dead_cpu)(unsigned int cpu);
	void (*poll_sync_state)(void);
	int (*kick_ap_alive)(unsigned int cpu, struct task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);     // takes an offlined processor down; must not return
	void (*stop_this_cpu)(void); // parks the calling processor; must not return
	void (*send_call_func_ipi)(const struct cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};

__BEGIN_DECLS
extern struct smp_ops smp_ops;
// Processors that have not yet stopped, waited for by the one stopping the others.
extern struct cpumask cpus_stop_mask;
// The processor stopping the others, -1 until the stop procedure first runs.
extern int stopping_cpu;
// "nonmi_ipi": stopping the others never falls back to NMIs.
extern bool smp_no_nmi_ipi;

void native_smp_send_reschedule(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
void native_send_call_func_single_ipi(int cpu);
void native_stop_other_cpus(int wait);
// Stops the others and waits for them (shutdown, reboot) or gives up after a while (panic).
void stop_other_cpus(void);
void smp_send_stop(void);

void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
int native_kick_ap(unsigned int cpu, struct task_struct *tidle);
int native_cpu_disable(void);
[[noreturn]] void native_play_dead(void);
void play_dead_common(void);
[[noreturn]] void hlt_play_dead(void);

// A dead processor parked in MWAIT: control and status read CPUDEAD_MWAIT_WAIT while it
// waits; CPUDEAD_MWAIT_KEXEC_HLT in control asks it to move to a HLT loop, and in status
// says it did.
constexpr u32 CPUDEAD_MWAIT_WAIT = 0xDEADBEEF;
constexpr u32 CPUDEAD_MWAIT_KEXEC_HLT = 0x4A17DEAD;
struct mwait_cpu_dead {
	u32 control;
	u32 status;
};
extern struct mwait_cpu_dead mwait_cpu_dead; // per CPU

// CPUID leaf 5: the MWAIT extensions and the sub-states of each C-state, four bits each.
constexpr u32 CPUID_LEAF_MWAIT = 5;
constexpr u32 CPUID5_ECX_EXTENSIONS_SUPPORTED = 0x1;
constexpr u32 MWAIT_SUBSTATE_SIZE = 4;
constexpr u32 MWAIT_SUBSTATE_MASK = 0xf;
u32 mwait_play_dead_hint(u32 ecx, u32 edx);
bool mwait_play_dead_usable(u8 vendor, bool monitor, bool clflush, int cpuid_level);
// Moves the processors parked in MWAIT to HLT (for a kernel started over this one).
void smp_kick_mwait_play_dead(void);
void cpu_disable_common(void);
void set_cpu_sibling_map(unsigned int cpu);
void remove_siblinginfo(unsigned int cpu);
void recompute_smt_state(void);
// The topology masks of a processor, as processors arrive: SMT siblings, last-level and
// L2 cache sharers, package and die.
const struct cpumask *cpu_coregroup_mask(unsigned int cpu);
const struct cpumask *cpu_clustergroup_mask(unsigned int cpu);
const struct cpumask *cpu_core_mask_of(unsigned int cpu);
const struct cpumask *cpu_sibling_mask_of(unsigned int cpu);
const struct cpumask *cpu_die_mask_of(unsigned int cpu);
int smp_max_smt_threads(void);
// Each processor's APIC ID by number, for processors that find their own number at start-up.
extern u32 cpuid_to_apicid[NR_CPUS];
void native_smp_cpus_done(unsigned int max_cpus);

// The INIT assert delay in microseconds ("cpu_init_udelay="; 0xffffffff: not chosen yet).
extern u32 init_udelay;
// INIT, then two STARTUPs to the page of start_eip; 0 when both were delivered and accepted.
int wakeup_secondary_cpu_via_init(u32 phys_apicid, unsigned long start_eip);
__END_DECLS
