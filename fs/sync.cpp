// Writing dirty data to stable storage on request: the whole system (sync and the emergency
// sync), one filesystem (syncfs, and sync_filesystem for unmount, freeze and remount), one
// file (fsync, fdatasync) and a byte range (sync_file_range); and the pins that process
// accounting hangs on a mount so that an unmount first asks it to let go.
#define pr_fmt(fmt) fmt
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/file.h>
#include <orvex/fs_pin.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/syscalls.h>
#include <orvex/workqueue.h>
#include "internal.h"
#include "mount.h"

// Services of inode writeback and the block layer.
extern "C" {
void writeback_inodes_sb(struct super_block *sb, int reason);
void sync_inodes_sb(struct super_block *sb);
void wakeup_flusher_threads(int reason);
void __mark_inode_dirty(struct inode *inode, int flags);
void mnt_pin_kill(struct mount *m);
int sync_blockdev_nowait(struct block_device *bdev);
void sync_bdevs(bool wait);
}

namespace {

constexpr int WB_REASON_SYNC = 4;
constexpr unsigned int SYNC_FILE_RANGE_WAIT_BEFORE = 1;
constexpr unsigned int SYNC_FILE_RANGE_WRITE = 2;
constexpr unsigned int SYNC_FILE_RANGE_WAIT_AFTER = 4;
constexpr unsigned int VALID_FLAGS = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
				     SYNC_FILE_RANGE_WAIT_AFTER;
constexpr int WB_SYNC_NONE = 0, WB_SYNC_ALL = 1;
constexpr loff_t LLONG_MAX_ = 0x7fffffffffffffffLL;

DEFINE_SPINLOCK(pin_lock);

void sync_inodes_one_sb(struct super_block *sb, void *)
{
	if (!sb_rdonly(sb))
		sync_inodes_sb(sb);
}

void sync_fs_one_sb(struct super_block *sb, void *arg)
{
	if (!sb_rdonly(sb) && !(sb->s_iflags & SB_I_SKIP_SYNC) && sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, *(int *)arg);
}

void do_sync_work(struct work_struct *work)
{
	int nowait = 0;

	// Twice: inodes and pages locked the first time are caught the second.
	for (int pass = 0; pass < 2; pass++) {
		iterate_supers(sync_inodes_one_sb, nullptr);
		iterate_supers(sync_fs_one_sb, &nowait);
		sync_bdevs(false);
	}
	pr_info("Emergency Sync complete\n");
	kfree(work);
}

int do_fsync(unsigned int fd, int datasync)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	fd_guard g(f);
	return vfs_fsync(g.file(), datasync);
}

} // namespace

extern "C" {

int sync_filesystem(struct super_block *sb)
{
	int ret;

	// The caller's hold of s_umount keeps the read-only state from changing.
	if (sb_rdonly(sb))
		return 0;
	// A first pass that only starts writeback lets simple filesystems submit their
	// buffers in bulk before the waiting pass.
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	if (sb->s_op->sync_fs) {
		ret = sb->s_op->sync_fs(sb, 0);
		if (ret)
			return ret;
	}
	ret = sb->s_bdev ? sync_blockdev_nowait(sb->s_bdev) : 0;
	if (ret)
		return ret;
	sync_inodes_sb(sb);
	if (sb->s_op->sync_fs) {
		ret = sb->s_op->sync_fs(sb, 1);
		if (ret)
			return ret;
	}
	return sb->s_bdev ? sync_blockdev(sb->s_bdev) : 0;
}

void ksys_sync(void)
{
	int nowait = 0, wait = 1;

	wakeup_flusher_threads(WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	sync_bdevs(false);
	sync_bdevs(true);
}

void emergency_sync(void)
{
	auto *work = (struct work_struct *)kmalloc(sizeof(struct work_struct), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_sync_work);
		queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
	}
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping ? file->f_mapping->host : file->f_inode;

	if (!file->f_op->fsync)
		return -EINVAL;
	// Only the lazily written times are dirty: a full sync must write them too.
	if (!datasync && (inode->i_state & I_DIRTY_TIME))
		__mark_inode_dirty(inode, (int)I_DIRTY_SYNC);
	return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX_, datasync); }

int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags)
{
	int ret;
	loff_t endbyte;

	if (flags & ~VALID_FLAGS)
		return -EINVAL;
	endbyte = (loff_t)((u64)offset + (u64)nbytes);
	if ((s64)offset < 0 || (s64)endbyte < 0 || endbyte < offset)
		return -EINVAL;
	if (nbytes == 0)
		endbyte = LLONG_MAX_;
	else
		endbyte--; // inclusive

	umode_t i_mode = file_inode(file)->i_mode;
	if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode))
		return -ESPIPE;

	struct address_space *mapping = file->f_mapping;
	ret = 0;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		ret = file_fdatawait_range(file, offset, endbyte);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		int sync_mode = (flags & VALID_FLAGS) == VALID_FLAGS ? WB_SYNC_ALL : WB_SYNC_NONE;
		ret = mapping ? __filemap_fdatawrite_range(mapping, offset, endbyte, sync_mode) : 0;
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		ret = file_fdatawait_range(file, offset, endbyte);
	return ret;
}

int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	fd_guard g(f);
	return sync_file_range(g.file(), offset, nbytes, flags);
}

SYSCALL_DEFINE0(sync)
{
	ksys_sync();
	return 0;
}

SYSCALL_DEFINE1(syncfs, int, fd)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	fd_guard g(f);
	struct file *file = g.file();
	struct super_block *sb = file->f_path.dentry->d_sb;

	down_read(&sb->s_umount);
	int ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	// Each descriptor sees each writeback error of the filesystem once.
	int ret2 = errseq_check_and_advance(&sb->s_wb_err, &file->f_sb_err);
	return ret ? ret : ret2;
}

SYSCALL_DEFINE1(fsync, unsigned int, fd) { return do_fsync(fd, 0); }
SYSCALL_DEFINE1(fdatasync, unsigned int, fd) { return do_fsync(fd, 1); }

SYSCALL_DEFINE4(sync_file_range, int, fd, loff_t, offset, loff_t, nbytes, unsigned int, flags)
{
	return ksys_sync_file_range(fd, offset, nbytes, flags);
}

// ---- Pins ----

void pin_remove(struct fs_pin *pin)
{
	spin_lock(&pin_lock);
	if (!hlist_unhashed(&pin->m_list))
		hlist_del_init(&pin->m_list);
	if (!hlist_unhashed(&pin->s_list))
		hlist_del_init(&pin->s_list);
	spin_unlock(&pin_lock);
	spin_lock_irq(&pin->wait.lock);
	pin->done = 1;
	__wake_up_locked(&pin->wait, TASK_NORMAL, 1);
	spin_unlock_irq(&pin->wait.lock);
}

void pin_insert(struct fs_pin *pin, struct vfsmount *m)
{
	spin_lock(&pin_lock);
	hlist_add_head(&pin->s_list, &m->mnt_sb->s_pins);
	hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
	spin_unlock(&pin_lock);
}

void pin_kill(struct fs_pin *p)
{
	if (!p)
		return;
	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = autoremove_wake_function;

	spin_lock_irq(&p->wait.lock);
	if (likely(!p->done)) {
		p->done = -1;
		spin_unlock_irq(&p->wait.lock);
		p->kill(p);
		return;
	}
	if (p->done > 0) {
		spin_unlock_irq(&p->wait.lock);
		return;
	}
	// Another thread is killing it: wait for the owner's pin_remove.
	spin_unlock_irq(&p->wait.lock);
	for (;;) {
		prepare_to_wait(&p->wait, &wait, TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(p->done) > 0)
			break;
		schedule();
	}
	finish_wait(&p->wait, &wait);
}

void mnt_pin_kill(struct mount *m)
{
	for (;;) {
		struct hlist_node *p = READ_ONCE(m->mnt_pins.first);
		if (!p)
			break;
		pin_kill(hlist_entry(p, struct fs_pin, m_list));
	}
}

void group_pin_kill(struct hlist_head *head)
{
	for (;;) {
		struct hlist_node *q = READ_ONCE(head->first);
		if (!q)
			break;
		pin_kill(hlist_entry(q, struct fs_pin, s_list));
	}
}

} // extern "C"
