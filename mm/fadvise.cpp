// Access advice for open files: the readahead window's size and mode, reading a range in
// ahead of use, and dropping the clean cached pages of a range.
#include <orvex/errno.h>
#include <orvex/fadvise.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/pagemap.h>
#include <orvex/readahead.h>
#include <orvex/swap.h>
#include <orvex/syscalls.h>
#include <orvex/writeback.h>

extern "C" {
extern struct backing_dev_info noop_backing_dev_info;
}

// The device under an inode; inodes without a superblock use the no-op one.
static struct backing_dev_info *fadvise_inode_bdi(struct inode *inode)
{
	if (!inode || !inode->i_sb)
		return &noop_backing_dev_info;
	return inode->i_sb->s_bdi;
}

extern "C" {

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file_inode(file);
	struct address_space *mapping = file->f_mapping;

	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!mapping || len < 0)
		return -EINVAL;

	// Nothing is cached that advice could change: accept the valid values and do nothing.
	if ((inode->i_flags & S_DAX) || fadvise_inode_bdi(inode) == &noop_backing_dev_info) {
		if (advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE)
			return -EINVAL;
		return 0;
	}

	// The last byte, inclusive; a length of 0 or one that wraps reaches the largest offset.
	loff_t endbyte;
	if (!len || __builtin_add_overflow(offset, len, &endbyte))
		endbyte = LLONG_MAX;
	else
		endbyte--;

	switch (advice) {
	case POSIX_FADV_NORMAL:
		file->f_ra.ra_pages = VM_READAHEAD_PAGES;
		spin_lock(&file->f_lock);
		file->f_mode &= ~(FMODE_RANDOM | FMODE_NOREUSE);
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_RANDOM:
		spin_lock(&file->f_lock);
		file->f_mode |= FMODE_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_SEQUENTIAL:
		file->f_ra.ra_pages = 2 * VM_READAHEAD_PAGES;
		spin_lock(&file->f_lock);
		file->f_mode &= ~FMODE_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_WILLNEED: {
		// Every page the range touches, even partly.
		unsigned long start_index = (unsigned long)offset >> PAGE_SHIFT;
		unsigned long end_index = (unsigned long)endbyte >> PAGE_SHIFT;
		unsigned long nrpages = end_index - start_index + 1;
		if (!nrpages)
			nrpages = ~0UL;
		struct readahead_control rac = readahead_control_for(file, mapping, start_index);
		force_page_cache_ra(&rac, nrpages);
		break;
	}
	case POSIX_FADV_NOREUSE:
		spin_lock(&file->f_lock);
		file->f_mode |= FMODE_NOREUSE;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_DONTNEED: {
		// Dirty pages cannot go before they are written: start that, without waiting.
		__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);

		// Only whole pages go. The last page is dropped when the range ends on its last
		// byte or on the last byte of the file.
		unsigned long start_index =
		    (unsigned long)(offset + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long end_index = (unsigned long)endbyte >> PAGE_SHIFT;
		if ((endbyte & ~(loff_t)PAGE_MASK) != ~(loff_t)PAGE_MASK &&
		    endbyte != READ_ONCE(inode->i_size) - 1) {
			// Page 0 only partly covered: nothing at all.
			if (end_index == 0)
				break;
			end_index--;
		}
		if (end_index >= start_index) {
			unsigned long nr_failed = 0;

			// Folios still in this processor's add batch hold a reference that would
			// keep them; other processors' batches are flushed only when needed.
			lru_add_drain();
			mapping_try_invalidate(mapping, start_index, end_index, &nr_failed);
			if (nr_failed) {
				lru_add_drain_all();
				invalidate_mapping_pages(mapping, start_index, end_index);
			}
		}
		break;
	}
	default:
		return -EINVAL;
	}
	return 0;
}

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	if (file->f_op && file->f_op->fadvise)
		return file->f_op->fadvise(file, offset, len, advice);
	return generic_fadvise(file, offset, len, advice);
}

long ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	fd_guard f(fdget((unsigned int)fd));
	if (f.empty())
		return -EBADF;
	return vfs_fadvise(f.file(), offset, len, advice);
}

long ksys_readahead(int fd, loff_t offset, size_t count)
{
	fd_guard f(fdget((unsigned int)fd));
	if (f.empty() || !(f.file()->f_mode & FMODE_READ))
		return -EBADF;
	struct file *file = f.file();
	// Only files whose data the page cache holds: not pipes, sockets or devices.
	if (!file->f_mapping || !file->f_mapping->a_ops ||
	    (!S_ISREG(file_inode(file)->i_mode) && !S_ISBLK(file_inode(file)->i_mode)))
		return -EINVAL;
	return vfs_fadvise(file, offset, (loff_t)count, POSIX_FADV_WILLNEED);
}

} // extern "C"

SYSCALL_DEFINE4(fadvise64, int, fd, loff_t, offset, size_t, len, int, advice)
{
	return ksys_fadvise64_64(fd, offset, (loff_t)len, advice);
}

SYSCALL_DEFINE3(readahead, int, fd, loff_t, offset, size_t, count)
{
	return ksys_readahead(fd, offset, count);
}

// The full-width form of the call, kept for the tables that list it: the arguments as the
// registers hold them.
extern "C" long __x64_sys_fadvise64_64(const struct pt_regs *regs)
{
	return ksys_fadvise64_64((int)regs->di, (loff_t)regs->si, (loff_t)regs->dx, (int)regs->r10);
}
