// Descriptor tables: finding the lowest free descriptor, growing the table, publishing files
// in reserved descriptors, the lock-free lookup from descriptor to file, closing and
// duplicating descriptors, close-on-exec, close_range, and copying or dropping a table when
// a process forks or ends.
#include <orvex/bitops.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/find.h>
#include <orvex/fs_struct.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>

#undef pr_fmt
#define pr_fmt(fmt) fmt

namespace {

// The largest slot count whose pointer array stays below a signed 32-bit byte size.
constexpr unsigned int FDTABLE_MAX_SLOTS = 268435455;

// All ones when index < size, else 0, computed without a branch on index.
inline unsigned long array_index_mask_nospec(unsigned long index, unsigned long size)
{
	unsigned long mask;
	asm volatile("cmp %1,%2; sbb %0,%0" : "=r"(mask) : "g"(size), "r"(index) : "cc");
	return mask;
}

inline unsigned int bitbit_size(unsigned int nr)
{
	return (unsigned int)(BITS_TO_LONGS(BITS_TO_LONGS(nr)) * sizeof(long));
}

void free_fdtable(struct fdtable *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

void free_fdtable_rcu(struct rcu_head *rcu) { free_fdtable(container_of(rcu, struct fdtable, rcu)); }

// Copies the bitmaps of the first count descriptors and clears the rest of the new table's.
void copy_fd_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count)
{
	unsigned int cpy = count / BITS_PER_BYTE;
	unsigned int set = (nfdt->max_fds - count) / BITS_PER_BYTE;

	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset((char *)nfdt->open_fds + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset((char *)nfdt->close_on_exec + cpy, 0, set);
	unsigned int bits = count / BITS_PER_LONG;
	unsigned int words = (unsigned int)BITS_TO_LONGS(bits);
	memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, words * sizeof(long));
	if (bits % BITS_PER_LONG)
		nfdt->full_fds_bits[words - 1] &= (1UL << (bits % BITS_PER_LONG)) - 1;
	memset(nfdt->full_fds_bits + words, 0, bitbit_size(nfdt->max_fds) - words * sizeof(long));
}

void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
	BUG_ON(nfdt->max_fds < ofdt->max_fds);
	size_t cpy = ofdt->max_fds * sizeof(struct file *);
	size_t set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
	memcpy(nfdt->fd, ofdt->fd, cpy);
	memset((char *)nfdt->fd + cpy, 0, set);
	copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

struct fdtable *alloc_fdtable(unsigned int slots_wanted)
{
	unsigned long nr = 1;

	while (nr < slots_wanted)
		nr <<= 1;
	nr = ALIGN(nr, (unsigned long)BITS_PER_LONG);
	if (unlikely(nr > sysctl_nr_open)) {
		nr = sysctl_nr_open & ~(unsigned long)(BITS_PER_LONG - 1);
		if (nr < slots_wanted)
			return (struct fdtable *)ERR_PTR(-EMFILE);
	}
	if (unlikely(nr > FDTABLE_MAX_SLOTS))
		return (struct fdtable *)ERR_PTR(-EMFILE);

	struct fdtable *fdt = (struct fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL_ACCOUNT);
	if (!fdt)
		return (struct fdtable *)ERR_PTR(-ENOMEM);
	fdt->max_fds = (unsigned int)nr;
	fdt->fd = (struct file **)kvmalloc(nr * sizeof(struct file *), GFP_KERNEL_ACCOUNT);
	size_t bytes = max(2 * nr / BITS_PER_BYTE + bitbit_size((unsigned int)nr), 64UL);
	char *data = fdt->fd ? (char *)kvmalloc(bytes, GFP_KERNEL_ACCOUNT) : nullptr;
	if (!data) {
		kvfree(fdt->fd);
		kfree(fdt);
		return (struct fdtable *)ERR_PTR(-ENOMEM);
	}
	fdt->open_fds = (unsigned long *)data;
	fdt->close_on_exec = (unsigned long *)(data + nr / BITS_PER_BYTE);
	fdt->full_fds_bits = (unsigned long *)(data + 2 * nr / BITS_PER_BYTE);
	return fdt;
}

// Sleeps until the expansion under way ends; called and returns with file_lock held.
void wait_for_resize(struct files_struct *files) __requires_lock(files->file_lock)
{
	struct wait_queue_entry wait;

	init_wait_entry(&wait, 0);
	spin_unlock(&files->file_lock);
	for (;;) {
		prepare_to_wait(&files->resize_wait, &wait, TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(files->resize_in_progress))
			break;
		schedule();
	}
	finish_wait(&files->resize_wait, &wait);
	spin_lock(&files->file_lock);
}

// Makes slot nr exist: 0 when it did, 1 when the table was replaced (perhaps after
// sleeping, so the caller looks again), or a negative error.
int expand_files(struct files_struct *files, unsigned int nr) __requires_lock(files->file_lock)
{
	struct fdtable *fdt = files_fdtable(files);

	if (nr < fdt->max_fds)
		return 0;
	for (;;) {
		if (nr >= sysctl_nr_open)
			return -EMFILE;
		if (!files->resize_in_progress)
			break;
		wait_for_resize(files);
		if (nr < files_fdtable(files)->max_fds)
			return 1;
	}
	files->resize_in_progress = true;
	spin_unlock(&files->file_lock);
	struct fdtable *new_fdt = alloc_fdtable(nr + 1);
	// A lock-free fd_install that missed the flag finishes within a grace period.
	if (atomic_read(&files->count) > 1)
		synchronize_rcu();
	spin_lock(&files->file_lock);
	int ret = 1;
	if (IS_ERR(new_fdt)) {
		ret = (int)PTR_ERR(new_fdt);
	} else {
		struct fdtable *cur_fdt = files_fdtable(files);
		BUG_ON(new_fdt->max_fds < cur_fdt->max_fds);
		copy_fdtable(new_fdt, cur_fdt);
		rcu_assign_pointer(files->fdt, new_fdt);
		if (cur_fdt != &files->fdtab)
			call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
	}
	files->resize_in_progress = false;
	wake_up_all(&files->resize_wait);
	return ret;
}

inline void __set_close_on_exec(unsigned int fd, struct fdtable *fdt, bool set)
{
	if (set)
		__set_bit(fd, fdt->close_on_exec);
	else if (test_bit(fd, fdt->close_on_exec))
		__clear_bit(fd, fdt->close_on_exec);
}

inline void __set_open_fd(unsigned int fd, struct fdtable *fdt, bool set_cloexec)
{
	__set_bit(fd, fdt->open_fds);
	__set_close_on_exec(fd, fdt, set_cloexec);
	fd /= BITS_PER_LONG;
	if (!~fdt->open_fds[fd])
		__set_bit(fd, fdt->full_fds_bits);
}

inline void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->open_fds);
	__clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

inline bool fd_is_open(unsigned int fd, const struct fdtable *fdt) { return test_bit(fd, fdt->open_fds); }

unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
	unsigned int maxfd = fdt->max_fds;
	unsigned int maxbit = maxfd / BITS_PER_LONG;
	unsigned int bitbit = start / BITS_PER_LONG;

	bitbit = (unsigned int)find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_LONG;
	if (bitbit >= maxfd)
		return maxfd;
	if (bitbit > start)
		start = bitbit;
	return (unsigned int)find_next_zero_bit(fdt->open_fds, maxfd, start);
}

int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
	struct files_struct *files = get_current()->files;
	int error;

	spin_lock(&files->file_lock);
	for (;;) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int fd = max(start, files->next_fd);
		if (fd < fdt->max_fds)
			fd = find_next_fd(fdt, fd);
		error = -EMFILE;
		if (fd >= end)
			break;
		error = expand_files(files, fd);
		if (error < 0)
			break;
		if (error)
			continue;
		if (start <= files->next_fd)
			files->next_fd = fd + 1;
		__set_open_fd(fd, fdt, flags & O_CLOEXEC);
		error = (int)fd;
		if (unlikely(fdt->fd[fd])) {
			pr_warn("alloc_fd: slot %d not NULL!\n", fd);
			rcu_assign_pointer(fdt->fd[fd], nullptr);
		}
		break;
	}
	spin_unlock(&files->file_lock);
	return error;
}

void __put_unused_fd(struct files_struct *files, unsigned int fd) __requires_lock(files->file_lock)
{
	struct fdtable *fdt = files_fdtable(files);
	__clear_open_fd(fd, fdt);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

struct file *file_close_fd_locked(struct files_struct *files, unsigned int fd)
	__requires_lock(files->file_lock)
{
	struct fdtable *fdt = files_fdtable(files);

	if (fd >= fdt->max_fds)
		return nullptr;
	fd = (unsigned int)(fd & array_index_mask_nospec(fd, fdt->max_fds));
	struct file *file = fdt->fd[fd];
	if (file) {
		rcu_assign_pointer(fdt->fd[fd], nullptr);
		__put_unused_fd(files, fd);
	}
	return file;
}

// The lock-free lookup: a referenced file of the table, or null; mask names the refused
// mode bits.
struct file *__fget_files_rcu(struct files_struct *files, unsigned int fd, fmode_t mask)
{
	for (;;) {
		struct fdtable *fdt = rcu_dereference_raw(files->fdt);
		unsigned long nospec = array_index_mask_nospec(fd, fdt->max_fds);
		struct file **fdentry = fdt->fd + (fd & nospec);
		struct file *file = (struct file *)((unsigned long)rcu_dereference_raw(*fdentry) & nospec);
		if (unlikely(!file))
			return nullptr;
		if (unlikely(!atomic_long_inc_not_zero(&file->f_count)))
			continue;
		// The object may have been reused for another file since the slot was read, or
		// the table replaced: only the same file in the same table counts.
		if (unlikely(file != __atomic_load_n(fdentry, __ATOMIC_ACQUIRE) ||
			     __atomic_load_n(&files->fdt, __ATOMIC_ACQUIRE) != fdt)) {
			fput(file);
			continue;
		}
		if (unlikely(file->f_mode & mask)) {
			fput(file);
			return nullptr;
		}
		return file;
	}
}

struct file *__fget_files(struct files_struct *files, unsigned int fd, fmode_t mask)
{
	rcu_read_lock();
	struct file *file = __fget_files_rcu(files, fd, mask);
	rcu_read_unlock();
	return file;
}

struct file *__fget(unsigned int fd, fmode_t mask) { return __fget_files(get_current()->files, fd, mask); }

struct file *__fget_task(struct task_struct *task, unsigned int fd)
{
	struct file *file = nullptr;

	task_lock(task);
	if (task->files)
		file = __fget_files(task->files, fd, 0);
	task_unlock(task);
	return file;
}

// The handle of fdget: without a reference when nobody else shares the table.
unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = get_current()->files;

	if (likely(atomic_read(&files->count) == 1)) {
		struct file *file = files_lookup_fd_raw(files, fd);
		if (!file || unlikely(file->f_mode & mask))
			return 0;
		return (unsigned long)file;
	}
	struct file *file = __fget_files(files, fd, mask);
	return file ? (unsigned long)file | FDPUT_FPUT : 0;
}

bool file_needs_f_pos_lock(struct file *file)
{
	if (!(file->f_mode & FMODE_ATOMIC_POS))
		return false;
	return atomic_long_read(&file->f_count) > 1 || file->f_op->iterate_shared;
}

int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
	__releases_lock(files->file_lock)
{
	struct fdtable *fdt = files_fdtable(files);
	fd = (unsigned int)(fd & array_index_mask_nospec(fd, fdt->max_fds));
	struct file *tofree = fdt->fd[fd];
	// Reserved by an open that has not installed its file yet.
	if (!tofree && fd_is_open(fd, fdt)) {
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file(file);
	rcu_assign_pointer(fdt->fd[fd], file);
	__set_open_fd(fd, fdt, flags & O_CLOEXEC);
	spin_unlock(&files->file_lock);
	if (tofree)
		filp_close(tofree, files);
	return (int)fd;
}

// Counts the descriptors to copy: through the highest open one (or, when it lies in the
// punch hole, the highest open one below it), rounded up to whole words, at least 64.
unsigned int sane_fdtable_size(struct fdtable *fdt, struct fd_range *punch_hole)
{
	unsigned int last = (unsigned int)find_last_bit(fdt->open_fds, fdt->max_fds);

	if (last == fdt->max_fds)
		return NR_OPEN_DEFAULT;
	if (punch_hole && punch_hole->to >= last && punch_hole->from <= last) {
		last = (unsigned int)find_last_bit(fdt->open_fds, punch_hole->from);
		if (last == punch_hole->from)
			return NR_OPEN_DEFAULT;
	}
	return ALIGN(last + 1, (unsigned int)BITS_PER_LONG);
}

void close_files(struct files_struct *files)
{
	// Nobody else can reach the table any more: no lock.
	struct fdtable *fdt = rcu_dereference_raw(files->fdt);
	unsigned int i, j = 0;

	for (;;) {
		i = j * BITS_PER_LONG;
		if (i >= fdt->max_fds)
			break;
		unsigned long set = fdt->open_fds[j++];
		while (set) {
			if (set & 1) {
				struct file *file = __atomic_exchange_n(&fdt->fd[i], nullptr, __ATOMIC_ACQ_REL);
				if (file) {
					filp_close(file, files);
					cond_resched();
				}
			}
			i++;
			set >>= 1;
		}
	}
}

// Closes [fd, max_fd]: each file is closed with the lock dropped.
void __range_close(struct files_struct *files, unsigned int fd, unsigned int max_fd)
{
	spin_lock(&files->file_lock);
	unsigned int n = files_fdtable(files)->max_fds;
	max_fd = min(max_fd, n - 1);
	for (; fd <= max_fd; fd++) {
		struct file *file = file_close_fd_locked(files, fd);
		if (file) {
			spin_unlock(&files->file_lock);
			filp_close(file, files);
			cond_resched();
			spin_lock(&files->file_lock);
		} else if (need_resched()) {
			spin_unlock(&files->file_lock);
			cond_resched();
			spin_lock(&files->file_lock);
		}
	}
	spin_unlock(&files->file_lock);
}

void __range_cloexec(struct files_struct *files, unsigned int fd, unsigned int max_fd)
{
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (fdt->max_fds && fd < fdt->max_fds) {
		max_fd = min(max_fd, fdt->max_fds - 1);
		for (; fd <= max_fd; fd++)
			__set_bit(fd, fdt->close_on_exec);
	}
	spin_unlock(&files->file_lock);
}

} // namespace

extern "C" {

struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = init_files.close_on_exec_init,
		.open_fds = init_files.open_fds_init,
		.full_fds_bits = init_files.full_fds_bits_init,
		.rcu = {},
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = { 0 },
	.open_fds_init = { 0 },
	.full_fds_bits_init = { 0 },
	.fd_array = {},
};

struct file *files_lookup_fd_raw(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = rcu_dereference_raw(files->fdt);
	unsigned long mask = array_index_mask_nospec(fd, fdt->max_fds);
	struct file *file = rcu_dereference_raw(fdt->fd[fd & mask]);
	return (struct file *)((unsigned long)file & mask);
}

struct files_struct *dup_fd(struct files_struct *oldf, struct fd_range *punch_hole)
{
	struct files_struct *newf =
		(struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return (struct files_struct *)ERR_PTR(-ENOMEM);
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	newf->resize_in_progress = false;
	init_waitqueue_head(&newf->resize_wait);
	newf->next_fd = 0;
	struct fdtable *new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->full_fds_bits = newf->full_fds_bits_init;
	new_fdt->fd = &newf->fd_array[0];

	spin_lock(&oldf->file_lock);
	struct fdtable *old_fdt = files_fdtable(oldf);
	unsigned int open_files = sane_fdtable_size(old_fdt, punch_hole);
	// The old table may grow while the lock is dropped for the allocation.
	while (unlikely(open_files > new_fdt->max_fds)) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			free_fdtable(new_fdt);
		new_fdt = alloc_fdtable(open_files);
		if (IS_ERR(new_fdt)) {
			kmem_cache_free(files_cachep, newf);
			return (struct files_struct *)new_fdt;
		}
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = sane_fdtable_size(old_fdt, punch_hole);
	}

	copy_fd_bitmaps(new_fdt, old_fdt, open_files);
	struct file **old_fds = old_fdt->fd, **new_fds = new_fdt->fd;
	for (unsigned int i = 0; i < open_files; i++) {
		struct file *f = *old_fds++;
		if (f) {
			get_file(f);
		} else {
			// A descriptor reserved in the parent stays with the parent's opener.
			__clear_open_fd(i, new_fdt);
		}
		rcu_assign_pointer(*new_fds++, f);
	}
	spin_unlock(&oldf->file_lock);
	memset(new_fds, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
	rcu_assign_pointer(newf->fdt, new_fdt);
	return newf;
}

void put_files_struct(struct files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	close_files(files);
	struct fdtable *fdt = rcu_dereference_raw(files->fdt);
	if (fdt != &files->fdtab)
		free_fdtable(fdt);
	kmem_cache_free(files_cachep, files);
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;

	if (!files)
		return;
	task_lock(tsk);
	tsk->files = nullptr;
	task_unlock(tsk);
	put_files_struct(files);
}

int __get_unused_fd_flags(unsigned int flags, unsigned long nofile)
{
	return alloc_fd(0, (unsigned int)min(nofile, (unsigned long)~0U), flags);
}

int get_unused_fd_flags(unsigned int flags) { return __get_unused_fd_flags(flags, rlimit(RLIMIT_NOFILE)); }

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = get_current()->files;
	spin_guard guard(&files->file_lock);
	__put_unused_fd(files, fd);
}

void fd_install(unsigned int fd, struct file *file)
{
	struct files_struct *files = get_current()->files;

	if (WARN_ON_ONCE(file->f_mode & FMODE_BACKING))
		return;
	rcu_read_lock();
	if (unlikely(READ_ONCE(files->resize_in_progress))) {
		rcu_read_unlock();
		spin_guard guard(&files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		BUG_ON(fdt->fd[fd] != nullptr);
		rcu_assign_pointer(fdt->fd[fd], file);
		return;
	}
	// Pairs with the barrier of a table switch.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	struct fdtable *fdt = rcu_dereference(files->fdt);
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
	rcu_read_unlock();
}

struct file *file_close_fd(unsigned int fd)
{
	struct files_struct *files = get_current()->files;
	spin_guard guard(&files->file_lock);
	return file_close_fd_locked(files, fd);
}

int close_fd(unsigned int fd)
{
	struct files_struct *files = get_current()->files;
	struct file *file = file_close_fd(fd);

	if (!file)
		return -EBADF;
	return filp_close(file, files);
}

struct file *fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }
struct file *fget_raw(unsigned int fd) { return __fget(fd, 0); }
struct file *fget_task(struct task_struct *task, unsigned int fd) { return __fget_task(task, fd); }

struct file *lookup_fdget_rcu(unsigned int fd)
{
	return __fget_files_rcu(get_current()->files, fd, 0);
}

struct file *task_lookup_fdget_rcu(struct task_struct *task, unsigned int fd)
{
	struct file *file = nullptr;

	task_lock(task);
	if (task->files)
		file = __fget_files_rcu(task->files, fd, 0);
	task_unlock(task);
	return file;
}

struct file *task_lookup_next_fdget_rcu(struct task_struct *task, unsigned int *ret_fd)
{
	struct file *file = nullptr;
	unsigned int fd = *ret_fd;

	task_lock(task);
	struct files_struct *files = task->files;
	if (files) {
		for (; fd < files_fdtable(files)->max_fds; fd++) {
			file = __fget_files_rcu(files, fd, 0);
			if (file)
				break;
		}
	}
	task_unlock(task);
	*ret_fd = fd;
	return file;
}

unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FMODE_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

unsigned long __fdget_pos(unsigned int fd) __no_lock_analysis
{
	unsigned long v = __fdget(fd);
	struct file *file = (struct file *)(v & ~3UL);

	if (file && file_needs_f_pos_lock(file)) {
		v |= FDPUT_POS_UNLOCK;
		mutex_lock(&file->f_pos_lock);
	}
	return v;
}

void __f_unlock_pos(struct file *f) __no_lock_analysis { mutex_unlock(&f->f_pos_lock); }

bool get_close_on_exec(unsigned int fd)
{
	struct files_struct *files = get_current()->files;
	rcu_read_lock();
	struct fdtable *fdt = files_fdtable(files);
	bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
	rcu_read_unlock();
	return res;
}

void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = get_current()->files;
	spin_guard guard(&files->file_lock);
	__set_close_on_exec(fd, files_fdtable(files), flag != 0);
}

int replace_fd(unsigned int fd, struct file *file, unsigned int flags) __no_lock_analysis
{
	struct files_struct *files = get_current()->files;

	if (!file)
		return close_fd(fd);
	if (fd >= rlimit(RLIMIT_NOFILE))
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = expand_files(files, fd);
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err;
	}
	err = do_dup2(files, file, fd, flags);
	return err < 0 ? err : 0;
}

int receive_fd(struct file *file, int *ufd, unsigned int o_flags)
{
	int error = security_file_receive(file);
	if (error)
		return error;
	int new_fd = get_unused_fd_flags(o_flags);
	if (new_fd < 0)
		return new_fd;
	if (ufd) {
		int v = new_fd;
		if (copy_to_user(user_ptr<void>((unsigned long)ufd), &v, sizeof(v))) {
			put_unused_fd((unsigned int)new_fd);
			return -EFAULT;
		}
	}
	fd_install((unsigned int)new_fd, get_file(file));
	// Sockets come with the socket layer: no socket owner to update yet.
	return new_fd;
}

int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags)
{
	int error = security_file_receive(file);
	if (error)
		return error;
	error = replace_fd((unsigned int)new_fd, file, o_flags);
	return error ? error : new_fd;
}

int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags) __no_lock_analysis
{
	struct files_struct *files = get_current()->files;

	if ((flags & ~(int)O_CLOEXEC) != 0)
		return -EINVAL;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if (newfd >= rlimit(RLIMIT_NOFILE))
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = expand_files(files, newfd);
	struct file *file = files_lookup_fd_raw(files, oldfd);
	if (unlikely(!file) || unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		if (!file || err == -EMFILE)
			return -EBADF;
		return err;
	}
	return do_dup2(files, file, newfd, (unsigned int)flags);
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
	unsigned long nofile = rlimit(RLIMIT_NOFILE);

	if (from >= nofile)
		return -EINVAL;
	int err = alloc_fd(from, (unsigned int)min(nofile, (unsigned long)~0U), flags);
	if (err >= 0)
		fd_install((unsigned int)err, get_file(file));
	return err;
}

int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
	struct task_struct *me = get_current();
	struct files_struct *cur_fds = me->files, *fds = nullptr;

	if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
		return -EINVAL;
	if (fd > max_fd)
		return -EINVAL;
	if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&cur_fds->count) > 1) {
		struct fd_range range = { fd, max_fd }, *punch_hole = &range;
		// Descriptors only marked are copied as they are.
		if (flags & CLOSE_RANGE_CLOEXEC)
			punch_hole = nullptr;
		fds = dup_fd(cur_fds, punch_hole);
		if (IS_ERR(fds))
			return (int)PTR_ERR(fds);
		// The ranges below work on the copy, which is made the task's table at the end.
		task_lock(me);
		me->files = fds;
		task_unlock(me);
	}
	if (flags & CLOSE_RANGE_CLOEXEC)
		__range_cloexec(me->files, fd, max_fd);
	else
		__range_close(me->files, fd, max_fd);
	if (fds)
		put_files_struct(cur_fds);
	return 0;
}

void do_close_on_exec(struct files_struct *files)
{
	spin_lock(&files->file_lock);
	for (unsigned int i = 0;; i++) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int fd = i * BITS_PER_LONG;
		if (fd >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = fdt->fd[fd];
			if (!file)
				continue;
			rcu_assign_pointer(fdt->fd[fd], nullptr);
			__put_unused_fd(files, fd);
			spin_unlock(&files->file_lock);
			filp_close(file, files);
			cond_resched();
			spin_lock(&files->file_lock);
			// The table may have grown meanwhile.
			fdt = files_fdtable(files);
		}
	}
	spin_unlock(&files->file_lock);
}

int iterate_fd(struct files_struct *files, unsigned int n,
	       int (*f)(const void *, struct file *, unsigned int), const void *p)
{
	int res = 0;

	if (!files)
		return 0;
	spin_guard guard(&files->file_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
		struct file *file = fdt->fd[n];
		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	return res;
}

} // extern "C"

SYSCALL_DEFINE3(dup3, unsigned int, oldfd, unsigned int, newfd, int, flags)
{
	return ksys_dup3(oldfd, newfd, flags);
}

SYSCALL_DEFINE2(dup2, unsigned int, oldfd, unsigned int, newfd)
{
	if (unlikely(newfd == oldfd)) {
		rcu_read_lock();
		struct file *file = files_lookup_fd_raw(get_current()->files, oldfd);
		rcu_read_unlock();
		return file ? (long)oldfd : -EBADF;
	}
	return ksys_dup3(oldfd, newfd, 0);
}

SYSCALL_DEFINE1(dup, unsigned int, fildes)
{
	struct file *file = fget_raw(fildes);

	if (!file)
		return -EBADF;
	int ret = get_unused_fd_flags(0);
	if (ret >= 0)
		fd_install((unsigned int)ret, file);
	else
		fput(file);
	return ret;
}
