// Stubs standing in until performance events are built.
#include <orvex/percpu.h>
#include <orvex/types.h>

struct pt_regs;
struct task_struct;
struct vm_area_struct;

extern "C" {

void perf_event_init(void) {}
// No software event is counted.
void perf_sw_event(unsigned int, u64, struct pt_regs *, u64) {}
// No event counts context switches.
void perf_event_task_sched_out(struct task_struct *, struct task_struct *) {}
void perf_event_task_sched_in(struct task_struct *, struct task_struct *) {}

// No hardware breakpoint is installed: no processor's DR7 copy enables one.
DEFINE_PER_CPU(unsigned long, cpu_dr7);

} // extern "C"

extern "C" {

// A new task has no event context to inherit, free or announce.
int perf_event_init_task(struct task_struct *, u64) { return 0; }
void perf_event_free_task(struct task_struct *) {}
void perf_event_delayed_put(struct task_struct *) {}
void perf_event_fork(struct task_struct *) {}
// No event records new mappings.
void perf_event_mmap(struct vm_area_struct *) {}
void perf_event_namespaces(struct task_struct *) {}
// A task has no counters to stop or start.
int perf_event_task_disable(void) { return 0; }
int perf_event_task_enable(void) { return 0; }

} // extern "C"
