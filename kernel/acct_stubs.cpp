// Stubs standing in until audit, delay accounting, task statistics and the freezer are
// built: no task gets an audit context or a delay record, no group keeps statistics, and no
// task is ever asked to freeze.
#include <orvex/audit.h>
#include <orvex/atomic.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/types.h>
#include <orvex/user_namespace.h>

struct signal_struct;

namespace {
// The last session number handed out; the unset marker is skipped.
atomic_t session_id;
} // namespace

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
// A task whose login uid is unset may set it; changing a set one needs the audit-control
// capability. A set uid starts a new session; unsetting it ends the session.
int audit_set_loginuid(kuid_t loginuid)
{
	struct task_struct *task = get_current();
	if (task->loginuid != INVALID_UID_VAL && !capable(CAP_AUDIT_CONTROL))
		return -EPERM;
	unsigned int sessionid = AUDIT_SID_UNSET;
	if (uid_valid(loginuid)) {
		sessionid = (unsigned int)atomic_inc_return(&session_id);
		if (unlikely(sessionid == AUDIT_SID_UNSET))
			sessionid = (unsigned int)atomic_inc_return(&session_id);
	}
	WRITE_ONCE(task->sessionid, sessionid);
	WRITE_ONCE(task->loginuid, loginuid.val);
	return 0;
}

void delayacct_init(void) {}
void delayacct_tsk_init(struct task_struct *) {}
void delayacct_tsk_free(struct task_struct *) {}
void taskstats_init_early(void) {}
void taskstats_tgid_free(struct signal_struct *) {}
bool freezing(struct task_struct *) { return false; }

} // extern "C"
