// Superblocks: allocation, the global list and the per-type lists, the search-or-create
// routine that lets mounts share an instance, the born/dying/dead states with the s_umount
// protocol, reference counts, tear-down, and anonymous device numbers.
#include <orvex/fs.h>
#include <orvex/fs_context.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/idr.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/wait_bit.h>
#include <orvex/workqueue.h>
#include <asm/special_insns.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/sched/signal.h>
#include "internal.h"

extern "C" {
LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
DEFINE_IDA(unnamed_dev_ida);
}

namespace {

constexpr const struct super_operations default_op = {};
constexpr unsigned int MINORBITS = 20;
constexpr unsigned int MINORMASK = (1u << MINORBITS) - 1;

constexpr dev_t MKDEV(unsigned int major, unsigned int minor) { return (major << MINORBITS) | minor; }
constexpr unsigned int MINOR(dev_t dev) { return dev & MINORMASK; }

// Sleeps on the address of s_flags until one of the bits is set; super_wake sets the bit and
// then wakes that address.
void wait_for_sb_flags(struct super_block *sb, unsigned long bits)
{
	struct wait_bit_queue_entry wbq;
	struct wait_queue_head *wq;

	if (__atomic_load_n(&sb->s_flags, __ATOMIC_ACQUIRE) & bits)
		return;
	wq = __var_waitqueue(&sb->s_flags);
	init_wait_var_entry(&wbq, &sb->s_flags, 0);
	for (;;) {
		prepare_to_wait(wq, &wbq.wq_entry, TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&sb->s_flags, __ATOMIC_ACQUIRE) & bits)
			break;
		schedule();
	}
	finish_wait(wq, &wbq.wq_entry);
}

void __super_lock(struct super_block *sb, bool excl)
{
	if (excl)
		down_write(&sb->s_umount);
	else
		down_read(&sb->s_umount);
}

void super_unlock(struct super_block *sb, bool excl)
{
	if (excl)
		up_write(&sb->s_umount);
	else
		up_read(&sb->s_umount);
}

void super_unlock_excl(struct super_block *sb) { super_unlock(sb, true); }
void super_unlock_shared(struct super_block *sb) { super_unlock(sb, false); }

// Waits until the superblock is born or dying; takes s_umount when it is not dying.
bool super_lock(struct super_block *sb, bool excl)
{
	wait_for_sb_flags(sb, SB_BORN | SB_DYING);
	if (__atomic_load_n(&sb->s_flags, __ATOMIC_ACQUIRE) & SB_DYING)
		return false;
	__super_lock(sb, excl);
	if (sb->s_flags & SB_DYING) {
		super_unlock(sb, excl);
		return false;
	}
	WARN_ON_ONCE(!(sb->s_flags & SB_BORN));
	return true;
}

bool super_lock_excl(struct super_block *sb) { return super_lock(sb, true); }
bool super_lock_shared(struct super_block *sb) { return super_lock(sb, false); }

void destroy_super_final(struct super_block *s)
{
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	fsnotify_sb_free(s);
	security_sb_free(s);
	put_user_ns(s->s_user_ns);
	kfree(s->s_subtype);
	kfree(s);
}

void destroy_super_work(struct work_struct *work)
{
	destroy_super_final(container_of(work, struct super_block, destroy_work));
}

// After the grace period the superblock's last parts go, from process context: freeing its
// per-CPU write semaphores may wait for callbacks of their own.
void destroy_super_rcu(struct rcu_head *head)
{
	struct super_block *s = container_of(head, struct super_block, rcu);
	INIT_WORK(&s->destroy_work, destroy_super_work);
	schedule_work(&s->destroy_work);
}

// A superblock that was never published: freed at once.
void destroy_unused_super(struct super_block *s)
{
	if (!s)
		return;
	up_write(&s->s_umount);
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	shrinker_free(s->s_shrink);
	destroy_super_final(s);
}

// Unlinks the superblock from its type's list and declares it dead.
void kill_super_notify(struct super_block *sb)
{
	if (sb->s_flags & SB_DEAD)
		return;
	{
		spin_guard guard(&sb_lock);
		hlist_del_init(&sb->s_instances);
	}
	super_wake(sb, SB_DEAD);
}

// Entered with sb_lock held; returns with it released.
__no_lock_analysis bool grab_super(struct super_block *sb)
{
	sb->s_count++;
	spin_unlock(&sb_lock);
	bool locked = super_lock_excl(sb);
	if (locked) {
		if (atomic_inc_not_zero(&sb->s_active)) {
			put_super(sb);
			return true;
		}
		super_unlock_excl(sb);
	}
	wait_for_sb_flags(sb, SB_DEAD);
	put_super(sb);
	return false;
}

// Reclaim's view: how much the superblock's caches could give back, scaled by the cache
// pressure. No lock is taken; SB_BORN is published after everything the set-up stored.
unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = static_cast<struct super_block *>(shrink->private_data);
	unsigned long total = 0;

	if (!(__atomic_load_n(&sb->s_flags, __ATOMIC_ACQUIRE) & SB_BORN))
		return 0;
	smp_rmb();
	if (sb->s_op->nr_cached_objects)
		total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
	total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
	total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
	if (!total)
		return SHRINK_EMPTY;
	unsigned long pressure = (unsigned long)sysctl_vfs_cache_pressure;
	return (total / 100) * pressure + ((total % 100) * pressure) / 100;
}

unsigned long share(unsigned long n, unsigned long x, unsigned long t)
{
	return (n / t) * x + ((n % t) * x) / t;
}

// Splits the request between dentries, inodes and the filesystem's own objects, dentries
// first since they pin inodes.
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = static_cast<struct super_block *>(shrink->private_data);
	long fs_objects = 0;
	unsigned long freed;

	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_STOP;
	if (!super_trylock_shared(sb))
		return SHRINK_STOP;
	if (sb->s_op->nr_cached_objects)
		fs_objects = sb->s_op->nr_cached_objects(sb, sc);
	unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
	unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
	unsigned long total = dentries + inodes + (unsigned long)fs_objects + 1;
	unsigned long n = sc->nr_to_scan;

	dentries = share(n, dentries, total);
	inodes = share(n, inodes, total);
	fs_objects = (long)share(n, (unsigned long)fs_objects, total);

	sc->nr_to_scan = dentries + 1;
	freed = (unsigned long)prune_dcache_sb(sb, sc);
	sc->nr_to_scan = inodes + 1;
	freed += (unsigned long)prune_icache_sb(sb, sc);
	if (fs_objects) {
		sc->nr_to_scan = (unsigned long)fs_objects + 1;
		freed += (unsigned long)sb->s_op->free_cached_objects(sb, sc);
	}
	super_unlock_shared(sb);
	return freed;
}

bool sb_matches_user_ns(struct super_block *s, struct user_namespace *ns) { return s->s_user_ns == ns; }

// Publishes a new superblock: on both lists, with its type and name. Under sb_lock.
void publish_super(struct super_block *s, struct file_system_type *type)
{
	s->s_type = type;
	strscpy(s->s_id, type->name);
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &type->fs_supers);
}

} // namespace

void super_wake(struct super_block *sb, unsigned long flag)
{
	WARN_ON_ONCE((flag & ~(SB_BORN | SB_DYING | SB_DEAD)) || (flag & (flag - 1)));
	__atomic_fetch_or(&sb->s_flags, flag, __ATOMIC_RELEASE);
	smp_mb();
	wake_up_var(&sb->s_flags);
}

extern "C" {

struct super_block *alloc_super(struct file_system_type *type, int flags,
				struct user_namespace *user_ns)
{
	struct super_block *s = static_cast<struct super_block *>(kzalloc(sizeof(*s), GFP_KERNEL));

	if (!s)
		return nullptr;
	INIT_LIST_HEAD(&s->s_list);
	INIT_LIST_HEAD(&s->s_mounts);
	s->s_user_ns = get_user_ns(user_ns);
	init_rwsem(&s->s_umount);
	// Private still, so this never waits.
	down_write(&s->s_umount);
	if (security_sb_alloc(s))
		goto fail;
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		if (percpu_init_rwsem(&s->s_writers.rw_sem[i]))
			goto fail;
	s->s_bdi = &noop_backing_dev_info;
	s->s_flags = (unsigned int)flags;
	if (s->s_user_ns != &init_user_ns)
		s->s_iflags |= SB_I_NODEV;
	INIT_HLIST_NODE(&s->s_instances);
	INIT_HLIST_HEAD(&s->s_roots);
	mutex_init(&s->s_sync_lock);
	INIT_LIST_HEAD(&s->s_inodes);
	spin_lock_init(&s->s_inode_list_lock);
	INIT_LIST_HEAD(&s->s_inodes_wb);
	spin_lock_init(&s->s_inode_wblist_lock);
	mutex_init(&s->s_vfs_rename_mutex);
	init_rwsem(&s->s_dquot.dqio_sem);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	s->s_maxbytes = 2147483647;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	s->s_time_min = (s64)(1ULL << 63);
	s->s_time_max = (s64)(~0ULL >> 1);

	// Registered only once the superblock is visible.
	s->s_shrink = shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE, "sb-%s", type->name);
	if (!s->s_shrink)
		goto fail;
	s->s_shrink->scan_objects = super_cache_scan;
	s->s_shrink->count_objects = super_cache_count;
	s->s_shrink->batch = 1024;
	s->s_shrink->private_data = s;
	if (__list_lru_init(&s->s_dentry_lru, true, s->s_shrink))
		goto fail;
	if (__list_lru_init(&s->s_inode_lru, true, s->s_shrink))
		goto fail;
	return s;

fail:
	destroy_unused_super(s);
	return nullptr;
}

void __put_super(struct super_block *s)
{
	if (--s->s_count)
		return;
	list_del_init(&s->s_list);
	WARN_ON(s->s_dentry_lru.node);
	WARN_ON(s->s_inode_lru.node);
	WARN_ON(!list_empty(&s->s_mounts));
	call_rcu(&s->rcu, destroy_super_rcu);
}

void put_super(struct super_block *sb)
{
	spin_guard guard(&sb_lock);
	__put_super(sb);
}

void deactivate_locked_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;

	if (!atomic_dec_and_test(&s->s_active)) {
		super_unlock_excl(s);
		return;
	}
	shrinker_free(s->s_shrink);
	s->s_shrink = nullptr;
	fs->kill_sb(s);
	kill_super_notify(s);
	// These may sleep, so they are not left to the final put.
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	put_filesystem(fs);
	put_super(s);
}

void deactivate_super(struct super_block *s)
{
	if (atomic_add_unless(&s->s_active, -1, 1))
		return;
	__super_lock(s, true);
	deactivate_locked_super(s);
}

__no_lock_analysis struct super_block *sget_fc(struct fs_context *fc,
			    int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *))
{
	struct super_block *s = nullptr, *old;
	struct user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
	int err;

	if (user_ns != &init_user_ns && !(fc->fs_type->fs_flags & FS_USERNS_MOUNT)) {
		errorfc(fc, "VFS: Mounting from non-initial user namespace is not allowed");
		return static_cast<struct super_block *>(ERR_PTR(-EPERM));
	}

retry:
	spin_lock(&sb_lock);
	if (test) {
		hlist_for_each_entry(old, &fc->fs_type->fs_supers, s_instances) {
			if (test(old, fc))
				goto share_extant_sb;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(fc->fs_type, (int)fc->sb_flags, user_ns);
		if (!s)
			return static_cast<struct super_block *>(ERR_PTR(-ENOMEM));
		goto retry;
	}

	s->s_fs_info = fc->s_fs_info;
	err = set(s, fc);
	if (err) {
		s->s_fs_info = nullptr;
		spin_unlock(&sb_lock);
		destroy_unused_super(s);
		return static_cast<struct super_block *>(ERR_PTR(err));
	}
	fc->s_fs_info = nullptr;
	s->s_iflags |= fc->s_iflags;
	publish_super(s, fc->fs_type);
	spin_unlock(&sb_lock);
	get_filesystem(s->s_type);
	shrinker_register(s->s_shrink);
	return s;

share_extant_sb:
	if (!sb_matches_user_ns(old, user_ns) || fc->exclusive) {
		spin_unlock(&sb_lock);
		destroy_unused_super(s);
		if (fc->exclusive)
			warnfc(fc, "reusing existing filesystem not allowed");
		else
			warnfc(fc, "reusing existing filesystem in another namespace not allowed");
		return static_cast<struct super_block *>(ERR_PTR(-EBUSY));
	}
	if (!grab_super(old))
		goto retry;
	destroy_unused_super(s);
	return old;
}

__no_lock_analysis struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data)
{
	struct user_namespace *user_ns = current_user_ns();
	struct super_block *s = nullptr, *old;
	int err;

	if (flags & SB_SUBMOUNT)
		user_ns = &init_user_ns;

retry:
	spin_lock(&sb_lock);
	if (test) {
		hlist_for_each_entry(old, &type->fs_supers, s_instances) {
			if (!test(old, data))
				continue;
			if (!sb_matches_user_ns(old, user_ns)) {
				spin_unlock(&sb_lock);
				destroy_unused_super(s);
				return static_cast<struct super_block *>(ERR_PTR(-EBUSY));
			}
			if (!grab_super(old))
				goto retry;
			destroy_unused_super(s);
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(type, flags & ~(int)SB_SUBMOUNT, user_ns);
		if (!s)
			return static_cast<struct super_block *>(ERR_PTR(-ENOMEM));
		goto retry;
	}
	err = set(s, data);
	if (err) {
		spin_unlock(&sb_lock);
		destroy_unused_super(s);
		return static_cast<struct super_block *>(ERR_PTR(err));
	}
	publish_super(s, type);
	spin_unlock(&sb_lock);
	get_filesystem(type);
	shrinker_register(s->s_shrink);
	return s;
}

int get_anon_bdev(dev_t *p)
{
	int dev = ida_alloc_range(&unnamed_dev_ida, 1, MINORMASK, GFP_ATOMIC);

	if (dev == -ENOSPC)
		dev = -EMFILE;
	if (dev < 0)
		return dev;
	*p = MKDEV(0, (unsigned int)dev);
	return 0;
}

void free_anon_bdev(dev_t dev)
{
	ida_free(&unnamed_dev_ida, MINOR(dev));
}

int set_anon_super(struct super_block *s, void *) { return get_anon_bdev(&s->s_dev); }
int set_anon_super_fc(struct super_block *sb, struct fs_context *) { return set_anon_super(sb, nullptr); }

int test_keyed_super(struct super_block *sb, struct fs_context *fc)
{
	return sb->s_fs_info == fc->s_fs_info;
}

int test_single_super(struct super_block *, struct fs_context *) { return 1; }

namespace {
int compare_single(struct super_block *, void *) { return 1; }

int super_s_dev_test(struct super_block *s, struct fs_context *fc)
{
	return !(s->s_iflags & SB_I_RETIRED) && s->s_dev == *static_cast<dev_t *>(fc->sget_key);
}

int super_s_dev_set(struct super_block *s, struct fs_context *fc)
{
	s->s_dev = *static_cast<dev_t *>(fc->sget_key);
	return 0;
}
} // namespace

int test_bdev_super(struct super_block *s, void *data)
{
	return !(s->s_iflags & SB_I_RETIRED) && s->s_dev == *static_cast<dev_t *>(data);
}

int set_bdev_super(struct super_block *s, void *data)
{
	s->s_dev = *static_cast<dev_t *>(data);
	return 0;
}

struct super_block *sget_dev(struct fs_context *fc, dev_t dev)
{
	fc->sget_key = &dev;
	struct super_block *sb = sget_fc(fc, super_s_dev_test, super_s_dev_set);
	fc->sget_key = nullptr;
	return sb;
}

bool super_trylock_shared(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		if (!(sb->s_flags & SB_DYING) && sb->s_root && (sb->s_flags & SB_BORN))
			return true;
		up_read(&sb->s_umount);
	}
	return false;
}

void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;

	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		sync_filesystem(sb);
		sb->s_flags &= ~SB_ACTIVE;
		cgroup_writeback_umount(sb);
		evict_inodes(sb);
		fsnotify_sb_delete(sb);
		security_sb_delete(sb);
		if (sb->s_dio_done_wq) {
			destroy_workqueue(sb->s_dio_done_wq);
			sb->s_dio_done_wq = nullptr;
		}
		if (sop->put_super)
			sop->put_super(sb);
		// Inodes are linked into s_inodes through their own list heads; their pointers are
		// poisoned with the inode cache, which knows their layout.
		if (!list_empty(&sb->s_inodes))
			pr_err("VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
	}
	// Still on fs_supers until the kill notification: sget_fc waits for SB_DEAD meanwhile.
	super_wake(sb, SB_DYING);
	super_unlock_excl(sb);
	if (sb->s_bdi != &noop_backing_dev_info) {
		if (sb->s_iflags & SB_I_PERSB_BDI)
			bdi_unregister(sb->s_bdi);
		bdi_put(sb->s_bdi);
		sb->s_bdi = &noop_backing_dev_info;
	}
}

void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;

	generic_shutdown_super(sb);
	kill_super_notify(sb);
	free_anon_bdev(dev);
}

void kill_block_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;

	generic_shutdown_super(sb);
	if (bdev) {
		sync_blockdev(bdev);
		bdev_fput(sb->s_bdev_file);
	}
}

void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *sb, *p = nullptr;

	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		sb->s_count++;
		spin_unlock(&sb_lock);
		if (super_lock_shared(sb)) {
			if (sb->s_root)
				f(sb, arg);
			super_unlock_shared(sb);
		}
		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *),
			 void *arg)
{
	struct super_block *sb, *p = nullptr;

	spin_lock(&sb_lock);
	hlist_for_each_entry(sb, &type->fs_supers, s_instances) {
		sb->s_count++;
		spin_unlock(&sb_lock);
		if (super_lock_shared(sb)) {
			if (sb->s_root)
				f(sb, arg);
			super_unlock_shared(sb);
		}
		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

void __iterate_supers(void (*f)(struct super_block *))
{
	struct super_block *sb, *p = nullptr;

	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_flags & SB_DYING)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		f(sb);
		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

struct super_block *user_get_super(dev_t dev, bool excl)
{
	struct super_block *sb;

	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_dev != dev)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		if (super_lock(sb, excl)) {
			if (sb->s_root)
				return sb;
			super_unlock(sb, excl);
		}
		put_super(sb);
		return nullptr;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

void drop_super(struct super_block *sb)
{
	super_unlock_shared(sb);
	put_super(sb);
}

void drop_super_exclusive(struct super_block *sb)
{
	super_unlock_excl(sb);
	put_super(sb);
}

void retire_super(struct super_block *sb)
{
	WARN_ON(!sb->s_bdev);
	__super_lock(sb, true);
	if (sb->s_iflags & SB_I_PERSB_BDI) {
		bdi_unregister(sb->s_bdi);
		sb->s_iflags &= ~SB_I_PERSB_BDI;
	}
	sb->s_iflags |= SB_I_RETIRED;
	super_unlock_excl(sb);
}

// ---- Building trees ----

namespace {
int vfs_get_super(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
		  int (*fill_super)(struct super_block *, struct fs_context *))
{
	struct super_block *sb = sget_fc(fc, test, set_anon_super_fc);

	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!sb->s_root) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

// The legacy forms: find or make the superblock, fill a new one, hand back its root.
struct dentry *legacy_fill(struct super_block *s, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
{
	if (IS_ERR(s))
		return reinterpret_cast<struct dentry *>(s);
	if (!s->s_root) {
		int err = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (err) {
			deactivate_locked_super(s);
			return static_cast<struct dentry *>(ERR_PTR(err));
		}
		s->s_flags |= SB_ACTIVE;
	} else {
		int err = reconfigure_single(s, flags, data);
		if (err < 0) {
			deactivate_locked_super(s);
			return static_cast<struct dentry *>(ERR_PTR(err));
		}
	}
	return dget(s->s_root);
}
} // namespace

int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, nullptr, fill_super);
}

int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, test_single_super, fill_super);
}

int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *),
		   void *key)
{
	fc->s_fs_info = key;
	return vfs_get_super(fc, test_keyed_super, fill_super);
}

struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
{
	// A new instance every time, so the reconfiguration branch is never reached.
	return legacy_fill(sget(type, nullptr, set_anon_super, flags, nullptr), flags, data, fill_super);
}

struct dentry *mount_single(struct file_system_type *type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int))
{
	return legacy_fill(sget(type, compare_single, set_anon_super, flags, nullptr), flags, data,
			   fill_super);
}

int setup_bdev_super(struct super_block *sb, int sb_flags, struct fs_context *fc)
{
	unsigned int mode = BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES;
	struct file *bdev_file;
	struct block_device *bdev;

	if (!(sb_flags & SB_RDONLY))
		mode |= BLK_OPEN_WRITE;
	bdev_file = bdev_file_open_by_dev(sb->s_dev, mode, sb, &fs_holder_ops);
	if (IS_ERR(bdev_file)) {
		if (fc)
			errorf(fc, "%s: Can't open blockdev", fc->source);
		return (int)PTR_ERR(bdev_file);
	}
	bdev = file_bdev(bdev_file);

	if ((mode & BLK_OPEN_WRITE) && bdev_read_only(bdev)) {
		bdev_fput(bdev_file);
		return -EACCES;
	}
	if (__atomic_load_n(&bdev->bd_fsfreeze_count, __ATOMIC_RELAXED) > 0) {
		if (fc)
			warnf(fc, "%pg: Can't mount, blockdev is frozen", bdev);
		bdev_fput(bdev_file);
		return -EBUSY;
	}
	{
		spin_guard guard(&sb_lock);
		sb->s_bdev_file = bdev_file;
		sb->s_bdev = bdev;
		sb->s_bdi = bdi_get(bdev->bd_disk->bdi);
		if (bdev_stable_writes(bdev))
			sb->s_iflags |= SB_I_STABLE_WRITES;
	}
	snprintf(sb->s_id, sizeof(sb->s_id), "%pg", bdev);
	sb_set_blocksize(sb, (int)block_size(bdev));
	return 0;
}

int get_tree_bdev_flags(struct fs_context *fc,
			int (*fill_super)(struct super_block *, struct fs_context *), unsigned int flags)
{
	struct super_block *s;
	dev_t dev;
	int error;

	if (!fc->source)
		return invalf(fc, "No source specified");
	error = lookup_bdev(fc->source, &dev);
	if (error) {
		if (!(flags & GET_TREE_BDEV_QUIET_LOOKUP))
			errorf(fc, "%s: Can't lookup blockdev", fc->source);
		return error;
	}
	fc->sb_flags |= SB_NOSEC;
	s = sget_dev(fc, dev);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);

	if (s->s_root) {
		// An existing instance is shared only with the same read-only state.
		if ((fc->sb_flags ^ s->s_flags) & SB_RDONLY) {
			warnf(fc, "%pg: Can't mount, would change RO state", s->s_bdev);
			deactivate_locked_super(s);
			return -EBUSY;
		}
	} else {
		error = setup_bdev_super(s, (int)fc->sb_flags, fc);
		if (!error)
			error = fill_super(s, fc);
		if (error) {
			deactivate_locked_super(s);
			return error;
		}
		s->s_flags |= SB_ACTIVE;
	}
	BUG_ON(fc->root);
	fc->root = dget(s->s_root);
	return 0;
}

int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	return get_tree_bdev_flags(fc, fill_super, 0);
}

struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name,
			  void *data, int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s;
	dev_t dev;
	int error = lookup_bdev(dev_name, &dev);

	if (error)
		return static_cast<struct dentry *>(ERR_PTR(error));
	flags |= (int)SB_NOSEC;
	s = sget(fs_type, test_bdev_super, set_bdev_super, flags, &dev);
	if (IS_ERR(s))
		return reinterpret_cast<struct dentry *>(s);

	if (s->s_root) {
		if ((flags ^ (int)s->s_flags) & (int)SB_RDONLY) {
			deactivate_locked_super(s);
			return static_cast<struct dentry *>(ERR_PTR(-EBUSY));
		}
	} else {
		error = setup_bdev_super(s, flags, nullptr);
		if (!error)
			error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return static_cast<struct dentry *>(ERR_PTR(error));
		}
		s->s_flags |= SB_ACTIVE;
	}
	return dget(s->s_root);
}

int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...)
{
	struct backing_dev_info *bdi = bdi_alloc(-1);
	va_list args;
	int err;

	if (!bdi)
		return -ENOMEM;
	va_start(args, fmt);
	err = bdi_register_va(bdi, fmt, args);
	va_end(args);
	if (err) {
		bdi_put(bdi);
		return err;
	}
	WARN_ON(sb->s_bdi != &noop_backing_dev_info);
	sb->s_bdi = bdi;
	sb->s_iflags |= SB_I_PERSB_BDI;
	return 0;
}

int super_setup_bdi(struct super_block *sb)
{
	static atomic_long_t bdi_seq = ATOMIC_LONG_INIT(0);

	return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name,
				    atomic_long_inc_return(&bdi_seq));
}

int sb_init_dio_done_wq(struct super_block *sb)
{
	struct workqueue_struct *old = nullptr;
	struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);

	if (!wq)
		return -ENOMEM;
	// Another thread may have installed one meanwhile.
	if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &old, wq, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		destroy_workqueue(wq);
	return 0;
}

bool mount_capable(struct fs_context *fc)
{
	if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
		return capable(21);
	return ns_capable(fc->user_ns, 21);
}

// ---- Freezing ----

namespace {

// Waits killably until frozen differs from seen; -EINTR for a fatal signal.
int wait_for_frozen_change(struct super_block *sb, unsigned short seen)
{
	struct wait_bit_queue_entry wbq;
	struct wait_queue_head *wq = __var_waitqueue(&sb->s_writers.frozen);
	int ret = 0;

	init_wait_var_entry(&wbq, &sb->s_writers.frozen, 0);
	for (;;) {
		prepare_to_wait(wq, &wbq.wq_entry, TASK_KILLABLE);
		if (READ_ONCE(sb->s_writers.frozen) != seen)
			break;
		if (fatal_signal_pending(get_current())) {
			ret = -EINTR;
			break;
		}
		schedule();
	}
	finish_wait(wq, &wbq.wq_entry);
	return ret;
}

void set_frozen(struct super_block *sb, unsigned short level)
{
	WRITE_ONCE(sb->s_writers.frozen, level);
	smp_mb();
	wake_up_var(&sb->s_writers.frozen);
}

void sb_wait_write(struct super_block *sb, int level) __no_lock_analysis
{
	percpu_down_write(&sb->s_writers.rw_sem[level - 1]);
}

void sb_freeze_unlock(struct super_block *sb, int level) __no_lock_analysis
{
	for (level--; level >= 0; level--)
		percpu_up_write(&sb->s_writers.rw_sem[level]);
}

int *freeze_count(struct super_block *sb, unsigned int who)
{
	if (who & FREEZE_HOLDER_KERNEL)
		return &sb->s_writers.freeze_kcount;
	if (who & FREEZE_HOLDER_USERSPACE)
		return &sb->s_writers.freeze_ucount;
	return nullptr;
}

// Whether a freeze by who may join the freezes already held.
bool may_nest(struct super_block *sb, unsigned int who)
{
	if (who & FREEZE_HOLDER_KERNEL)
		return (who & FREEZE_MAY_NEST) || sb->s_writers.freeze_kcount == 0;
	if (who & FREEZE_HOLDER_USERSPACE)
		return (who & FREEZE_MAY_NEST) || sb->s_writers.freeze_ucount == 0;
	return false;
}

int freeze_inc(struct super_block *sb, unsigned int who)
{
	int *count = freeze_count(sb, who);
	if (count)
		++*count;
	return sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount;
}

int freeze_dec(struct super_block *sb, unsigned int who)
{
	int *count = freeze_count(sb, who);
	if (count && *count > 0)
		--*count;
	return sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount;
}

void check_holder(unsigned int who)
{
	WARN_ON_ONCE(who > (FREEZE_HOLDER_KERNEL | FREEZE_HOLDER_USERSPACE | FREEZE_MAY_NEST) ||
		     (who & (FREEZE_HOLDER_KERNEL | FREEZE_HOLDER_USERSPACE)) ==
			     (FREEZE_HOLDER_KERNEL | FREEZE_HOLDER_USERSPACE));
}

} // namespace

int thaw_super_locked(struct super_block *sb, unsigned int who) __no_lock_analysis
{
	if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
		super_unlock_excl(sb);
		return -EINVAL;
	}
	// Other holders keep it frozen; the caller's hold is gone all the same.
	if (freeze_dec(sb, who) > 0) {
		super_unlock_excl(sb);
		return -EINVAL;
	}
	if (sb_rdonly(sb)) {
		set_frozen(sb, SB_UNFROZEN);
		deactivate_locked_super(sb);
		return 0;
	}
	if (sb->s_op->unfreeze_fs) {
		int error = sb->s_op->unfreeze_fs(sb);
		if (error) {
			pr_err("VFS: Filesystem thaw failed\n");
			freeze_inc(sb, who);
			super_unlock_excl(sb);
			return error;
		}
	}
	set_frozen(sb, SB_UNFROZEN);
	sb_freeze_unlock(sb, SB_FREEZE_FS);
	deactivate_locked_super(sb);
	return 0;
}

int freeze_super(struct super_block *sb, unsigned int who) __no_lock_analysis
{
	int ret;

	check_holder(who);
	if (!super_lock_excl(sb)) {
		WARN_ON_ONCE("Dying superblock while freezing!");
		return -EINVAL;
	}
	atomic_inc(&sb->s_active);

retry:
	if (sb->s_writers.frozen == SB_FREEZE_COMPLETE) {
		if (may_nest(sb, who)) {
			WARN_ON_ONCE(freeze_inc(sb, who) == 1);
			ret = 0;
		} else {
			ret = -EBUSY;
		}
		// Every freezer shares the one active reference the first one took.
		deactivate_locked_super(sb);
		return ret;
	}
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		unsigned short seen = sb->s_writers.frozen;
		super_unlock_excl(sb);
		ret = wait_for_frozen_change(sb, seen);
		__super_lock(sb, true);
		if (ret) {
			deactivate_locked_super(sb);
			return ret;
		}
		goto retry;
	}
	if (sb_rdonly(sb)) {
		WARN_ON_ONCE(freeze_inc(sb, who) > 1);
		set_frozen(sb, SB_FREEZE_COMPLETE);
		super_unlock_excl(sb);
		return 0;
	}

	sb->s_writers.frozen = SB_FREEZE_WRITE;
	// Writers take level 1 before s_umount: wait for them without it.
	super_unlock_excl(sb);
	sb_wait_write(sb, SB_FREEZE_WRITE);
	__super_lock(sb, true);

	sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
	sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

	ret = sync_filesystem(sb);
	if (ret) {
		set_frozen(sb, SB_UNFROZEN);
		sb_freeze_unlock(sb, SB_FREEZE_PAGEFAULT);
		deactivate_locked_super(sb);
		return ret;
	}

	sb->s_writers.frozen = SB_FREEZE_FS;
	sb_wait_write(sb, SB_FREEZE_FS);

	if (sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			pr_err("VFS:Filesystem freeze failed\n");
			set_frozen(sb, SB_UNFROZEN);
			sb_freeze_unlock(sb, SB_FREEZE_FS);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	WARN_ON_ONCE(freeze_inc(sb, who) > 1);
	set_frozen(sb, SB_FREEZE_COMPLETE);
	super_unlock_excl(sb);
	return 0;
}

int thaw_super(struct super_block *sb, unsigned int who) __no_lock_analysis
{
	check_holder(who);
	if (!super_lock_excl(sb)) {
		WARN_ON_ONCE("Dying superblock while thawing!");
		return -EINVAL;
	}
	return thaw_super_locked(sb, who);
}

// ---- Emergency remount and thaw ----

namespace {

void do_emergency_remount_callback(struct super_block *sb) __no_lock_analysis
{
	if (!super_lock_excl(sb))
		return;
	if (sb->s_root && sb->s_bdev && !sb_rdonly(sb)) {
		struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE,
								    SB_RDONLY);
		if (!IS_ERR(fc)) {
			if (parse_monolithic_mount_data(fc, nullptr) == 0)
				(void)reconfigure_super(fc);
			put_fs_context(fc);
		}
	}
	super_unlock_excl(sb);
}

void do_emergency_remount(struct work_struct *work)
{
	__iterate_supers(do_emergency_remount_callback);
	kfree(work);
	pr_info("Emergency Remount complete\n");
}

void do_thaw_all_callback(struct super_block *sb) __no_lock_analysis
{
	if (!super_lock_excl(sb))
		return;
	// No block device has a freeze count of its own yet: only the superblock thaws.
	if (sb->s_root)
		thaw_super_locked(sb, FREEZE_HOLDER_USERSPACE);
	else
		super_unlock_excl(sb);
}

void do_thaw_all(struct work_struct *work)
{
	__iterate_supers(do_thaw_all_callback);
	kfree(work);
	pr_warn("Emergency Thaw complete\n");
}

void queue_emergency(work_func_t fn)
{
	auto *work = (struct work_struct *)kmalloc(sizeof(struct work_struct), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, fn);
		queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
	}
}

} // namespace

void emergency_remount(void) { queue_emergency(do_emergency_remount); }
void emergency_thaw_all(void) { queue_emergency(do_thaw_all); }

} // extern "C"
