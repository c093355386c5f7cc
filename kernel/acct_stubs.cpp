// Stubs standing in until audit, delay accounting, task statistics and the freezer are
// built: no task gets an audit context or a delay record, no group keeps statistics, and no
// task is ever asked to freeze.
#include <orvex/audit.h>
#include <orvex/types.h>

struct task_struct;
struct signal_struct;

extern "C" {

int audit_alloc(struct task_struct *) { return 0; }
void audit_free(struct task_struct *) {}
// Auditing is off: no record is started, so nothing is ever formatted or lost.
u32 audit_enabled;
struct audit_buffer *audit_log_start(struct audit_context *, gfp_t, int) { return nullptr; }
void audit_log_format(struct audit_buffer *, const char *, ...) {}
void audit_log_n_hex(struct audit_buffer *, const unsigned char *, size_t) {}
void audit_log_n_untrustedstring(struct audit_buffer *, const char *, size_t) {}
void audit_log_end(struct audit_buffer *) {}
void audit_log_lost(const char *) {}
void delayacct_init(void) {}
void delayacct_tsk_init(struct task_struct *) {}
void delayacct_tsk_free(struct task_struct *) {}
void taskstats_init_early(void) {}
void taskstats_tgid_free(struct signal_struct *) {}
bool freezing(struct task_struct *) { return false; }

} // extern "C"
