// The kernfs node tree: creation and activation, the sibling order inside a directory, node
// ids, lookup by name, path and id, active references and removal (also removal by an
// operation running on the node itself), rename, directory reading and revalidation.
//
// Each root's kernfs_rwsem guards the shape of its tree and the deactivation of its nodes;
// kernfs_rename_lock guards parent, name and tag for readers without the tree lock.
#include "kernfs_internal.h"
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/iattr.h>
#include <orvex/libfs.h>
#include <orvex/printk.h>
#include <orvex/rwlock.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include "../namei.h"

#undef pr_fmt
#define pr_fmt(fmt) "kernfs: " fmt


extern "C" {

static constinit DEFINE_SPINLOCK(kernfs_idr_lock);
static constinit DEFINE_RWLOCK(kernfs_rename_lock);
static constinit DEFINE_SPINLOCK(kernfs_pr_cont_lock);
static constinit char kernfs_pr_cont_buf[KERNFS_PATH_MAX];

static struct kernfs_node *rb_to_kn(struct rb_node *n) { return container_of(n, struct kernfs_node, rb); }

static unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	u64 h = (u64)(unsigned long)ns;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++)
		h = (h + ((u64)*p << 4) + ((u64)*p >> 4)) * 11;
	unsigned int hash = (unsigned int)((h * 0x61c8864680b583ebULL) >> 32);
	hash &= 0x7fffffffU;
	// 0, 1 and 0x7fffffff are the directory positions of ".", ".." and the end.
	if (hash < 2)
		hash += 2;
	if (hash >= 0x7fffffffU)
		hash = 0x7ffffffeU;
	return hash;
}

static int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if (ns < kn->ns)
		return -1;
	if (ns > kn->ns)
		return 1;
	return strcmp(name, kn->name);
}

static int kernfs_sd_compare(const struct kernfs_node *left, const struct kernfs_node *right)
{
	return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

static struct rw_semaphore *kernfs_rwsem(struct kernfs_node *kn) { return &kernfs_root(kn)->kernfs_rwsem; }

static void kernfs_update_parent_times(struct kernfs_node *parent)
{
	struct kernfs_iattrs *ps_iattr = parent->iattr;
	if (ps_iattr) {
		ktime_get_real_ts64(&ps_iattr->ia_ctime);
		ps_iattr->ia_mtime = ps_iattr->ia_ctime;
	}
}

// Links kn into its parent's children (tree lock held for writing).
static int kernfs_link_sibling(struct kernfs_node *kn)
{
	struct rb_node **node = &kn->parent->dir.children.rb_node;
	struct rb_node *parent = nullptr;

	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		parent = *node;
		int result = kernfs_sd_compare(kn, pos);
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);
	rwsem_write_guard guard(&kernfs_root(kn)->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	kn->parent->dir.rev++;
	return 0;
}

// Unlinks kn once; false when it was not linked (tree lock held for writing).
static bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	{
		rwsem_write_guard guard(&kernfs_root(kn)->kernfs_iattr_rwsem);
		if (kernfs_type(kn) == KERNFS_DIR)
			kn->parent->dir.subdirs--;
		kn->parent->dir.rev++;
	}
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

// The leftmost descendant: where a post-order walk of pos's subtree starts.
static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	struct kernfs_node *last;
	for (;;) {
		last = pos;
		if (kernfs_type(pos) != KERNFS_DIR)
			break;
		struct rb_node *rbn = rb_first(&pos->dir.children);
		if (!rbn)
			break;
		pos = rb_to_kn(rbn);
	}
	return last;
}

// The node after pos in a post-order walk of root's subtree, NULL after root.
static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *rbn = rb_next(&pos->rb);
	if (rbn)
		return kernfs_leftmost_descendant(rb_to_kn(rbn));
	return pos->parent;
}

static void kernfs_activate_one(struct kernfs_node *kn)
{
	kn->flags |= KERNFS_ACTIVATED;
	if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
		return;
	WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
	WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
	atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

static void kernfs_activate_locked(struct kernfs_node *kn)
{
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		kernfs_activate_one(pos);
}

// Waits until kn has no active users and drains its open files (tree lock held for writing;
// dropped while sleeping).
static void kernfs_drain(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root(kn);

	WARN_ON_ONCE(kernfs_active(kn));
	if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
		return;
	up_write(&root->kernfs_rwsem);
	kernfs_wait_until(&root->deactivate_waitq,
			  [kn] { return atomic_read(&kn->active) == KN_DEACTIVATED_BIAS; });
	if (kernfs_should_drain_open_files(kn))
		kernfs_drain_open_files(kn);
	down_write(&root->kernfs_rwsem);
}

static void __kernfs_remove(struct kernfs_node *kn)
{
	if (!kn)
		return;
	// Removed already by someone else.
	if (kn->parent && RB_EMPTY_NODE(&kn->rb))
		return;
	pr_debug("kernfs %s: removing\n", kn->name);

	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		pos->flags |= KERNFS_REMOVING;
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
	}
	// Children first; each pass re-reads the leftmost node, so nodes removed meanwhile by
	// others are not handled twice.
	do {
		pos = kernfs_leftmost_descendant(kn);
		kernfs_get(pos);
		kernfs_drain(pos);
		struct kernfs_node *parent = pos->parent;
		if (!parent || kernfs_unlink_sibling(pos)) {
			if (parent) {
				rwsem_write_guard guard(&kernfs_root(kn)->kernfs_iattr_rwsem);
				kernfs_update_parent_times(parent);
			}
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

static void kernfs_free_rcu(struct rcu_head *rcu)
{
	struct kernfs_node *kn = container_of(rcu, struct kernfs_node, rcu);

	kfree_const(kn->name);
	if (kn->iattr)
		kernfs_put_iattrs(kn->iattr);
	kmem_cache_free(kernfs_node_cache, kn);
}

static void kernfs_free_root_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct kernfs_root, rcu));
}

// A namespace tag where the parent wants none, or none where it wants one.
static bool kernfs_ns_mismatch(struct kernfs_node *parent, const void *ns, const char *name)
{
	if (kernfs_ns_enabled(parent) == !!ns)
		return false;
	WARN(1, KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n", kernfs_ns_enabled(parent) ? "required" : "invalid",
	     parent->name, name);
	return true;
}

static struct kernfs_node *kernfs_walk_ns(struct kernfs_node *parent, const char *path, const void *ns)
{
	spin_guard guard(&kernfs_pr_cont_lock);
	if (strscpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf)) < 0)
		return nullptr;
	char *p = kernfs_pr_cont_buf, *name;
	while ((name = strsep(&p, "/")) && parent) {
		if (*name == '\0')
			continue;
		parent = kernfs_find_ns_locked(parent, name, ns);
	}
	return parent;
}

static int kernfs_depth(struct kernfs_node *from, struct kernfs_node *to)
{
	int depth = 0;
	while (to->parent && to != from) {
		depth++;
		to = to->parent;
	}
	return depth;
}

static struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
	if (a == b)
		return a;
	if (kernfs_root(a) != kernfs_root(b))
		return nullptr;
	int da = kernfs_depth(kernfs_root(a)->kn, a);
	int db = kernfs_depth(kernfs_root(b)->kn, b);
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (a != b) {
		a = a->parent;
		b = b->parent;
	}
	return a;
}

static int kernfs_path_from_node_locked(struct kernfs_node *kn_to, struct kernfs_node *kn_from, char *buf,
				 size_t buflen)
{
	if (!kn_to)
		return (int)strscpy(buf, "(null)", buflen);
	if (!kn_from)
		kn_from = kernfs_root(kn_to)->kn;
	if (kn_from == kn_to)
		return (int)strscpy(buf, "/", buflen);

	struct kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
	if (WARN_ON(!common))
		return -EINVAL;
	int depth_to = kernfs_depth(common, kn_to);
	int depth_from = kernfs_depth(common, kn_from);
	buf[0] = '\0';
	ssize_t len = 0;
	for (int i = 0; i < depth_from; i++) {
		ssize_t copied = strscpy(buf + len, "/..", buflen - (size_t)len);
		if (copied < 0)
			return -E2BIG;
		len += copied;
	}
	// Each name from below the common ancestor down to kn_to.
	for (int i = depth_to - 1; i >= 0; i--) {
		struct kernfs_node *kn = kn_to;
		for (int j = 0; j < i; j++)
			kn = kn->parent;
		len += scnprintf(buf + len, buflen - (size_t)len, "/%s", kn->name);
	}
	return (int)len;
}

static int kernfs_name_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
	if (!kn)
		return (int)strscpy(buf, "(null)", buflen);
	return (int)strscpy(buf, kn->parent ? kn->name : "/", buflen);
}

} // extern "C"

extern "C" {

struct kmem_cache *kernfs_node_cache;

struct kernfs_root *kernfs_root(struct kernfs_node *kn)
{
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}

void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

void kernfs_put(struct kernfs_node *kn)
{
	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	struct kernfs_root *root = kernfs_root(kn);
	for (;;) {
		struct kernfs_node *parent = kn->parent;
		WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
			  parent ? parent->name : "", kn->name, atomic_read(&kn->active));
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		{
			spin_guard guard(&kernfs_idr_lock);
			idr_remove(&root->ino_idr, kernfs_ino(kn));
		}
		call_rcu(&kn->rcu, kernfs_free_rcu);
		kn = parent;
		if (!kn) {
			// The root node went: the hierarchy goes with it.
			idr_destroy(&root->ino_idr);
			call_rcu(&root->rcu, kernfs_free_root_rcu);
			return;
		}
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
	if (!kn)
		return nullptr;
	int v = atomic_read(&kn->active);
	do {
		if (v < 0)
			return nullptr;
	} while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
	return kn;
}

void kernfs_put_active(struct kernfs_node *kn)
{
	if (!kn)
		return;
	if (atomic_dec_return(&kn->active) == KN_DEACTIVATED_BIAS)
		wake_up_all(&kernfs_root(kn)->deactivate_waitq);
}

void kernfs_break_active_protection(struct kernfs_node *kn) { kernfs_put_active(kn); }

void kernfs_unbreak_active_protection(struct kernfs_node *kn) { atomic_inc(&kn->active); }

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, struct kernfs_node *parent,
				      const char *name, umode_t mode, kuid_t uid, kgid_t gid,
				      unsigned int flags)
{
	const char *copy = kstrdup_const(name, GFP_KERNEL);
	if (!copy)
		return nullptr;
	auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
	if (!kn) {
		kfree_const(copy);
		return nullptr;
	}

	idr_preload(GFP_KERNEL);
	int ret;
	{
		spin_guard guard(&kernfs_idr_lock);
		ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
		if (ret >= 0 && (u32)ret < root->last_id_lowbits)
			root->id_highbits++;
		if (ret >= 0)
			root->last_id_lowbits = (u32)ret;
	}
	idr_preload_end();
	if (ret < 0)
		goto err_out;

	kn->id = (u64)root->id_highbits << 32 | (u32)ret;
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = copy;
	kn->mode = mode;
	kn->flags = (unsigned short)flags;

	if (uid.val || gid.val) {
		struct iattr iattr = {};
		iattr.ia_valid = ATTR_UID | ATTR_GID;
		iattr.ia_uid = uid;
		iattr.ia_gid = gid;
		ret = __kernfs_setattr(kn, &iattr);
		if (ret < 0)
			goto err_remove;
	}
	if (parent) {
		ret = security_kernfs_init_security(parent, kn);
		if (ret)
			goto err_remove;
	}
	return kn;

err_remove:
	{
		spin_guard guard(&kernfs_idr_lock);
		idr_remove(&root->ino_idr, kernfs_ino(kn));
	}
	if (kn->iattr)
		kernfs_put_iattrs(kn->iattr);
err_out:
	kmem_cache_free(kernfs_node_cache, kn);
	kfree_const(copy);
	return nullptr;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
				    kuid_t uid, kgid_t gid, unsigned int flags)
{
	// A set-group-id directory hands its group, and to directories the bit, down.
	if (parent->mode & S_ISGID) {
		if (parent->iattr)
			gid = parent->iattr->ia_gid;
		if ((flags & KERNFS_TYPE_MASK) == KERNFS_DIR)
			mode |= S_ISGID;
	}
	struct kernfs_node *kn = __kernfs_new_node(kernfs_root(parent), parent, name, mode, uid, gid, flags);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
	auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
	if (!root)
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	idr_init(&root->ino_idr);
	init_rwsem(&root->kernfs_rwsem);
	init_rwsem(&root->kernfs_iattr_rwsem);
	init_rwsem(&root->kernfs_supers_rwsem);
	INIT_LIST_HEAD(&root->supers);
	init_waitqueue_head(&root->deactivate_waitq);
	root->id_highbits = 0;
	root->last_id_lowbits = 0;

	struct kernfs_node *kn = __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, kuid_t{ 0 },
						   kgid_t{ 0 }, KERNFS_DIR);
	if (!kn) {
		idr_destroy(&root->ino_idr);
		kfree(root);
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

void kernfs_destroy_root(struct kernfs_root *root)
{
	struct kernfs_node *kn = root->kn;
	kernfs_get(kn);
	kernfs_remove(kn);
	kernfs_put(kn);
}

struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root) { return root->kn; }

int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	struct kernfs_root *root = kernfs_root(parent);
	int ret;

	down_write(&root->kernfs_rwsem);
	ret = -EINVAL;
	if (kernfs_ns_mismatch(parent, kn->ns, kn->name))
		goto out_unlock;
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out_unlock;
	ret = -ENOENT;
	if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
		goto out_unlock;
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		goto out_unlock;
	{
		rwsem_write_guard guard(&root->kernfs_iattr_rwsem);
		kernfs_update_parent_times(parent);
	}
	up_write(&root->kernfs_rwsem);
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;

out_unlock:
	up_write(&root->kernfs_rwsem);
	return ret;
}

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, void *priv, const void *ns)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, kuid_t{ 0 }, kgid_t{ 0 },
						 KERNFS_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.root = parent->dir.root;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

void kernfs_activate(struct kernfs_node *kn)
{
	rwsem_write_guard guard(&kernfs_root(kn)->kernfs_rwsem);
	kernfs_activate_locked(kn);
}

void kernfs_show(struct kernfs_node *kn, bool show)
{
	struct kernfs_root *root = kernfs_root(kn);

	if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
		return;
	down_write(&root->kernfs_rwsem);
	if (show) {
		kn->flags &= (unsigned short)~KERNFS_HIDDEN;
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_activate_one(kn);
	} else {
		kn->flags |= KERNFS_HIDDEN;
		if (kernfs_active(kn))
			atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
		kernfs_drain(kn);
	}
	up_write(&root->kernfs_rwsem);
}

void kernfs_remove(struct kernfs_node *kn)
{
	if (!kn)
		return;
	struct kernfs_root *root = kernfs_root(kn);
	down_write(&root->kernfs_rwsem);
	__kernfs_remove(kn);
	up_write(&root->kernfs_rwsem);
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent) {
		WARN(1, KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	struct kernfs_root *root = kernfs_root(parent);
	down_write(&root->kernfs_rwsem);
	struct kernfs_node *kn = kernfs_find_ns_locked(parent, name, ns);
	if (kn) {
		kernfs_get(kn);
		__kernfs_remove(kn);
		kernfs_put(kn);
	}
	up_write(&root->kernfs_rwsem);
	return kn ? 0 : -ENOENT;
}

bool kernfs_remove_self(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root(kn);
	bool ret;

	down_write(&root->kernfs_rwsem);
	kernfs_break_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		// Another caller is removing it: wait until that is complete.
		struct wait_queue_entry wait;
		init_waitqueue_func_entry(&wait, autoremove_wake_function);
		wait.private_ = get_current();
		INIT_LIST_HEAD(&wait.entry);
		for (;;) {
			prepare_to_wait(&root->deactivate_waitq, &wait, TASK_UNINTERRUPTIBLE);
			if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
				break;
			up_write(&root->kernfs_rwsem);
			schedule();
			down_write(&root->kernfs_rwsem);
		}
		finish_wait(&root->deactivate_waitq, &wait);
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}
	// The caller's active reference is given back before it returns into the operation.
	kernfs_unbreak_active_protection(kn);
	up_write(&root->kernfs_rwsem);
	return ret;
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns)
{
	if (!kn->parent)
		return -EINVAL;
	struct kernfs_root *root = kernfs_root(kn);
	struct kernfs_node *old_parent;
	const char *old_name = nullptr;
	int error;

	down_write(&root->kernfs_rwsem);
	error = -ENOENT;
	if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
		goto out;
	error = 0;
	if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
		goto out;
	error = -EEXIST;
	if (kernfs_find_ns_locked(new_parent, new_name, new_ns))
		goto out;
	if (strcmp(kn->name, new_name) != 0) {
		error = -ENOMEM;
		new_name = kstrdup_const(new_name, GFP_KERNEL);
		if (!new_name)
			goto out;
	} else {
		new_name = nullptr;
	}

	kernfs_unlink_sibling(kn);
	kernfs_get(new_parent);
	{
		unsigned long flags;
		write_lock_irqsave(&kernfs_rename_lock, flags);
		old_parent = kn->parent;
		kn->parent = new_parent;
		kn->ns = new_ns;
		if (new_name) {
			old_name = kn->name;
			kn->name = new_name;
		}
		write_unlock_irqrestore(&kernfs_rename_lock, flags);
	}
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	kernfs_link_sibling(kn);
	kernfs_put(old_parent);
	kfree_const(old_name);
	error = 0;
out:
	up_write(&root->kernfs_rwsem);
	return error;
}

struct kernfs_node *kernfs_find_ns_locked(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (kernfs_ns_mismatch(parent, ns, name))
		return nullptr;
	unsigned int hash = kernfs_name_hash(name, ns);
	struct rb_node *node = parent->dir.children.rb_node;
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	rwsem_read_guard guard(kernfs_rwsem(parent));
	struct kernfs_node *kn = kernfs_find_ns_locked(parent, name, ns);
	kernfs_get(kn);
	return kn;
}

struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns)
{
	rwsem_read_guard guard(kernfs_rwsem(parent));
	struct kernfs_node *kn = kernfs_walk_ns(parent, path, ns);
	kernfs_get(kn);
	return kn;
}

struct kernfs_node *kernfs_find_and_get_node_by_id(struct kernfs_root *root, u64 id)
{
	rcu_read_guard guard;
	auto *kn = static_cast<struct kernfs_node *>(idr_find(&root->ino_idr, kernfs_id_ino(id)));
	if (!kn || kn->id != id || !kernfs_active(kn))
		return nullptr;
	if (!atomic_inc_not_zero(&kn->count))
		return nullptr;
	return kn;
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	struct kernfs_node *parent = kn->parent;
	kernfs_get(parent);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return parent;
}

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
	if (dentry->d_sb->s_op == &kernfs_sops)
		return kernfs_dentry_node(dentry);
	return nullptr;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	int ret = kernfs_name_locked(kn, buf, buflen);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	kernfs_name(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	int sz = kernfs_path_from_node(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	if (sz < 0)
		pr_cont("%s", sz == -E2BIG ? "(name too long)" : "(error)");
	else
		pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

} // extern "C"

// ---- The VFS side of directories ----

extern "C" {

static int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU_WALK)
		return -ECHILD;
	if (d_really_is_negative(dentry)) {
		struct dentry *parent = dget_parent(dentry);
		struct kernfs_node *pkn = kernfs_dentry_node(parent);
		bool valid = false;
		if (pkn) {
			rwsem_read_guard guard(kernfs_rwsem(pkn));
			valid = dentry->d_time == pkn->dir.rev;
		}
		dput(parent);
		return valid;
	}
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	rwsem_read_guard guard(kernfs_rwsem(kn));
	if (!kernfs_active(kn))
		return 0;
	if (kernfs_dentry_node(dentry->d_parent) != kn->parent)
		return 0;
	if (strcmp(reinterpret_cast<const char *>(dentry->d_name.name), kn->name) != 0)
		return 0;
	if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns)
		return 0;
	return 1;
}

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct kernfs_node *parent = static_cast<struct kernfs_node *>(dir->i_private);
	struct inode *inode = nullptr;
	const void *ns = nullptr;

	{
		rwsem_read_guard guard(kernfs_rwsem(parent));
		if (kernfs_ns_enabled(parent))
			ns = kernfs_info(dir->i_sb)->ns;
		struct kernfs_node *kn = kernfs_find_ns_locked(parent,
			reinterpret_cast<const char *>(dentry->d_name.name), ns);
		if (kn) {
			// A node on its way out gets no entry, not even a negative one.
			if (!kernfs_active(kn))
				return nullptr;
			inode = kernfs_get_inode(dir->i_sb, kn);
			if (!inode)
				return (struct dentry *)ERR_PTR(-ENOMEM);
		}
		dentry->d_time = parent->dir.rev;
	}
	return d_splice_alias(inode, dentry);
}

static int kernfs_iop_mkdir(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = static_cast<struct kernfs_node *>(dir->i_private);
	struct kernfs_syscall_ops *scops = kernfs_root(parent)->syscall_ops;
	if (!scops || !scops->mkdir)
		return -EPERM;
	if (!kernfs_get_active(parent))
		return -ENODEV;
	int ret = scops->mkdir(parent, reinterpret_cast<const char *>(dentry->d_name.name), mode);
	kernfs_put_active(parent);
	return ret;
}

static int kernfs_iop_rmdir(struct inode *, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	int ret = scops->rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

static int kernfs_iop_rename(struct mnt_idmap *, struct inode *, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry, unsigned int flags)
{
	struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
	struct kernfs_node *new_parent = static_cast<struct kernfs_node *>(new_dir->i_private);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (flags)
		return -EINVAL;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	if (!kernfs_get_active(new_parent)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	int ret = scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
	kernfs_put_active(new_parent);
	kernfs_put_active(kn);
	return ret;
}

// Where a directory read resumes: the remembered node when it still stands at hash, else
// the child found by descending by hash; then past inactive nodes and other tags.
static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
				   struct kernfs_node *pos)
{
	if (pos) {
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	if (!pos && hash > 1 && hash < 0x7fffffff) {
		struct rb_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = rb_to_kn(node);
			if ((unsigned long)hash < pos->hash)
				node = node->rb_left;
			else if ((unsigned long)hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
	}
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		struct rb_node *node = rb_next(&pos->rb);
		pos = node ? rb_to_kn(node) : nullptr;
	}
	return pos;
}

static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t ino,
					struct kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, ino, pos);
	if (pos) {
		do {
			struct rb_node *node = rb_next(&pos->rb);
			pos = node ? rb_to_kn(node) : nullptr;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_dentry_node(dentry);
	struct kernfs_node *pos = static_cast<struct kernfs_node *>(file->private_data);
	struct kernfs_root *root = kernfs_root(parent);
	const void *ns = nullptr;

	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *p = dentry->d_parent;
		if (!dir_emit(ctx, "..", 2, d_inode(p)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	down_read(&root->kernfs_rwsem);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dentry->d_sb)->ns;
	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		unsigned int type = fs_umode_to_dtype(pos->mode);
		int len = (int)strlen(name);
		u64 ino = pos->id;

		ctx->pos = pos->hash;
		file->private_data = pos;
		kernfs_get(pos);
		up_read(&root->kernfs_rwsem);
		if (!dir_emit(ctx, name, len, ino, type))
			return 0;
		down_read(&root->kernfs_rwsem);
	}
	up_read(&root->kernfs_rwsem);
	file->private_data = nullptr;
	ctx->pos = 0x7fffffff;
	return 0;
}

static int kernfs_dir_fop_release(struct inode *, struct file *filp)
{
	kernfs_put(static_cast<struct kernfs_node *>(filp->private_data));
	return 0;
}

} // extern "C"

extern "C" {

const struct dentry_operations kernfs_dops = [] {
	struct dentry_operations o = {};
	o.d_revalidate = kernfs_dop_revalidate;
	return o;
}();

const struct inode_operations kernfs_dir_iops = [] {
	struct inode_operations o = {};
	o.lookup = kernfs_iop_lookup;
	o.permission = kernfs_iop_permission;
	o.mkdir = kernfs_iop_mkdir;
	o.rmdir = kernfs_iop_rmdir;
	o.rename = kernfs_iop_rename;
	o.setattr = kernfs_iop_setattr;
	o.getattr = kernfs_iop_getattr;
	o.listxattr = kernfs_iop_listxattr;
	return o;
}();

const struct file_operations kernfs_dir_fops = [] {
	struct file_operations o = {};
	o.llseek = generic_file_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = kernfs_fop_readdir;
	o.release = kernfs_dir_fop_release;
	return o;
}();

} // extern "C"
