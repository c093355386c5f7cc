// The ioctl call: the commands every file answers here (descriptor flags, non-blocking and
// async mode, freezing, extent maps, block size, inode attributes, filesystem identity)
// before the file's own handler; and the extent-map and file-attribute helpers that
// filesystems call.
#define pr_fmt(fmt) "ioctl: " fmt
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fiemap.h>
#include <orvex/ioctl.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/splice.h>
#include <orvex/sprintf.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

__BEGIN_DECLS
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
__END_DECLS

namespace {

constexpr unsigned int FIONCLEX = 0x5450;
constexpr unsigned int FIOCLEX = 0x5451;
constexpr unsigned int FIOASYNC = 0x5452;
constexpr unsigned int FIONBIO = 0x5421;
constexpr unsigned int FIONREAD = 0x541B;
constexpr unsigned int FIOQSIZE = 0x5460;
constexpr unsigned int FIFREEZE = 0xc0045877;
constexpr unsigned int FITHAW = 0xc0045878;
constexpr unsigned int FS_IOC_FIEMAP = 0xc020660b;
constexpr unsigned int FIGETBSZ = 0x2;
constexpr unsigned int FICLONE = 0x40049409;
constexpr unsigned int FICLONERANGE = 0x4020940d;
constexpr unsigned int FIDEDUPERANGE = 0xc0189436;
constexpr unsigned int FIBMAP = 0x1;
constexpr unsigned int FS_IOC_GETFLAGS = 0x80086601;
constexpr unsigned int FS_IOC_SETFLAGS = 0x40086602;
constexpr unsigned int FS_IOC_FSGETXATTR = 0x801c581f;
constexpr unsigned int FS_IOC_FSSETXATTR = 0x401c5820;
constexpr unsigned int FS_IOC_GETFSUUID = 0x80111500;
constexpr unsigned int FS_IOC_GETFSSYSFSPATH = 0x80811501;
constexpr unsigned int FS_IOC_RESVSP = 0x40305828;
constexpr unsigned int FS_IOC_RESVSP64 = 0x4030582a;
constexpr unsigned int FS_IOC_UNRESVSP = 0x40305829;
constexpr unsigned int FS_IOC_UNRESVSP64 = 0x4030582b;
constexpr unsigned int FS_IOC_ZERO_RANGE = 0x40305839;

constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;
constexpr int FALLOC_FL_ZERO_RANGE = 0x10;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_ORVEX_IMMUTABLE = 9;
constexpr long ENOIOCTLCMD_ = 515;

constexpr u32 FIEMAP_MAX_EXTENTS = 0xffffffffU / sizeof(struct fiemap_extent);
static_assert(FIEMAP_MAX_EXTENTS == 76695844);

struct space_resv {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
};
static_assert(sizeof(struct space_resv) == 48 && __builtin_offsetof(struct space_resv, l_start) == 8);

struct fsxattr {
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	unsigned char fsx_pad[8];
};
static_assert(sizeof(struct fsxattr) == 28);

struct fsuuid2 {
	u8 len;
	u8 uuid[16];
};
static_assert(sizeof(struct fsuuid2) == 17);

struct fs_sysfs_path {
	u8 len;
	u8 name[128];
};
static_assert(sizeof(struct fs_sysfs_path) == 129);

// The shared flags of the two attribute views: inode flag, extended flag.
constexpr struct {
	u32 fl, xfl;
} shared_flags[] = {
	{ FS_SYNC_FL, FS_XFLAG_SYNC },	       { FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE },
	{ FS_APPEND_FL, FS_XFLAG_APPEND },     { FS_NODUMP_FL, FS_XFLAG_NODUMP },
	{ FS_NOATIME_FL, FS_XFLAG_NOATIME },   { FS_DAX_FL, FS_XFLAG_DAX },
	{ FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT },
};
constexpr u32 FS_COMMON_FL = [] {
	u32 m = 0;
	for (auto &f : shared_flags)
		m |= f.fl;
	return m;
}();
constexpr u32 FS_XFLAG_COMMON = [] {
	u32 m = 0;
	for (auto &f : shared_flags)
		m |= f.xfl;
	return m;
}();

int ioctl_fibmap(struct file *, int *p)
{
	int error, ur_block;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (copy_from_user(&ur_block, p, sizeof(int)))
		return -EFAULT;
	if (ur_block < 0)
		return -EINVAL;
	// No filesystem here has a block-map operation: the block cannot be mapped, and 0
	// is written back as after any error.
	error = -EINVAL;
	ur_block = 0;
	if (copy_to_user(p, &ur_block, sizeof(int)))
		return -EFAULT;
	return error;
}

int ioctl_fiemap(struct file *filp, struct fiemap *ufiemap)
{
	struct fiemap fiemap;
	struct fiemap_extent_info fieinfo = {};
	struct inode *inode = file_inode(filp);
	int error;

	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
		return -EFAULT;
	if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	fieinfo.fi_flags = fiemap.fm_flags;
	fieinfo.fi_extents_max = fiemap.fm_extent_count;
	fieinfo.fi_extents_start = ufiemap->fm_extents;
	error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, fiemap.fm_length);
	fiemap.fm_flags = fieinfo.fi_flags;
	fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
		error = -EFAULT;
	return error;
}

int ioctl_preallocate(struct file *filp, int mode, void *argp)
{
	struct inode *inode = file_inode(filp);
	struct space_resv sr;

	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	switch (sr.l_whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		sr.l_start += filp->f_pos;
		break;
	case SEEK_END:
		sr.l_start += READ_ONCE(inode->i_size);
		break;
	default:
		return -EINVAL;
	}
	return vfs_fallocate(filp, mode | FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

int file_ioctl(struct file *filp, unsigned int cmd, void *argp)
{
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, (int *)argp);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, 0, argp);
	case FS_IOC_UNRESVSP:
	case FS_IOC_UNRESVSP64:
		return ioctl_preallocate(filp, FALLOC_FL_PUNCH_HOLE, argp);
	case FS_IOC_ZERO_RANGE:
		return ioctl_preallocate(filp, FALLOC_FL_ZERO_RANGE, argp);
	}
	return -(int)ENOIOCTLCMD_;
}

int ioctl_fionbio(struct file *filp, int *argp)
{
	int on;

	if (copy_from_user(&on, argp, sizeof(on)))
		return -EFAULT;
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

int ioctl_fioasync(unsigned int fd, struct file *filp, int *argp)
{
	unsigned int flag;
	int on, error;

	if (copy_from_user(&on, argp, sizeof(on)))
		return -EFAULT;
	flag = on ? FASYNC : 0;
	// Nothing to do when the state does not change.
	if ((flag ^ filp->f_flags) & FASYNC) {
		if (filp->f_op->fasync)
			error = filp->f_op->fasync((int)fd, filp, on);
		else
			error = -ENOTTY;
	} else {
		return 0;
	}
	return error < 0 ? error : 0;
}

int ioctl_fsfreeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;

	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->freeze_fs == nullptr && sb->s_op->freeze_super == nullptr)
		return -EOPNOTSUPP;
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
	return freeze_super(sb, FREEZE_HOLDER_USERSPACE);
}

int ioctl_fsthaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;

	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb, FREEZE_HOLDER_USERSPACE);
	return thaw_super(sb, FREEZE_HOLDER_USERSPACE);
}

int ioctl_file_qsize(struct file *filp, loff_t *argp)
{
	struct inode *inode = file_inode(filp);

	if (!S_ISDIR(inode->i_mode) && !S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode))
		return -ENOTTY;
	loff_t res = inode_get_bytes(inode);
	return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
}

int ioctl_getflags(struct file *file, unsigned int *argp)
{
	struct fileattr fa = {};
	fa.flags_valid = true;
	int err = vfs_fileattr_get(file->f_path.dentry, &fa);
	if (!err && copy_to_user(argp, &fa.flags, sizeof(fa.flags)))
		err = -EFAULT;
	return err;
}

int ioctl_setflags(struct file *file, unsigned int *argp)
{
	struct mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
	struct dentry *dentry = file->f_path.dentry;
	struct fileattr fa;
	unsigned int flags;

	if (copy_from_user(&flags, argp, sizeof(flags)))
		return -EFAULT;
	int err = mnt_want_write(file->f_path.mnt);
	if (err)
		return err;
	fileattr_fill_flags(&fa, flags);
	err = vfs_fileattr_set(idmap, dentry, &fa);
	mnt_drop_write(file->f_path.mnt);
	return err;
}

int ioctl_fsgetxattr(struct file *file, void *argp)
{
	struct fileattr fa = {};
	fa.fsx_valid = true;
	int err = vfs_fileattr_get(file->f_path.dentry, &fa);
	if (!err)
		err = copy_fsxattr_to_user(&fa, argp);
	return err;
}

int ioctl_fssetxattr(struct file *file, void *argp)
{
	struct mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
	struct dentry *dentry = file->f_path.dentry;
	struct fsxattr xfa;
	struct fileattr fa;

	if (copy_from_user(&xfa, argp, sizeof(xfa)))
		return -EFAULT;
	fileattr_fill_xflags(&fa, xfa.fsx_xflags);
	fa.fsx_extsize = xfa.fsx_extsize;
	fa.fsx_nextents = xfa.fsx_nextents;
	fa.fsx_projid = xfa.fsx_projid;
	fa.fsx_cowextsize = xfa.fsx_cowextsize;
	int err = mnt_want_write(file->f_path.mnt);
	if (err)
		return err;
	err = vfs_fileattr_set(idmap, dentry, &fa);
	mnt_drop_write(file->f_path.mnt);
	return err;
}

int ioctl_getfsuuid(struct file *file, void *argp)
{
	struct super_block *sb = file_inode(file)->i_sb;
	struct fsuuid2 u = {};

	if (!sb->s_uuid_len)
		return -ENOTTY;
	u.len = sb->s_uuid_len;
	memcpy(u.uuid, sb->s_uuid, sb->s_uuid_len);
	return copy_to_user(argp, &u, sizeof(u)) ? -EFAULT : 0;
}

int ioctl_get_fs_sysfs_path(struct file *file, void *argp)
{
	struct super_block *sb = file_inode(file)->i_sb;
	struct fs_sysfs_path u = {};

	if (!*sb->s_sysfs_name)
		return -ENOTTY;
	int n = scnprintf((char *)u.name, sizeof(u.name), "%s/%s", sb->s_type->name, sb->s_sysfs_name);
	u.len = (u8)n;
	return copy_to_user(argp, &u, sizeof(u)) ? -EFAULT : 0;
}

int fileattr_set_prepare(struct inode *inode, const struct fileattr *old_ma, struct fileattr *fa)
{
	// Changing immutable or append-only needs the capability.
	if ((fa->flags ^ old_ma->flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL) && !capable(CAP_ORVEX_IMMUTABLE))
		return -EPERM;
	// Outside the initial user namespace the project may not change.
	if (current_user_ns() != &init_user_ns) {
		if (old_ma->fsx_projid != fa->fsx_projid)
			return -EINVAL;
		if ((old_ma->fsx_xflags ^ fa->fsx_xflags) & FS_XFLAG_PROJINHERIT)
			return -EINVAL;
	}
	if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_COWEXTSIZE) && !S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_DAX) && !(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode)))
		return -EINVAL;
	if (fa->fsx_extsize == 0)
		fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
	if (fa->fsx_cowextsize == 0)
		fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
	return 0;
}

// The FICLONERANGE record.
struct file_clone_range {
	s64 src_fd;
	u64 src_offset;
	u64 src_length;
	u64 dest_offset;
};
static_assert(sizeof(struct file_clone_range) == 32);

// Clones a range of the source descriptor into the file; a length of 0 means to the end of
// the source, any other must be cloned whole.
long ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff)
{
	fd_guard src(fdget((unsigned int)srcfd));
	if (src.empty())
		return -EBADF;
	loff_t cloned = vfs_clone_file_range(src.file(), (loff_t)off, dst_file, (loff_t)destoff,
					     (loff_t)olen, 0);
	if (cloned < 0)
		return cloned;
	if (olen && (u64)cloned != olen)
		return -EINVAL;
	return 0;
}

long ioctl_file_clone_range(struct file *file, void *argp)
{
	struct file_clone_range args;
	if (copy_from_user(&args, argp, sizeof(args)))
		return -EFAULT;
	return ioctl_file_clone(file, (unsigned long)args.src_fd, args.src_offset, args.src_length,
				args.dest_offset);
}

// The request is copied in whole (at most a page: 127 destinations), run, and copied back
// with every destination's result.
long ioctl_file_dedupe_range(struct file *file, struct file_dedupe_range *argp)
{
	u16 count;
	if (copy_from_user(&count, &argp->dest_count, sizeof(count)))
		return -EFAULT;
	size_t size = sizeof(struct file_dedupe_range) + count * sizeof(struct file_dedupe_range_info);
	if (size > PAGE_SIZE)
		return -ENOMEM;
	auto *same = (struct file_dedupe_range *)memdup_user(argp, size);
	if (IS_ERR(same))
		return PTR_ERR(same);
	// The count read first is the one used, whatever the copy found.
	same->dest_count = count;
	int ret = vfs_dedupe_file_range(file, same);
	if (!ret && copy_to_user(argp, same, size))
		ret = -EFAULT;
	kfree(same);
	return ret;
}

long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	void *argp = (void *)arg;
	struct inode *inode = file_inode(filp);

	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, (int *)argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, (int *)argp);
	case FIOQSIZE:
		return ioctl_file_qsize(filp, (loff_t *)argp);
	case FIFREEZE:
		return ioctl_fsfreeze(filp);
	case FITHAW:
		return ioctl_fsthaw(filp);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, (struct fiemap *)argp);
	case FIGETBSZ: {
		struct super_block *sb = inode->i_sb;
		int bsz = (int)sb->s_blocksize;
		if (!bsz)
			return -EINVAL;
		return copy_to_user(argp, &bsz, sizeof(bsz)) ? -EFAULT : 0;
	}
	case FICLONE:
		return ioctl_file_clone(filp, arg, 0, 0, 0);
	case FICLONERANGE:
		return ioctl_file_clone_range(filp, argp);
	case FIDEDUPERANGE:
		return ioctl_file_dedupe_range(filp, (struct file_dedupe_range *)argp);
	case FIONREAD:
		if (!S_ISREG(inode->i_mode))
			return vfs_ioctl(filp, cmd, arg);
		{
			int n = (int)(READ_ONCE(inode->i_size) - filp->f_pos);
			return copy_to_user(argp, &n, sizeof(n)) ? -EFAULT : 0;
		}
	case FS_IOC_GETFLAGS:
		return ioctl_getflags(filp, (unsigned int *)argp);
	case FS_IOC_SETFLAGS:
		return ioctl_setflags(filp, (unsigned int *)argp);
	case FS_IOC_FSGETXATTR:
		return ioctl_fsgetxattr(filp, argp);
	case FS_IOC_FSSETXATTR:
		return ioctl_fssetxattr(filp, argp);
	case FS_IOC_GETFSUUID:
		return ioctl_getfsuuid(filp, argp);
	case FS_IOC_GETFSSYSFSPATH:
		return ioctl_get_fs_sysfs_path(filp, argp);
	default:
		if (S_ISREG(inode->i_mode))
			return file_ioctl(filp, cmd, argp);
		break;
	}
	return -ENOIOCTLCMD_;
}

} // namespace

extern "C" {

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD_)
		error = -ENOTTY;
	return error;
}

long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (!file->f_op->unlocked_ioctl)
		return -ENOIOCTLCMD_;
	return file->f_op->unlocked_ioctl(file, cmd, (unsigned long)(u32)arg);
}

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
	struct fiemap_extent extent;
	struct fiemap_extent *dest = fieinfo->fi_extents_start;

	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;
	memset(&extent, 0, sizeof(extent));
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;
	dest += fieinfo->fi_extents_mapped;
	if (copy_to_user(dest, &extent, sizeof(extent)))
		return -EFAULT;
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags)
{
	u64 maxbytes = (u64)inode->i_sb->s_maxbytes;
	u32 incompat_flags;
	int ret = 0;

	if (*len == 0)
		return -EINVAL;
	if (start >= maxbytes)
		return -EFBIG;
	// A range reaching past the largest size is cut to end there.
	if (*len > maxbytes || (maxbytes - *len) < start)
		*len = maxbytes - start;
	supported_flags |= FIEMAP_FLAG_SYNC;
	supported_flags &= FIEMAP_FLAGS_COMPAT;
	incompat_flags = fieinfo->fi_flags & ~supported_flags;
	if (incompat_flags) {
		fieinfo->fi_flags = incompat_flags;
		return -EBADR;
	}
	if (fieinfo->fi_flags & FIEMAP_FLAG_SYNC) {
		ret = filemap_fdatawrite(inode->i_mapping);
		if (!ret)
			ret = filemap_fdatawait_range(inode->i_mapping, 0, 0x7fffffffffffffffLL);
	}
	return ret;
}

void fileattr_fill_xflags(struct fileattr *fa, u32 xflags)
{
	memset(fa, 0, sizeof(*fa));
	fa->fsx_valid = true;
	fa->fsx_xflags = xflags;
	for (auto &f : shared_flags)
		if (xflags & f.xfl)
			fa->flags |= f.fl;
}

void fileattr_fill_flags(struct fileattr *fa, u32 flags)
{
	memset(fa, 0, sizeof(*fa));
	fa->flags_valid = true;
	fa->flags = flags;
	for (auto &f : shared_flags)
		if (flags & f.fl)
			fa->fsx_xflags |= f.xfl;
}

int copy_fsxattr_to_user(const struct fileattr *fa, void *ufa)
{
	struct fsxattr xfa;

	memset(&xfa, 0, sizeof(xfa));
	xfa.fsx_xflags = fa->fsx_xflags;
	xfa.fsx_extsize = fa->fsx_extsize;
	xfa.fsx_nextents = fa->fsx_nextents;
	xfa.fsx_projid = fa->fsx_projid;
	xfa.fsx_cowextsize = fa->fsx_cowextsize;
	return copy_to_user(ufa, &xfa, sizeof(xfa)) ? -EFAULT : 0;
}

int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = d_inode(dentry);

	if (!inode->i_op->fileattr_get)
		return -ENOIOCTLCMD_;
	return inode->i_op->fileattr_get(dentry, fa);
}

int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = d_inode(dentry);
	struct fileattr old_ma = {};
	int err;

	if (!inode->i_op->fileattr_set)
		return -ENOIOCTLCMD_;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;
	down_write(&inode->i_rwsem);
	err = vfs_fileattr_get(dentry, &old_ma);
	if (!err) {
		if (fa->flags_valid) {
			fa->fsx_xflags |= old_ma.fsx_xflags & ~FS_XFLAG_COMMON;
			fa->fsx_extsize = old_ma.fsx_extsize;
			fa->fsx_nextents = old_ma.fsx_nextents;
			fa->fsx_projid = old_ma.fsx_projid;
			fa->fsx_cowextsize = old_ma.fsx_cowextsize;
		} else {
			fa->flags |= old_ma.flags & ~FS_COMMON_FL;
		}
		err = fileattr_set_prepare(inode, &old_ma, fa);
		if (!err)
			err = inode->i_op->fileattr_set(idmap, dentry, fa);
	}
	up_write(&inode->i_rwsem);
	return err;
}

SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget(fd);

	if (fd_empty(f))
		return -EBADF;
	fd_guard g(f);
	long error = security_file_ioctl(g.file(), cmd, arg);
	if (error)
		return error;
	error = do_vfs_ioctl(g.file(), fd, cmd, arg);
	if (error == -ENOIOCTLCMD_)
		error = vfs_ioctl(g.file(), cmd, arg);
	return error;
}

} // extern "C"
