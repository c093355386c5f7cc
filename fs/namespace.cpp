// Mounts: the mount object and its identifiers, the mount hash and the mount-point table,
// references with the final release, write access and the switch to read-only; and the tree
// operations: cloning and copying trees, attaching them at mount points, detaching them and
// the umount calls.
//
// Two locks guard the tree. namespace_sem serialises every change of a tree; mount_lock is a
// sequence lock whose write side covers the pointer changes (hash chains, parents, mount
// points, flags, s_mounts), whose spinlock alone covers the mount-point hash, and whose
// sequence lets the lock-free readers (the path walk, lookup_mnt) validate what they saw.
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_context.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/mm.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <asm/special_insns.h>
#include "internal.h"
#include "mount.h"
#include "namei.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

constexpr unsigned int L1_CACHE_SHIFT = 6;

static constinit unsigned long mhash_entries = 0;
static constinit unsigned long mphash_entries = 0;
static constinit struct kmem_cache *mnt_cache = nullptr;
static constinit struct hlist_head *mount_hashtable = nullptr;
static constinit struct hlist_head *mountpoint_hashtable = nullptr;
constinit unsigned int m_hash_shift = 0, m_hash_mask = 0, mp_hash_shift = 0, mp_hash_mask = 0;

static constinit DEFINE_SPINLOCK(mount_lock_spin);
static constinit seqcount_t mount_lock_seq = SEQCNT_ZERO(mount_lock_seq);
constinit DECLARE_RWSEM(namespace_sem);

static constinit DEFINE_IDA(mnt_id_ida);
static constinit DEFINE_IDA(mnt_group_ida);
constinit u64 mnt_id_ctr = 1ULL << 31;
static constinit u64 event = 0;

constinit int sysctl_mount_max = 100000;
// /sys/fs, for the filesystems' own objects.
constinit struct kobject *fs_kobj = nullptr;
constinit struct mnt_namespace init_mnt_ns = { nullptr, RB_ROOT, 1, 0, 0, 0 };

// Mounts unmounted and mount-point dentries dropped while namespace_sem is held; released
// once it is given up.
static constinit struct hlist_head unmounted = { nullptr };
static constinit struct list_head ex_mountpoints = LIST_HEAD_INIT(ex_mountpoints);

// ---- Boot parameters and start-up ----

static int set_mhash_entries(char *str)
{
	if (str)
		mhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("mhash_entries=", set_mhash_entries);

static int set_mphash_entries(char *str)
{
	if (str)
		mphash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("mphash_entries=", set_mphash_entries);

extern "C" void mnt_init(void)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mount_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, HASH_ZERO,
		&m_hash_shift, &m_hash_mask, 0, 0));
	mountpoint_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, HASH_ZERO,
		&mp_hash_shift, &mp_hash_mask, 0, 0));
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");

	kernfs_init();
	int err = sysfs_init();
	if (err)
		pr_warn("%s: sysfs_init error: %d\n", __func__, err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		pr_warn("%s: kobj create error\n", __func__);
}

// ---- Locks ----

void lock_mount_hash(void) __no_lock_analysis
{
	spin_lock(&mount_lock_spin);
	write_seqcount_begin(&mount_lock_seq);
}

void unlock_mount_hash(void) __no_lock_analysis
{
	write_seqcount_end(&mount_lock_seq);
	spin_unlock(&mount_lock_spin);
}

void read_seqlock_mount(void) __no_lock_analysis { spin_lock(&mount_lock_spin); }
void read_sequnlock_mount(void) __no_lock_analysis { spin_unlock(&mount_lock_spin); }
unsigned int mount_lock_read_begin(void) { return read_seqcount_begin(&mount_lock_seq); }
bool mount_lock_read_retry(unsigned int seq) { return read_seqcount_retry(&mount_lock_seq, seq); }

static void namespace_lock(void) __no_lock_analysis { down_write(&namespace_sem); }

// ---- Hashes ----

static struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = ((unsigned long)mnt >> L1_CACHE_SHIFT);
	tmp += ((unsigned long)dentry >> L1_CACHE_SHIFT);
	tmp = tmp + (tmp >> m_hash_shift);
	return &mount_hashtable[tmp & m_hash_mask];
}

static struct hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long tmp = ((unsigned long)dentry >> L1_CACHE_SHIFT);
	tmp = tmp + (tmp >> mp_hash_shift);
	return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// ---- Allocation and identifiers ----

static int mnt_alloc_id(struct mount *mnt)
{
	int res = ida_alloc(&mnt_id_ida, GFP_KERNEL);

	if (res < 0)
		return res;
	mnt->mnt_id = res;
	mnt->mnt_id_unique = __atomic_add_fetch(&mnt_id_ctr, 1, __ATOMIC_RELAXED);
	return 0;
}

static void mnt_free_id(struct mount *mnt) { ida_free(&mnt_id_ida, (unsigned int)mnt->mnt_id); }

struct mount *alloc_vfsmnt(const char *name)
{
	struct mount *mnt = static_cast<struct mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));

	if (!mnt)
		return nullptr;
	if (mnt_alloc_id(mnt))
		goto out_free_cache;
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL_ACCOUNT);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
	if (!mnt->mnt_pcp)
		goto out_free_devname;
	this_cpu_add(mnt->mnt_pcp->mnt_count, 1);
	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	INIT_LIST_HEAD(&mnt->mnt_umounting);
	INIT_HLIST_NODE(&mnt->mnt_mp_list);
	INIT_HLIST_HEAD(&mnt->mnt_pins);
	INIT_HLIST_HEAD(&mnt->mnt_stuck_children);
	RB_CLEAR_NODE(&mnt->mnt_node);
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	return mnt;

out_free_devname:
	kfree_const(mnt->mnt_devname);
out_free_id:
	mnt_free_id(mnt);
out_free_cache:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

static void delayed_free_vfsmnt(struct rcu_head *head)
{
	struct mount *mnt = container_of(head, struct mount, mnt_rcu);

	mnt_idmap_put(mnt->mnt.mnt_idmap);
	kfree_const(mnt->mnt_devname);
	free_percpu(mnt->mnt_pcp);
	kmem_cache_free(mnt_cache, mnt);
}

// A mount that never got a root (a failed clone) goes at once.
static void free_vfsmnt(struct mount *mnt)
{
	mnt_free_id(mnt);
	delayed_free_vfsmnt(&mnt->mnt_rcu);
}

// ---- References ----

extern "C" struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		this_cpu_add(real_mount(mnt)->mnt_pcp->mnt_count, 1);
	return mnt;
}

// The sum of one per-CPU share over every possible processor.
static int mnt_pcp_sum(struct mount *mnt, int mnt_pcp::*share)
{
	int count = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		count += __atomic_load_n(&(per_cpu_ptr(mnt->mnt_pcp, cpu)->*share), __ATOMIC_RELAXED);
	return count;
}

int mnt_get_count(struct mount *mnt) { return mnt_pcp_sum(mnt, &mnt_pcp::mnt_count); }
int mnt_get_writers(struct mount *mnt) { return mnt_pcp_sum(mnt, &mnt_pcp::mnt_writers); }

static void mnt_add_count(struct mount *mnt, int n) { this_cpu_add(mnt->mnt_pcp->mnt_count, n); }

static struct mountpoint *unhash_mnt(struct mount *mnt);
static void __put_mountpoint(struct mountpoint *mp, struct list_head *list);

static void cleanup_mnt(struct mount *mnt)
{
	WARN_ON(mnt_get_writers(mnt));
	struct hlist_node *p, *n;
	for (p = mnt->mnt_stuck_children.first; p; p = n) {
		n = p->next;
		struct mount *m = hlist_entry(p, struct mount, mnt_umount);
		hlist_del(&m->mnt_umount);
		mntput(&m->mnt);
	}
	dput(mnt->mnt.mnt_root);
	deactivate_super(mnt->mnt.mnt_sb);
	mnt_free_id(mnt);
	call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

void mntput_no_expire(struct mount *mnt)
{
	LIST_HEAD(list);
	int count;

	rcu_read_lock();
	if (__atomic_load_n(&mnt->mnt_ns, __ATOMIC_ACQUIRE)) {
		// The tree or the owner holds a long-term reference: this cannot be the last.
		mnt_add_count(mnt, -1);
		rcu_read_unlock();
		return;
	}
	lock_mount_hash();
	smp_mb(); // pairs with the barrier of __legitimize_mnt
	mnt_add_count(mnt, -1);
	count = mnt_get_count(mnt);
	if (count != 0) {
		WARN_ON(count < 0);
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	if (mnt->mnt.mnt_flags & MNT_DOOMED) {
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	mnt->mnt.mnt_flags |= MNT_DOOMED;
	rcu_read_unlock();
	list_del(&mnt->mnt_instance);
	if (!list_empty(&mnt->mnt_mounts)) {
		struct mount *p, *tmp;
		list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child) {
			__put_mountpoint(unhash_mnt(p), &list);
			hlist_add_head(&p->mnt_umount, &mnt->mnt_stuck_children);
		}
	}
	unlock_mount_hash();
	release_dentry_list(&list);
	// The release runs at once: there is no task work and no system workqueue to defer
	// it to yet, and every caller of the last put may sleep.
	cleanup_mnt(mnt);
}

extern "C" void mntput(struct vfsmount *mnt)
{
	if (!mnt)
		return;
	struct mount *m = real_mount(mnt);
	if (__atomic_load_n(&m->mnt_expiry_mark, __ATOMIC_RELAXED))
		__atomic_store_n(&m->mnt_expiry_mark, 0, __ATOMIC_RELAXED);
	mntput_no_expire(m);
}

extern "C" void mnt_make_shortterm(struct vfsmount *mnt)
{
	if (mnt)
		__atomic_store_n(&real_mount(mnt)->mnt_ns, nullptr, __ATOMIC_RELEASE);
}

// ---- Lookups ----

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct hlist_head *head = m_hash(mnt, dentry);

	for (struct hlist_node *n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		struct mount *p = hlist_entry(n, struct mount, mnt_hash);
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	}
	return nullptr;
}

int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
	if (mount_lock_read_retry(seq))
		return 1;
	if (!bastard)
		return 0;
	struct mount *mnt = real_mount(bastard);
	mnt_add_count(mnt, 1);
	smp_mb(); // pairs with the barrier of mntput_no_expire
	if (!mount_lock_read_retry(seq))
		return 0;
	lock_mount_hash();
	if (bastard->mnt_flags & (MNT_SYNC_UMOUNT | MNT_DOOMED)) {
		mnt_add_count(mnt, -1);
		unlock_mount_hash();
		return 1;
	}
	unlock_mount_hash();
	return -1;
}

bool legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
	int res = __legitimize_mnt(bastard, seq);

	if (likely(!res))
		return true;
	if (unlikely(res < 0)) {
		rcu_read_unlock();
		mntput(bastard);
		rcu_read_lock();
	}
	return false;
}

extern "C" struct vfsmount *lookup_mnt(const struct path *path)
{
	struct mount *child_mnt;
	struct vfsmount *m;
	unsigned int seq;

	rcu_read_lock();
	do {
		seq = mount_lock_read_begin();
		child_mnt = __lookup_mnt(path->mnt, path->dentry);
		m = child_mnt ? &child_mnt->mnt : nullptr;
	} while (!legitimize_mnt(m, seq));
	rcu_read_unlock();
	return m;
}

extern "C" bool path_is_mountpoint(const struct path *path)
{
	unsigned int seq;
	bool res;

	if (!d_mountpoint(path->dentry))
		return false;
	rcu_read_lock();
	do {
		seq = mount_lock_read_begin();
		struct mount *m = __lookup_mnt(path->mnt, path->dentry);
		res = m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT);
	} while (mount_lock_read_retry(seq));
	rcu_read_unlock();
	return res;
}

bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

extern "C" bool path_is_under(const struct path *path1, const struct path *path2)
{
	read_seqlock_mount();
	bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	read_sequnlock_mount();
	return res;
}

// ---- Mount points ----

static struct mountpoint *lookup_mountpoint(struct dentry *dentry)
{
	struct mountpoint *mp;

	hlist_for_each_entry(mp, mp_hash(dentry), m_hash) {
		if (mp->m_dentry == dentry) {
			mp->m_count++;
			return mp;
		}
	}
	return nullptr;
}

struct mountpoint *get_mountpoint(struct dentry *dentry)
{
	struct mountpoint *mp, *fresh = nullptr;
	int ret;

	if (d_mountpoint(dentry)) {
		// A dentry marked mounted that has been deleted cannot take new mounts.
mountpoint:
		if (d_unhashed(dentry) && !IS_ROOT(dentry)) {
			mp = (struct mountpoint *)ERR_PTR(-ENOENT);
			goto done;
		}
		read_seqlock_mount();
		mp = lookup_mountpoint(dentry);
		read_sequnlock_mount();
		if (mp)
			goto done;
	}
	if (!fresh)
		fresh = static_cast<struct mountpoint *>(kmalloc(sizeof(*fresh), GFP_KERNEL));
	if (!fresh)
		return (struct mountpoint *)ERR_PTR(-ENOMEM);
	ret = d_set_mounted(dentry);
	if (ret == -EBUSY)
		goto mountpoint;
	mp = (struct mountpoint *)ERR_PTR(ret);
	if (ret)
		goto done;
	read_seqlock_mount();
	fresh->m_dentry = dget(dentry);
	fresh->m_count = 1;
	hlist_add_head(&fresh->m_hash, mp_hash(dentry));
	INIT_HLIST_HEAD(&fresh->m_list);
	read_sequnlock_mount();
	mp = fresh;
	fresh = nullptr;
done:
	kfree(fresh);
	return mp;
}

// The caller holds mount_lock (either side).
static void __put_mountpoint(struct mountpoint *mp, struct list_head *list)
{
	if (!--mp->m_count) {
		struct dentry *dentry = mp->m_dentry;
		BUG_ON(!hlist_empty(&mp->m_list));
		d_clear_mounted(dentry);
		dput_to_list(dentry, list);
		hlist_del(&mp->m_hash);
		kfree(mp);
	}
}

void put_mountpoint(struct mountpoint *mp) { __put_mountpoint(mp, &ex_mountpoints); }

// ---- Write access ----

extern "C" bool __mnt_is_readonly(const struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(mnt->mnt_sb);
}

extern "C" int mnt_get_write_access(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int ret = 0;

	this_cpu_add(mnt->mnt_pcp->mnt_writers, 1);
	smp_mb(); // the count is visible before the hold flag is read
	while (__atomic_load_n(&m->mnt_flags, __ATOMIC_RELAXED) & MNT_WRITE_HOLD)
		cpu_relax();
	smp_rmb();
	if (__atomic_load_n(&m->mnt_sb->s_readonly_remount, __ATOMIC_RELAXED) || __mnt_is_readonly(m)) {
		this_cpu_add(mnt->mnt_pcp->mnt_writers, -1);
		ret = -EROFS;
	}
	return ret;
}

extern "C" void mnt_put_write_access(struct vfsmount *mnt)
{
	this_cpu_add(real_mount(mnt)->mnt_pcp->mnt_writers, -1);
}

// The superblock's write-freeze protection, first level, held shared.
static void sb_start_write(struct super_block *sb) __no_lock_analysis
{
	down_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}
static void sb_end_write(struct super_block *sb) __no_lock_analysis
{
	up_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

extern "C" int mnt_want_write(struct vfsmount *m)
{
	sb_start_write(m->mnt_sb);
	int ret = mnt_get_write_access(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

extern "C" void mnt_drop_write(struct vfsmount *mnt)
{
	mnt_put_write_access(mnt);
	sb_end_write(mnt->mnt_sb);
}

extern "C" int sb_prepare_remount_readonly(struct super_block *sb)
{
	struct mount *mnt;
	int err = 0;

	if (atomic_long_read(&sb->s_remove_count))
		return -EBUSY;
	lock_mount_hash();
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
			__atomic_or_fetch(&mnt->mnt.mnt_flags, MNT_WRITE_HOLD, __ATOMIC_RELAXED);
			smp_mb();
			if (mnt_get_writers(mnt) > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	if (!err && atomic_long_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err) {
		__atomic_store_n(&sb->s_readonly_remount, 1, __ATOMIC_RELAXED);
		smp_wmb();
	}
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
			__atomic_and_fetch(&mnt->mnt.mnt_flags, ~MNT_WRITE_HOLD, __ATOMIC_RELEASE);
	}
	unlock_mount_hash();
	return err;
}

// ---- Creating mounts ----

extern "C" struct vfsmount *vfs_create_mount(struct fs_context *fc)
{
	if (!fc->root)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	struct mount *mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	if (fc->sb_flags & SB_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;
	atomic_inc(&fc->root->d_sb->s_active);
	mnt->mnt.mnt_sb = fc->root->d_sb;
	mnt->mnt.mnt_root = dget(fc->root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
	unlock_mount_hash();
	return &mnt->mnt;
}

extern "C" struct vfsmount *fc_mount(struct fs_context *fc) __no_lock_analysis
{
	int err = vfs_get_tree(fc);

	if (!err) {
		up_write(&fc->root->d_sb->s_umount);
		return vfs_create_mount(fc);
	}
	return (struct vfsmount *)ERR_PTR(err);
}

// ---- Linking primitives (under the write side of mount_lock) ----

static void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns)
		ns->event = __atomic_add_fetch(&event, 1, __ATOMIC_RELAXED);
}

static void __touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns && ns->event != event)
		ns->event = event;
}

static struct mountpoint *unhash_mnt(struct mount *mnt)
{
	struct mountpoint *mp;

	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	list_del_init(&mnt->mnt_child);
	hlist_del_init_rcu(&mnt->mnt_hash);
	hlist_del_init(&mnt->mnt_mp_list);
	mp = mnt->mnt_mp;
	mnt->mnt_mp = nullptr;
	return mp;
}

static void umount_mnt(struct mount *mnt) { put_mountpoint(unhash_mnt(mnt)); }

static void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
{
	mp->m_count++;
	mnt_add_count(mnt, 1); // essentially, that's mntget
	child_mnt->mnt_mountpoint = mp->m_dentry;
	child_mnt->mnt_parent = mnt;
	child_mnt->mnt_mp = mp;
	hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

static void __attach_mnt(struct mount *mnt, struct mount *parent)
{
	hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

static void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt)
{
	struct mountpoint *old_mp = mnt->mnt_mp;
	struct mount *old_parent = mnt->mnt_parent;

	list_del_init(&mnt->mnt_child);
	hlist_del_init(&mnt->mnt_mp_list);
	hlist_del_init_rcu(&mnt->mnt_hash);
	mnt_set_mountpoint(parent, mp, mnt);
	__attach_mnt(mnt, mnt->mnt_parent);
	put_mountpoint(old_mp);
	mnt_add_count(old_parent, -1);
}

static void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp, bool beneath)
{
	if (beneath) {
		struct mount *top = parent;
		mnt_set_mountpoint(top->mnt_parent, top->mnt_mp, mnt);
		__attach_mnt(mnt, mnt->mnt_parent);
		mnt_change_mountpoint(mnt, mp, top);
		return;
	}
	mnt_set_mountpoint(parent, mp, mnt);
	__attach_mnt(mnt, mnt->mnt_parent);
}

static bool mnt_less(const struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(a, struct mount, mnt_node)->mnt_id_unique <
	       rb_entry(b, struct mount, mnt_node)->mnt_id_unique;
}

static void mnt_add_to_ns(struct mnt_namespace *ns, struct mount *mnt)
{
	WARN_ON(mnt->mnt_ns);
	mnt->mnt_ns = ns;
	rb_add(&mnt->mnt_node, &ns->mounts, mnt_less);
}

void mnt_ns_set_root(struct mnt_namespace *ns, struct mount *root)
{
	lock_mount_hash();
	mnt_add_to_ns(ns, root);
	ns->root = root;
	ns->nr_mounts++;
	unlock_mount_hash();
}

static void move_from_ns(struct mount *mnt)
{
	struct mnt_namespace *ns = mnt->mnt_ns;

	if (!RB_EMPTY_NODE(&mnt->mnt_node)) {
		rb_erase(&mnt->mnt_node, &ns->mounts);
		RB_CLEAR_NODE(&mnt->mnt_node);
	}
}

static void commit_tree(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mnt_namespace *n = parent->mnt_ns;
	LIST_HEAD(head);

	list_add_tail(&head, &mnt->mnt_list);
	while (!list_empty(&head)) {
		struct mount *m = list_first_entry(&head, struct mount, mnt_list);
		list_del_init(&m->mnt_list);
		mnt_add_to_ns(n, m);
	}
	n->nr_mounts += n->pending_mounts;
	n->pending_mounts = 0;
	__attach_mnt(mnt, parent);
	touch_mnt_namespace(n);
}

// The next mount of a pre-order walk of the tree under root.
static struct mount *next_mnt(struct mount *p, struct mount *root)
{
	struct list_head *next = p->mnt_mounts.next;

	if (next == &p->mnt_mounts) {
		while (1) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct mount, mnt_child);
}

static struct mount *skip_mnt_tree(struct mount *p)
{
	struct list_head *prev = p->mnt_mounts.prev;

	while (prev != &p->mnt_mounts) {
		p = list_entry(prev, struct mount, mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

int count_mounts(struct mnt_namespace *ns, struct mount *mnt)
{
	unsigned int max = (unsigned int)__atomic_load_n(&sysctl_mount_max, __ATOMIC_RELAXED);
	unsigned int mounts = 0;

	if (ns->nr_mounts >= max)
		return -ENOSPC;
	max -= ns->nr_mounts;
	if (ns->pending_mounts >= max)
		return -ENOSPC;
	max -= ns->pending_mounts;
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		mounts++;
	if (mounts > max)
		return -ENOSPC;
	ns->pending_mounts += mounts;
	return 0;
}

void lock_mnt_tree(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		int flags = p->mnt.mnt_flags;
		flags |= MNT_LOCK_ATIME;
		if (flags & MNT_READONLY)
			flags |= MNT_LOCK_READONLY;
		if (flags & MNT_NODEV)
			flags |= MNT_LOCK_NODEV;
		if (flags & MNT_NOSUID)
			flags |= MNT_LOCK_NOSUID;
		if (flags & MNT_NOEXEC)
			flags |= MNT_LOCK_NOEXEC;
		if (list_empty(&p->mnt_expire))
			flags |= MNT_LOCKED;
		p->mnt.mnt_flags = flags;
	}
}

bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
	struct mount *child;
	bool res = false;

	read_seqlock_mount();
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (child->mnt.mnt_flags & MNT_LOCKED) {
			res = true;
			break;
		}
	}
	read_sequnlock_mount();
	return res;
}

// ---- Cloning and copying ----

struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct super_block *sb = old->mnt.mnt_sb;
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	int err;

	if (!mnt)
		return (struct mount *)ERR_PTR(-ENOMEM);
	if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
		mnt->mnt_group_id = 0;
	else
		mnt->mnt_group_id = old->mnt_group_id;
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		err = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
		if (err < 0) {
			free_vfsmnt(mnt);
			return (struct mount *)ERR_PTR(err);
		}
		mnt->mnt_group_id = err;
	}
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~MNT_CLONE_DROP;
	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_idmap = mnt_idmap_get(old->mnt.mnt_idmap);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	unlock_mount_hash();

	// Peer groups and slaves come with propagation; until then a copy joins none.
	if ((flag & CL_PRIVATE) || !(flag & CL_MAKE_SHARED))
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	if (flag & CL_MAKE_SHARED) {
		mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
		mnt->mnt.mnt_flags |= MNT_SHARED;
	}
	if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
		list_add(&mnt->mnt_expire, &old->mnt_expire);
	return mnt;
}

struct vfsmount *mnt_clone_internal(const struct path *path)
{
	struct mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);

	if (IS_ERR(p))
		return (struct vfsmount *)p;
	p->mnt.mnt_flags |= MNT_INTERNAL;
	return &p->mnt;
}

static bool is_mnt_ns_file(struct dentry *) { return false; } // no namespace files yet

struct mount *copy_tree(struct mount *src_root, struct dentry *dentry, int flag)
{
	struct mount *res, *src_parent, *src_root_child, *src_mnt, *dst_parent, *dst_mnt;

	if (!(flag & CL_COPY_UNBINDABLE) && (src_root->mnt.mnt_flags & MNT_UNBINDABLE))
		return (struct mount *)ERR_PTR(-EINVAL);
	if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
		return (struct mount *)ERR_PTR(-EINVAL);

	res = dst_mnt = clone_mnt(src_root, dentry, flag);
	if (IS_ERR(dst_mnt))
		return dst_mnt;
	src_parent = src_root;
	res->mnt_mountpoint = src_root->mnt_mountpoint;

	list_for_each_entry(src_root_child, &src_root->mnt_mounts, mnt_child) {
		if (!is_subdir(src_root_child->mnt_mountpoint, dentry))
			continue;
		for (src_mnt = src_root_child; src_mnt; src_mnt = next_mnt(src_mnt, src_root_child)) {
			if (!(flag & CL_COPY_UNBINDABLE) && (src_mnt->mnt.mnt_flags & MNT_UNBINDABLE)) {
				if (src_mnt->mnt.mnt_flags & MNT_LOCKED) {
					dst_mnt = (struct mount *)ERR_PTR(-EPERM);
					goto out;
				}
				src_mnt = skip_mnt_tree(src_mnt);
				continue;
			}
			if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(src_mnt->mnt.mnt_root)) {
				src_mnt = skip_mnt_tree(src_mnt);
				continue;
			}
			while (src_parent != src_mnt->mnt_parent) {
				src_parent = src_parent->mnt_parent;
				dst_mnt = dst_mnt->mnt_parent;
			}
			src_parent = src_mnt;
			dst_parent = dst_mnt;
			dst_mnt = clone_mnt(src_mnt, src_mnt->mnt.mnt_root, flag);
			if (IS_ERR(dst_mnt))
				goto out;
			lock_mount_hash();
			list_add_tail(&dst_mnt->mnt_list, &res->mnt_list);
			attach_mnt(dst_mnt, dst_parent, src_parent->mnt_mp, false);
			unlock_mount_hash();
		}
	}
	return res;
out:
	lock_mount_hash();
	umount_tree(res, UMOUNT_SYNC);
	unlock_mount_hash();
	return dst_mnt;
}

// ---- Attaching ----

int attach_recursive_mnt(struct mount *source, struct mount *top, struct mountpoint *dest_mp,
			 int flags)
{
	struct mnt_namespace *ns = top->mnt_ns;
	bool moving = flags & MNT_TREE_MOVE, beneath = flags & MNT_TREE_BENEATH;
	struct mountpoint *smp;
	int err;

	smp = get_mountpoint(source->mnt.mnt_root);
	if (IS_ERR(smp))
		return (int)PTR_ERR(smp);
	if (!moving) {
		err = count_mounts(ns, source);
		if (err)
			goto out;
	}
	// A shared destination would propagate copies to its peers; there are no shared
	// mounts until propagation is built.
	lock_mount_hash();
	if (moving) {
		if (beneath)
			dest_mp = smp;
		unhash_mnt(source);
		attach_mnt(source, top, dest_mp, beneath);
		touch_mnt_namespace(source->mnt_ns);
	} else {
		if (source->mnt_ns) {
			// A tree taken from another namespace: every mount leaves it and joins
			// the source's list, which commit_tree puts into the destination.
			for (struct mount *p = source; p; p = next_mnt(p, source)) {
				move_from_ns(p);
				p->mnt_ns = nullptr;
				if (p != source)
					list_add_tail(&p->mnt_list, &source->mnt_list);
			}
		}
		if (beneath)
			mnt_set_mountpoint(top->mnt_parent, top->mnt_mp, source);
		else
			mnt_set_mountpoint(top, dest_mp, source);
		commit_tree(source);
		if (beneath)
			mnt_change_mountpoint(source, smp, top);
	}
	__put_mountpoint(smp, &ex_mountpoints);
	unlock_mount_hash();
	return 0;
out:
	ns->pending_mounts = 0;
	read_seqlock_mount();
	put_mountpoint(smp);
	read_sequnlock_mount();
	return err;
}

int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
	if (mnt->mnt.mnt_sb->s_flags & SB_NOUSER)
		return -EINVAL;
	if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
		return -ENOTDIR;
	return attach_recursive_mnt(mnt, p, mp, 0);
}

struct mountpoint *do_lock_mount(struct path *path, bool beneath) __no_lock_analysis
{
	struct vfsmount *mnt = path->mnt;
	struct dentry *dentry;
	struct mountpoint *mp = (struct mountpoint *)ERR_PTR(-ENOENT);

	for (;;) {
		struct mount *m;

		if (beneath) {
			m = real_mount(mnt);
			read_seqlock_mount();
			dentry = dget(m->mnt_mountpoint);
			read_sequnlock_mount();
		} else {
			dentry = path->dentry;
		}
		down_write(&dentry->d_inode->i_rwsem);
		namespace_lock();
		if (unlikely((dentry->d_flags & DCACHE_CANT_MOUNT) || !is_mounted(mnt))) {
			up_write(&namespace_sem);
			up_write(&dentry->d_inode->i_rwsem);
			if (beneath)
				dput(dentry);
			return mp;
		}
		m = real_mount(mnt);
		if (beneath && (!is_mounted(mnt) || m->mnt_mountpoint != dentry)) {
			up_write(&namespace_sem);
			up_write(&dentry->d_inode->i_rwsem);
			dput(dentry);
			continue;
		}
		struct vfsmount *child = lookup_mnt(path);
		if (likely(!child))
			break;
		up_write(&namespace_sem);
		up_write(&dentry->d_inode->i_rwsem);
		if (beneath)
			dput(dentry);
		path_put(path);
		path->mnt = child;
		path->dentry = dget(child->mnt_root);
		mnt = child;
	}
	mp = get_mountpoint(dentry);
	if (IS_ERR(mp)) {
		namespace_unlock();
		up_write(&dentry->d_inode->i_rwsem);
	}
	if (beneath)
		dput(dentry);
	return mp;
}

void unlock_mount(struct mountpoint *where) __no_lock_analysis
{
	struct dentry *dentry = where->m_dentry;

	read_seqlock_mount();
	put_mountpoint(where);
	read_sequnlock_mount();
	namespace_unlock();
	up_write(&dentry->d_inode->i_rwsem);
}

// ---- Detaching ----

void namespace_unlock(void) __no_lock_analysis
{
	struct hlist_head head = unmounted;
	LIST_HEAD(list);

	if (head.first)
		head.first->pprev = &head.first;
	unmounted.first = nullptr;
	list_splice_init(&ex_mountpoints, &list);
	up_write(&namespace_sem);
	release_dentry_list(&list);
	if (!head.first)
		return;
	// Lock-free walkers that found an unmounted mount leave their read sections first.
	synchronize_rcu();
	while (head.first) {
		struct mount *m = hlist_entry(head.first, struct mount, mnt_umount);
		hlist_del(&m->mnt_umount);
		mntput(&m->mnt);
	}
}

static bool disconnect_mount(struct mount *mnt, int how)
{
	if (how & UMOUNT_SYNC)
		return true;
	if (!mnt_has_parent(mnt))
		return true;
	if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
		return true;
	if (how & UMOUNT_CONNECTED)
		return false;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		return false;
	return true;
}

void umount_tree(struct mount *mnt, int how)
{
	LIST_HEAD(tmp_list);
	struct mount *p;

	if (how & UMOUNT_PROPAGATE)
		propagate_mount_unlock(mnt);
	for (p = mnt; p; p = next_mnt(p, mnt)) {
		p->mnt.mnt_flags |= MNT_UMOUNT;
		if (p->mnt_ns)
			move_from_ns(p);
		list_move(&p->mnt_list, &tmp_list);
	}
	list_for_each_entry(p, &tmp_list, mnt_list)
		list_del_init(&p->mnt_child);
	if (how & UMOUNT_PROPAGATE)
		propagate_umount(&tmp_list);
	while (!list_empty(&tmp_list)) {
		struct mnt_namespace *ns;
		bool disconnect;

		p = list_first_entry(&tmp_list, struct mount, mnt_list);
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		ns = p->mnt_ns;
		if (ns && ns != MNT_NS_INTERNAL) {
			ns->nr_mounts--;
			__touch_mnt_namespace(ns);
		}
		p->mnt_ns = nullptr;
		if (how & UMOUNT_SYNC)
			p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
		disconnect = disconnect_mount(p, how);
		if (mnt_has_parent(p)) {
			mnt_add_count(p->mnt_parent, -1);
			if (!disconnect)
				list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
			else
				umount_mnt(p);
		}
		change_mnt_propagation(p, MS_PRIVATE);
		if (disconnect)
			hlist_add_head(&p->mnt_umount, &unmounted);
	}
}

static void shrink_submounts(struct mount *mnt);

// The caller's root mount: tasks have no root directory until the process-wide
// filesystem state exists, so no mount is anybody's root yet.
static bool is_callers_root(struct mount *) { return false; }

int do_umount(struct mount *mnt, int flags)
{
	int retval;

	retval = security_sb_umount(&mnt->mnt, flags);
	if (retval)
		return retval;
	if (flags & MNT_EXPIRE) {
		if (is_callers_root(mnt) || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		lock_mount_hash();
		if (mnt_get_count(mnt) != 2) {
			unlock_mount_hash();
			return -EBUSY;
		}
		unlock_mount_hash();
		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST))
			return -EAGAIN;
	}
	if (flags & MNT_FORCE) {
		struct super_block *sb = mnt->mnt.mnt_sb;
		if (sb->s_op && sb->s_op->umount_begin)
			sb->s_op->umount_begin(sb);
	}
	namespace_lock();
	lock_mount_hash();
	retval = -EINVAL;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	event++;
	if (flags & MNT_DETACH) {
		if (!RB_EMPTY_NODE(&mnt->mnt_node) || !list_empty(&mnt->mnt_list))
			umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		smp_mb();
		shrink_submounts(mnt);
		retval = -EBUSY;
		if (!propagate_mount_busy(mnt, 2)) {
			if (!RB_EMPTY_NODE(&mnt->mnt_node) || !list_empty(&mnt->mnt_list))
				umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
			retval = 0;
		}
	}
out:
	unlock_mount_hash();
	namespace_unlock();
	return retval;
}

// Gathers unused shrinkable leaves under parent onto graveyard; whether anything was found.
static int select_submounts(struct mount *parent, struct list_head *graveyard)
{
	struct mount *this_parent = parent;
	struct list_head *next;
	int found = 0;

repeat:
	next = this_parent->mnt_mounts.next;
resume:
	while (next != &this_parent->mnt_mounts) {
		struct list_head *tmp = next;
		struct mount *mnt = list_entry(tmp, struct mount, mnt_child);

		next = tmp->next;
		if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
			continue;
		if (!list_empty(&mnt->mnt_mounts)) {
			this_parent = mnt;
			goto repeat;
		}
		if (!propagate_mount_busy(mnt, 1)) {
			list_move_tail(&mnt->mnt_expire, graveyard);
			found++;
		}
	}
	if (this_parent != parent) {
		next = this_parent->mnt_child.next;
		this_parent = this_parent->mnt_parent;
		goto resume;
	}
	return found;
}

static void shrink_submounts(struct mount *mnt)
{
	LIST_HEAD(graveyard);

	while (select_submounts(mnt, &graveyard)) {
		while (!list_empty(&graveyard)) {
			struct mount *m = list_first_entry(&graveyard, struct mount, mnt_expire);
			touch_mnt_namespace(m->mnt_ns);
			umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
		}
	}
}

// Whether the mount belongs to the caller's mount namespace: every task shares the
// initial one until namespaces are built.
static bool check_mnt(struct mount *mnt) { return mnt->mnt_ns == &init_mnt_ns; }

int path_umount(struct path *path, int flags)
{
	struct mount *mnt = real_mount(path->mnt);
	int ret = -EPERM;

	if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		goto out;
	ret = -EINVAL;
	if (path->dentry != path->mnt->mnt_root)
		goto out;
	if (!check_mnt(mnt))
		goto out;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	ret = -EPERM;
	if ((flags & MNT_FORCE) && !ns_capable(path->mnt->mnt_sb->s_user_ns, CAP_SYS_ADMIN))
		goto out;
	ret = do_umount(mnt, flags);
out:
	// The expiry mark survives the call.
	dput(path->dentry);
	mntput_no_expire(mnt);
	return ret;
}

static int ksys_umount(const char *name, int flags)
{
	unsigned int lookup_flags = LOOKUP_MOUNTS_AT_END;
	struct path path;
	int ret;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW_TRAILING;
	ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

extern "C" long __x64_sys_umount(const char *name, int flags) { return ksys_umount(name, flags); }
extern "C" long __ia32_sys_oldumount(const char *name) { return ksys_umount(name, 0); }

extern "C" int may_umount_tree(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int actual_refs = 0, minimum_refs = 0;

	lock_mount_hash();
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += mnt_get_count(p);
		minimum_refs += 2;
	}
	unlock_mount_hash();
	return actual_refs <= minimum_refs;
}

extern "C" int may_umount(struct vfsmount *mnt) __no_lock_analysis
{
	int ret = 1;

	down_read(&namespace_sem);
	lock_mount_hash();
	if (propagate_mount_busy(real_mount(mnt), 2))
		ret = 0;
	unlock_mount_hash();
	up_read(&namespace_sem);
	return ret;
}

void __detach_mounts(struct dentry *dentry)
{
	struct mountpoint *mp;

	namespace_lock();
	lock_mount_hash();
	mp = lookup_mountpoint(dentry);
	if (!mp)
		goto out_unlock;
	event++;
	while (!hlist_empty(&mp->m_list)) {
		struct mount *mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
		if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
			umount_mnt(mnt);
			hlist_add_head(&mnt->mnt_umount, &unmounted);
		} else {
			umount_tree(mnt, UMOUNT_CONNECTED);
		}
	}
	put_mountpoint(mp);
out_unlock:
	unlock_mount_hash();
	namespace_unlock();
}

extern "C" void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list) __no_lock_analysis
{
	namespace_lock();
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	namespace_unlock();
}

extern "C" void mark_mounts_for_expiry(struct list_head *mounts)
{
	struct mount *mnt, *next;
	LIST_HEAD(graveyard);

	if (list_empty(mounts))
		return;
	namespace_lock();
	lock_mount_hash();
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) ||
		    propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
		touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	}
	unlock_mount_hash();
	namespace_unlock();
}
