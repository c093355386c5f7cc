// Stubs standing in until audit, delay accounting, task statistics and the freezer are
// built: no task gets an audit context or a delay record, no group keeps statistics, and no
// task is ever asked to freeze.
#include <orvex/types.h>

struct task_struct;
struct signal_struct;

extern "C" {

int audit_alloc(struct task_struct *) { return 0; }
void audit_free(struct task_struct *) {}
void delayacct_init(void) {}
void delayacct_tsk_init(struct task_struct *) {}
void delayacct_tsk_free(struct task_struct *) {}
void taskstats_init_early(void) {}
void taskstats_tgid_free(struct signal_struct *) {}
bool freezing(struct task_struct *) { return false; }

} // extern "C"
