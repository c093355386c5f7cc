// Stand-ins for the processor masks of the hot-plug core until SMP bring-up exists: the
// boot processor (0) is the only possible, present, online and active processor.
#include <orvex/cpumask.h>

extern "C" {

struct cpumask __cpu_possible_mask = CPU_MASK_CPU0;
struct cpumask __cpu_present_mask = CPU_MASK_CPU0;
struct cpumask __cpu_online_mask = CPU_MASK_CPU0;
struct cpumask __cpu_active_mask = CPU_MASK_CPU0;
atomic_t __num_online_cpus = ATOMIC_INIT(1);
struct cpumask cpus_booted_once_mask = CPU_MASK_CPU0;

} // extern "C"
