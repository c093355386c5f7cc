// The SMT control: how many threads of each core may be online, set at boot ("nosmt"), by
// the speculation mitigations and through /sys/devices/system/cpu/smt/control.
#pragma once
#include <orvex/types.h>

struct attribute_group;

enum cpuhp_smt_control {
	CPU_SMT_ENABLED = 0,
	CPU_SMT_DISABLED = 1,
	CPU_SMT_FORCE_DISABLED = 2,
	CPU_SMT_NOT_SUPPORTED = 3,
	CPU_SMT_NOT_IMPLEMENTED = 4,
};

__BEGIN_DECLS
extern enum cpuhp_smt_control cpu_smt_control;
extern unsigned int cpu_smt_num_threads;
extern unsigned int cpu_smt_max_threads;

void cpu_smt_disable(bool force);
void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads);
bool cpu_smt_possible(void);
// Whether the processor may be brought up under the control: always while SMT is enabled
// or absent, for a core's first thread, and once for a thread that has never run.
bool cpu_bootable(unsigned int cpu);
// Take the online threads that are not their core's first down and store ctrlval / bring
// every present offline processor up again; 0 or the first error.
int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval);
int cpuhp_smt_enable(void);
// 1 if some core has more than one online thread.
bool cpu_smt_any_active(void);
// The "smt" directory of the processor bus's root device.
extern const struct attribute_group cpuhp_smt_attr_group;
__END_DECLS
