// Open file objects: the "filp" cache, allocation under the system-wide file limit, taking
// references (also under RCU, where a freed object may already be reused), and the final
// release, which runs as task work on the way back to user mode, or in a worker for kernel
// threads and interrupt context, or at once for a caller that asks for it.
#include <orvex/eventpoll.h>
#include <orvex/cred.h>
#include <orvex/cdev.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/llist.h>
#include <orvex/mm.h>
#include <orvex/module.h>
#include <orvex/mount.h>
#include <orvex/percpu_counter.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/task_work.h>
#include <orvex/vmstat.h>
#include <orvex/workqueue.h>
#include <orvex/init.h>
#include <orvex/pagemap.h>
#include "internal.h"
#include "namei.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

// Services of other subsystems used here, until their headers have them.
extern "C" {
int fsnotify_file(struct file *file, unsigned int mask);
void locks_remove_file(struct file *file);
void file_f_owner_release(struct file *file);
}

namespace {

constexpr unsigned int FS_CLOSE_WRITE = 0x8;
constexpr unsigned int FS_CLOSE_NOWRITE = 0x10;
constexpr unsigned long NR_FILE = 8192;

struct backing_file {
	struct file file;
	struct path user_path;
};

struct backing_file *backing_file(struct file *f) { return container_of(f, struct backing_file, file); }

constinit struct llist_head delayed_fput_list = {};

void delayed_fput(struct work_struct *work);
DECLARE_DELAYED_WORK(delayed_fput_work, delayed_fput);

// The access mode plus one, masked: O_RDONLY reads, O_WRONLY writes, O_RDWR does both and
// the value 3 neither.
constexpr fmode_t open_flags_to_fmode(unsigned int flags)
{
	return ((flags + 1) & O_ACCMODE) | (flags & FMODE_NONOTIFY);
}
static_assert(open_flags_to_fmode(O_RDONLY) == FMODE_READ &&
	      open_flags_to_fmode(O_RDWR) == (FMODE_READ | FMODE_WRITE) && open_flags_to_fmode(3) == 0);

int init_file(struct file *f, unsigned int flags, const struct cred *cred)
{
	f->f_cred = get_cred(cred);
	int error = security_file_alloc(f);
	if (unlikely(error)) {
		put_cred(f->f_cred);
		return error;
	}
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	f->f_flags = flags;
	f->f_mode = open_flags_to_fmode(flags);
	// Published last: an RCU taker that sees a non-zero count sees a whole object.
	atomic_long_set_release(&f->f_count, 1);
	return 0;
}

void file_free(struct file *f)
{
	security_file_free(f);
	if (likely(!(f->f_mode & FMODE_NOACCOUNT)))
		percpu_counter_dec(&nr_files);
	put_cred(f->f_cred);
	if (unlikely(f->f_mode & FMODE_BACKING)) {
		path_put(&backing_file(f)->user_path);
		kfree(backing_file(f));
	} else {
		kmem_cache_free(filp_cachep, f);
	}
}

// Gives back the inode and mount access the open took.
void put_file_access(struct file *file)
{
	struct inode *inode = file->f_inode;

	if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
		BUG_ON(atomic_read(&inode->i_readcount) <= 0);
		atomic_dec(&inode->i_readcount);
	} else if (file->f_mode & FMODE_WRITER) {
		atomic_dec(&inode->i_writecount);
		mnt_put_write_access(file->f_path.mnt);
		if (unlikely(file->f_mode & FMODE_BACKING))
			mnt_put_write_access(backing_file(file)->user_path.mnt);
	}
}

// The release proper; an object that was never opened is only freed.
void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	fmode_t mode = file->f_mode;

	if (unlikely(!(mode & FMODE_OPENED)))
		goto out;
	if (!(mode & (FMODE_PATH | FMODE_NONOTIFY)))
		fsnotify_file(file, (mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
	eventpoll_release(file);
	locks_remove_file(file);
	security_file_release(file);
	if (unlikely(file->f_flags & FASYNC) && file->f_op->fasync)
		file->f_op->fasync(-1, file, 0);
	if (file->f_op->release)
		file->f_op->release(inode, file);
	file_f_owner_release(file);
	if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev != nullptr && !(mode & FMODE_PATH)))
		cdev_put((struct cdev *)inode->i_cdev);
	module_put(file->f_op->owner);
	put_file_access(file);
	dput(dentry);
	mntput(mnt);
out:
	file_free(file);
}

void ____fput(struct rcu_head *work) { __fput(container_of(work, struct file, f_task_work)); }

// Runs every release queued so far, in the order they were queued.
void run_delayed_fputs(void)
{
	struct llist_node *node = llist_reverse_order(llist_del_all(&delayed_fput_list));

	while (node) {
		struct llist_node *next = node->next;
		__fput(container_of(node, struct file, f_llist));
		node = next;
	}
}

void delayed_fput(struct work_struct *) { run_delayed_fputs(); }

struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fop,
			bool account)
{
	struct file *file = account ? alloc_empty_file((unsigned int)flags, current_cred()) :
				      alloc_empty_file_noaccount((unsigned int)flags, current_cred());
	if (IS_ERR(file))
		return file;
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = file->f_inode->i_mapping;
	if (file->f_mapping)
		file->f_wb_err = filemap_sample_wb_err(file->f_mapping);
	file->f_sb_err = errseq_sample(&path->dentry->d_sb->s_wb_err);
	if (fop->llseek)
		file->f_mode |= FMODE_LSEEK;
	if ((file->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
		file->f_mode |= FMODE_CAN_READ;
	if ((file->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
		file->f_mode |= FMODE_CAN_WRITE;
	file->f_op = fop;
	file->f_iocb_flags = iocb_flags(file);
	file->f_mode |= FMODE_OPENED;
	if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
		atomic_inc(&path->dentry->d_inode->i_readcount);
	return file;
}

struct file *alloc_file_pseudo_common(struct inode *inode, struct vfsmount *mnt, const char *name,
				      int flags, const struct file_operations *fops, bool account)
{
	struct qstr this_name = QSTR_INIT(name, (u32)strlen(name));
	struct path path;

	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_name);
	if (!path.dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	path.mnt = mntget(mnt);
	d_instantiate(path.dentry, inode);
	struct file *file = alloc_file(&path, flags, fops, account);
	if (IS_ERR(file)) {
		// The dentry took the caller's inode reference: give the caller a new one.
		ihold(inode);
		path_put(&path);
	}
	return file;
}

} // namespace

extern "C" {

constinit struct files_stat_struct files_stat = { 0, 0, NR_FILE };
constinit unsigned int sysctl_nr_open = 1024 * 1024;
constinit struct percpu_counter nr_files = {};
struct kmem_cache *filp_cachep;

unsigned int iocb_flags(struct file *file)
{
	unsigned int res = 0;

	if (file->f_flags & O_APPEND)
		res |= KIOCB_APPEND;
	if (file->f_flags & O_DIRECT)
		res |= KIOCB_DIRECT;
	if (file->f_flags & O_DSYNC)
		res |= KIOCB_DSYNC;
	if (file->f_flags & __O_SYNC)
		res |= KIOCB_SYNC;
	return res;
}

unsigned long get_max_files(void) { return files_stat.max_files; }

long get_nr_files(void) { return (long)percpu_counter_read_positive(&nr_files); }

int proc_nr_files(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos)
{
	files_stat.nr_files = (unsigned long)get_nr_files();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

struct file *alloc_empty_file(unsigned int flags, const struct cred *cred)
{
	static constinit long old_max = 0;

	// The exact sum is taken only at the limit, and privileged callers pass it.
	if ((unsigned long)get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		s64 sum = percpu_counter_sum_positive(&nr_files);
		if ((unsigned long)sum >= files_stat.max_files) {
			long approx = get_nr_files();
			if (approx > old_max) {
				pr_info("VFS: file-max limit %lu reached\n", get_max_files());
				old_max = approx;
			}
			return (struct file *)ERR_PTR(-ENFILE);
		}
	}
	struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (unlikely(!f))
		return (struct file *)ERR_PTR(-ENOMEM);
	int error = init_file(f, flags, cred);
	if (unlikely(error)) {
		kmem_cache_free(filp_cachep, f);
		return (struct file *)ERR_PTR(error);
	}
	percpu_counter_inc(&nr_files);
	return f;
}

struct file *alloc_empty_file_noaccount(unsigned int flags, const struct cred *cred)
{
	struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (unlikely(!f))
		return (struct file *)ERR_PTR(-ENOMEM);
	int error = init_file(f, flags, cred);
	if (unlikely(error)) {
		kmem_cache_free(filp_cachep, f);
		return (struct file *)ERR_PTR(error);
	}
	f->f_mode |= FMODE_NOACCOUNT;
	return f;
}

struct file *alloc_empty_backing_file(unsigned int flags, const struct cred *cred)
{
	struct backing_file *ff = (struct backing_file *)kzalloc(sizeof(*ff), GFP_KERNEL);
	if (unlikely(!ff))
		return (struct file *)ERR_PTR(-ENOMEM);
	int error = init_file(&ff->file, flags, cred);
	if (unlikely(error)) {
		kfree(ff);
		return (struct file *)ERR_PTR(error);
	}
	ff->file.f_mode |= FMODE_BACKING | FMODE_NOACCOUNT;
	return &ff->file;
}

struct path *backing_file_user_path(struct file *f) { return &backing_file(f)->user_path; }

struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name,
			       int flags, const struct file_operations *fops)
{
	return alloc_file_pseudo_common(inode, mnt, name, flags, fops, true);
}

struct file *alloc_file_pseudo_noaccount(struct inode *inode, struct vfsmount *mnt,
					 const char *name, int flags,
					 const struct file_operations *fops)
{
	return alloc_file_pseudo_common(inode, mnt, name, flags, fops, false);
}

struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops)
{
	struct file *f = alloc_file(&base->f_path, flags, fops, true);
	if (!IS_ERR(f)) {
		path_get(&f->f_path);
		f->f_mapping = base->f_mapping;
	}
	return f;
}

struct file *get_file(struct file *f)
{
	long prior = atomic_long_fetch_inc(&f->f_count);
	WARN_ONCE(!prior, "struct file::f_count incremented from zero; use-after-free condition present!\n");
	return f;
}

// A reference on the file in *f, or null for none, or -EAGAIN when the file went away or
// the slot changed while the reference was taken.
struct file *__get_file_rcu(struct file **f)
{
	struct file *file = __atomic_load_n(f, __ATOMIC_ACQUIRE);

	if (!file)
		return nullptr;
	if (unlikely(!atomic_long_inc_not_zero(&file->f_count)))
		return (struct file *)ERR_PTR(-EAGAIN);
	// The object is type-safe under RCU: it may have been freed and reused since the slot
	// was read. Only the same pointer still in the slot makes the reference good.
	if (likely(__atomic_load_n(f, __ATOMIC_ACQUIRE) == file))
		return file;
	fput(file);
	return (struct file *)ERR_PTR(-EAGAIN);
}

struct file *get_file_rcu(struct file **f)
{
	for (;;) {
		struct file *file = __get_file_rcu(f);
		if (!IS_ERR(file))
			return file;
	}
}

struct file *get_file_active(struct file **f)
{
	rcu_read_lock();
	struct file *file = __get_file_rcu(f);
	rcu_read_unlock();
	return IS_ERR(file) ? nullptr : file;
}

void fput(struct file *file)
{
	if (!atomic_long_dec_and_test(&file->f_count))
		return;
	if (unlikely(!(file->f_mode & (FMODE_BACKING | FMODE_OPENED)))) {
		file_free(file);
		return;
	}
	struct task_struct *task = get_current();
	if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
		init_task_work(&file->f_task_work, ____fput);
		if (!task_work_add(task, &file->f_task_work, TWA_RESUME))
			return;
		// Past its last task work: the task is exiting, a worker releases the file.
	}
	if (llist_add(&file->f_llist, &delayed_fput_list))
		queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &delayed_fput_work, 1);
}

void __fput_sync(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count))
		__fput(file);
}

// Runs what is waiting and then waits for a release the worker already took.
void flush_delayed_fput(void)
{
	run_delayed_fputs();
	flush_delayed_work(&delayed_fput_work);
}

void __init files_init(void)
{
	struct kmem_cache_args args = {};
	args.use_freeptr_offset = true;
	args.freeptr_offset = __builtin_offsetof(struct file, f_freeptr);
	filp_cachep = __kmem_cache_create_args("filp", sizeof(struct file), &args,
					       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT |
						       SLAB_TYPESAFE_BY_RCU);
	percpu_counter_init(&nr_files, 0, GFP_KERNEL);
}

// About 10% of the memory left after what the kernel already uses, in kilobytes (4 KiB
// pages), and never below NR_FILE.
void __init files_maxfiles_init(void)
{
	unsigned long pages = totalram_pages();
	unsigned long free = global_zone_page_state(NR_FREE_PAGES);
	unsigned long used = pages > free ? pages - free : 0;
	unsigned long reserve = min(used * 3 / 2, pages - 1);

	files_stat.max_files = max((pages - reserve) * 4 / 10, NR_FILE);
}

} // extern "C"

namespace {

constinit const unsigned int sysctl_nr_open_min = BITS_PER_LONG;
// The largest table whose bitmaps' sizes in bytes still fit an int, in whole longs.
constinit const unsigned int sysctl_nr_open_max = 2147483584;

constinit const struct ctl_table fs_stat_sysctls[] = {
	{ "file-nr", &files_stat, sizeof(files_stat), 0444, proc_nr_files, nullptr, nullptr,
	  nullptr },
	{ "file-max", &files_stat.max_files, sizeof(files_stat.max_files), 0644,
	  proc_doulongvec_minmax, nullptr, SYSCTL_LONG_ZERO, SYSCTL_LONG_MAX },
	{ "nr_open", &sysctl_nr_open, sizeof(unsigned int), 0644, proc_douintvec_minmax, nullptr,
	  (void *)&sysctl_nr_open_min, (void *)&sysctl_nr_open_max },
};

} // namespace

extern "C" int __init init_fs_stat_sysctls(void)
{
	register_sysctl_init("fs", fs_stat_sysctls);
	register_sysctl_mount_point("fs/binfmt_misc");
	return 0;
}
fs_initcall(init_fs_stat_sysctls);
