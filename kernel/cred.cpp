// Credentials: the boot record, preparing a copy, committing or dropping it, overriding the
// subjective record for a while, the copy made at fork and the final free after a grace
// period.
#define pr_fmt(fmt) "cred: " fmt
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>

struct key;

extern "C" {
// The key retention service's part.
void key_put(struct key *key);
void key_fsuid_changed(struct cred *new_cred);
void key_fsgid_changed(struct cred *new_cred);
int install_thread_keyring_to_cred(struct cred *new_cred);
// The security modules' credential blob.
int security_prepare_creds(struct cred *new_, const struct cred *old, gfp_t gfp);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_kernel_act_as(struct cred *new_, u32 secid);
int security_kernel_create_files_as(struct cred *new_, struct inode *inode);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);
}

namespace {

struct kmem_cache *cred_jar;

struct cred *alloc_cred(bool zero)
{
	struct cred *c = (struct cred *)kmem_cache_alloc(cred_jar, zero ? GFP_KERNEL | __GFP_ZERO : GFP_KERNEL);
	if (c)
		atomic_long_inc(&fork_objects[FORK_OBJ_CRED]);
	return c;
}

} // namespace

extern "C" {

struct group_info init_groups = { .usage = ATOMIC_INIT(2), .ngroups = 0 };

struct cred init_cred = {
	.usage = ATOMIC_LONG_INIT(4),
	.uid = { 0 }, .gid = { 0 }, .suid = { 0 }, .sgid = { 0 },
	.euid = { 0 }, .egid = { 0 }, .fsuid = { 0 }, .fsgid = { 0 },
	.securebits = 0,
	.cap_inheritable = { 0 },
	.cap_permitted = { CAP_FULL_SET_VAL },
	.cap_effective = { CAP_FULL_SET_VAL },
	.cap_bset = { CAP_FULL_SET_VAL },
	.cap_ambient = { 0 },
	.user = &root_user,
	.user_ns = &init_user_ns,
	.ucounts = &init_ucounts,
	.group_info = &init_groups,
};

void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

static void put_cred_rcu(struct rcu_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);

	if (atomic_long_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld\n", cred,
		      atomic_long_read(&cred->usage));

	security_cred_free(cred);
	if (cred->session_keyring)
		key_put(cred->session_keyring);
	if (cred->process_keyring)
		key_put(cred->process_keyring);
	if (cred->thread_keyring)
		key_put(cred->thread_keyring);
	if (cred->request_key_auth)
		key_put(cred->request_key_auth);
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	if (cred->ucounts)
		put_ucounts(cred->ucounts);
	put_user_ns(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
	atomic_long_dec(&fork_objects[FORK_OBJ_CRED]);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_long_read(&cred->usage) != 0);
	BUG_ON(cred == get_current()->cred);
	BUG_ON(cred == get_current()->real_cred);

	if (cred->non_rcu)
		put_cred_rcu(&cred->rcu);
	else
		call_rcu(&cred->rcu, put_cred_rcu);
}

const struct cred *current_cred(void) { return get_current()->cred; }

void exit_creds(struct task_struct *tsk)
{
	const struct cred *real_cred = tsk->real_cred;
	const struct cred *cred = tsk->cred;

	tsk->real_cred = nullptr;
	tsk->cred = nullptr;
	if (cred == real_cred) {
		put_cred_many(cred, 2);
	} else {
		put_cred(real_cred);
		put_cred(cred);
	}
}

// The task's objective credentials, read under RCU without a reference.
const struct cred *__task_cred(const struct task_struct *task)
{
	return rcu_dereference(task->real_cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;

	rcu_read_guard guard;
	do {
		cred = READ_ONCE(task->real_cred);
		BUG_ON(!cred);
	} while (!atomic_long_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
	const_cast<struct cred *>(cred)->non_rcu = 0;
	return cred;
}

struct cred *cred_alloc_blank(void)
{
	struct cred *new_ = alloc_cred(true);
	if (!new_)
		return nullptr;
	atomic_long_set(&new_->usage, 1);
	if (security_cred_alloc_blank(new_, GFP_KERNEL_ACCOUNT) < 0) {
		abort_creds(new_);
		return nullptr;
	}
	return new_;
}

// The references a copied record holds on what it names.
static bool take_cred_refs(struct cred *new_, const struct cred *old)
{
	atomic_long_set(&new_->usage, 1);
	new_->non_rcu = 0;
	get_group_info(new_->group_info);
	get_uid(new_->user);
	get_user_ns(new_->user_ns);
	new_->security = nullptr;
	new_->ucounts = get_ucounts(new_->ucounts);
	if (!new_->ucounts)
		return false;
	return security_prepare_creds(new_, old, GFP_KERNEL_ACCOUNT) >= 0;
}

struct cred *prepare_creds(void)
{
	const struct cred *old = get_current()->cred;
	struct cred *new_ = alloc_cred(false);

	if (!new_)
		return nullptr;
	memcpy(new_, old, sizeof(struct cred));
	// Keyrings are set only by the key service, which takes its references itself.
	if (!take_cred_refs(new_, old)) {
		abort_creds(new_);
		return nullptr;
	}
	return new_;
}

struct cred *prepare_exec_creds(void)
{
	struct cred *new_ = prepare_creds();
	if (!new_)
		return new_;
	if (new_->thread_keyring) {
		key_put(new_->thread_keyring);
		new_->thread_keyring = nullptr;
	}
	if (new_->process_keyring) {
		key_put(new_->process_keyring);
		new_->process_keyring = nullptr;
	}
	new_->suid = new_->fsuid = new_->euid;
	new_->sgid = new_->fsgid = new_->egid;
	return new_;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	if (WARN_ON_ONCE(!daemon))
		return nullptr;
	struct cred *new_ = alloc_cred(false);
	if (!new_)
		return nullptr;
	const struct cred *old = get_task_cred(daemon);
	memcpy(new_, old, sizeof(struct cred));
	new_->session_keyring = nullptr;
	new_->process_keyring = nullptr;
	new_->thread_keyring = nullptr;
	new_->request_key_auth = nullptr;
	new_->jit_keyring = 1;
	bool ok = take_cred_refs(new_, old);
	put_cred(old);
	if (!ok) {
		abort_creds(new_);
		return nullptr;
	}
	return new_;
}

int copy_creds(struct task_struct *p, u64 clone_flags)
{
	struct cred *new_;

	if (!p->cred->thread_keyring && (clone_flags & CLONE_SAME_GROUP)) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		inc_rlimit_ucounts(p->cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
		return 0;
	}

	new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;

	if (clone_flags & CLONE_NEW_USER) {
		int ret = create_user_ns(new_);
		if (ret < 0) {
			abort_creds(new_);
			return ret;
		}
		ret = set_cred_ucounts(new_);
		if (ret < 0) {
			abort_creds(new_);
			return ret;
		}
	}

	if (new_->thread_keyring) {
		key_put(new_->thread_keyring);
		new_->thread_keyring = nullptr;
		if (clone_flags & CLONE_SAME_GROUP)
			install_thread_keyring_to_cred(new_);
	}
	if (!(clone_flags & CLONE_SAME_GROUP) && new_->process_keyring) {
		key_put(new_->process_keyring);
		new_->process_keyring = nullptr;
	}

	p->cred = p->real_cred = get_cred(new_);
	inc_rlimit_ucounts(new_->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}

// Whether the new record keeps the trust of the old one: no permitted capability gained in
// the same namespace, or a move into a namespace below the old one that the old euid owns
// (where the old record held every capability already).
static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	const struct user_namespace *set_ns = set->user_ns;
	const struct user_namespace *subset_ns = subset->user_ns;

	if (set_ns == subset_ns)
		return (subset->cap_permitted.val & ~set->cap_permitted.val) == 0;
	for (; subset_ns != &init_user_ns; subset_ns = subset_ns->parent)
		if (subset_ns->parent == set_ns && uid_eq(subset_ns->owner, set->euid))
			return true;
	return false;
}

int commit_creds(struct cred *new_)
{
	struct task_struct *task = get_current();
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_long_read(&new_->usage) < 1);

	get_cred(new_);

	if (old->euid.val != new_->euid.val || old->egid.val != new_->egid.val ||
	    old->fsuid.val != new_->fsuid.val || old->fsgid.val != new_->fsgid.val ||
	    !cred_cap_issubset(old, new_)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
	}
	if (new_->fsuid.val != old->fsuid.val)
		key_fsuid_changed(new_);
	if (new_->fsgid.val != old->fsgid.val)
		key_fsgid_changed(new_);

	bool moved = new_->user != old->user || new_->user_ns != old->user_ns;
	if (moved)
		inc_rlimit_ucounts(new_->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	rcu_assign_pointer(task->real_cred, (const struct cred *)new_);
	rcu_assign_pointer(task->cred, (const struct cred *)new_);
	if (moved)
		dec_rlimit_ucounts(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);

	put_cred_many(old, 2);
	return 0;
}

void abort_creds(struct cred *new_)
{
	BUG_ON(atomic_long_read(&new_->usage) < 1);
	put_cred(new_);
}

const struct cred *override_creds(const struct cred *new_)
{
	const struct cred *old = get_current()->cred;

	get_new_cred(const_cast<struct cred *>(new_));
	rcu_assign_pointer(get_current()->cred, new_);
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = get_current()->cred;

	rcu_assign_pointer(get_current()->cred, old);
	put_cred(override);
}

int cred_fscmp(const struct cred *a, const struct cred *b)
{
	if (a == b)
		return 0;
	if (a->fsuid.val < b->fsuid.val)
		return -1;
	if (a->fsuid.val > b->fsuid.val)
		return 1;
	if (a->fsgid.val < b->fsgid.val)
		return -1;
	if (a->fsgid.val > b->fsgid.val)
		return 1;

	const struct group_info *ga = a->group_info, *gb = b->group_info;
	if (ga == gb)
		return 0;
	if (!ga)
		return -1;
	if (!gb)
		return 1;
	if (ga->ngroups < gb->ngroups)
		return -1;
	if (ga->ngroups > gb->ngroups)
		return 1;
	for (int g = 0; g < ga->ngroups; g++) {
		if (ga->gid[g].val < gb->gid[g].val)
			return -1;
		if (ga->gid[g].val > gb->gid[g].val)
			return 1;
	}
	return 0;
}

int set_security_override(struct cred *new_, u32 secid)
{
	return security_kernel_act_as(new_, secid);
}

int set_security_override_from_ctx(struct cred *new_, const char *secctx)
{
	u32 secid;
	int ret = security_secctx_to_secid(secctx, (u32)strlen(secctx), &secid);
	if (ret < 0)
		return ret;
	return set_security_override(new_, secid);
}

int set_create_files_as(struct cred *new_, struct inode *inode)
{
	if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
		return -EINVAL;
	new_->fsuid = inode->i_uid;
	new_->fsgid = inode->i_gid;
	return security_kernel_create_files_as(new_, inode);
}

int set_cred_ucounts(struct cred *new_)
{
	struct ucounts *new_ucounts, *old_ucounts = new_->ucounts;

	if (old_ucounts->ns == new_->user_ns && old_ucounts->uid.val == new_->uid.val)
		return 0;
	new_ucounts = alloc_ucounts(new_->user_ns, new_->uid);
	if (!new_ucounts)
		return -EAGAIN;
	new_->ucounts = new_ucounts;
	put_ucounts(old_ucounts);
	return 0;
}

void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred", sizeof(struct cred), 0,
				     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"
