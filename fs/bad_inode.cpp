// Bad inodes: an inode whose on-disk state could not be read answers every operation with
// an I/O error, and opening it fails the same way.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/libfs.h>
#include <orvex/stat.h>

namespace {

struct dentry *bad_inode_lookup(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-EIO);
}
const char *bad_inode_get_link(struct dentry *, struct inode *, struct delayed_call *)
{
	return (const char *)ERR_PTR(-EIO);
}
int bad_inode_permission(struct mnt_idmap *, struct inode *, int) { return -EIO; }
struct posix_acl *bad_inode_get_acl(struct inode *, int, bool) { return (struct posix_acl *)ERR_PTR(-EIO); }
int bad_inode_readlink(struct dentry *, char *, int) { return -EIO; }
int bad_inode_create(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, bool) { return -EIO; }
int bad_inode_link(struct dentry *, struct inode *, struct dentry *) { return -EIO; }
int bad_inode_unlink(struct inode *, struct dentry *) { return -EIO; }
int bad_inode_symlink(struct mnt_idmap *, struct inode *, struct dentry *, const char *) { return -EIO; }
int bad_inode_mkdir(struct mnt_idmap *, struct inode *, struct dentry *, umode_t) { return -EIO; }
int bad_inode_rmdir(struct inode *, struct dentry *) { return -EIO; }
int bad_inode_mknod(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, dev_t) { return -EIO; }
int bad_inode_rename2(struct mnt_idmap *, struct inode *, struct dentry *, struct inode *,
		      struct dentry *, unsigned int)
{
	return -EIO;
}
int bad_inode_setattr(struct mnt_idmap *, struct dentry *, struct iattr *) { return -EIO; }
int bad_inode_getattr(struct mnt_idmap *, const struct path *, struct kstat *, u32, unsigned int)
{
	return -EIO;
}
ssize_t bad_inode_listxattr(struct dentry *, char *, size_t) { return -EIO; }
int bad_inode_fiemap(struct inode *, void *, u64, u64) { return -EIO; }
int bad_inode_update_time(struct inode *, int) { return -EIO; }
int bad_inode_atomic_open(struct inode *, struct dentry *, struct file *, unsigned int, umode_t)
{
	return -EIO;
}
int bad_inode_tmpfile(struct mnt_idmap *, struct inode *, struct file *, umode_t) { return -EIO; }
int bad_inode_set_acl(struct mnt_idmap *, struct dentry *, struct posix_acl *, int) { return -EIO; }

int bad_file_open(struct inode *, struct file *) { return -EIO; }

} // namespace

extern "C" {

constinit const struct inode_operations bad_inode_ops = [] {
	struct inode_operations o = {};
	o.lookup = bad_inode_lookup;
	o.get_link = bad_inode_get_link;
	o.permission = bad_inode_permission;
	o.get_inode_acl = bad_inode_get_acl;
	o.readlink = bad_inode_readlink;
	o.create = bad_inode_create;
	o.link = bad_inode_link;
	o.unlink = bad_inode_unlink;
	o.symlink = bad_inode_symlink;
	o.mkdir = bad_inode_mkdir;
	o.rmdir = bad_inode_rmdir;
	o.mknod = bad_inode_mknod;
	o.rename = bad_inode_rename2;
	o.setattr = bad_inode_setattr;
	o.getattr = bad_inode_getattr;
	o.listxattr = bad_inode_listxattr;
	o.fiemap = bad_inode_fiemap;
	o.update_time = bad_inode_update_time;
	o.atomic_open = bad_inode_atomic_open;
	o.tmpfile = bad_inode_tmpfile;
	o.set_acl = bad_inode_set_acl;
	return o;
}();

constinit const struct file_operations bad_file_ops = [] {
	struct file_operations o = {};
	o.open = bad_file_open;
	return o;
}();

void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);
	inode->i_mode = S_IFREG;
	simple_inode_init_ts(inode);
	inode->i_opflags &= (unsigned short)~IOP_XATTR;
	inode->i_op = &bad_inode_ops;
	inode->i_fop = &bad_file_ops;
}

bool is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}

} // extern "C"
