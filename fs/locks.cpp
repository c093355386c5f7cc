// Advisory file locks. POSIX record locks belong to a descriptor table, open-file-description
// locks and whole-file locks to one open file; all three and the leases live on per-inode
// lists of the inode's lock context. Ranges of one owner are merged and split in place,
// blocked requests wait in trees under the lock that blocks them (every waiter conflicts with
// its parent), and crossed POSIX waits between owners are refused with -EDEADLK. Leases
// signal their holder when a conflicting open arrives and hold the opener off for a bounded
// time. /proc/locks and the fdinfo "lock:" lines list them all.
#define pr_fmt(fmt) "locks: " fmt
#include <orvex/filelock.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kobj_map.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/percpu_rwsem.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/security.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/timer.h>

static_assert(sizeof(struct file_lock) == 192);
static_assert(sizeof(struct file_lease) == 160);
static_assert(sizeof(struct file_lock_context) == 56);

extern "C" {
constinit int leases_enable = 1;
constinit int lease_break_time = 45;
}

namespace {

constexpr int CAP_LEASE = 28;

constinit struct kmem_cache *flctx_cache;
constinit struct kmem_cache *filelock_cache;
constinit struct kmem_cache *filelease_cache;

// Every applied lock and lease, on the list of the CPU that applied it.
DEFINE_PER_CPU(struct hlist_head, file_lock_list);
DEFINE_PER_CPU(spinlock_t, file_lock_list_lock);
DEFINE_STATIC_PERCPU_RWSEM(file_rwsem);

// Guards every blocker pointer, blocked list and the blocked hash.
DEFINE_SPINLOCK(blocked_lock_lock);
constexpr unsigned int BLOCKED_HASH_BITS = 7;
constinit struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS] = {};

constinit struct srcu_notifier_head lease_notifier_chain = {};

inline struct file_lock *to_lock(struct file_lock_core *flc) { return container_of(flc, struct file_lock, c); }
inline struct file_lease *to_lease(struct file_lock_core *flc) { return container_of(flc, struct file_lease, c); }

inline bool lock_is_unlock(const struct file_lock_core *flc) { return flc->flc_type == F_UNLCK; }
inline bool lock_is_write(const struct file_lock_core *flc) { return flc->flc_type == F_WRLCK; }
inline bool is_posix(const struct file_lock_core *flc) { return flc->flc_flags & FL_POSIX; }
inline bool is_flock(const struct file_lock_core *flc) { return flc->flc_flags & FL_FLOCK; }
inline bool is_lease(const struct file_lock_core *flc) { return flc->flc_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }
inline bool is_ofd(const struct file_lock_core *flc) { return flc->flc_flags & FL_OFDLCK; }

inline struct file_lock_context *locks_inode_context(const struct inode *inode)
{
	return (struct file_lock_context *)__atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
}

inline pid_t current_tgid() { return get_current()->tgid; }

struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (likely(ctx) || type == F_UNLCK)
		return ctx;

	auto *new_ = (struct file_lock_context *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
	if (!new_)
		return nullptr;
	spin_lock_init(&new_->flc_lock);
	INIT_LIST_HEAD(&new_->flc_flock);
	INIT_LIST_HEAD(&new_->flc_posix);
	INIT_LIST_HEAD(&new_->flc_lease);

	void *expected = nullptr;
	if (!__atomic_compare_exchange_n(&inode->i_flctx, &expected, (void *)new_, false,
					 __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		kmem_cache_free(flctx_cache, new_);
		return (struct file_lock_context *)expected;
	}
	return new_;
}

void locks_dump_ctx_list(struct list_head *list, const char *list_type)
{
	struct file_lock_core *flc;
	list_for_each_entry(flc, list, flc_list)
		pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_type,
			flc->flc_owner, flc->flc_flags, flc->flc_type, flc->flc_pid);
}

void locks_check_ctx_file_list(struct file *filp, struct list_head *list, const char *list_type)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_core *flc;
	list_for_each_entry(flc, list, flc_list)
		if (flc->flc_file == filp)
			pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n",
				list_type, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
				inode->i_ino, flc->flc_owner, flc->flc_flags, flc->flc_type, flc->flc_pid);
}

void locks_init_lock_heads(struct file_lock_core *flc)
{
	INIT_HLIST_NODE(&flc->flc_link);
	INIT_LIST_HEAD(&flc->flc_list);
	INIT_LIST_HEAD(&flc->flc_blocked_requests);
	INIT_LIST_HEAD(&flc->flc_blocked_member);
	init_waitqueue_head(&flc->flc_wait);
}

void locks_release_core(struct file_lock_core *flc)
{
	BUG_ON(waitqueue_active(&flc->flc_wait));
	BUG_ON(!list_empty(&flc->flc_list));
	BUG_ON(!list_empty(&flc->flc_blocked_requests));
	BUG_ON(!list_empty(&flc->flc_blocked_member));
	BUG_ON(!hlist_unhashed(&flc->flc_link));
}

// ---- Global lists ----

void locks_insert_global_locks(struct file_lock_core *flc)
{
	flc->flc_link_cpu = (int)smp_processor_id();
	spinlock_t *lock = this_cpu_ptr(&file_lock_list_lock);
	spin_lock(lock);
	hlist_add_head(&flc->flc_link, this_cpu_ptr(&file_lock_list));
	spin_unlock(lock);
}

void locks_delete_global_locks(struct file_lock_core *flc)
{
	if (hlist_unhashed(&flc->flc_link))
		return;
	spinlock_t *lock = per_cpu_ptr(&file_lock_list_lock, (unsigned int)flc->flc_link_cpu);
	spin_lock(lock);
	hlist_del_init(&flc->flc_link);
	spin_unlock(lock);
}

inline unsigned long posix_owner_key(struct file_lock_core *flc) { return (unsigned long)flc->flc_owner; }

inline unsigned int blocked_hash_of(unsigned long key)
{
	return (unsigned int)((key * 0x61C8864680B583EBULL) >> (64 - BLOCKED_HASH_BITS));
}

void locks_insert_global_blocked(struct file_lock_core *waiter)
{
	hlist_add_head(&waiter->flc_link, &blocked_hash[blocked_hash_of(posix_owner_key(waiter))]);
}

void locks_delete_global_blocked(struct file_lock_core *waiter) { hlist_del_init(&waiter->flc_link); }

// ---- Blocking ----

void __locks_unlink_block(struct file_lock_core *waiter)
{
	locks_delete_global_blocked(waiter);
	list_del_init(&waiter->flc_blocked_member);
}

void __locks_wake_up_blocks(struct file_lock_core *blocker)
{
	while (!list_empty(&blocker->flc_blocked_requests)) {
		struct file_lock_core *waiter = list_first_entry(&blocker->flc_blocked_requests,
								 struct file_lock_core, flc_blocked_member);
		__locks_unlink_block(waiter);
		struct file_lock *fl = to_lock(waiter);
		if ((is_posix(waiter) || is_flock(waiter)) && fl->fl_lmops && fl->fl_lmops->lm_notify)
			fl->fl_lmops->lm_notify(fl);
		else
			wake_up(&waiter->flc_wait);
		// The waiter may free its request once this is null.
		__atomic_store_n(&waiter->flc_blocker, nullptr, __ATOMIC_RELEASE);
	}
}

void locks_wake_up_blocks(struct file_lock_core *blocker)
{
	// Unlocked test: a lock on the lists only gains waiters under flc_lock, held here.
	if (list_empty(&blocker->flc_blocked_requests))
		return;
	spin_lock(&blocked_lock_lock);
	__locks_wake_up_blocks(blocker);
	spin_unlock(&blocked_lock_lock);
}

typedef bool (*conflict_fn)(struct file_lock_core *, struct file_lock_core *);

void __locks_insert_block(struct file_lock_core *blocker, struct file_lock_core *waiter,
			  conflict_fn conflict)
{
	BUG_ON(!list_empty(&waiter->flc_blocked_member));
new_blocker:
	struct file_lock_core *flc;
	list_for_each_entry(flc, &blocker->flc_blocked_requests, flc_blocked_member)
		if (conflict(flc, waiter)) {
			blocker = flc;
			goto new_blocker;
		}
	waiter->flc_blocker = blocker;
	list_add_tail(&waiter->flc_blocked_member, &blocker->flc_blocked_requests);
	if (is_posix(blocker) && !is_ofd(blocker))
		locks_insert_global_blocked(waiter);
	// Requests behind the waiter may not conflict with the new blocker.
	__locks_wake_up_blocks(waiter);
}

void locks_insert_block(struct file_lock_core *blocker, struct file_lock_core *waiter, conflict_fn conflict)
{
	spin_lock(&blocked_lock_lock);
	__locks_insert_block(blocker, waiter, conflict);
	spin_unlock(&blocked_lock_lock);
}

void locks_move_blocks(struct file_lock *new_, struct file_lock *fl)
{
	if (list_empty(&fl->c.flc_blocked_requests))
		return;
	spin_lock(&blocked_lock_lock);
	list_splice_init(&fl->c.flc_blocked_requests, &new_->c.flc_blocked_requests);
	struct file_lock_core *b;
	list_for_each_entry(b, &new_->c.flc_blocked_requests, flc_blocked_member)
		b->flc_blocker = &new_->c;
	spin_unlock(&blocked_lock_lock);
}

void locks_insert_lock_ctx(struct file_lock_core *fl, struct list_head *before)
{
	list_add_tail(&fl->flc_list, before);
	locks_insert_global_locks(fl);
}

void locks_unlink_lock_ctx(struct file_lock_core *fl)
{
	locks_delete_global_locks(fl);
	list_del_init(&fl->flc_list);
	locks_wake_up_blocks(fl);
}

void locks_delete_lock_ctx(struct file_lock_core *fl, struct list_head *dispose)
{
	locks_unlink_lock_ctx(fl);
	if (dispose)
		list_add(&fl->flc_list, dispose);
	else
		locks_free_lock(to_lock(fl));
}

// ---- Conflicts ----

bool locks_overlap(struct file_lock *fl1, struct file_lock *fl2)
{
	return fl1->fl_end >= fl2->fl_start && fl2->fl_end >= fl1->fl_start;
}

bool posix_same_owner(struct file_lock_core *fl1, struct file_lock_core *fl2)
{
	return fl1->flc_owner == fl2->flc_owner;
}

bool locks_conflict(struct file_lock_core *caller, struct file_lock_core *sys)
{
	return lock_is_write(sys) || lock_is_write(caller);
}

bool posix_locks_conflict(struct file_lock_core *caller, struct file_lock_core *sys)
{
	if (posix_same_owner(caller, sys))
		return false;
	if (!locks_overlap(to_lock(caller), to_lock(sys)))
		return false;
	return locks_conflict(caller, sys);
}

// A test for F_UNLCK finds the caller's own overlapping lock.
bool posix_test_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
	if (lock_is_unlock(&caller->c))
		return posix_same_owner(&caller->c, &sys->c) && locks_overlap(caller, sys);
	return posix_locks_conflict(&caller->c, &sys->c);
}

bool flock_locks_conflict(struct file_lock_core *caller, struct file_lock_core *sys)
{
	if (caller->flc_file == sys->flc_file)
		return false;
	return locks_conflict(caller, sys);
}

// The blocker of a blocked POSIX request of owner, if any.
struct file_lock_core *what_owner_is_waiting_for(struct file_lock_core *block_fl)
{
	struct file_lock_core *flc;
	hlist_for_each_entry(flc, &blocked_hash[blocked_hash_of(posix_owner_key(block_fl))], flc_link) {
		if (posix_same_owner(flc, block_fl)) {
			while (flc->flc_blocker)
				flc = flc->flc_blocker;
			return flc;
		}
	}
	return nullptr;
}

constexpr int MAX_DEADLK_ITERATIONS = 10;

bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
	struct file_lock_core *caller = &caller_fl->c, *blocker = &block_fl->c;
	int i = 0;

	// Open-file-description locks have no process to wait in a cycle.
	if (is_ofd(caller))
		return false;
	while ((blocker = what_owner_is_waiting_for(blocker))) {
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (posix_same_owner(caller, blocker))
			return true;
	}
	return false;
}

// ---- Applying ----

int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	struct file_lock *new_fl = nullptr;
	struct file_lock_context *ctx;
	int error = 0;
	bool found = false;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->c.flc_type);
	if (!ctx) {
		if (request->c.flc_type != F_UNLCK)
			return -ENOMEM;
		return (request->c.flc_flags & FL_EXISTS) ? -ENOENT : 0;
	}
	if (!(request->c.flc_flags & FL_ACCESS) && request->c.flc_type != F_UNLCK) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	if (request->c.flc_flags & FL_ACCESS)
		goto find_conflict;

	{
		struct file_lock_core *flc;
		list_for_each_entry(flc, &ctx->flc_flock, flc_list) {
			if (request->c.flc_file != flc->flc_file)
				continue;
			if (request->c.flc_type == flc->flc_type)
				goto out;
			found = true;
			// A conversion is a release followed by a new request.
			locks_delete_lock_ctx(flc, &dispose);
			break;
		}
	}

	if (lock_is_unlock(&request->c)) {
		if ((request->c.flc_flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}

find_conflict : {
	struct file_lock_core *flc;
	list_for_each_entry(flc, &ctx->flc_flock, flc_list) {
		if (!flock_locks_conflict(&request->c, flc))
			continue;
		error = -EAGAIN;
		if (!(request->c.flc_flags & FL_SLEEP))
			goto out;
		error = FILE_LOCK_DEFERRED;
		locks_insert_block(flc, &request->c, flock_locks_conflict);
		goto out;
	}
}
	if (request->c.flc_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_move_blocks(new_fl, request);
	locks_insert_lock_ctx(&new_fl->c, &ctx->flc_flock);
	new_fl = nullptr;
	error = 0;

out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	struct file_lock *left = nullptr, *right = nullptr;
	struct file_lock *fl, *tmp;
	struct file_lock_context *ctx;
	int error;
	bool added = false;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->c.flc_type);
	if (!ctx)
		return lock_is_unlock(&request->c) ? 0 : -ENOMEM;

	// At most two new locks are needed; they are made before any lock is taken.
	if (!(request->c.flc_flags & FL_ACCESS) &&
	    (request->c.flc_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

retry:
	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	if (request->c.flc_type != F_UNLCK) {
		list_for_each_entry(fl, &ctx->flc_posix, c.flc_list) {
			if (!posix_locks_conflict(&request->c, &fl->c))
				continue;
			if (fl->fl_lmops && fl->fl_lmops->lm_lock_expirable &&
			    fl->fl_lmops->lm_lock_expirable(fl)) {
				void (*expire)(void) = fl->fl_lmops->lm_expire_lock;
				spin_unlock(&ctx->flc_lock);
				percpu_up_read(&file_rwsem);
				expire();
				goto retry;
			}
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->c.flc_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			spin_lock(&blocked_lock_lock);
			// Requests behind this one may no longer conflict.
			__locks_wake_up_blocks(&request->c);
			if (likely(!posix_locks_deadlock(request, fl))) {
				error = FILE_LOCK_DEFERRED;
				__locks_insert_block(&fl->c, &request->c, posix_locks_conflict);
			}
			spin_unlock(&blocked_lock_lock);
			goto out;
		}
	}

	error = 0;
	if (request->c.flc_flags & FL_ACCESS)
		goto out;

	list_for_each_entry(fl, &ctx->flc_posix, c.flc_list)
		if (posix_same_owner(&request->c, &fl->c))
			break;

	list_for_each_entry_safe_from(fl, tmp, &ctx->flc_posix, c.flc_list) {
		if (!posix_same_owner(&request->c, &fl->c))
			break;
		if (request->c.flc_type == fl->c.flc_type) {
			// Adjacency compares an end with a start minus one: an end of
			// OFFSET_MAX never overflows.
			if (fl->fl_end < request->fl_start - 1)
				continue;
			if (fl->fl_start - 1 > request->fl_end)
				break;
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			if (added) {
				locks_delete_lock_ctx(&fl->c, &dispose);
				continue;
			}
			request = fl;
			added = true;
		} else {
			if (fl->fl_end < request->fl_start)
				continue;
			if (fl->fl_start > request->fl_end)
				break;
			if (lock_is_unlock(&request->c))
				added = true;
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				right = fl;
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				if (added) {
					locks_delete_lock_ctx(&fl->c, &dispose);
					continue;
				}
				error = -ENOLCK;
				if (!new_fl)
					goto out;
				locks_copy_lock(new_fl, request);
				locks_move_blocks(new_fl, request);
				request = new_fl;
				new_fl = nullptr;
				locks_insert_lock_ctx(&request->c, &fl->c.flc_list);
				locks_delete_lock_ctx(&fl->c, &dispose);
				added = true;
			}
		}
	}

	// A request inside one lock splits it: that needs the second spare.
	error = -ENOLCK;
	if (right && left == right && !new_fl2)
		goto out;

	error = 0;
	if (!added) {
		if (lock_is_unlock(&request->c)) {
			if (request->c.flc_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		locks_move_blocks(new_fl, request);
		locks_insert_lock_ctx(&new_fl->c, &fl->c.flc_list);
		fl = new_fl;
		new_fl = nullptr;
	}
	if (right) {
		if (left == right) {
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			locks_insert_lock_ctx(&left->c, &fl->c.flc_list);
		}
		right->fl_start = request->fl_end + 1;
		locks_wake_up_blocks(&right->c);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		locks_wake_up_blocks(&left->c);
	}
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	locks_dispose_list(&dispose);
	return error;
}

// Sleeps until the request is off every blocked list; the signal's error when interrupted.
int wait_unblocked(struct file_lock_core *flc)
{
	struct wait_queue_entry w;
	int ret = 0;

	init_wait_entry(&w, 0);
	for (;;) {
		long r = prepare_to_wait_event(&flc->flc_wait, &w, TASK_INTERRUPTIBLE);
		if (list_empty_careful(&flc->flc_blocked_member))
			break;
		if (r) {
			ret = (int)r;
			break;
		}
		schedule();
	}
	finish_wait(&flc->flc_wait, &w);
	return ret;
}

int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, struct flock *l)
{
	loff_t start;

	switch (l->l_whence) {
	case SEEK_SET:
		start = 0;
		break;
	case SEEK_CUR:
		start = filp->f_pos;
		break;
	case SEEK_END:
		start = READ_ONCE(file_inode(filp)->i_size);
		break;
	default:
		return -EINVAL;
	}
	if (l->l_start > OFFSET_MAX - start)
		return -EOVERFLOW;
	fl->fl_start = start + l->l_start;
	if (fl->fl_start < 0)
		return -EINVAL;

	if (l->l_len > 0) {
		if (l->l_len - 1 > OFFSET_MAX - fl->fl_start)
			return -EOVERFLOW;
		fl->fl_end = fl->fl_start + (l->l_len - 1);
	} else if (l->l_len < 0) {
		if (fl->fl_start + l->l_len < 0)
			return -EINVAL;
		fl->fl_end = fl->fl_start - 1;
		fl->fl_start += l->l_len;
	} else {
		fl->fl_end = OFFSET_MAX;
	}

	fl->c.flc_owner = get_current()->files;
	fl->c.flc_pid = current_tgid();
	fl->c.flc_file = filp;
	fl->c.flc_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;

	switch (l->l_type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->c.flc_type = (unsigned char)l->l_type;
		return 0;
	default:
		return -EINVAL;
	}
}

int posix_lock_to_flock(struct flock *flock, struct file_lock *fl)
{
	flock->l_pid = locks_translate_pid(&fl->c, task_active_pid_ns(get_current()));
	flock->l_start = fl->fl_start;
	flock->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	flock->l_whence = 0;
	flock->l_type = fl->c.flc_type;
	return 0;
}

int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	int error = security_file_lock(filp, fl->c.flc_type);
	if (error)
		return error;
	for (;;) {
		error = vfs_lock_file(filp, cmd, fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_unblocked(&fl->c);
		if (error)
			break;
	}
	locks_delete_block(&fl->c);
	return error;
}

int check_fmode_for_setlk(struct file_lock *fl)
{
	switch (fl->c.flc_type) {
	case F_RDLCK:
		if (!(fl->c.flc_file->f_mode & FMODE_READ))
			return -EBADF;
		break;
	case F_WRLCK:
		if (!(fl->c.flc_file->f_mode & FMODE_WRITE))
			return -EBADF;
		break;
	}
	return 0;
}

// ---- Leases ----

bool lease_break_callback(struct file_lease *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
	return false;
}

void lease_setup(struct file_lease *fl, void **priv)
{
	struct file *filp = fl->c.flc_file;
	auto *fa = (struct fasync_struct *)*priv;

	// An existing entry only takes the new descriptor; the prepared one stays the caller's.
	if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
		*priv = nullptr;
	__f_setown(filp, get_current()->signal->pids[PIDTYPE_TGID], PIDTYPE_TGID, 0);
}

constinit const struct lease_manager_operations lease_manager_ops = {
	.lm_break = lease_break_callback,
	.lm_change = lease_modify,
	.lm_setup = lease_setup,
	.lm_breaker_owns_lease = nullptr,
};

inline bool past_time(unsigned long then) { return then && time_after(jiffies, then); }

void time_out_leases(struct inode *inode, struct list_head *dispose)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lease *fl, *tmp;

	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, c.flc_list) {
		if (past_time(fl->fl_downgrade_time))
			lease_modify(fl, F_RDLCK, dispose);
		if (past_time(fl->fl_break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

bool leases_conflict(struct file_lock_core *lc, struct file_lock_core *bc)
{
	struct file_lease *lease = to_lease(lc);
	if (lease->fl_lmops && lease->fl_lmops->lm_breaker_owns_lease &&
	    lease->fl_lmops->lm_breaker_owns_lease(lease))
		return false;
	if ((bc->flc_flags & FL_LAYOUT) != (lc->flc_flags & FL_LAYOUT))
		return false;
	if ((bc->flc_flags & FL_DELEG) && (lc->flc_flags & FL_LEASE))
		return false;
	return locks_conflict(bc, lc);
}

bool any_leases_conflict(struct inode *inode, struct file_lease *breaker)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock_core *flc;
	list_for_each_entry(flc, &ctx->flc_lease, flc_list)
		if (leases_conflict(flc, &breaker->c))
			return true;
	return false;
}

int target_leasetype(struct file_lease *fl)
{
	if (fl->c.flc_flags & FL_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->c.flc_flags & FL_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->c.flc_type;
}

// Whether opens other than filp's own conflict with a lease of this type.
int check_conflicting_open(struct file *filp, int arg, unsigned int flags)
{
	struct inode *inode = file_inode(filp);
	int self_wcount = 0, self_rcount = 0;

	if (flags & FL_LAYOUT)
		return 0;
	if (flags & FL_DELEG)
		return 0;
	if (arg == F_RDLCK)
		return atomic_read(&inode->i_writecount) > 0 ? -EAGAIN : 0;
	if (arg != F_WRLCK)
		return 0;
	if (filp->f_mode & FMODE_WRITE)
		self_wcount = 1;
	else if (filp->f_mode & FMODE_READ)
		self_rcount = 1;
	if (atomic_read(&inode->i_writecount) != self_wcount ||
	    atomic_read(&inode->i_readcount) != self_rcount)
		return -EAGAIN;
	return 0;
}

int generic_add_lease(struct file *filp, int arg, struct file_lease **flp, void **priv)
{
	struct file_lease *fl, *my_fl = nullptr, *lease = *flp;
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx;
	bool is_deleg = lease->c.flc_flags & FL_DELEG;
	int error;
	LIST_HEAD(dispose);

	error = file_f_owner_allocate(filp);
	if (error)
		return error;
	ctx = locks_get_lock_context(inode, arg);
	if (!ctx)
		return -ENOMEM;
	if (is_deleg && !down_write_trylock(&inode->i_rwsem))
		return -EAGAIN;

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	error = check_conflicting_open(filp, arg, lease->c.flc_flags);
	if (error)
		goto out;

	error = arg == F_WRLCK ? -EAGAIN : 0;
	list_for_each_entry(fl, &ctx->flc_lease, c.flc_list) {
		if (fl->c.flc_file == filp && fl->c.flc_owner == lease->c.flc_owner) {
			my_fl = fl;
			continue;
		}
		if (arg == F_WRLCK)
			goto out;
		if (fl->c.flc_flags & FL_UNLOCK_PENDING) {
			error = -EAGAIN;
			goto out;
		}
	}
	error = 0;

	if (my_fl) {
		error = lease->fl_lmops->lm_change(my_fl, arg, &dispose);
		if (error)
			goto out;
		if (my_fl->fl_lmops->lm_setup)
			my_fl->fl_lmops->lm_setup(my_fl, priv);
		goto out;
	}

	error = -EINVAL;
	if (!READ_ONCE(leases_enable))
		goto out;
	locks_insert_lock_ctx(&lease->c, &ctx->flc_lease);
	// Openers test for leases without a lock: look at the opens again now that the lease
	// is visible.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	error = check_conflicting_open(filp, arg, lease->c.flc_flags);
	if (error) {
		locks_unlink_lock_ctx(&lease->c);
		goto out;
	}
	if (lease->fl_lmops->lm_setup)
		lease->fl_lmops->lm_setup(lease, priv);
	*flp = nullptr;
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	if (is_deleg)
		up_write(&inode->i_rwsem);
	return error;
}

int generic_delete_lease(struct file *filp, void *owner)
{
	int error = -EAGAIN;
	struct file_lease *fl, *victim = nullptr;
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	LIST_HEAD(dispose);

	if (!ctx)
		return error;
	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_lease, c.flc_list) {
		if (fl->c.flc_file == filp && fl->c.flc_owner == owner) {
			victim = fl;
			break;
		}
	}
	if (victim)
		error = fl->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	return error;
}

int do_fcntl_add_lease(unsigned int fd, struct file *filp, int arg)
{
	struct file_lease *fl = locks_alloc_lease();
	if (!fl)
		return -ENOMEM;
	if (arg > F_UNLCK || arg < 0) {
		locks_free_lease(fl);
		return -EINVAL;
	}
	fl->c.flc_file = filp;
	fl->c.flc_owner = filp;
	fl->c.flc_pid = current_tgid();
	fl->c.flc_flags = FL_LEASE;
	fl->c.flc_type = (unsigned char)arg;
	fl->fl_lmops = &lease_manager_ops;

	struct fasync_struct *new_ = fasync_alloc();
	if (!new_) {
		locks_free_lease(fl);
		return -ENOMEM;
	}
	new_->fa_fd = (int)fd;

	int error = vfs_setlease(filp, arg, &fl, (void **)&new_);
	if (fl)
		locks_free_lease(fl);
	if (new_)
		fasync_free(new_);
	return error;
}

// ---- Listing ----

} // namespace
extern "C" pid_t translate_stored_pid(struct file_lock_core *fl, struct pid_namespace *ns);
namespace {

// One listing line. An OFD lock shows the task that set it, though F_GETLK reports -1.
void lock_get_status_ns(struct seq_file *f, struct file_lock_core *flc, loff_t id, const char *pfx,
			int repeat, struct pid_namespace *ns)
{
	struct file *file = flc->flc_file;
	struct inode *inode = file ? file_inode(file) : nullptr;
	pid_t fl_pid = translate_stored_pid(flc, ns);
	int type;

	seq_printf(f, "%lld: ", id);
	if (repeat)
		seq_printf(f, "%*s", repeat - 1 + (int)strlen(pfx), pfx);

	if (is_posix(flc)) {
		if (flc->flc_flags & FL_ACCESS)
			seq_puts(f, "ACCESS");
		else if (is_ofd(flc))
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", inode ? "ADVISORY " : "*NOINODE*");
	} else if (is_flock(flc)) {
		seq_puts(f, "FLOCK  ADVISORY  ");
	} else if (is_lease(flc)) {
		struct file_lease *lease = to_lease(flc);
		if (flc->flc_flags & FL_DELEG)
			seq_puts(f, "DELEG  ");
		else
			seq_puts(f, "LEASE  ");
		if (lease->c.flc_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
			seq_puts(f, "BREAKING  ");
		else if (flc->flc_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}

	type = is_lease(flc) ? target_leasetype(to_lease(flc)) : flc->flc_type;
	seq_printf(f, "%s ", type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK");
	if (inode)
		seq_printf(f, "%d %02x:%02x:%lu ", fl_pid, MAJOR(inode->i_sb->s_dev),
			   MINOR(inode->i_sb->s_dev), inode->i_ino);
	else
		seq_printf(f, "%d <none>:0 ", fl_pid);
	if (is_posix(flc)) {
		struct file_lock *fl = to_lock(flc);
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", fl->fl_start, fl->fl_end);
	} else {
		seq_puts(f, "0 EOF\n");
	}
}

struct file_lock_core *get_next_blocked_member(struct file_lock_core *node)
{
	if (!node || !node->flc_blocker)
		return nullptr;
	struct file_lock_core *tmp = list_next_entry(node, flc_blocked_member);
	if (list_entry_is_head(tmp, &node->flc_blocker->flc_blocked_requests, flc_blocked_member) ||
	    tmp == node)
		return nullptr;
	return tmp;
}

void *locks_start(struct seq_file *f, loff_t *pos) __no_lock_analysis
{
	auto *iter = (struct locks_iterator *)f->private_;
	iter->li_pos = *pos + 1;
	percpu_down_write(&file_rwsem);
	spin_lock(&blocked_lock_lock);
	return seq_hlist_start_percpu(&file_lock_list, &iter->li_cpu, *pos);
}

void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
	auto *iter = (struct locks_iterator *)f->private_;
	++iter->li_pos;
	return seq_hlist_next_percpu(v, &file_lock_list, &iter->li_cpu, pos);
}

void locks_stop(struct seq_file *, void *) __no_lock_analysis
{
	spin_unlock(&blocked_lock_lock);
	percpu_up_write(&file_rwsem);
}

int locks_show(struct seq_file *f, void *v)
{
	auto *iter = (struct locks_iterator *)f->private_;
	struct file_lock_core *cur = hlist_entry((struct hlist_node *)v, struct file_lock_core, flc_link);
	struct pid_namespace *ns = task_active_pid_ns(get_current());
	int level = 0;

	// A lock whose owner the reader cannot see is left out with its waiters.
	if (locks_translate_pid(cur, ns) == 0)
		return 0;

	struct file_lock_core *top = cur;
	lock_get_status_ns(f, cur, iter->li_pos, "", level, ns);
	// Depth first through the tree of waiters.
	while (cur) {
		struct file_lock_core *tmp;
		if (!list_empty(&cur->flc_blocked_requests)) {
			cur = list_first_entry(&cur->flc_blocked_requests, struct file_lock_core,
					       flc_blocked_member);
			level++;
		} else {
			tmp = get_next_blocked_member(cur);
			while (!tmp && cur->flc_blocker && cur->flc_blocker != top) {
				cur = cur->flc_blocker;
				level--;
				tmp = get_next_blocked_member(cur);
			}
			cur = tmp;
		}
		if (cur)
			lock_get_status_ns(f, cur, iter->li_pos, "-> ", level, ns);
	}
	return 0;
}

void __show_fd_locks(struct seq_file *f, struct list_head *head, int *id, struct file *filp,
		     struct files_struct *files)
{
	struct file_lock_core *flc;
	list_for_each_entry(flc, head, flc_list) {
		if (flc->flc_file != filp)
			continue;
		if (flc->flc_owner != files && flc->flc_owner != filp)
			continue;
		(*id)++;
		seq_puts(f, "lock:\t");
		lock_get_status(f, flc, *id, "", 0);
	}
}

} // namespace

extern "C" {

// The stored pid as ns sees it: itself when not positive or in the initial namespace,
// 0 when not visible.
pid_t translate_stored_pid(struct file_lock_core *fl, struct pid_namespace *ns)
{
	if (fl->flc_pid <= 0)
		return fl->flc_pid;
	if (ns == &init_pid_ns)
		return fl->flc_pid;
	rcu_read_lock();
	pid_t vnr = pid_nr_ns(find_pid_ns(fl->flc_pid, &init_pid_ns), ns);
	rcu_read_unlock();
	return vnr;
}

pid_t locks_translate_pid(struct file_lock_core *fl, struct pid_namespace *ns)
{
	// An open-file-description lock belongs to no process.
	if (is_ofd(fl))
		return -1;
	return translate_stored_pid(fl, ns);
}

void locks_free_lock_context(struct inode *inode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (unlikely(!ctx))
		return;
	if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
		pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev),
			MINOR(inode->i_sb->s_dev), inode->i_ino);
		locks_dump_ctx_list(&ctx->flc_flock, "FLOCK");
		locks_dump_ctx_list(&ctx->flc_posix, "POSIX");
		locks_dump_ctx_list(&ctx->flc_lease, "LEASE");
	}
	kmem_cache_free(flctx_cache, ctx);
	inode->i_flctx = nullptr;
}

void locks_init_lock(struct file_lock *fl)
{
	memset((void *)fl, 0, sizeof(*fl));
	locks_init_lock_heads(&fl->c);
}

struct file_lock *locks_alloc_lock(void)
{
	auto *fl = (struct file_lock *)kmem_cache_alloc(filelock_cache, GFP_KERNEL);
	if (fl)
		locks_init_lock(fl);
	return fl;
}

void locks_init_lease(struct file_lease *fl)
{
	memset((void *)fl, 0, sizeof(*fl));
	locks_init_lock_heads(&fl->c);
}

struct file_lease *locks_alloc_lease(void)
{
	auto *fl = (struct file_lease *)kmem_cache_alloc(filelease_cache, GFP_KERNEL);
	if (fl)
		locks_init_lease(fl);
	return fl;
}

void locks_release_private(struct file_lock *fl)
{
	locks_release_core(&fl->c);
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->lm_put_owner) {
			fl->fl_lmops->lm_put_owner(fl->c.flc_owner);
			fl->c.flc_owner = nullptr;
		}
		fl->fl_lmops = nullptr;
	}
}

void locks_free_lock(struct file_lock *fl)
{
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

void locks_free_lease(struct file_lease *fl) { kmem_cache_free(filelease_cache, fl); }

void locks_dispose_list(struct list_head *dispose)
{
	while (!list_empty(dispose)) {
		struct file_lock_core *flc = list_first_entry(dispose, struct file_lock_core, flc_list);
		list_del_init(&flc->flc_list);
		if (flc->flc_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT))
			locks_free_lease(to_lease(flc));
		else
			locks_free_lock(to_lock(flc));
	}
}

void locks_copy_conflock(struct file_lock *new_, struct file_lock *fl)
{
	new_->c.flc_owner = fl->c.flc_owner;
	new_->c.flc_pid = fl->c.flc_pid;
	new_->c.flc_file = nullptr;
	new_->c.flc_flags = fl->c.flc_flags;
	new_->c.flc_type = fl->c.flc_type;
	new_->fl_start = fl->fl_start;
	new_->fl_end = fl->fl_end;
	new_->fl_lmops = fl->fl_lmops;
	new_->fl_ops = nullptr;
	if (fl->fl_lmops && fl->fl_lmops->lm_get_owner)
		fl->fl_lmops->lm_get_owner(fl->c.flc_owner);
}

void locks_copy_lock(struct file_lock *new_, struct file_lock *fl)
{
	WARN_ON_ONCE(new_->fl_ops);
	locks_copy_conflock(new_, fl);
	new_->c.flc_file = fl->c.flc_file;
	new_->fl_ops = fl->fl_ops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(new_, fl);
}

int locks_delete_block(struct file_lock_core *waiter)
{
	int status = -ENOENT;

	// Null with acquire ordering: whoever cleared it is done with the request.
	if (!__atomic_load_n(&waiter->flc_blocker, __ATOMIC_ACQUIRE) &&
	    list_empty(&waiter->flc_blocked_requests))
		return status;
	spin_lock(&blocked_lock_lock);
	if (waiter->flc_blocker)
		status = 0;
	__locks_wake_up_blocks(waiter);
	__locks_unlink_block(waiter);
	__atomic_store_n(&waiter->flc_blocker, nullptr, __ATOMIC_RELEASE);
	spin_unlock(&blocked_lock_lock);
	return status;
}

bool locks_owner_has_blockers(struct file_lock_context *flctx, fl_owner_t owner)
{
	struct file_lock_core *flc;
	spin_lock(&flctx->flc_lock);
	list_for_each_entry(flc, &flctx->flc_posix, flc_list) {
		if (flc->flc_owner != owner)
			continue;
		if (!list_empty(&flc->flc_blocked_requests)) {
			spin_unlock(&flctx->flc_lock);
			return true;
		}
	}
	spin_unlock(&flctx->flc_lock);
	return false;
}

bool vfs_inode_has_locks(struct inode *inode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (!ctx)
		return false;
	spin_lock(&ctx->flc_lock);
	bool ret = !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_flock);
	spin_unlock(&ctx->flc_lock);
	return ret;
}

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *cfl;

	if (!ctx || list_empty_careful(&ctx->flc_posix)) {
		fl->c.flc_type = F_UNLCK;
		return;
	}
retry:
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(cfl, &ctx->flc_posix, c.flc_list) {
		if (!posix_test_locks_conflict(fl, cfl))
			continue;
		if (cfl->fl_lmops && cfl->fl_lmops->lm_lock_expirable &&
		    cfl->fl_lmops->lm_lock_expirable(cfl)) {
			void (*expire)(void) = cfl->fl_lmops->lm_expire_lock;
			spin_unlock(&ctx->flc_lock);
			expire();
			goto retry;
		}
		locks_copy_conflock(fl, cfl);
		spin_unlock(&ctx->flc_lock);
		return;
	}
	fl->c.flc_type = F_UNLCK;
	spin_unlock(&ctx->flc_lock);
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_inode(file_inode(filp), fl, conflock);
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	WARN_ON_ONCE(filp != fl->c.flc_file);
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	WARN_ON_ONCE(filp != fl->c.flc_file);
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, (int)cmd, fl);
	return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	WARN_ON_ONCE(filp != fl->c.flc_file);
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, 0 /* F_CANCELLK */, fl);
	return 0;
}

int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	int res;
	for (;;) {
		switch (fl->c.flc_flags & (FL_POSIX | FL_FLOCK)) {
		case FL_POSIX:
			res = posix_lock_inode(inode, fl, nullptr);
			break;
		case FL_FLOCK:
			res = flock_lock_inode(inode, fl);
			break;
		default:
			BUG();
		}
		if (res != FILE_LOCK_DEFERRED)
			break;
		res = wait_unblocked(&fl->c);
		if (res)
			break;
	}
	locks_delete_block(&fl->c);
	return res;
}

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct file_lock *fl = locks_alloc_lock();
	int error;

	if (!fl)
		return -ENOMEM;
	error = -EINVAL;
	if (cmd != F_OFD_GETLK && flock->l_type != F_RDLCK && flock->l_type != F_WRLCK)
		goto out;
	error = flock64_to_posix_lock(filp, fl, flock);
	if (error)
		goto out;
	if (cmd == F_OFD_GETLK) {
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		fl->c.flc_flags |= FL_OFDLCK;
		fl->c.flc_owner = filp;
	}
	error = vfs_test_lock(filp, fl);
	if (error)
		goto out;
	flock->l_type = fl->c.flc_type;
	if (fl->c.flc_type != F_UNLCK)
		error = posix_lock_to_flock(flock, fl);
out:
	locks_free_lock(fl);
	return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct file_lock *file_lock = locks_alloc_lock();
	struct inode *inode = file_inode(filp);
	int error;

	if (!file_lock)
		return -ENOLCK;
	error = flock64_to_posix_lock(filp, file_lock, flock);
	if (error)
		goto out;
	error = check_fmode_for_setlk(file_lock);
	if (error)
		goto out;

	switch (cmd) {
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		file_lock->c.flc_flags |= FL_OFDLCK;
		file_lock->c.flc_owner = filp;
		cmd = cmd == F_OFD_SETLKW ? F_SETLKW : F_SETLK;
		break;
	}
	if (cmd == F_SETLKW)
		file_lock->c.flc_flags |= FL_SLEEP;

	error = do_lock_file_wait(filp, cmd, file_lock);

	// Another thread may have closed fd meanwhile: then the lock must not stay.
	if (!error && file_lock->c.flc_type != F_UNLCK && !(file_lock->c.flc_flags & FL_OFDLCK)) {
		struct files_struct *files = get_current()->files;
		spin_lock(&files->file_lock);
		struct file *f = files_lookup_fd_raw(files, fd);
		spin_unlock(&files->file_lock);
		if (f != filp) {
			locks_remove_posix(filp, files);
			error = -EBADF;
		}
	}
out:
	(void)inode;
	locks_free_lock(file_lock);
	return error;
}

void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock lock;

	if (!ctx || list_empty(&ctx->flc_posix))
		return;
	locks_init_lock(&lock);
	lock.c.flc_type = F_UNLCK;
	lock.c.flc_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = OFFSET_MAX;
	lock.c.flc_owner = owner;
	lock.c.flc_pid = current_tgid();
	lock.c.flc_file = filp;
	vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_file(struct file *filp)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	if (!ctx)
		return;

	locks_remove_posix(filp, filp);

	if (!list_empty(&ctx->flc_flock)) {
		struct file_lock fl;
		locks_init_lock(&fl);
		fl.c.flc_owner = filp;
		fl.c.flc_pid = current_tgid();
		fl.c.flc_file = filp;
		fl.c.flc_flags = FL_FLOCK | FL_CLOSE;
		fl.c.flc_type = F_UNLCK;
		fl.fl_end = OFFSET_MAX;
		if (filp->f_op->flock)
			filp->f_op->flock(filp, F_SETLKW, &fl);
		else
			flock_lock_inode(file_inode(filp), &fl);
		if (fl.fl_ops && fl.fl_ops->fl_release_private)
			fl.fl_ops->fl_release_private(&fl);
	}

	if (!list_empty(&ctx->flc_lease)) {
		struct file_lease *fl, *tmp;
		LIST_HEAD(dispose);
		percpu_down_read(&file_rwsem);
		spin_lock(&ctx->flc_lock);
		list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, c.flc_list)
			if (filp == fl->c.flc_file)
				lease_modify(fl, F_UNLCK, &dispose);
		spin_unlock(&ctx->flc_lock);
		percpu_up_read(&file_rwsem);
		locks_dispose_list(&dispose);
	}

	spin_lock(&ctx->flc_lock);
	locks_check_ctx_file_list(filp, &ctx->flc_flock, "FLOCK");
	locks_check_ctx_file_list(filp, &ctx->flc_posix, "POSIX");
	locks_check_ctx_file_list(filp, &ctx->flc_lease, "LEASE");
	spin_unlock(&ctx->flc_lock);
}

int lease_modify(struct file_lease *fl, int arg, struct list_head *dispose)
{
	if (arg < 0 || arg > F_UNLCK)
		return -EINVAL;
	fl->c.flc_type = (unsigned char)arg;
	if (arg == F_UNLCK) {
		fl->c.flc_flags &= ~FL_UNLOCK_PENDING;
		fl->fl_break_time = 0;
	}
	if (arg != F_WRLCK) {
		fl->c.flc_flags &= ~FL_DOWNGRADE_PENDING;
		fl->fl_downgrade_time = 0;
	}
	locks_wake_up_blocks(&fl->c);

	if (arg == F_UNLCK) {
		struct file *filp = fl->c.flc_file;
		f_delown(filp);
		if (filp->f_owner)
			filp->f_owner->signum = 0;
		fasync_helper(0, fl->c.flc_file, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			pr_err("locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		locks_delete_global_locks(&fl->c);
		list_del_init(&fl->c.flc_list);
		locks_wake_up_blocks(&fl->c);
		if (dispose)
			list_add(&fl->c.flc_list, dispose);
		else
			locks_free_lease(fl);
	}
	return 0;
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	struct file_lock_context *ctx;
	struct file_lease *new_fl, *fl, *tmp;
	unsigned long break_time;
	bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	int error = 0;
	LIST_HEAD(dispose);

	new_fl = locks_alloc_lease();
	if (!new_fl)
		return -ENOMEM;
	new_fl->c.flc_type = want_write ? F_WRLCK : F_RDLCK;
	new_fl->c.flc_flags = type;

	ctx = locks_inode_context(inode);
	if (!ctx) {
		WARN_ON_ONCE(1);
		goto free_lock;
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	if (!any_leases_conflict(inode, new_fl))
		goto out;

	break_time = 0;
	if (lease_break_time > 0) {
		break_time = jiffies + (unsigned long)lease_break_time * HZ;
		if (break_time == 0)
			break_time++;
	}

	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, c.flc_list) {
		if (!leases_conflict(&fl->c, &new_fl->c))
			continue;
		if (want_write) {
			if (fl->c.flc_flags & FL_UNLOCK_PENDING)
				continue;
			fl->c.flc_flags |= FL_UNLOCK_PENDING;
			fl->fl_break_time = break_time;
		} else {
			if (fl->c.flc_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
				continue;
			fl->c.flc_flags |= FL_DOWNGRADE_PENDING;
			fl->fl_downgrade_time = break_time;
		}
		if (fl->fl_lmops->lm_break(fl))
			lease_modify(fl, F_UNLCK, &dispose);
	}

	if (list_empty(&ctx->flc_lease))
		goto out;

	if (mode & O_NONBLOCK) {
		error = -EWOULDBLOCK;
		goto out;
	}

restart: {
	fl = list_first_entry(&ctx->flc_lease, struct file_lease, c.flc_list);
	break_time = fl->fl_break_time;
	long wait = 1;
	if (break_time != 0) {
		wait = (long)(break_time - jiffies);
		if (wait <= 0)
			wait = 1;
	}
	locks_insert_block(&fl->c, &new_fl->c, leases_conflict);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);

	struct wait_queue_entry w;
	init_wait_entry(&w, 0);
	for (;;) {
		long r = prepare_to_wait_event(&new_fl->c.flc_wait, &w, TASK_INTERRUPTIBLE);
		if (list_empty_careful(&new_fl->c.flc_blocked_member)) {
			error = 1;
			break;
		}
		if (r) {
			error = (int)r;
			break;
		}
		wait = schedule_timeout(wait);
		if (!wait) {
			error = 0;
			break;
		}
	}
	finish_wait(&new_fl->c.flc_wait, &w);

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	locks_delete_block(&new_fl->c);
	if (error >= 0) {
		// Timed out: the deadline has passed for some lease.
		if (error == 0)
			time_out_leases(inode, &dispose);
		if (any_leases_conflict(inode, new_fl))
			goto restart;
		error = 0;
	}
}
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
free_lock:
	locks_free_lease(new_fl);
	return error;
}

void lease_get_mtime(struct inode *inode, struct timespec64 *time)
{
	bool has_lease = false;
	struct file_lock_context *ctx = locks_inode_context(inode);

	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		spin_lock(&ctx->flc_lock);
		struct file_lease *fl = list_first_entry_or_null(&ctx->flc_lease, struct file_lease, c.flc_list);
		if (fl && fl->c.flc_type == F_WRLCK)
			has_lease = true;
		spin_unlock(&ctx->flc_lock);
	}
	if (has_lease)
		*time = current_time(inode);
}

int fcntl_getlease(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	int type = F_UNLCK;
	LIST_HEAD(dispose);

	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		percpu_down_read(&file_rwsem);
		spin_lock(&ctx->flc_lock);
		time_out_leases(inode, &dispose);
		struct file_lease *fl;
		list_for_each_entry(fl, &ctx->flc_lease, c.flc_list) {
			if (fl->c.flc_file != filp)
				continue;
			type = target_leasetype(fl);
			break;
		}
		spin_unlock(&ctx->flc_lock);
		percpu_up_read(&file_rwsem);
		locks_dispose_list(&dispose);
	}
	return type;
}

int generic_setlease(struct file *filp, int arg, struct file_lease **flp, void **priv)
{
	switch (arg) {
	case F_UNLCK:
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		if (!(*flp)->fl_lmops->lm_break) {
			WARN_ON_ONCE(1);
			return -ENOLCK;
		}
		return generic_add_lease(filp, arg, flp, priv);
	default:
		return -EINVAL;
	}
}

int lease_register_notifier(struct notifier_block *nb)
{
	return srcu_notifier_chain_register(&lease_notifier_chain, nb);
}

void lease_unregister_notifier(struct notifier_block *nb)
{
	srcu_notifier_chain_unregister(&lease_notifier_chain, nb);
}

int kernel_setlease(struct file *filp, int arg, struct file_lease **lease, void **priv)
{
	if (lease && arg != F_UNLCK)
		srcu_notifier_call_chain(&lease_notifier_chain, (unsigned long)arg, lease);
	if (filp->f_op->setlease)
		return filp->f_op->setlease(filp, arg, lease, priv);
	return generic_setlease(filp, arg, lease, priv);
}

int vfs_setlease(struct file *filp, int arg, struct file_lease **lease, void **priv)
{
	struct inode *inode = file_inode(filp);
	struct mnt_idmap *idmap = filp->f_path.mnt->mnt_idmap;
	vfsuid_t vfsuid = make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid);

	if (vfsuid.val != current_cred()->fsuid.val && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = security_file_lock(filp, (unsigned int)arg);
	if (error)
		return error;
	return kernel_setlease(filp, arg, lease, priv);
}

int fcntl_setlease(unsigned int fd, struct file *filp, int arg)
{
	if (arg == F_UNLCK) {
		void *owner = filp;
		return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
	}
	return do_fcntl_add_lease(fd, filp, arg);
}

SYSCALL_DEFINE2(flock, unsigned int, fd, unsigned int, cmd)
{
	int type;

	if (cmd & LOCK_MAND) {
		pr_warn_once("%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support has been removed and the request ignored.\n",
			     get_current()->comm, get_current()->pid);
		return 0;
	}
	switch (cmd & ~(unsigned int)LOCK_NB) {
	case LOCK_SH:
		type = F_RDLCK;
		break;
	case LOCK_EX:
		type = F_WRLCK;
		break;
	case LOCK_UN:
		type = F_UNLCK;
		break;
	default:
		return -EINVAL;
	}

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	fd_guard g(f);
	struct file *filp = g.file();
	if (type != F_UNLCK && !(filp->f_mode & (FMODE_READ | FMODE_WRITE)))
		return -EBADF;

	struct file_lock fl;
	locks_init_lock(&fl);
	fl.c.flc_owner = filp;
	fl.c.flc_file = filp;
	fl.c.flc_pid = current_tgid();
	fl.c.flc_flags = FL_FLOCK;
	fl.c.flc_type = (unsigned char)type;
	fl.fl_end = OFFSET_MAX;
	int error = security_file_lock(filp, (unsigned int)type);
	if (error)
		return error;
	bool can_sleep = !(cmd & LOCK_NB);
	if (can_sleep)
		fl.c.flc_flags |= FL_SLEEP;
	if (filp->f_op->flock)
		error = filp->f_op->flock(filp, can_sleep ? F_SETLKW : F_SETLK, &fl);
	else
		error = locks_lock_inode_wait(file_inode(filp), &fl);
	locks_release_private(&fl);
	return error;
}

void lock_get_status(struct seq_file *f, struct file_lock_core *flc, loff_t id, const char *pfx,
		     int repeat)
{
	lock_get_status_ns(f, flc, id, pfx, repeat, task_active_pid_ns(get_current()));
}

constinit const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	int id = 0;

	if (!ctx)
		return;
	spin_lock(&ctx->flc_lock);
	__show_fd_locks(f, &ctx->flc_flock, &id, filp, files);
	__show_fd_locks(f, &ctx->flc_posix, &id, filp, files);
	__show_fd_locks(f, &ctx->flc_lease, &id, filp, files);
	spin_unlock(&ctx->flc_lock);
}

} // extern "C"

namespace {

constinit const struct ctl_table locks_sysctls[] = {
	{ .procname = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "lease-break-time", .data = &lease_break_time, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
};

} // namespace

extern "C" {

int init_fs_locks_sysctls(void)
{
	register_sysctl_init("fs", locks_sysctls);
	return 0;
}

int proc_locks_init(void)
{
	proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations,
				sizeof(struct locks_iterator), nullptr);
	return 0;
}

int filelock_init(void)
{
	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0,
					SLAB_PANIC, nullptr);
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0,
					   SLAB_PANIC, nullptr);
	filelease_cache = kmem_cache_create("file_lease_cache", sizeof(struct file_lease), 0,
					    SLAB_PANIC, nullptr);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		INIT_HLIST_HEAD(per_cpu_ptr(&file_lock_list, cpu));
		spin_lock_init(per_cpu_ptr(&file_lock_list_lock, cpu));
	}
	srcu_init_notifier_head(&lease_notifier_chain);
	return 0;
}

} // extern "C"

core_initcall(filelock_init);
fs_initcall(init_fs_locks_sysctls);
fs_initcall(proc_locks_init);
