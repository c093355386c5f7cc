// tmpfs inodes: creation of each type, allocation, destruction and eviction, attributes and
// file attributes, the directory operations, symbolic links, extended attributes, and file
// handles for export.
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/exportfs.h>
#include <orvex/fiemap.h>
#include <orvex/file.h>
#include <orvex/iattr.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmu_gather.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/pagemap.h>
#include <orvex/posix_acl.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/start_kernel.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <orvex/swap.h>
#include <uapi/stat.h>
#include "fs/attr.h"
#include "fs/namei.h"
#include "mm/shmem_internal.h"

namespace {

constexpr unsigned int RENAME_NOREPLACE = 0x1;
constexpr unsigned int RENAME_EXCHANGE = 0x2;
constexpr unsigned int RENAME_WHITEOUT = 0x4;
// A whiteout is a character device 0:0 with no permission bits.
constexpr umode_t WHITEOUT_MODE = 0;

// The file-attribute flags a tmpfs inode keeps, those a user may change, and those a new
// inode takes from its directory.
constexpr unsigned int SHMEM_FL_USER_VISIBLE = 0x3dfff;
constexpr unsigned int SHMEM_FL_USER_MODIFIABLE = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL |
						  FS_NOATIME_FL;
constexpr unsigned int SHMEM_FL_INHERITED = FS_NODUMP_FL | FS_NOATIME_FL;
static_assert(SHMEM_FL_USER_MODIFIABLE == 0xf0 && SHMEM_FL_INHERITED == 0xc0);

// The statx attribute of a file kept out of dumps.
constexpr u64 STATX_ATTR_NODUMP_BIT = 0x40;

constexpr u32 FS_XFLAG_COMMON_BITS = FS_XFLAG_SYNC | FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND |
				     FS_XFLAG_NODUMP | FS_XFLAG_NOATIME | FS_XFLAG_DAX |
				     FS_XFLAG_PROJINHERIT;

// The seal that forbids adding seals.
constexpr unsigned int F_SEAL_SEAL = 0x1;
constexpr unsigned int F_SEAL_SHRINK = 0x2;
constexpr unsigned int F_SEAL_GROW = 0x4;
constexpr unsigned int F_SEAL_EXEC = 0x20;

// The inode hash guarding lazily hashed inodes for file handles.
DEFINE_SPINLOCK(shmem_ino_hash_lock);

void shmem_set_inode_flags(struct inode *inode, unsigned int fsflags)
{
	unsigned int i_flags = 0;

	if (fsflags & FS_NOATIME_FL)
		i_flags |= S_NOATIME;
	if (fsflags & FS_APPEND_FL)
		i_flags |= S_APPEND;
	if (fsflags & FS_IMMUTABLE_FL)
		i_flags |= S_IMMUTABLE;
	inode->i_flags = (inode->i_flags & ~(S_NOATIME | S_APPEND | S_IMMUTABLE)) | i_flags;
}

void shmem_inc_iversion(struct inode *inode) { inode_maybe_inc_iversion(inode, false); }

// The page cache of an inode that keeps no data there: directories, short links, devices.
constinit const struct address_space_operations shmem_empty_aops = {};

} // namespace

extern "C" {

extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;

// ---- Allocation, destruction, eviction ----

void shmem_init_inode(void *foo)
{
	auto *info = (struct shmem_inode_info *)foo;

	memset((void *)info, 0, sizeof(*info));
	inode_init_once(&info->vfs_inode);
	address_space_init_once(&info->i_data);
}

struct inode *shmem_alloc_inode(struct super_block *)
{
	auto *info = (struct shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);

	if (!info)
		return nullptr;
	// The page cache comes back empty from the last eviction; its settings start afresh.
	struct address_space *mapping = &info->i_data;
	mapping->flags = 0;
	mapping->nrpages = 0;
	mapping->wb_err = 0;
	mapping->writeback_index = 0;
	mapping->i_private_data = nullptr;
	return &info->vfs_inode;
}

void shmem_destroy_inode(struct inode *inode)
{
	if (S_ISDIR(inode->i_mode))
		simple_offset_destroy(&SHMEM_I(inode)->dir_offsets);
}

void shmem_free_in_core_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	size_t freed = 0;

	if (shmem_mapping(inode->i_mapping)) {
		if (!(info->flags & VM_NORESERVE) && inode->i_size)
			vm_unacct_memory((long)(((unsigned long)inode->i_size + PAGE_SIZE - 1) >>
						PAGE_SHIFT));
		inode->i_size = 0;
		set_bit(AS_EXITING, &inode->i_mapping->flags);
		shmem_truncate_range(inode, 0, (loff_t)-1);
		if (!list_empty(&info->shrinklist)) {
			spin_lock(&sbinfo->shrinklist_lock);
			if (!list_empty(&info->shrinklist)) {
				list_del_init(&info->shrinklist);
				sbinfo->shrinklist_len--;
			}
			spin_unlock(&sbinfo->shrinklist_lock);
		}
		// Nothing is ever on swap here: the swap list stays empty.
	}
	simple_xattrs_free(&info->xattrs, shmem_has_ilimit(sbinfo) ? &freed : nullptr);
	shmem_free_inode(inode->i_sb, freed);
	WARN_ON(inode->i_blocks);
	clear_inode(inode);
}

// ---- Creating an inode ----

struct inode *__shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb,
				struct inode *dir, umode_t mode, dev_t dev, unsigned long flags)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	unsigned long ino;

	int err = shmem_reserve_inode(sb, &ino);
	if (err)
		return (struct inode *)ERR_PTR(err);
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb, 0);
		return (struct inode *)ERR_PTR(-ENOSPC);
	}

	struct shmem_inode_info *info = SHMEM_I(inode);
	struct address_space *mapping = &info->i_data;
	mapping->host = inode;
	mapping->a_ops = &shmem_empty_aops;
	mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
	inode->i_mapping = mapping;

	inode->i_ino = ino;
	inode_init_owner(idmap, inode, dir, mode);
	inode->i_blocks = 0;
	simple_inode_init_ts(inode);
	inode->i_generation = get_random_u32();

	spin_lock_init(&info->lock);
	spin_lock(&info->lock);
	info->alloced = 0;
	info->swapped = 0;
	spin_unlock(&info->lock);
	// Files made while the system starts (the initial archive's) start without seals.
	info->seals = system_state > SYSTEM_SCHEDULING ? F_SEAL_SEAL : 0;
	info->flags = flags & VM_NORESERVE;
	info->i_crtime = inode_get_mtime(inode);
	info->fallocend = 0;
	info->fsflags = dir ? (SHMEM_I(dir)->fsflags & SHMEM_FL_INHERITED) : 0;
	atomic_set(&info->stop_eviction, 0);
	shmem_set_inode_flags(inode, info->fsflags);
	simple_xattrs_init(&info->xattrs);

	if (sbinfo->noswap)
		set_bit(AS_UNEVICTABLE, &mapping->flags);
	mapping_set_large_folios(mapping);

	switch (mode & S_IFMT) {
	case S_IFREG:
		INIT_LIST_HEAD(&info->shrinklist);
		INIT_LIST_HEAD(&info->swaplist);
		mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(inode);
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_offset_dir_operations;
		simple_offset_init(&info->dir_offsets);
		break;
	case S_IFLNK:
		INIT_LIST_HEAD(&info->shrinklist);
		INIT_LIST_HEAD(&info->swaplist);
		break;
	default:
		INIT_LIST_HEAD(&info->shrinklist);
		INIT_LIST_HEAD(&info->swaplist);
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

// ---- Attributes ----

static int shmem_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);
	bool update_mtime = false, update_ctime = true;

	int error = setattr_prepare(idmap, dentry, attr);
	if (error)
		return error;

	if ((info->seals & F_SEAL_EXEC) && (attr->ia_valid & ATTR_MODE) &&
	    ((inode->i_mode ^ attr->ia_mode) & 0111))
		return -EPERM;

	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size;
		loff_t newsize = attr->ia_size;

		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			if (!(info->flags & VM_NORESERVE)) {
				long oldpages = (long)(((unsigned long)oldsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
				long newpages = (long)(((unsigned long)newsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
				if (newpages > oldpages) {
					error = security_vm_enough_memory_mm(get_current()->mm,
									     newpages - oldpages);
					if (error)
						return error;
				} else if (newpages < oldpages) {
					vm_unacct_memory(oldpages - newpages);
				}
			}
			inode->i_size = newsize;
			update_mtime = true;
		} else {
			update_ctime = false;
		}
		if (newsize <= oldsize) {
			loff_t holebegin = (loff_t)(((unsigned long)newsize + PAGE_SIZE - 1) & PAGE_MASK);
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			spin_lock(&info->lock);
			bool any = info->alloced != 0;
			spin_unlock(&info->lock);
			if (any)
				shmem_truncate_range(inode, newsize, (loff_t)-1);
			// Private copies made meanwhile go too.
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}

	setattr_copy(idmap, inode, attr);
	if (attr->ia_valid & ATTR_MODE)
		error = posix_acl_chmod(idmap, dentry, inode->i_mode);
	if (!error && update_ctime) {
		inode_set_ctime_current(inode);
		if (update_mtime)
			inode_set_mtime_to_ts(inode, inode_get_ctime(inode));
		shmem_inc_iversion(inode);
	}
	return error;
}

static int shmem_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			 u32 request_mask, unsigned int)
{
	struct inode *inode = path->dentry->d_inode;
	struct shmem_inode_info *info = SHMEM_I(inode);

	spin_lock(&info->lock);
	bool stale = info->alloced - info->swapped != inode->i_mapping->nrpages;
	spin_unlock(&info->lock);
	if (stale)
		shmem_recalc_inode(inode, 0, 0);

	if (info->fsflags & FS_APPEND_FL)
		stat->attributes |= STATX_ATTR_APPEND;
	if (info->fsflags & FS_IMMUTABLE_FL)
		stat->attributes |= STATX_ATTR_IMMUTABLE;
	if (info->fsflags & FS_NODUMP_FL)
		stat->attributes |= STATX_ATTR_NODUMP_BIT;
	stat->attributes_mask |= STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP_BIT;
	generic_fillattr(idmap, request_mask, inode, stat);
	// Huge folios are never used here, so the preferred I/O size stays one page.
	if (request_mask & STATX_BTIME) {
		stat->result_mask |= STATX_BTIME;
		stat->btime = info->i_crtime;
	}
	return 0;
}

static int shmem_fileattr_get(struct dentry *dentry, void *arg)
{
	auto *fa = (struct fileattr *)arg;

	fileattr_fill_flags(fa, SHMEM_I(d_inode(dentry))->fsflags & SHMEM_FL_USER_VISIBLE);
	return 0;
}

static int shmem_fileattr_set(struct mnt_idmap *, struct dentry *dentry, void *arg)
{
	auto *fa = (struct fileattr *)arg;
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);

	if (fa->fsx_valid && ((fa->fsx_xflags & ~FS_XFLAG_COMMON_BITS) || fa->fsx_extsize ||
			      fa->fsx_projid || fa->fsx_cowextsize))
		return -EOPNOTSUPP;
	if (fa->flags & ~SHMEM_FL_USER_MODIFIABLE)
		return -EOPNOTSUPP;
	info->fsflags = (info->fsflags & ~SHMEM_FL_USER_MODIFIABLE) |
			(fa->flags & SHMEM_FL_USER_MODIFIABLE);
	shmem_set_inode_flags(inode, info->fsflags);
	inode_set_ctime_current(inode);
	shmem_inc_iversion(inode);
	return 0;
}

// ---- Extended attributes ----

// The security module's attributes of a new inode, charged to the inode space first.
static int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	size_t ispace = 0;
	const struct xattr *xattr;

	if (shmem_has_ilimit(sbinfo)) {
		for (xattr = xattr_array; xattr->name; xattr++)
			ispace += simple_xattr_space(xattr->name, xattr->value_len +
								  sizeof(XATTR_SECURITY_PREFIX) - 1);
		if (ispace) {
			raw_spin_lock(&sbinfo->stat_lock);
			if (sbinfo->free_ispace < ispace)
				ispace = 0;
			else
				sbinfo->free_ispace -= ispace;
			raw_spin_unlock(&sbinfo->stat_lock);
			if (!ispace)
				return -ENOSPC;
		}
	}

	for (xattr = xattr_array; xattr->name; xattr++) {
		struct simple_xattr *new_xattr = simple_xattr_alloc(xattr->value, xattr->value_len);
		if (!new_xattr)
			break;
		size_t len = strlen(xattr->name) + 1;
		new_xattr->name = (char *)kmalloc(sizeof(XATTR_SECURITY_PREFIX) - 1 + len, GFP_KERNEL);
		if (!new_xattr->name) {
			kfree(new_xattr);
			break;
		}
		memcpy(new_xattr->name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1);
		memcpy(new_xattr->name + sizeof(XATTR_SECURITY_PREFIX) - 1, xattr->name, len);
		simple_xattr_add(&info->xattrs, new_xattr);
	}
	if (xattr->name) {
		if (ispace) {
			raw_spin_lock(&sbinfo->stat_lock);
			sbinfo->free_ispace += ispace;
			raw_spin_unlock(&sbinfo->stat_lock);
		}
		simple_xattrs_free(&info->xattrs, nullptr);
		return -ENOMEM;
	}
	return 0;
}

static int shmem_xattr_handler_get(const struct xattr_handler *handler, struct dentry *,
				   struct inode *inode, const char *name, void *buffer, size_t size)
{
	name = xattr_full_name(handler, name);
	return simple_xattr_get(&SHMEM_I(inode)->xattrs, name, buffer, size);
}

static int shmem_xattr_handler_set(const struct xattr_handler *handler, struct mnt_idmap *,
				   struct dentry *, struct inode *inode, const char *name,
				   const void *value, size_t size, int flags)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	size_t ispace = 0;

	name = xattr_full_name(handler, name);
	if (value && shmem_has_ilimit(sbinfo)) {
		ispace = simple_xattr_space(name, size);
		raw_spin_lock(&sbinfo->stat_lock);
		if (sbinfo->free_ispace < ispace)
			ispace = 0;
		else
			sbinfo->free_ispace -= ispace;
		raw_spin_unlock(&sbinfo->stat_lock);
		if (!ispace)
			return -ENOSPC;
	}

	struct simple_xattr *old_xattr = simple_xattr_set(&info->xattrs, name, value, size, flags);
	if (!IS_ERR(old_xattr)) {
		ispace = 0;
		if (old_xattr && shmem_has_ilimit(sbinfo))
			ispace = simple_xattr_space(old_xattr->name, old_xattr->size);
		simple_xattr_free(old_xattr);
		old_xattr = nullptr;
		inode_set_ctime_current(inode);
		shmem_inc_iversion(inode);
	}
	if (ispace) {
		raw_spin_lock(&sbinfo->stat_lock);
		sbinfo->free_ispace += ispace;
		raw_spin_unlock(&sbinfo->stat_lock);
	}
	return (int)PTR_ERR(old_xattr);
}

static constinit const struct xattr_handler shmem_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

static constinit const struct xattr_handler shmem_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

static constinit const struct xattr_handler shmem_user_xattr_handler = {
	.prefix = XATTR_USER_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

constinit const struct xattr_handler *const shmem_xattr_handlers[] = {
	&shmem_security_xattr_handler,
	&shmem_trusted_xattr_handler,
	&shmem_user_xattr_handler,
	nullptr,
};

static ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list(d_inode(dentry), &SHMEM_I(d_inode(dentry))->xattrs, buffer, size);
}

// ---- Directory operations ----

static void *shmem_get_offset_ctx(struct inode *inode) { return &SHMEM_I(inode)->dir_offsets; }

static int shmem_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		       umode_t mode, dev_t dev)
{
	struct inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, mode, dev, VM_NORESERVE);

	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	int error = simple_acl_create(dir, inode);
	if (error)
		goto out_iput;
	error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, nullptr);
	if (error && error != -EOPNOTSUPP)
		goto out_iput;
	error = simple_offset_add(&SHMEM_I(dir)->dir_offsets, dentry);
	if (error)
		goto out_iput;

	dir->i_size += BOGO_DIRENT_SIZE;
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	shmem_inc_iversion(dir);
	d_instantiate(dentry, inode);
	dget(dentry); // the entry pins itself until unlink
	return 0;

out_iput:
	iput(inode);
	return error;
}

static int shmem_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			umode_t mode, bool)
{
	return shmem_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

static int shmem_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		       umode_t mode)
{
	int error = shmem_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);

	if (error)
		return error;
	inc_nlink(dir);
	return 0;
}

static int shmem_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file,
			 umode_t mode)
{
	struct inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, mode, 0, VM_NORESERVE);

	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	int error = security_inode_init_security(inode, dir, nullptr, shmem_initxattrs, nullptr);
	if (error && error != -EOPNOTSUPP)
		goto err_out;
	error = simple_acl_create(dir, inode);
	if (error)
		goto err_out;
	d_tmpfile(file, inode);
	return finish_open(file, file->f_path.dentry, nullptr);

err_out:
	iput(inode);
	return error;
}

static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	int ret = 0;

	// Each link costs an inode's worth of space, but an unnamed file's first link is paid
	// for already.
	if (inode->i_nlink) {
		ret = shmem_reserve_inode(inode->i_sb, nullptr);
		if (ret)
			return ret;
	}
	ret = simple_offset_add(&SHMEM_I(dir)->dir_offsets, dentry);
	if (ret) {
		if (inode->i_nlink)
			shmem_free_inode(inode->i_sb, 0);
		return ret;
	}

	dir->i_size += BOGO_DIRENT_SIZE;
	struct timespec64 now = inode_set_ctime_current(inode);
	inode_set_mtime_to_ts(dir, inode_set_ctime_to_ts(dir, now));
	shmem_inc_iversion(dir);
	inc_nlink(inode);
	ihold(inode); // the new dentry's reference
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

static int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb, 0);
	simple_offset_remove(&SHMEM_I(dir)->dir_offsets, dentry);

	dir->i_size -= BOGO_DIRENT_SIZE;
	struct timespec64 now = inode_set_ctime_current(inode);
	inode_set_mtime_to_ts(dir, inode_set_ctime_to_ts(dir, now));
	shmem_inc_iversion(dir);
	drop_nlink(inode);
	dput(dentry); // the pin taken at creation
	return 0;
}

static int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry));
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

// A character device 0:0 under the old name, visible at once.
static int shmem_whiteout(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry)
{
	struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);

	if (!whiteout)
		return -ENOMEM;
	int error = shmem_mknod(idmap, old_dir, whiteout, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
	dput(whiteout);
	if (error)
		return error;
	// Hashed now, while the old entry still stands, instead of after the move.
	d_rehash(whiteout);
	return 0;
}

static int shmem_rename2(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
			 struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = d_inode(old_dentry);
	bool they_are_dirs = S_ISDIR(inode->i_mode);

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_offset_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;

	int error = simple_offset_add(&SHMEM_I(new_dir)->dir_offsets, new_dentry);
	bool had_offset = error == -EBUSY;
	if (error && !had_offset)
		return error;
	if (flags & RENAME_WHITEOUT) {
		error = shmem_whiteout(idmap, old_dir, old_dentry);
		if (error) {
			if (!had_offset)
				simple_offset_remove(&SHMEM_I(new_dir)->dir_offsets, new_dentry);
			return error;
		}
	}
	simple_offset_rename(old_dir, old_dentry, new_dir, new_dentry);

	if (d_really_is_positive(new_dentry)) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	shmem_inc_iversion(old_dir);
	shmem_inc_iversion(new_dir);
	return 0;
}

static int shmem_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			 const char *symname)
{
	size_t len = strlen(symname) + 1;

	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0,
						VM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	int error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs,
						 nullptr);
	if (error && error != -EOPNOTSUPP)
		goto out_iput;
	error = simple_offset_add(&SHMEM_I(dir)->dir_offsets, dentry);
	if (error)
		goto out_iput;

	inode->i_size = (loff_t)(len - 1);
	if (len <= SHORT_SYMLINK_LEN) {
		inode->i_link = (char *)kmemdup(symname, len, GFP_KERNEL);
		if (!inode->i_link) {
			error = -ENOMEM;
			goto out_remove_offset;
		}
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		struct folio *folio;
		// The target is read through its kernel address: keep it out of high memory.
		mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER_MOVABLE & ~__GFP_HIGHMEM);
		inode->i_mapping->a_ops = &shmem_aops;
		error = shmem_get_folio(inode, 0, (loff_t)len, &folio, SGP_WRITE);
		if (error)
			goto out_remove_offset;
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(folio_address(folio), symname, len);
		folio_mark_uptodate(folio);
		folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put(folio);
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	shmem_inc_iversion(dir);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;

out_remove_offset:
	simple_offset_remove(&SHMEM_I(dir)->dir_offsets, dentry);
out_iput:
	iput(inode);
	return error;
}

static void shmem_put_link(void *arg)
{
	auto *folio = (struct folio *)arg;

	folio_mark_accessed(folio);
	folio_put(folio);
}

static const char *shmem_get_link(struct dentry *dentry, struct inode *inode,
				  struct delayed_call *done)
{
	struct folio *folio = nullptr;

	if (!dentry) {
		// The lock-free walk neither creates nor waits: anything else retries in the
		// normal walk.
		folio = filemap_get_folio(inode->i_mapping, 0);
		if (IS_ERR(folio))
			return (const char *)ERR_PTR(-ECHILD);
		if (!folio_test_uptodate(folio)) {
			folio_put(folio);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		int error = shmem_get_folio(inode, 0, 0, &folio, SGP_READ);
		if (error)
			return (const char *)ERR_PTR(error);
		if (!folio)
			return (const char *)ERR_PTR(-ECHILD);
		folio_unlock(folio);
	}
	set_delayed_call(done, shmem_put_link, folio);
	return (const char *)folio_address(folio);
}

// ---- Export ----

static int shmem_match(struct inode *ino, void *vfh)
{
	auto *fh = (const u32 *)vfh;
	u64 inum = fh[2];
	inum = (inum << 32) | fh[1];
	return ino->i_ino == inum && fh[0] == ino->i_generation;
}

static struct dentry *shmem_find_alias(struct inode *inode)
{
	struct dentry *alias = d_find_alias(inode);
	return alias ? alias : d_find_any_alias(inode);
}

static struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
					 int)
{
	if (fh_len < 3)
		return nullptr;
	u64 inum = fid->raw[2];
	inum = (inum << 32) | fid->raw[1];
	struct inode *inode = ilookup5(sb, (unsigned long)(inum + fid->raw[0]), shmem_match,
				       fid->raw);
	if (!inode)
		return nullptr;
	struct dentry *dentry = shmem_find_alias(inode);
	iput(inode);
	return dentry;
}

static int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *)
{
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	if (inode_unhashed(inode)) {
		// Hashed on first export only; the lock keeps two exporters from both adding it.
		spin_lock(&shmem_ino_hash_lock);
		if (inode_unhashed(inode))
			__insert_inode_hash(inode, inode->i_ino + inode->i_generation);
		spin_unlock(&shmem_ino_hash_lock);
	}
	fh[0] = inode->i_generation;
	fh[1] = (u32)inode->i_ino;
	fh[2] = (u32)((u64)inode->i_ino >> 32);
	*len = 3;
	return FILEID_INO32_GEN;
}

static struct dentry *shmem_get_parent(struct dentry *)
{
	return (struct dentry *)ERR_PTR(-ESTALE);
}

constinit const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.fh_to_parent = nullptr,
	.get_parent = shmem_get_parent,
};

// ---- Operation tables ----

constinit const struct inode_operations shmem_inode_operations = [] {
	struct inode_operations o = {};
	o.setattr = shmem_setattr;
	o.getattr = shmem_getattr;
	o.listxattr = shmem_listxattr;
	o.set_acl = simple_set_acl;
	o.fileattr_set = shmem_fileattr_set;
	o.fileattr_get = shmem_fileattr_get;
	return o;
}();

constinit const struct inode_operations shmem_dir_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = simple_lookup;
	o.create = shmem_create;
	o.link = shmem_link;
	o.unlink = shmem_unlink;
	o.symlink = shmem_symlink;
	o.mkdir = shmem_mkdir;
	o.rmdir = shmem_rmdir;
	o.mknod = shmem_mknod;
	o.rename = shmem_rename2;
	o.setattr = shmem_setattr;
	o.getattr = shmem_getattr;
	o.listxattr = shmem_listxattr;
	o.tmpfile = shmem_tmpfile;
	o.set_acl = simple_set_acl;
	o.fileattr_set = shmem_fileattr_set;
	o.fileattr_get = shmem_fileattr_get;
	o.get_offset_ctx = shmem_get_offset_ctx;
	return o;
}();

constinit const struct inode_operations shmem_special_inode_operations = [] {
	struct inode_operations o = {};
	o.setattr = shmem_setattr;
	o.getattr = shmem_getattr;
	o.listxattr = shmem_listxattr;
	o.set_acl = simple_set_acl;
	return o;
}();

constinit const struct inode_operations shmem_short_symlink_operations = [] {
	struct inode_operations o = {};
	o.get_link = simple_get_link;
	o.setattr = shmem_setattr;
	o.getattr = shmem_getattr;
	o.listxattr = shmem_listxattr;
	return o;
}();

constinit const struct inode_operations shmem_symlink_inode_operations = [] {
	struct inode_operations o = {};
	o.get_link = shmem_get_link;
	o.setattr = shmem_setattr;
	o.getattr = shmem_getattr;
	o.listxattr = shmem_listxattr;
	return o;
}();

} // extern "C"
