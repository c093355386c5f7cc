// Filesystem statistics for a path, an open file or a device number: the filesystem's
// statfs operation fills the counts, this file adds the flags of the mount and the
// superblock and converts the record to the layouts user space reads.
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/kdev_t.h>
#include <orvex/mount.h>
#include <orvex/path.h>
#include <orvex/security.h>
#include <orvex/statfs.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include "fs/namei.h"

namespace {

// Mount flags, each with the statistics flag it shows as.
constexpr struct {
	int mnt;
	long st;
} mnt_flag_map[] = {
	{ MNT_READONLY, ST_RDONLY },	 { MNT_NOSUID, ST_NOSUID },
	{ MNT_NODEV, ST_NODEV },	 { MNT_NOEXEC, ST_NOEXEC },
	{ MNT_NOATIME, ST_NOATIME },	 { MNT_NODIRATIME, ST_NODIRATIME },
	{ MNT_RELATIME, ST_RELATIME },	 { MNT_NOSYMFOLLOW, ST_NOSYMFOLLOW },
};

long flags_by_mnt(int mnt_flags)
{
	long flags = 0;

	for (const auto &m : mnt_flag_map)
		if (mnt_flags & m.mnt)
			flags |= m.st;
	return flags;
}

long flags_by_sb(unsigned long s_flags)
{
	long flags = 0;

	if (s_flags & SB_RDONLY)
		flags |= ST_RDONLY;
	if (s_flags & SB_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (s_flags & SB_MANDLOCK)
		flags |= ST_MANDLOCK;
	return flags;
}

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int retval = security_sb_statfs(dentry);
	if (retval)
		return retval;
	retval = dentry->d_sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

// The 64-bit record is the kernel's own.
int do_statfs_native(struct kstatfs *st, void *p)
{
	return copy_to_user(p, st, sizeof(*st)) ? -EFAULT : 0;
}

// The old device-number call's record: free blocks and inodes, the names left empty.
struct ustat_record {
	int f_tfree;
	u32 pad0;
	u64 f_tinode;
	char f_fname[6];
	char f_fpack[6];
	u32 pad1;
};
static_assert(sizeof(struct ustat_record) == 32);

struct compat_ustat_record {
	int f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct compat_ustat_record) == 20);

constexpr bool fits_32(u64 v) { return (v >> 32) == 0; }

// The two 32-bit records differ only in the width of the counts: each field is copied
// into the record's own type (the caller has checked what must fit), the spare words zero.
template <typename R> int put_compat_record(const struct kstatfs *st, void *ubuf)
{
	R buf;
	memset(&buf, 0, sizeof(buf));
	buf.f_type = (u32)st->f_type;
	buf.f_bsize = (u32)st->f_bsize;
	buf.f_blocks = (decltype(buf.f_blocks))st->f_blocks;
	buf.f_bfree = (decltype(buf.f_bfree))st->f_bfree;
	buf.f_bavail = (decltype(buf.f_bavail))st->f_bavail;
	buf.f_files = (decltype(buf.f_files))st->f_files;
	buf.f_ffree = (decltype(buf.f_ffree))st->f_ffree;
	buf.f_fsid[0] = st->f_fsid.val[0];
	buf.f_fsid[1] = st->f_fsid.val[1];
	buf.f_namelen = (u32)st->f_namelen;
	buf.f_frsize = (u32)st->f_frsize;
	buf.f_flags = (u32)st->f_flags;
	return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int vfs_get_fsid(struct dentry *dentry, __kernel_fsid_t *fsid)
{
	struct kstatfs st;
	int error = statfs_by_dentry(dentry, &st);

	if (error)
		return error;
	*fsid = st.f_fsid;
	return 0;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);

	if (!error)
		buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) |
			       flags_by_sb(path->dentry->d_sb->s_flags);
	return error;
}

int user_statfs(const char *pathname, struct kstatfs *st)
{
	struct path path;
	unsigned int lookup_flags = LOOKUP_FOLLOW_TRAILING | LOOKUP_FORCE_AUTOMOUNT;
	int error;

retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		error = vfs_statfs(&path, st);
		path_put(&path);
		if (error == -ESTALE && !(lookup_flags & LOOKUP_REVALIDATE)) {
			lookup_flags |= LOOKUP_REVALIDATE;
			goto retry;
		}
	}
	return error;
}

int fd_statfs(int fd, struct kstatfs *st)
{
	// A path-only descriptor will do: no read or write access is needed.
	fd_guard f(fdget_raw((unsigned int)fd));

	if (f.empty())
		return -EBADF;
	return vfs_statfs(&f.file()->f_path, st);
}

int put_compat_statfs(const struct kstatfs *st, void *ubuf)
{
	// An unlimited inode count (all ones) passes as all ones in 32 bits.
	auto count_fits = [](u64 v) { return fits_32(v) || v == ~0ULL; };

	if (!fits_32(st->f_blocks) || !fits_32(st->f_bfree) || !fits_32(st->f_bavail) ||
	    !fits_32((u64)st->f_bsize) || !fits_32((u64)st->f_frsize) ||
	    !count_fits(st->f_files) || !count_fits(st->f_ffree))
		return -EOVERFLOW;
	return put_compat_record<struct compat_statfs>(st, ubuf);
}

int put_compat_statfs64(unsigned long size, const struct kstatfs *st, void *ubuf)
{
	if (size != sizeof(struct compat_statfs64))
		return -EINVAL;
	if (!fits_32((u64)st->f_bsize) || !fits_32((u64)st->f_frsize))
		return -EOVERFLOW;
	return put_compat_record<struct compat_statfs64>(st, ubuf);
}

int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
	struct super_block *s = user_get_super(dev, false);

	if (!s)
		return -EINVAL;
	int err = statfs_by_dentry(s->s_root, sbuf);
	drop_super(s);
	return err;
}

int do_ustat(unsigned int dev, void *ubuf, bool compat)
{
	struct kstatfs sbuf;
	int err = vfs_ustat(new_decode_dev(dev), &sbuf);

	if (err)
		return err;
	if (compat) {
		struct compat_ustat_record tmp;
		memset(&tmp, 0, sizeof(tmp));
		tmp.f_tfree = (int)sbuf.f_bfree;
		tmp.f_tinode = (u32)sbuf.f_ffree;
		return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
	}
	struct ustat_record tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (int)sbuf.f_bfree;
	tmp.f_tinode = sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The 64-bit forms of the size-checked calls: the record must be the kernel's own.
int kernel_statfs64(const char *pathname, unsigned long size, void *buf)
{
	if (size != sizeof(struct kstatfs))
		return -EINVAL;
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	return error ? error : do_statfs_native(&st, buf);
}

int kernel_fstatfs64(unsigned int fd, unsigned long size, void *buf)
{
	if (size != sizeof(struct kstatfs))
		return -EINVAL;
	struct kstatfs st;
	int error = fd_statfs((int)fd, &st);
	return error ? error : do_statfs_native(&st, buf);
}

} // extern "C"

SYSCALL_DEFINE2(statfs, const char *, pathname, void *, buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);

	return error ? error : do_statfs_native(&st, buf);
}

SYSCALL_DEFINE2(fstatfs, unsigned int, fd, void *, buf)
{
	struct kstatfs st;
	int error = fd_statfs((int)fd, &st);

	return error ? error : do_statfs_native(&st, buf);
}

SYSCALL_DEFINE2(ustat, unsigned int, dev, void *, ubuf)
{
	return do_ustat(dev, ubuf, false);
}
