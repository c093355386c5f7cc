// Test fixture for the identity suites: the current task's credentials put back after a case
// changed them, committed identities made to order, and credential records (never committed)
// for openers and creators in a chosen namespace.
#pragma once
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/sched/user.h>
#include <orvex/user_namespace.h>

namespace identity {

// Holds a copy of the credentials at construction and commits it again at destruction.
struct cred_restore {
	struct cred *saved = prepare_creds();
	~cred_restore()
	{
		if (saved)
			commit_creds(saved);
	}
};

inline void set_ids(struct cred *c, u32 ruid, u32 euid, u32 suid, u64 caps)
{
	c->uid.val = ruid;
	c->euid.val = c->fsuid.val = euid;
	c->suid.val = suid;
	c->gid.val = ruid;
	c->egid.val = c->fsgid.val = euid;
	c->sgid.val = suid;
	c->cap_permitted.val = c->cap_effective.val = caps;
}

// Commits the ids and a permitted and effective set to the current task; 0 or an errno.
inline int become(u32 ruid, u32 euid, u32 suid, u64 caps, unsigned int securebits = 0)
{
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	set_ids(n, ruid, euid, suid, caps);
	n->securebits = securebits;
	struct user_struct *u = alloc_uid(n->uid);
	if (!u) {
		abort_creds(n);
		return -ENOMEM;
	}
	free_uid(n->user);
	n->user = u;
	int ret = set_cred_ucounts(n);
	if (ret) {
		abort_creds(n);
		return ret;
	}
	return commit_creds(n);
}

// A record like the current one, in ns, acting as uid with caps: to be put by the caller.
inline struct cred *make_cred(struct user_namespace *ns, u32 uid, u64 caps)
{
	struct cred *c = prepare_creds();
	if (!c)
		return nullptr;
	set_ids(c, uid, uid, uid, caps);
	put_user_ns(c->user_ns);
	c->user_ns = get_user_ns(ns);
	return c;
}

// A child namespace of ns created by uid (with caps in ns): the creator's record, now inside
// the child, or NULL. The child is creator->user_ns.
inline struct cred *make_child(struct user_namespace *ns, u32 uid, u64 caps = 0, int *err = nullptr)
{
	struct cred *c = make_cred(ns, uid, caps);
	if (!c)
		return nullptr;
	int ret = create_user_ns(c);
	if (err)
		*err = ret;
	if (ret) {
		put_cred(c);
		return nullptr;
	}
	return c;
}

// Installs one extent in a map by hand, as a completed write would.
inline void set_map(struct uid_gid_map *map, u32 first, u32 lower_first, u32 count)
{
	map->extent[0] = { first, lower_first, count };
	__atomic_store_n(&map->nr_extents, 1U, __ATOMIC_RELEASE);
}

} // namespace identity
