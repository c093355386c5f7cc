// Stand-ins until credentials are built: every task acts as root of the initial user
// namespace, through one static set of credentials that is never freed.
#include <orvex/cred.h>
#include <orvex/user_namespace.h>

extern "C" {

struct cred init_cred = {
	.usage = ATOMIC_LONG_INIT(4),
	.uid = { 0 }, .euid = { 0 }, .suid = { 0 }, .fsuid = { 0 },
	.gid = { 0 }, .egid = { 0 }, .sgid = { 0 }, .fsgid = { 0 },
	.user_ns = &init_user_ns,
};

const struct cred *current_cred(void) { return &init_cred; }
const struct cred *__task_cred(const struct task_struct *) { return &init_cred; }

void __put_cred(struct cred *) {}

} // extern "C"

extern "C" {
// The only credentials hold no supplementary groups.
bool in_group_p(kgid_t grp) { return grp.val == init_cred.fsgid.val; }
}
