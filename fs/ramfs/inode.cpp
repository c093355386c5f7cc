// ramfs: files that live only in the page cache, never written back or reclaimed, with no
// limits; names live in the dentry cache, pinned by a reference of their own. The one mount
// option is the root directory's mode.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/fs_parser.h>
#include <orvex/init.h>
#include <orvex/libfs.h>
#include <orvex/mman.h>
#include <orvex/sched.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/pagemap.h>
#include <orvex/rwsem.h>
#include <orvex/security.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/splice.h>
#include <orvex/string.h>
#include <orvex/swap.h>
#include <orvex/uio.h>
#include "fs/attr.h"
#include "fs/namei.h"
#include "fs/ramfs/internal.h"

extern "C" {

constexpr umode_t RAMFS_DEFAULT_MODE = 0755;
constexpr loff_t MAX_LFS_FILESIZE = 0x7fffffffffffffffLL;

// An inode with the page cache it owns.
struct ramfs_inode {
	struct inode vfs_inode;
	struct address_space data;
};

static constinit struct kmem_cache *ramfs_inode_cachep;

extern const struct super_operations ramfs_ops;
extern const struct inode_operations ramfs_dir_inode_operations;
extern const struct inode_operations ramfs_file_inode_operations;
extern const struct file_operations ramfs_file_operations;

static struct inode *ramfs_alloc_inode(struct super_block *)
{
	auto *ri = (struct ramfs_inode *)kmem_cache_alloc(ramfs_inode_cachep, GFP_KERNEL);

	if (!ri)
		return nullptr;
	memset((void *)ri, 0, sizeof(*ri));
	inode_init_once(&ri->vfs_inode);
	address_space_init_once(&ri->data);
	return &ri->vfs_inode;
}

static void ramfs_free_inode(struct inode *inode)
{
	kmem_cache_free(ramfs_inode_cachep, container_of(inode, struct ramfs_inode, vfs_inode));
}

// Nothing is ever written back: the pages simply go with the inode.
static void ramfs_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(inode->i_mapping);
	clear_inode(inode);
}

int ramfs_show_options(struct seq_file *m, struct dentry *root)
{
	auto *fsi = (struct ramfs_fs_info *)root->d_sb->s_fs_info;

	if (fsi->mount_opts.mode != RAMFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", fsi->mount_opts.mode);
	return 0;
}

constinit const struct super_operations ramfs_ops = {
	.alloc_inode = ramfs_alloc_inode,
	.free_inode = ramfs_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = ramfs_evict_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

} // extern "C"

extern "C" struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir,
					 umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	auto *ri = container_of(inode, struct ramfs_inode, vfs_inode);
	ri->data.host = inode;
	ri->data.a_ops = &ram_aops;
	mapping_set_gfp_mask(&ri->data, GFP_HIGHUSER);
	set_bit(AS_UNEVICTABLE, &ri->data.flags);
	inode->i_mapping = &ri->data;
	inode->i_ino = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	simple_inode_init_ts(inode);
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// A directory starts with two links: its entry and its own ".".
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		// Link bodies are read through their kernel address.
		mapping_set_gfp_mask(&ri->data, GFP_HIGHUSER & ~__GFP_HIGHMEM);
		break;
	default:
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

extern "C" {

// Puts a new inode in place at dentry; a link's body is written first. The entry pins
// itself: ramfs has nothing else to find it by.
static int ramfs_add_entry(struct inode *dir, struct dentry *dentry, struct inode *inode,
			   const char *symname)
{
	if (!inode)
		return -ENOSPC;
	int error = security_inode_init_security(inode, dir, &dentry->d_name, nullptr, nullptr);
	if (!error && symname)
		error = page_symlink(inode, symname, (int)strlen(symname) + 1);
	if (error) {
		iput(inode);
		return error;
	}
	d_instantiate(dentry, inode);
	dget(dentry);
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	return 0;
}

int ramfs_mknod(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, umode_t mode,
		dev_t dev)
{
	return ramfs_add_entry(dir, dentry, ramfs_get_inode(dir->i_sb, dir, mode, dev), nullptr);
}

int ramfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int ret = ramfs_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);

	if (!ret)
		inc_nlink(dir);
	return ret;
}

int ramfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
		 bool)
{
	return ramfs_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

int ramfs_symlink(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, const char *symname)
{
	return ramfs_add_entry(dir, dentry, ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0), symname);
}

// An unnamed file in dir, opened into file; a link gives it a name later.
int ramfs_tmpfile(struct mnt_idmap *, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, 0);

	if (!inode)
		return -ENOSPC;
	int error = security_inode_init_security(inode, dir, &file->f_path.dentry->d_name, nullptr,
						 nullptr);
	if (error) {
		iput(inode);
		return error;
	}
	d_tmpfile(file, inode);
	return finish_open(file, file->f_path.dentry, nullptr);
}

// Mappings of ramfs files go wherever the process places any mapping.
static unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr,
						 unsigned long len, unsigned long pgoff,
						 unsigned long flags)
{
	return mm_get_unmapped_area(get_current()->mm, file, addr, len, pgoff, flags);
}

constinit const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
	.tmpfile = ramfs_tmpfile,
};

constinit const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

constinit const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = ramfs_mmu_get_unmapped_area,
	.splice_write = iter_file_splice_write,
	.splice_read = filemap_splice_read,
};

enum ramfs_param {
	Opt_mode,
};

// Not constinit: the octal base rides in the data pointer, which clang does not fold.
const struct fs_parameter_spec ramfs_fs_parameters[] = {
	fsparam_u32oct("mode", Opt_mode),
	fsparam_end,
};

int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *fsi = (struct ramfs_fs_info *)fc->s_fs_info;
	struct fs_parse_result result;
	int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);

	if (opt == -ENOPARAM) {
		opt = vfs_parse_fs_param_source(fc, param);
		if (opt != -ENOPARAM)
			return opt;
		// Options ramfs does not know are accepted and ignored.
		return 0;
	}
	if (opt < 0)
		return opt;
	if (opt == Opt_mode)
		fsi->mount_opts.mode = (umode_t)(result.uint_32 & 07777);
	return 0;
}

int ramfs_fill_super(struct super_block *sb, struct fs_context *)
{
	auto *fsi = (struct ramfs_fs_info *)sb->s_fs_info;

	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;
	struct inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
	sb->s_root = inode ? d_make_root(inode) : nullptr;
	return sb->s_root ? 0 : -ENOMEM;
}

int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

void ramfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

constinit const struct fs_context_operations ramfs_context_ops = {
	.free = ramfs_free_fc,
	.parse_param = ramfs_parse_param,
	.get_tree = ramfs_get_tree,
};

} // extern "C"

extern "C" {

int ramfs_init_fs_context(struct fs_context *fc)
{
	auto *fsi = (struct ramfs_fs_info *)kzalloc(sizeof(struct ramfs_fs_info), GFP_KERNEL);

	if (!fsi)
		return -ENOMEM;
	fsi->mount_opts.mode = RAMFS_DEFAULT_MODE;
	fc->s_fs_info = fsi;
	fc->ops = &ramfs_context_ops;
	return 0;
}

void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = ramfs_init_fs_context,
	.parameters = ramfs_fs_parameters,
	.kill_sb = ramfs_kill_sb,
};

// The inode cache, made once: by the start-up root mount (the rootfs is a ramfs) or at the
// filesystem initcall, whichever comes first.
void ramfs_init_inode_cache(void)
{
	if (!ramfs_inode_cachep)
		ramfs_inode_cachep = kmem_cache_create("ramfs_inode_cache", sizeof(struct ramfs_inode),
						       0, SLAB_ACCOUNT | SLAB_PANIC, nullptr);
}

int __init init_ramfs_fs(void)
{
	ramfs_init_inode_cache();
	return register_filesystem(&ramfs_fs_type);
}

} // extern "C"

fs_initcall(init_ramfs_fs);
