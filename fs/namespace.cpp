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
#include <orvex/sysctl.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/libfs.h>
#include <orvex/mm.h>
#include <orvex/fs_struct.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/nsproxy.h>
#include <orvex/rwlock.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/security.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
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
constinit u64 mnt_id_ctr = 1ULL << 31;
static constinit u64 event = 0;

constinit int sysctl_mount_max = 100000;

constinit const struct ctl_table fs_namespace_sysctls[] = {
	{ "mount-max", &sysctl_mount_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	  SYSCTL_ONE, nullptr },
};

// /sys/fs, for the filesystems' own objects.
constinit struct kobject *fs_kobj = nullptr;

// Mounts unmounted and mount-point dentries dropped while namespace_sem is held; released
// once it is given up.
static constinit struct hlist_head unmounted = { nullptr };
static constinit struct list_head ex_mountpoints = LIST_HEAD_INIT(ex_mountpoints);

static void mnt_add_to_ns(struct mnt_namespace *ns, struct mount *mnt);
static void move_from_ns(struct mount *mnt);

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

static constinit char *initramfs_options = nullptr;

static int initramfs_options_setup(char *str)
{
	initramfs_options = str;
	return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

extern "C" {
extern struct file_system_type rootfs_fs_type;
void kernfs_init(void);
int sysfs_init(void);
void shmem_init(void);
void init_rootfs(void);
}

// The first namespace: the rootfs as its root, the start-up task inside it.
static void init_mount_tree(void)
{
	struct vfsmount *mnt;
	struct mount *m;
	struct mnt_namespace *ns;
	struct path root;

	mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", initramfs_options);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	ns = alloc_mnt_ns(&init_user_ns, false);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");
	m = real_mount(mnt);
	ns->root = m;
	ns->nr_mounts = 1;
	lock_mount_hash();
	mnt_add_to_ns(ns, m);
	m->mnt.mnt_flags |= MNT_LOCKED;
	unlock_mount_hash();
	init_task.nsproxy->mnt_ns = ns;
	get_mnt_ns(ns);

	root.mnt = mnt;
	root.dentry = mnt->mnt_root;
	set_fs_pwd(get_current()->fs, &root);
	set_fs_root(get_current()->fs, &root);
	mnt_ns_tree_add(ns);
}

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
	shmem_init();
	init_rootfs();
	init_mount_tree();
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

extern "C" void mnt_pin_kill(struct mount *m);

static void cleanup_mnt(struct mount *mnt)
{
	WARN_ON(mnt_get_writers(mnt));
	if (unlikely(!hlist_empty(&mnt->mnt_pins)))
		mnt_pin_kill(mnt);
	if (unlikely(mnt->mnt_fsnotify_marks))
		__fsnotify_vfsmount_delete(&mnt->mnt);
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
	if (ns) {
		ns->event = __atomic_add_fetch(&event, 1, __ATOMIC_RELAXED);
		wake_up_interruptible(&ns->poll);
	}
}

static void __touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns && ns->event != event) {
		ns->event = event;
		wake_up_interruptible(&ns->poll);
	}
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

void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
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

void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt)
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

void mnt_ns_remove_mount(struct mount *mnt) { move_from_ns(mnt); }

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
struct mount *next_mnt(struct mount *p, struct mount *root)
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

struct mount *skip_mnt_tree(struct mount *p)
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
		err = mnt_alloc_group_id(mnt);
		if (err) {
			free_vfsmnt(mnt);
			return (struct mount *)ERR_PTR(err);
		}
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

	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	} else {
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	}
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

static bool is_mnt_ns_file(struct dentry *dentry);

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
	struct user_namespace *user_ns = current_mnt_ns()->user_ns;
	struct mnt_namespace *ns = top->mnt_ns;
	bool moving = flags & MNT_TREE_MOVE, beneath = flags & MNT_TREE_BENEATH;
	struct mount *dest = beneath ? top->mnt_parent : top;
	HLIST_HEAD(tree_list);
	struct hlist_node *n;
	struct mountpoint *smp;
	struct mount *child, *p;
	int err;

	smp = get_mountpoint(source->mnt.mnt_root);
	if (IS_ERR(smp))
		return (int)PTR_ERR(smp);
	if (!moving) {
		err = count_mounts(ns, source);
		if (err)
			goto out;
	}
	if (IS_MNT_SHARED(dest)) {
		// The receivers of the destination get copies: they are made first, and the
		// whole tree joins the destination's sharing.
		err = invent_group_ids(source, true);
		if (err)
			goto out;
		err = propagate_mnt(dest, beneath ? top->mnt_mp : dest_mp, source, &tree_list);
		lock_mount_hash();
		if (err)
			goto out_cleanup_ids;
		for (p = source; p; p = next_mnt(p, source))
			change_mnt_propagation(p, (int)MS_SHARED);
	} else {
		lock_mount_hash();
	}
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
			for (p = source; p; p = next_mnt(p, source)) {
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
	for (struct hlist_node *node = tree_list.first; node; node = n) {
		n = node->next;
		child = hlist_entry(node, struct mount, mnt_hash);
		hlist_del_init(&child->mnt_hash);
		// A copy landing where something is mounted already goes under it.
		struct mount *q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
		if (q)
			mnt_change_mountpoint(child, smp, q);
		// Copies that cross into another user namespace are locked there.
		if (child->mnt_parent->mnt_ns->user_ns != user_ns)
			lock_mnt_tree(child);
		child->mnt.mnt_flags &= ~MNT_LOCKED;
		commit_tree(child);
	}
	__put_mountpoint(smp, &ex_mountpoints);
	unlock_mount_hash();
	return 0;

out_cleanup_ids:
	while (tree_list.first) {
		child = hlist_entry(tree_list.first, struct mount, mnt_hash);
		hlist_del_init(&child->mnt_hash);
		child->mnt_parent->mnt_ns->pending_mounts = 0;
		umount_tree(child, UMOUNT_SYNC);
	}
	unlock_mount_hash();
	cleanup_group_ids(source, nullptr);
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

// Whether mnt is the mount of the caller's root directory.
static bool is_callers_root(struct mount *mnt)
{
	struct path root;
	bool res;

	if (!get_fs_root_ref(&root))
		return false;
	res = root.mnt == &mnt->mnt;
	path_put(&root);
	return res;
}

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

// Whether the mount belongs to the caller's mount namespace.
static bool check_mnt(struct mount *mnt) { return mnt->mnt_ns == current_mnt_ns(); }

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

SYSCALL_DEFINE2(umount, const char *, name, int, flags) { return ksys_umount(name, flags); }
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

// ---- Mount namespaces ----

// The id counter: the first namespace made (the initial one) gets 2.
static constinit u64 mnt_ns_seq = 1;
static constinit struct rb_root mnt_ns_tree = RB_ROOT;
static constinit DEFINE_RWLOCK(mnt_ns_tree_lock);

struct mnt_namespace *current_mnt_ns(void)
{
	struct nsproxy *nsp = get_current()->nsproxy;

	return nsp ? nsp->mnt_ns : nullptr;
}

extern "C" bool may_mount(void)
{
	struct mnt_namespace *ns = current_mnt_ns();

	return ns && ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon)
{
	struct ucounts *ucounts = inc_ucount(user_ns, current_cred()->euid, UCOUNT_MNT_NAMESPACES);
	struct mnt_namespace *ns;

	if (!ucounts)
		return (struct mnt_namespace *)ERR_PTR(-ENOSPC);
	ns = static_cast<struct mnt_namespace *>(kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT));
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	if (!anon) {
		int ret = proc_alloc_inum(&ns->ns.inum);
		if (ret) {
			kfree(ns);
			dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
			return (struct mnt_namespace *)ERR_PTR(ret);
		}
		ns->seq = __atomic_add_fetch(&mnt_ns_seq, 1, __ATOMIC_RELAXED);
	}
	ns->ns.ops = &mntns_operations;
	refcount_set(&ns->ns.count, 1);
	refcount_set(&ns->passive, 1);
	ns->mounts = RB_ROOT;
	RB_CLEAR_NODE(&ns->mnt_ns_tree_node);
	init_waitqueue_head(&ns->poll);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	return ns;
}

static bool mnt_ns_less(const struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(a, struct mnt_namespace, mnt_ns_tree_node)->seq <
	       rb_entry(b, struct mnt_namespace, mnt_ns_tree_node)->seq;
}

void mnt_ns_tree_add(struct mnt_namespace *ns)
{
	write_lock(&mnt_ns_tree_lock);
	rb_add(&ns->mnt_ns_tree_node, &mnt_ns_tree, mnt_ns_less);
	write_unlock(&mnt_ns_tree_lock);
}

void mnt_ns_release(struct mnt_namespace *ns)
{
	if (ns && refcount_dec_and_test(&ns->passive)) {
		put_user_ns(ns->user_ns);
		kfree(ns);
	}
}

void free_mnt_ns(struct mnt_namespace *ns)
{
	if (!is_anon_ns(ns))
		proc_free_inum(ns->ns.inum);
	dec_ucount(ns->ucounts, UCOUNT_MNT_NAMESPACES);
	if (!RB_EMPTY_NODE(&ns->mnt_ns_tree_node)) {
		write_lock(&mnt_ns_tree_lock);
		rb_erase(&ns->mnt_ns_tree_node, &mnt_ns_tree);
		RB_CLEAR_NODE(&ns->mnt_ns_tree_node);
		write_unlock(&mnt_ns_tree_lock);
	}
	mnt_ns_release(ns);
}

extern "C" void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!refcount_dec_and_test(&ns->ns.count))
		return;
	namespace_lock();
	lock_mount_hash();
	if (ns->root)
		umount_tree(ns->root, 0);
	unlock_mount_hash();
	namespace_unlock();
	free_mnt_ns(ns);
}

struct mnt_namespace *__lookup_next_mnt_ns(struct mnt_namespace *ns, bool previous)
{
	struct mnt_namespace *res = (struct mnt_namespace *)ERR_PTR(-ENOENT);

	read_lock(&mnt_ns_tree_lock);
	struct rb_node *node = &ns->mnt_ns_tree_node;
	for (;;) {
		node = previous ? rb_prev(node) : rb_next(node);
		if (!node)
			break;
		struct mnt_namespace *n = rb_entry(node, struct mnt_namespace, mnt_ns_tree_node);
		if (!ns_capable(n->user_ns, CAP_SYS_ADMIN))
			continue;
		if (!refcount_inc_not_zero(&n->ns.count))
			continue;
		res = n;
		break;
	}
	read_unlock(&mnt_ns_tree_lock);
	return res;
}

// Whether dentry is a namespace file standing for a mount namespace.
static bool is_mnt_ns_file(struct dentry *dentry)
{
	return dentry->d_sb->s_magic == NSFS_MAGIC && dentry->d_inode &&
	       get_proc_ns(dentry->d_inode)->ops == &mntns_operations;
}

static struct mnt_namespace *to_mnt_ns_of_file(struct dentry *dentry)
{
	return to_mnt_ns(get_proc_ns(dentry->d_inode));
}

// A namespace file of a namespace not newer than the caller's could make a reference loop.
static bool mnt_ns_loop(struct dentry *dentry)
{
	if (!is_mnt_ns_file(dentry))
		return false;
	return current_mnt_ns()->seq >= to_mnt_ns_of_file(dentry)->seq;
}

extern "C" struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *ns,
					     struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	struct mnt_namespace *new_ns;
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount *p, *q, *old, *new_root;
	int copy_flags;

	BUG_ON(!ns);
	if (likely(!(flags & CLONE_NEW_MOUNT))) {
		get_mnt_ns(ns);
		return ns;
	}
	old = ns->root;
	new_ns = alloc_mnt_ns(user_ns, false);
	if (IS_ERR(new_ns))
		return new_ns;

	namespace_lock();
	copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
	if (user_ns != ns->user_ns)
		copy_flags |= CL_SHARED_TO_SLAVE;
	new_root = copy_tree(old, old->mnt.mnt_root, copy_flags);
	if (IS_ERR(new_root)) {
		namespace_unlock();
		proc_free_inum(new_ns->ns.inum);
		dec_ucount(new_ns->ucounts, UCOUNT_MNT_NAMESPACES);
		mnt_ns_release(new_ns);
		return (struct mnt_namespace *)new_root;
	}
	if (user_ns != ns->user_ns) {
		lock_mount_hash();
		lock_mnt_tree(new_root);
		unlock_mount_hash();
	}
	new_ns->root = new_root;

	// Walk both trees in step: the new mounts join the namespace, and the context's root
	// and working directory move over to their copies.
	p = old;
	q = new_root;
	lock_mount_hash();
	while (p) {
		mnt_add_to_ns(new_ns, q);
		new_ns->nr_mounts++;
		if (new_fs) {
			if (&p->mnt == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->mnt);
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->mnt);
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, new_root);
		if (!q)
			break;
		// Mounts the copy skipped (namespace files) are skipped with their subtrees.
		while (p && p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(skip_mnt_tree(p), old);
	}
	unlock_mount_hash();
	mnt_ns_tree_add(new_ns);
	namespace_unlock();

	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	return new_ns;
}

static struct ns_common *mntns_get(struct task_struct *task)
{
	struct ns_common *ns = nullptr;

	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = &nsproxy->mnt_ns->ns;
		get_mnt_ns(to_mnt_ns(ns));
	}
	task_unlock(task);
	return ns;
}

static void mntns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

static struct user_namespace *mntns_owner(struct ns_common *ns) { return to_mnt_ns(ns)->user_ns; }

static int mntns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct fs_struct *fs = nsset->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns), *old_mnt_ns;
	struct user_namespace *user_ns = nsset->cred->user_ns;
	struct path root;
	int err;

	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(user_ns, CAP_SYS_CHROOT) ||
	    !ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (is_anon_ns(mnt_ns))
		return -EINVAL;
	if (fs->users != 1)
		return -EINVAL;

	get_mnt_ns(mnt_ns);
	old_mnt_ns = nsproxy->mnt_ns;
	nsproxy->mnt_ns = mnt_ns;

	err = vfs_path_lookup(mnt_ns->root->mnt.mnt_root, &mnt_ns->root->mnt, "/",
			      LOOKUP_MOUNTS_AT_START, &root);
	if (err) {
		nsproxy->mnt_ns = old_mnt_ns;
		put_mnt_ns(mnt_ns);
		return err;
	}
	put_mnt_ns(old_mnt_ns);
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

extern "C" {
const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_MOUNT,
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
	.owner = mntns_owner,
	.get_parent = nullptr,
};
}

extern "C" struct dentry *mount_subtree(struct vfsmount *m, const char *name) __no_lock_analysis
{
	struct mount *mnt = real_mount(m);
	struct mnt_namespace *ns;
	struct super_block *s;
	struct path path;
	int err;

	ns = alloc_mnt_ns(&init_user_ns, true);
	if (IS_ERR(ns)) {
		mntput(m);
		return (struct dentry *)ns;
	}
	ns->root = mnt;
	ns->nr_mounts++;
	lock_mount_hash();
	mnt_add_to_ns(ns, mnt);
	unlock_mount_hash();

	err = vfs_path_lookup(m->mnt_root, m, name, LOOKUP_FOLLOW_TRAILING | LOOKUP_FORCE_AUTOMOUNT,
			      &path);
	put_mnt_ns(ns);
	if (err)
		return (struct dentry *)ERR_PTR(err);

	// The path's mount reference becomes an active reference on its superblock.
	s = path.mnt->mnt_sb;
	atomic_inc(&s->s_active);
	mntput(path.mnt);
	down_write(&s->s_umount);
	return path.dentry;
}

// ---- pivot_root ----

SYSCALL_DEFINE2(pivot_root, const char *, new_root, const char *, put_old)
{
	struct path new_path, old_path;
	int error;

	if (!may_mount())
		return -EPERM;
	error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW_TRAILING | LOOKUP_REQUIRE_DIR, &new_path);
	if (error)
		return error;
	error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW_TRAILING | LOOKUP_REQUIRE_DIR, &old_path);
	if (!error) {
		error = path_pivot_root(&new_path, &old_path);
		path_put(&old_path);
	}
	path_put(&new_path);
	return error;
}

int path_pivot_root(struct path *new_path, struct path *put_old)
{
	struct path old_path = *put_old, root;
	struct mount *new_mnt, *root_mnt, *old_mnt, *root_parent, *ex_parent;
	struct mountpoint *old_mp, *root_mp;
	int error;

	path_get(&old_path);
	error = security_sb_pivotroot(&old_path, new_path);
	if (error)
		goto out2;

	get_fs_root(get_current()->fs, &root);
	old_mp = do_lock_mount(&old_path, false);
	error = (int)PTR_ERR(old_mp);
	if (IS_ERR(old_mp))
		goto out3;

	error = -EINVAL;
	new_mnt = real_mount(new_path->mnt);
	root_mnt = real_mount(root.mnt);
	old_mnt = real_mount(old_path.mnt);
	ex_parent = new_mnt->mnt_parent;
	root_parent = root_mnt->mnt_parent;
	if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_parent))
		goto out4;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		goto out4;
	if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out4;
	error = -ENOENT;
	if (d_unhashed(new_path->dentry) && !IS_ROOT(new_path->dentry))
		goto out4;
	error = -EBUSY;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		goto out4; // loop, on the same file system
	error = -EINVAL;
	if (root.mnt->mnt_root != root.dentry)
		goto out4; // not a mountpoint
	if (!mnt_has_parent(root_mnt))
		goto out4; // not attached
	if (new_path->mnt->mnt_root != new_path->dentry)
		goto out4; // not a mountpoint
	if (!mnt_has_parent(new_mnt))
		goto out4; // not attached
	// put_old must lie under new_root, and new_root under the current root.
	if (!is_path_reachable(old_mnt, old_mp->m_dentry, new_path))
		goto out4;
	if (!is_path_reachable(new_mnt, new_path->dentry, &root))
		goto out4;
	lock_mount_hash();
	umount_mnt(new_mnt);
	root_mp = unhash_mnt(root_mnt); // keep the mount point, the new root takes it
	if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
		new_mnt->mnt.mnt_flags |= MNT_LOCKED;
		root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	}
	// The old root goes onto put_old, the new root where the old one was.
	attach_mnt(root_mnt, old_mnt, old_mp, false);
	attach_mnt(new_mnt, root_parent, root_mp, false);
	mnt_add_count(root_parent, -1);
	touch_mnt_namespace(current_mnt_ns());
	list_del_init(&new_mnt->mnt_expire);
	put_mountpoint(root_mp);
	unlock_mount_hash();
	chroot_fs_refs(&root, new_path);
	error = 0;
out4:
	unlock_mount(old_mp);
	if (!error)
		mntput_no_expire(ex_parent);
out3:
	path_put(&root);
out2:
	path_put(&old_path);
	return error;
}

// ---- Internal mounts ----

extern "C" struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags,
					   const char *name, void *data)
{
	struct fs_context *fc;
	struct vfsmount *mnt;
	int ret = 0;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	fc = fs_context_for_mount(type, (unsigned int)flags);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret)
		ret = parse_monolithic_mount_data(fc, data);
	mnt = ret ? (struct vfsmount *)ERR_PTR(ret) : fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

extern "C" struct vfsmount *kern_mount(struct file_system_type *type)
{
	struct vfsmount *mnt;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	mnt = vfs_kern_mount(type, (int)SB_KERNMOUNT, type->name, nullptr);
	if (!IS_ERR(mnt)) {
		// A long-term reference: the owner drops it with kern_unmount.
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	}
	return mnt;
}

extern "C" void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt)) {
		mnt_make_shortterm(mnt);
		synchronize_rcu(); // lock-free walkers leave first
		mntput(mnt);
	}
}

extern "C" void kern_unmount_array(struct vfsmount *mnt[], unsigned int num)
{
	for (unsigned int i = 0; i < num; i++)
		mnt_make_shortterm(mnt[i]);
	synchronize_rcu();
	for (unsigned int i = 0; i < num; i++)
		mntput(mnt[i]);
}

extern "C" struct vfsmount *vfs_submount(const struct dentry *mountpoint,
					 struct file_system_type *type, const char *name, void *data)
{
	// A filesystem of an unprivileged user cannot trigger mounts of other filesystems.
	if (mountpoint->d_sb->s_user_ns != &init_user_ns)
		return (struct vfsmount *)ERR_PTR(-EPERM);
	return vfs_kern_mount(type, (int)SB_SUBMOUNT, name, data);
}

extern "C" struct vfsmount *clone_private_mount(const struct path *path) __no_lock_analysis
{
	struct mount *old_mnt = real_mount(path->mnt);
	struct mount *new_mnt;

	down_read(&namespace_sem);
	if (IS_MNT_UNBINDABLE(old_mnt) || !check_mnt(old_mnt)) {
		up_read(&namespace_sem);
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	}
	if (!ns_capable(old_mnt->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
		up_read(&namespace_sem);
		return (struct vfsmount *)ERR_PTR(-EPERM);
	}
	if (has_locked_children(old_mnt, path->dentry)) {
		up_read(&namespace_sem);
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	}
	new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
	up_read(&namespace_sem);
	if (IS_ERR(new_mnt))
		return (struct vfsmount *)new_mnt;
	new_mnt->mnt_ns = MNT_NS_INTERNAL;
	return &new_mnt->mnt;
}

// ---- The mount call ----

static int do_add_mount(struct mount *newmnt, struct mountpoint *mp, const struct path *path,
			int mnt_flags)
{
	struct mount *parent = real_mount(path->mnt);

	mnt_flags &= ~MNT_INTERNAL_FLAGS;
	if (unlikely(!check_mnt(parent))) {
		// Only a detached tree of an anonymous namespace takes mounts from outside.
		if (!parent->mnt_ns || parent->mnt_ns == MNT_NS_INTERNAL || !is_anon_ns(parent->mnt_ns))
			return -EINVAL;
	}
	// The same filesystem on its own root would hide nothing and go round in circles.
	if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
		return -EBUSY;
	if (__d_entry_type(newmnt->mnt.mnt_root) == DCACHE_SYMLINK_TYPE)
		return -EINVAL;
	newmnt->mnt.mnt_flags = mnt_flags;
	return graft_tree(newmnt, parent, mp);
}

static bool can_change_locked_flags(struct mount *mnt, int mnt_flags)
{
	int fl = mnt->mnt.mnt_flags;

	if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return false;
	if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return false;
	if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return false;
	if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return false;
	if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return false;
	return true;
}

// The writer-hold protocol: the mount becomes read-only only when it has no writers.
static int mnt_make_readonly(struct mount *mnt)
{
	int ret = 0;

	__atomic_or_fetch(&mnt->mnt.mnt_flags, MNT_WRITE_HOLD, __ATOMIC_RELAXED);
	smp_mb(); // writers see the hold before we count them
	if (mnt_get_writers(mnt) > 0)
		ret = -EBUSY;
	else
		mnt->mnt.mnt_flags |= MNT_READONLY;
	smp_wmb();
	__atomic_and_fetch(&mnt->mnt.mnt_flags, ~MNT_WRITE_HOLD, __ATOMIC_RELEASE);
	return ret;
}

static void set_mount_attributes(struct mount *mnt, int mnt_flags)
{
	mnt_flags |= mnt->mnt.mnt_flags & ~0xff;
	mnt->mnt.mnt_flags = mnt_flags;
	touch_mnt_namespace(mnt->mnt_ns);
}

static void mnt_warn_timestamp_expiry(const struct path *mountpoint, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;

	if (!__mnt_is_readonly(mnt) && !(sb->s_iflags & SB_I_TS_EXPIRY_WARNED) &&
	    (ktime_get_real_seconds() + 946080000LL > sb->s_time_max)) {
		char *buf = (char *)__get_free_page(GFP_KERNEL);
		char *mntpath = buf ? d_path(mountpoint, buf, (int)PAGE_SIZE) : (char *)ERR_PTR(-ENOMEM);

		if (IS_ERR(mntpath))
			mntpath = (char *)"(unknown)";
		pr_warn("%s filesystem being %s at %s supports timestamps until %lld (0x%llx)\n",
			sb->s_type->name, is_mounted(mnt) ? "remounted" : "mounted", mntpath,
			(long long)sb->s_time_max, (unsigned long long)sb->s_time_max);
		sb->s_iflags |= SB_I_TS_EXPIRY_WARNED;
		if (buf)
			free_page((unsigned long)buf);
	}
}

static int do_reconfigure_mnt(struct path *path, int mnt_flags) __no_lock_analysis
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	int ret;

	if (!check_mnt(mnt))
		return -EINVAL;
	if (path->dentry != mnt->mnt.mnt_root)
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;

	down_read(&sb->s_umount);
	lock_mount_hash();
	ret = 0;
	bool readonly_request = mnt_flags & MNT_READONLY;
	if (readonly_request != __mnt_is_readonly(&mnt->mnt)) {
		if (readonly_request)
			ret = mnt_make_readonly(mnt);
		else
			mnt->mnt.mnt_flags &= ~MNT_READONLY;
	}
	if (!ret)
		set_mount_attributes(mnt, mnt_flags);
	unlock_mount_hash();
	up_read(&sb->s_umount);
	mnt_warn_timestamp_expiry(path, &mnt->mnt);
	return ret;
}

static int do_remount(struct path *path, unsigned long sb_flags, int mnt_flags, void *data)
	__no_lock_analysis
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	struct fs_context *fc;
	int err;

	if (!check_mnt(mnt))
		return -EINVAL;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;

	fc = fs_context_for_reconfigure(path->dentry, (unsigned int)sb_flags, MS_RMT_MASK);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	fc->oldapi = true;
	err = parse_monolithic_mount_data(fc, data);
	if (!err) {
		down_write(&sb->s_umount);
		err = -EPERM;
		if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
			err = reconfigure_super(fc);
			if (!err) {
				lock_mount_hash();
				set_mount_attributes(mnt, mnt_flags);
				unlock_mount_hash();
			}
		}
		up_write(&sb->s_umount);
	}
	mnt_warn_timestamp_expiry(path, &mnt->mnt);
	put_fs_context(fc);
	return err;
}

static struct mount *__do_loopback(struct path *old_path, bool recurse)
{
	struct mount *mnt = (struct mount *)ERR_PTR(-EINVAL), *old = real_mount(old_path->mnt);

	if (IS_MNT_UNBINDABLE(old))
		return mnt;
	if (!check_mnt(old) && !is_mnt_ns_file(old_path->dentry))
		return mnt;
	if (!recurse && has_locked_children(old, old_path->dentry))
		return mnt;
	if (recurse)
		mnt = copy_tree(old, old_path->dentry, CL_COPY_MNT_NS_FILE);
	else
		mnt = clone_mnt(old, old_path->dentry, 0);
	if (!IS_ERR(mnt))
		mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	return mnt;
}

static int do_loopback(struct path *path, const char *old_name, bool recurse) __no_lock_analysis
{
	struct path old_path;
	struct mount *mnt = nullptr, *parent;
	struct mountpoint *mp;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LOOKUP_FOLLOW_TRAILING | LOOKUP_FORCE_AUTOMOUNT, &old_path);
	if (err)
		return err;
	err = -EINVAL;
	if (mnt_ns_loop(old_path.dentry))
		goto out;
	mp = do_lock_mount(path, false);
	if (IS_ERR(mp)) {
		err = (int)PTR_ERR(mp);
		goto out;
	}
	parent = real_mount(path->mnt);
	if (!check_mnt(parent))
		goto out2;
	mnt = __do_loopback(&old_path, recurse);
	if (IS_ERR(mnt)) {
		err = (int)PTR_ERR(mnt);
		goto out2;
	}
	err = graft_tree(mnt, parent, mp);
	if (err) {
		lock_mount_hash();
		umount_tree(mnt, UMOUNT_SYNC);
		unlock_mount_hash();
	}
out2:
	unlock_mount(mp);
out:
	path_put(&old_path);
	return err;
}

// The single propagation type of a flag word, or 0 when it holds anything else.
static int flags_to_propagation_type(unsigned long ms_flags)
{
	unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);

	// Exactly one of the four types.
	if (!type || (type & (type - 1)) || (type & ~MS_PROPAGATION))
		return 0;
	return (int)type;
}

static int do_change_type(struct path *path, unsigned long ms_flags) __no_lock_analysis
{
	struct mount *m, *mnt = real_mount(path->mnt);
	bool recurse = ms_flags & MS_REC;
	int type, err = 0;

	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	type = flags_to_propagation_type(ms_flags);
	if (!type)
		return -EINVAL;

	namespace_lock();
	if (!mnt->mnt_ns || mnt->mnt_ns == MNT_NS_INTERNAL) {
		err = -EINVAL;
		goto out_unlock;
	}
	if (!ns_capable(mnt->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out_unlock;
	}
	if (type == (int)MS_SHARED) {
		err = invent_group_ids(mnt, recurse);
		if (err)
			goto out_unlock;
	}
	lock_mount_hash();
	for (m = mnt; m; m = (recurse ? next_mnt(m, mnt) : nullptr))
		change_mnt_propagation(m, type);
	unlock_mount_hash();
out_unlock:
	namespace_unlock();
	return err;
}

static bool check_for_nsfs_mounts(struct mount *subtree)
{
	bool ret = false;

	lock_mount_hash();
	for (struct mount *p = subtree; p; p = next_mnt(p, subtree))
		if (mnt_ns_loop(p->mnt.mnt_root)) {
			ret = true;
			break;
		}
	unlock_mount_hash();
	return ret;
}

static bool tree_has_unbindable(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

// Whether the mount at `from` may go beneath the mount at `to`, between it and its parent,
// on the place `mp` where `to` is mounted.
static int can_move_mount_beneath(const struct path *from, const struct path *to,
				  const struct mountpoint *mp)
{
	struct mount *mnt_from = real_mount(from->mnt), *mnt_to = real_mount(to->mnt);
	struct mount *parent_mnt_to = mnt_to->mnt_parent;

	if (!mnt_has_parent(mnt_to))
		return -EINVAL;
	if (to->dentry != to->mnt->mnt_root)
		return -EINVAL;
	if (mnt_to->mnt.mnt_flags & MNT_LOCKED)
		return -EINVAL;
	// Something mounted on the source would be left behind.
	if (path_is_mountpoint(from))
		return -EINVAL;
	// The caller's root and the namespace's root stay on top.
	if (&mnt_to->mnt == get_current()->fs->root.mnt)
		return -EINVAL;
	if (parent_mnt_to == current_mnt_ns()->root)
		return -EINVAL;
	for (struct mount *p = mnt_from; mnt_has_parent(p); p = p->mnt_parent)
		if (p == mnt_to)
			return -EINVAL;
	// A copy propagated to the target's parent's peers would land on the target itself
	// (or on the moved mount) and cover it.
	if (propagation_would_overmount(parent_mnt_to, mnt_to, mp))
		return -EINVAL;
	if (propagation_would_overmount(parent_mnt_to, mnt_from, mp))
		return -EINVAL;
	return 0;
}

int do_move_mount(struct path *old_path, struct path *new_path, bool beneath)
	__no_lock_analysis
{
	struct mnt_namespace *ns;
	struct mount *p, *old, *parent, *dest;
	struct mountpoint *mp, *old_mp;
	bool attached;
	int err;

	mp = do_lock_mount(new_path, beneath);
	if (IS_ERR(mp))
		return (int)PTR_ERR(mp);

	old = real_mount(old_path->mnt);
	p = real_mount(new_path->mnt);
	parent = old->mnt_parent;
	attached = mnt_has_parent(old);
	if (attached)
		old_mp = old->mnt_mp;
	else
		old_mp = nullptr;
	ns = old->mnt_ns;

	err = -EINVAL;
	if (!check_mnt(p))
		goto out;
	// The source must be mounted: in the caller's namespace when attached, or the root
	// of an anonymous namespace when detached.
	if (!is_mounted(&old->mnt))
		goto out;
	if (attached ? !check_mnt(old) : !(is_anon_ns(ns) && !mnt_has_parent(old) && ns->root == old))
		goto out;
	if (old->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	if (old_path->dentry != old_path->mnt->mnt_root)
		goto out;
	if (d_is_dir(new_path->dentry) != d_is_dir(old_path->dentry))
		goto out;
	// Moving a mount that sits under a shared mount is not supported.
	if (attached && IS_MNT_SHARED(parent))
		goto out;
	// Beneath: the mount goes between the target and its parent, which is then where
	// the mount lands.
	dest = p;
	if (beneath) {
		err = can_move_mount_beneath(old_path, new_path, mp);
		if (err)
			goto out;
		err = -EINVAL;
		dest = p->mnt_parent;
	}
	if (IS_MNT_SHARED(dest) && tree_has_unbindable(old))
		goto out;
	err = -ELOOP;
	if (check_for_nsfs_mounts(old))
		goto out;
	for (struct mount *q = dest; mnt_has_parent(q); q = q->mnt_parent)
		if (q == old)
			goto out;
	if (dest == old)
		goto out;

	err = attach_recursive_mnt(old, p, mp, (attached ? MNT_TREE_MOVE : 0) | (beneath ? MNT_TREE_BENEATH : 0));
	if (err)
		goto out;
	// Leaving an expiry list: a moved mount is no longer the automounter's.
	list_del_init(&old->mnt_expire);
	if (attached) {
		read_seqlock_mount();
		put_mountpoint(old_mp);
		read_sequnlock_mount();
	}
out:
	unlock_mount(mp);
	if (!err) {
		if (attached)
			mntput_no_expire(parent);
		else
			free_mnt_ns(ns);
	}
	return err;
}

static int do_move_mount_old(struct path *path, const char *old_name)
{
	struct path old_path;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LOOKUP_FOLLOW_TRAILING, &old_path);
	if (err)
		return err;
	err = do_move_mount(&old_path, path, false);
	path_put(&old_path);
	return err;
}

static bool mnt_already_visible(struct mnt_namespace *ns, const struct super_block *sb,
				int *new_mnt_flags) __no_lock_analysis
{
	int new_flags = *new_mnt_flags;
	struct mount *mnt, *n;
	bool visible = false;

	down_read(&namespace_sem);
	rbtree_postorder_for_each_entry_safe(mnt, n, &ns->mounts, mnt_node) {
		struct mount *child;
		int mnt_flags;

		if (mnt->mnt.mnt_sb->s_type != sb->s_type)
			continue;
		if (mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
			continue;
		mnt_flags = mnt->mnt.mnt_flags;
		if (sb_rdonly(mnt->mnt.mnt_sb))
			mnt_flags |= MNT_LOCK_READONLY;
		if ((mnt_flags & MNT_LOCK_READONLY) && !(new_flags & MNT_READONLY))
			continue;
		if ((mnt_flags & MNT_LOCK_ATIME) &&
		    ((mnt_flags & MNT_ATIME_MASK) != (new_flags & MNT_ATIME_MASK)))
			continue;
		bool hides = false;
		list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
			struct inode *inode = child->mnt_mountpoint->d_inode;
			if (!(child->mnt.mnt_flags & MNT_LOCKED))
				continue;
			if (!is_empty_dir_inode(inode)) {
				hides = true;
				break;
			}
		}
		if (hides)
			continue;
		*new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
		visible = true;
		break;
	}
	up_read(&namespace_sem);
	return visible;
}

static bool mount_too_revealing(const struct super_block *sb, int *new_mnt_flags)
{
	const unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
	struct mnt_namespace *ns = current_mnt_ns();
	unsigned long s_iflags;

	if (ns->user_ns == &init_user_ns)
		return false;
	s_iflags = sb->s_iflags;
	if (!(s_iflags & SB_I_USERNS_VISIBLE))
		return false;
	if ((s_iflags & required_iflags) != required_iflags) {
		WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
		return true;
	}
	return !mnt_already_visible(ns, sb, new_mnt_flags);
}

static int do_new_mount_fc(struct fs_context *fc, struct path *mountpoint, int mnt_flags)
	__no_lock_analysis
{
	struct vfsmount *mnt;
	struct mountpoint *mp;
	struct super_block *sb = fc->root->d_sb;
	int error;

	error = security_sb_kern_mount(sb);
	if (!error && mount_too_revealing(sb, &mnt_flags))
		error = -EPERM;
	if (unlikely(error)) {
		fc_drop_locked(fc);
		return error;
	}
	up_write(&sb->s_umount);
	mnt = vfs_create_mount(fc);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	mnt_warn_timestamp_expiry(mountpoint, mnt);
	mp = do_lock_mount(mountpoint, false);
	if (IS_ERR(mp)) {
		mntput(mnt);
		return (int)PTR_ERR(mp);
	}
	error = do_add_mount(real_mount(mnt), mp, mountpoint, mnt_flags);
	unlock_mount(mp);
	if (error < 0)
		mntput(mnt);
	return error;
}

static int do_new_mount(struct path *path, const char *fstype, unsigned long sb_flags,
			int mnt_flags, const char *name, void *data)
{
	struct file_system_type *type;
	struct fs_context *fc;
	const char *subtype = nullptr;
	int err = 0;

	if (!fstype)
		return -EINVAL;
	type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	if (type->fs_flags & FS_HAS_SUBTYPE) {
		subtype = strchr(fstype, '.');
		if (subtype) {
			subtype++;
			if (!*subtype) {
				put_filesystem(type);
				return -EINVAL;
			}
		}
	}
	fc = fs_context_for_mount(type, (unsigned int)sb_flags);
	put_filesystem(type);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	fc->oldapi = true;

	if (subtype)
		err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
	if (!err && name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_mount_data(fc, data);
	if (!err && !mount_capable(fc))
		err = -EPERM;
	if (!err)
		err = vfs_get_tree(fc);
	if (!err)
		err = do_new_mount_fc(fc, path, mnt_flags);
	put_fs_context(fc);
	return err;
}

static constinit bool mand_warned = false;

extern "C" int path_mount(const char *dev_name, struct path *path, const char *type_page,
			  unsigned long flags, void *data_page)
{
	unsigned long sb_flags;
	int mnt_flags = 0;
	int ret;

	// The old magic in the upper half of the low word is thrown away.
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;
	if (flags >> 31)
		return -EINVAL;

	ret = security_sb_mount(dev_name, path, type_page, flags, data_page);
	if (ret)
		return ret;
	if (!may_mount())
		return -EPERM;
	if (flags & SB_MANDLOCK) {
		if (!__atomic_exchange_n(&mand_warned, true, __ATOMIC_RELAXED))
			pr_warn("=======================================================\n"
				"WARNING: The mand mount option has been deprecated and\n"
				"         and is ignored by this kernel. Remove the mand\n"
				"         option from the mount to silence this warning.\n"
				"=======================================================\n");
	}

	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (flags & MS_NOSYMFOLLOW)
		mnt_flags |= MNT_NOSYMFOLLOW;

	// A remount without access-time flags keeps the mount's current ones.
	if ((flags & MS_REMOUNT) &&
	    ((flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)) == 0)) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= path->mnt->mnt_flags & MNT_ATIME_MASK;
	}

	sb_flags = flags & MS_SB_MASK;

	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		return do_reconfigure_mnt(path, mnt_flags);
	if (flags & MS_REMOUNT)
		return do_remount(path, sb_flags, mnt_flags, data_page);
	if (flags & MS_BIND)
		return do_loopback(path, dev_name, flags & MS_REC);
	if (flags & MS_PROPAGATION)
		return do_change_type(path, flags);
	if (flags & MS_MOVE)
		return do_move_mount_old(path, dev_name);
	return do_new_mount(path, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

extern "C" int do_mount(const char *dev_name, const char *dir_name, const char *type_page,
			unsigned long flags, void *data_page)
{
	struct path path;
	int ret;

	ret = kern_path(dir_name, LOOKUP_FOLLOW_TRAILING, &path);
	if (ret)
		return ret;
	ret = path_mount(dev_name, &path, type_page, flags, data_page);
	path_put(&path);
	return ret;
}

extern "C" void *copy_mount_options(const void *data)
{
	char *copy;
	unsigned long left;

	if (!data)
		return nullptr;
	copy = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!copy)
		return ERR_PTR(-ENOMEM);
	left = copy_from_user(copy, data, PAGE_SIZE);
	// A short bulk copy may have stopped early: fetch what is left one byte at a time.
	size_t offset = PAGE_SIZE - left;
	while (left) {
		char c;
		if (copy_from_user(&c, (const char *)data + offset, 1))
			break;
		copy[offset] = c;
		left--;
		offset++;
	}
	if (left == PAGE_SIZE) {
		kfree(copy);
		return ERR_PTR(-EFAULT);
	}
	return copy;
}

SYSCALL_DEFINE5(mount, const char *, dev_name, const char *, dir_name, const char *, type,
		unsigned long, flags, void *, data)
{
	char *kernel_type, *kernel_dev;
	void *options;
	struct path path;
	int ret;

	kernel_type = type ? strndup_user(type, PAGE_SIZE) : nullptr;
	if (IS_ERR(kernel_type))
		return PTR_ERR(kernel_type);
	kernel_dev = dev_name ? strndup_user(dev_name, PAGE_SIZE) : nullptr;
	ret = (int)PTR_ERR(kernel_dev);
	if (IS_ERR(kernel_dev))
		goto out_type;
	options = copy_mount_options(data);
	ret = (int)PTR_ERR(options);
	if (IS_ERR(options))
		goto out_dev;
	ret = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW_TRAILING, &path);
	if (!ret) {
		ret = path_mount(kernel_dev, &path, kernel_type, flags, options);
		path_put(&path);
	}
	kfree(options);
out_dev:
	kfree(kernel_dev);
out_type:
	kfree(kernel_type);
	return ret;
}

// ---- Automounts ----

extern "C" int finish_automount(struct vfsmount *m, const struct path *path) __no_lock_analysis
{
	struct dentry *dentry = path->dentry;
	struct mountpoint *mp;
	struct mount *mnt;
	int err;

	if (!m)
		return 0;
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	mnt = real_mount(m);
	// The new mount holds the caller's reference and the one the tree will keep.
	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == dentry) {
		err = -ELOOP;
		goto discard;
	}
	down_write(&dentry->d_inode->i_rwsem);
	namespace_lock();
	if (unlikely(dentry->d_flags & DCACHE_CANT_MOUNT)) {
		err = -ENOENT;
		goto discard_locked;
	}
	if (path_is_mountpoint(path)) {
		// Somebody mounted here first: ours goes.
		err = 0;
		goto discard_locked;
	}
	mp = get_mountpoint(dentry);
	if (IS_ERR(mp)) {
		err = (int)PTR_ERR(mp);
		goto discard_locked;
	}
	err = do_add_mount(mnt, mp, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
	unlock_mount(mp);
	if (unlikely(err))
		goto discard;
	mntput(m);
	return 0;

discard_locked:
	namespace_unlock();
	up_write(&dentry->d_inode->i_rwsem);
discard:
	if (!list_empty(&mnt->mnt_expire)) {
		namespace_lock();
		list_del_init(&mnt->mnt_expire);
		namespace_unlock();
	}
	mntput(m);
	mntput(m);
	return err;
}

extern "C" int __init init_fs_namespace_sysctls(void)
{
	register_sysctl_init("fs", fs_namespace_sysctls);
	return 0;
}
fs_initcall(init_fs_namespace_sysctls);
