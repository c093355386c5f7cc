// copy_file_range: the checks every copy between two files passes, the filesystem's own copy
// or range sharing when it has one, and the in-kernel splice that copies otherwise. Clone and
// dedupe: the checks and the preparation (range rules, write-back, the byte comparison of a
// dedupe) that a filesystem sharing storage between files builds its remap_file_range on.
#include <orvex/splice.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/file.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/security.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include "namei.h"

namespace {

constexpr int READ = 0, WRITE = 1;
constexpr loff_t DEDUPE_MAX = 0x40000000; // one request shares at most 1 GiB

inline loff_t isize(const struct inode *inode) { return READ_ONCE(inode->i_size); }

// The range rules of a clone or dedupe; *req_count may come back shorter.
int generic_remap_checks(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			 loff_t *req_count, unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in), *inode_out = file_inode(file_out);
	u64 blkmask = (1U << inode_out->i_blkbits) - 1;
	loff_t count = *req_count;
	loff_t size_in = isize(inode_in);
	loff_t bcount;

	// Whole blocks on both sides, and no wrap past the largest offset.
	if ((u64)pos_in & blkmask || (u64)pos_out & blkmask)
		return -EINVAL;
	if (pos_in + count < pos_in || pos_out + count < pos_out)
		return -EINVAL;
	// Dedupe compares what both files hold.
	if (remap_flags & REMAP_FILE_DEDUP) {
		loff_t size_out = isize(inode_out);
		if (pos_in >= size_in || pos_in + count > size_in || pos_out >= size_out ||
		    pos_out + count > size_out)
			return -EINVAL;
	}
	if (pos_in >= size_in)
		return -EINVAL;
	count = min(count, size_in - pos_in);
	int ret = generic_write_check_limits(file_out, pos_out, &count);
	if (ret)
		return ret;
	// A range ending at the end of the input may take its partial last block whole; any
	// other is cut to whole blocks.
	if (pos_in + count == size_in &&
	    (!(remap_flags & REMAP_FILE_DEDUP) || pos_out + count == isize(inode_out))) {
		bcount = (loff_t)ALIGN((u64)size_in, blkmask + 1) - pos_in;
	} else {
		if (!IS_ALIGNED((u64)count, blkmask + 1))
			count = (loff_t)ALIGN_DOWN((u64)count, blkmask + 1);
		bcount = count;
	}
	// Within one file the two ranges must not overlap.
	if (inode_in == inode_out && pos_out + bcount > pos_in && pos_out < pos_in + bcount)
		return -EINVAL;
	if (*req_count != count) {
		if (!(remap_flags & REMAP_FILE_CAN_SHORTEN))
			return -EINVAL;
		*req_count = count;
	}
	return 0;
}

// The folio holding byte pos of the file, read through the page cache.
struct folio *remap_read_folio(struct inode *inode, loff_t pos)
{
	return read_cache_folio(inode->i_mapping, (unsigned long)(pos >> PAGE_SHIFT), nullptr, nullptr);
}

// Two folios locked in index order; one lock when they are the same folio.
void lock_two_folios(struct folio *a, struct folio *b)
{
	if (a == b) {
		folio_lock(a);
		return;
	}
	if (a->index > b->index)
		swap(a, b);
	folio_lock(a);
	folio_lock(b);
}

void unlock_two_folios(struct folio *a, struct folio *b)
{
	folio_unlock(a);
	if (a != b)
		folio_unlock(b);
}

// Compares the two ranges page by page through the page cache: *same says whether they
// hold the same bytes; 0 or a negative errno.
int dedupe_compare(struct inode *src, loff_t src_pos, struct inode *dst, loff_t dst_pos,
		   loff_t len, bool *same)
{
	*same = true;
	while (len) {
		loff_t src_left = PAGE_SIZE - (src_pos & (PAGE_SIZE - 1));
		loff_t dst_left = PAGE_SIZE - (dst_pos & (PAGE_SIZE - 1));
		loff_t step = min(min(src_left, dst_left), len);
		if (step <= 0)
			return -EINVAL;
		struct folio *sf = remap_read_folio(src, src_pos);
		if (IS_ERR(sf))
			return (int)PTR_ERR(sf);
		struct folio *df = remap_read_folio(dst, dst_pos);
		if (IS_ERR(df)) {
			folio_put(sf);
			return (int)PTR_ERR(df);
		}
		lock_two_folios(sf, df);
		// A folio truncated or invalidated meanwhile counts as different.
		bool differ = !folio_test_uptodate(sf) || !folio_test_uptodate(df) ||
			      sf->mapping != src->i_mapping || df->mapping != dst->i_mapping;
		if (!differ) {
			const u8 *a = (const u8 *)folio_address(sf) + (src_pos - folio_pos(sf));
			const u8 *b = (const u8 *)folio_address(df) + (dst_pos - folio_pos(df));
			differ = memcmp(a, b, (size_t)step) != 0;
		}
		unlock_two_folios(sf, df);
		folio_put(df);
		folio_put(sf);
		if (differ) {
			*same = false;
			return 0;
		}
		src_pos += step;
		dst_pos += step;
		len -= step;
	}
	return 0;
}

// The caller may share storage into the destination: privileged, open for writing, the
// owner, or allowed to write it.
bool may_dedupe_file(struct file *file)
{
	struct mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
	struct inode *inode = file_inode(file);

	if (capable(CAP_SYS_ADMIN))
		return true;
	if (file->f_mode & FMODE_WRITE)
		return true;
	vfsuid_t owner = make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid);
	if (vfsuid_valid(owner) && owner.val == current_cred()->fsuid.val)
		return true;
	return inode_permission(idmap, inode, MAY_WRITE) == 0;
}

} // namespace

extern "C" {

int generic_file_rw_checks(struct file *file_in, struct file *file_out)
{
	struct inode *inode_in = file_inode(file_in), *inode_out = file_inode(file_out);

	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) ||
	    (file_out->f_flags & O_APPEND))
		return -EBADF;
	return 0;
}

int remap_verify_area(struct file *file, loff_t pos, loff_t len, bool write)
{
	if (unlikely(pos < 0 || len < 0))
		return -EINVAL;
	if (unlikely(pos + len < pos))
		return -EINVAL;
	// Content-permission watchers come with file notification: none is asked yet.
	return security_file_permission(file, write ? MAY_WRITE : MAY_READ);
}

int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out,
				  loff_t pos_out, loff_t *len, unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in), *inode_out = file_inode(file_out);
	int ret;

	if ((inode_out->i_flags & S_IMMUTABLE))
		return -EPERM;
	if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
		return -ETXTBSY;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;

	// A length of 0 clones to the end of the input.
	if (*len == 0) {
		loff_t size_in = isize(inode_in);
		if ((remap_flags & REMAP_FILE_DEDUP) || pos_in == size_in)
			return 0;
		if (pos_in > size_in)
			return -EINVAL;
		*len = size_in - pos_in;
		if (*len == 0)
			return 0;
	}
	ret = generic_remap_checks(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (ret || *len == 0)
		return ret;

	// No direct I/O is built, so none is in flight; the cached data goes out first.
	ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + *len - 1);
	if (ret)
		return ret;
	ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + *len - 1);
	if (ret)
		return ret;

	if (remap_flags & REMAP_FILE_DEDUP) {
		bool same;
		ret = dedupe_compare(inode_in, pos_in, inode_out, pos_out, *len, &same);
		if (ret)
			return ret;
		if (!same)
			return -EBADE;
	}

	// A partial block may be linked only at or past the output's end of file.
	u64 blkmask = (1U << inode_in->i_blkbits) - 1;
	loff_t new_len = *len;
	if ((u64)*len & blkmask) {
		if (pos_out + *len < isize(inode_out))
			new_len = (loff_t)((u64)*len & ~blkmask);
	}
	if (new_len != *len) {
		if (remap_flags & REMAP_FILE_CAN_SHORTEN)
			*len = new_len;
		else
			return (remap_flags & REMAP_FILE_DEDUP) ? -EBADE : -EINVAL;
	}
	if (*len == 0)
		return 0;
	if (!(remap_flags & REMAP_FILE_DEDUP)) {
		ret = file_remove_privs(file_out);
		if (!ret)
			ret = file_update_time(file_out);
	}
	return ret;
}

loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, loff_t len, unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in), *inode_out = file_inode(file_out);
	loff_t ret;

	WARN_ON_ONCE(remap_flags & REMAP_FILE_DEDUP);
	if (inode_in->i_sb != inode_out->i_sb)
		return -EXDEV;
	ret = generic_file_rw_checks(file_in, file_out);
	if (ret < 0)
		return ret;
	if (!file_in->f_op->remap_file_range)
		return -EOPNOTSUPP;
	ret = remap_verify_area(file_in, pos_in, len, false);
	if (ret)
		return ret;
	ret = remap_verify_area(file_out, pos_out, len, true);
	if (ret)
		return ret;
	bool reg = S_ISREG(inode_out->i_mode);
	if (reg)
		sb_start_write(inode_out->i_sb);
	ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (reg)
		sb_end_write(inode_out->i_sb);
	return ret;
}

loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file,
				 loff_t dst_pos, loff_t len, unsigned int remap_flags)
{
	loff_t ret;

	WARN_ON_ONCE(remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
	ret = remap_verify_area(src_file, src_pos, len, false);
	if (ret)
		return ret;
	ret = remap_verify_area(dst_file, dst_pos, len, true);
	if (ret)
		return ret;
	ret = mnt_want_write(dst_file->f_path.mnt);
	if (ret)
		return ret;
	if (!may_dedupe_file(dst_file))
		ret = -EPERM;
	else if (file_inode(src_file)->i_sb != file_inode(dst_file)->i_sb)
		ret = -EXDEV;
	else if (S_ISDIR(file_inode(dst_file)->i_mode))
		ret = -EISDIR;
	else if (!dst_file->f_op->remap_file_range)
		ret = -EINVAL;
	else if (len == 0)
		ret = 0;
	else
		ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
						       remap_flags | REMAP_FILE_DEDUP);
	mnt_drop_write(dst_file->f_path.mnt);
	return ret;
}

int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same)
{
	struct inode *src = file_inode(file);
	u16 count = same->dest_count;
	loff_t off = (loff_t)same->src_offset, len = (loff_t)same->src_length;
	int ret;

	if (!(file->f_mode & FMODE_READ))
		return -EINVAL;
	if (same->reserved1 || same->reserved2)
		return -EINVAL;
	if (S_ISDIR(src->i_mode))
		return -EISDIR;
	if (!S_ISREG(src->i_mode))
		return -EINVAL;
	if (!file->f_op->remap_file_range)
		return -EOPNOTSUPP;
	ret = remap_verify_area(file, off, len, false);
	if (ret < 0)
		return ret;
	if (off + len > isize(src))
		return -EINVAL;
	len = min(len, DEDUPE_MAX);

	for (u16 i = 0; i < count; i++) {
		same->info[i].bytes_deduped = 0;
		same->info[i].status = FILE_DEDUPE_RANGE_SAME;
	}
	for (u16 i = 0; i < count; i++) {
		struct file_dedupe_range_info *info = &same->info[i];
		struct fd dst = fdget((unsigned int)info->dest_fd);
		if (fd_empty(dst)) {
			info->status = -EBADF;
			continue;
		}
		fd_guard gdst(dst);
		if (info->reserved) {
			info->status = -EINVAL;
			continue;
		}
		loff_t deduped = vfs_dedupe_file_range_one(file, off, gdst.file(),
							   (loff_t)info->dest_offset, len,
							   REMAP_FILE_CAN_SHORTEN);
		if (deduped == -EBADE)
			info->status = FILE_DEDUPE_RANGE_DIFFERS;
		else if (deduped < 0)
			info->status = (s32)deduped;
		else
			info->bytes_deduped = (u64)len;
		if (fatal_signal_pending(get_current()))
			break;
	}
	return 0;
}

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, size_t len, unsigned int flags)
{
	struct inode *inode_in = file_inode(file_in), *inode_out = file_inode(file_out);
	bool splice = flags & COPY_FILE_SPLICE;
	ssize_t ret;

	if (flags & ~COPY_FILE_SPLICE)
		return -EINVAL;
	ret = generic_file_rw_checks(file_in, file_out);
	if (ret)
		return ret;
	if (!splice) {
		if (file_out->f_op->copy_file_range) {
			if (file_in->f_op->copy_file_range != file_out->f_op->copy_file_range)
				return -EXDEV;
		} else if (inode_in->i_sb != inode_out->i_sb) {
			return -EXDEV;
		}
	}
	if (inode_out->i_flags & S_IMMUTABLE)
		return -EPERM;
	if ((inode_in->i_flags | inode_out->i_flags) & S_SWAPFILE)
		return -ETXTBSY;
	if (pos_in + (loff_t)len < pos_in || pos_out + (loff_t)len < pos_out)
		return -EOVERFLOW;

	// Nothing past the input's end is copied.
	loff_t size_in = READ_ONCE(inode_in->i_size);
	if (pos_in >= size_in)
		len = 0;
	else
		len = min(len, (size_t)(size_in - pos_in));
	{
		loff_t count = (loff_t)len;
		ret = generic_write_check_limits(file_out, pos_out, &count);
		if (ret)
			return ret;
		len = (size_t)count;
	}
	// A copy within one file must not overlap itself.
	if (inode_in == inode_out && pos_out + (loff_t)len > pos_in && pos_in + (loff_t)len > pos_out)
		return -EINVAL;

	ret = rw_verify_area(READ, file_in, &pos_in, len);
	if (!ret)
		ret = rw_verify_area(WRITE, file_out, &pos_out, len);
	if (ret)
		return ret;
	if (len == 0)
		return 0;
	if (splice || !file_out->f_op->copy_file_range)
		len = min(len, MAX_RW_COUNT);

	bool done = false;
	sb_start_write(inode_out->i_sb);
	if (!splice) {
		if (file_out->f_op->copy_file_range) {
			ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
			done = true;
		} else if (file_in->f_op->remap_file_range && inode_in->i_sb == inode_out->i_sb) {
			loff_t r = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out,
								   (loff_t)min(len, MAX_RW_COUNT),
								   REMAP_FILE_CAN_SHORTEN);
			if (r > 0) {
				ret = r;
				done = true;
			}
		}
	}
	sb_end_write(inode_out->i_sb);
	if (!done)
		ret = do_splice_direct(file_in, &pos_in, file_out, &pos_out, len, 0);

	struct task_struct *me = get_current();
	if (ret > 0) {
		me->ioac.rchar += (u64)ret;
		me->ioac.wchar += (u64)ret;
	}
	me->ioac.syscr++;
	me->ioac.syscw++;
	return ret;
}

SYSCALL_DEFINE6(copy_file_range, int, fd_in, loff_t *, off_in, int, fd_out, loff_t *, off_out,
		size_t, len, unsigned int, flags)
{
	fd_pair fds(fd_in, fd_out);
	if (!fds.ok())
		return -EBADF;
	struct file *fin = fds.in.file(), *fout = fds.out.file();

	loff_t pos_in, pos_out;
	if (off_in) {
		if (copy_from_user(&pos_in, user_ptr<const void>((unsigned long)off_in), sizeof(pos_in)))
			return -EFAULT;
	} else {
		pos_in = fin->f_pos;
	}
	if (off_out) {
		if (copy_from_user(&pos_out, user_ptr<const void>((unsigned long)off_out), sizeof(pos_out)))
			return -EFAULT;
	} else {
		pos_out = fout->f_pos;
	}
	if (flags != 0)
		return -EINVAL;

	ssize_t ret = vfs_copy_file_range(fin, pos_in, fout, pos_out, len, flags);
	if (ret > 0) {
		pos_in += ret;
		pos_out += ret;
		if (off_in) {
			if (copy_to_user(user_ptr<void>((unsigned long)off_in), &pos_in, sizeof(pos_in)))
				ret = -EFAULT;
		} else {
			fin->f_pos = pos_in;
		}
		if (off_out) {
			if (copy_to_user(user_ptr<void>((unsigned long)off_out), &pos_out, sizeof(pos_out)))
				ret = -EFAULT;
		} else {
			fout->f_pos = pos_out;
		}
	}
	return ret;
}

} // extern "C"
