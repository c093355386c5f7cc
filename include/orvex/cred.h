// Credentials: who a task acts as. The filesystem core keeps a counted reference to the
// requester's credentials and reads its filesystem ids and user namespace.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/uidgid_types.h>

struct user_namespace;
struct task_struct;

struct cred {
	atomic_long_t usage;
	kuid_t uid, euid, suid, fsuid;
	kgid_t gid, egid, sgid, fsgid;
	struct user_namespace *user_ns;
};

__BEGIN_DECLS
extern struct cred init_cred;
// The current task's subjective credentials.
const struct cred *current_cred(void);
// A task's objective credentials.
const struct cred *__task_cred(const struct task_struct *task);
void __put_cred(struct cred *cred);
// Whether the current task holds the capability in the initial, or the given, user namespace.
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
__END_DECLS

static inline const struct cred *get_cred(const struct cred *cred)
{
	if (cred)
		atomic_long_inc(&const_cast<struct cred *>(cred)->usage);
	return cred;
}

static inline void put_cred(const struct cred *cred)
{
	struct cred *c = const_cast<struct cred *>(cred);

	if (c && atomic_long_dec_and_test(&c->usage))
		__put_cred(c);
}

static inline struct user_namespace *current_user_ns(void) { return current_cred()->user_ns; }
