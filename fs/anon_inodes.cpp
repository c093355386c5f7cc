// Anonymous inodes: the internal "anon_inodefs" filesystem holds one inode that every file
// of a kernel object (an event counter, an epoll instance, a timer) may share, or a fresh
// inode per file where a security module must label it.
#define pr_fmt(fmt) "anon_inode: " fmt
#include <orvex/anon_inodes.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/fs_context.h>
#include <orvex/init.h>
#include <orvex/libfs.h>
#include <orvex/module.h>
#include <orvex/mount.h>
#include <orvex/panic.h>
#include <orvex/security.h>
#include <orvex/string.h>

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

constinit struct vfsmount *anon_inode_mnt;
constinit struct inode *anon_inode_inode;

char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "anon_inode:%s", (const char *)dentry->d_name.name);
}

constinit const struct dentry_operations anon_inodefs_dentry_operations = [] {
	struct dentry_operations o = {};
	o.d_dname = anon_inodefs_dname;
	return o;
}();

int anon_inodefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->dops = &anon_inodefs_dentry_operations;
	return 0;
}

constinit struct file_system_type anon_inode_fs_type = [] {
	struct file_system_type t = {};
	t.name = "anon_inodefs";
	t.init_fs_context = anon_inodefs_init_fs_context;
	t.kill_sb = kill_anon_super;
	return t;
}();

struct file *__anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				  int flags, const struct inode *context_inode, bool make_inode)
{
	struct inode *inode;
	struct file *file;

	if (fops->owner && !try_module_get(fops->owner))
		return (struct file *)ERR_PTR(-ENOENT);
	if (make_inode) {
		inode = anon_inode_make_secure_inode(anon_inode_mnt->mnt_sb, name, context_inode);
		if (IS_ERR(inode)) {
			file = (struct file *)inode;
			goto err;
		}
	} else {
		if (!anon_inode_inode) {
			file = (struct file *)ERR_PTR(-ENODEV);
			goto err;
		}
		inode = anon_inode_inode;
		ihold(inode);
	}
	file = alloc_file_pseudo(inode, anon_inode_mnt, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
	if (IS_ERR(file)) {
		iput(inode);
		goto err;
	}
	file->f_mapping = inode->i_mapping;
	file->private_data = priv;
	return file;
err:
	if (fops->owner)
		module_put(fops->owner);
	return file;
}

int __anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags,
		       const struct inode *context_inode, bool make_inode)
{
	int fd = get_unused_fd_flags((unsigned int)flags);

	if (fd < 0)
		return fd;
	struct file *file = __anon_inode_getfile(name, fops, priv, flags, context_inode, make_inode);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

} // namespace

extern "C" {

struct inode *anon_inode_make_secure_inode(struct super_block *sb, const char *name,
					   const struct inode *context_inode)
{
	const struct qstr qname = QSTR_INIT(name, strlen(name));
	struct inode *inode = alloc_anon_inode(sb);

	if (IS_ERR(inode))
		return inode;
	inode->i_flags &= ~S_PRIVATE;
	int error = security_inode_init_security_anon(inode, &qname, context_inode);
	if (error) {
		iput(inode);
		return (struct inode *)ERR_PTR(error);
	}
	return inode;
}

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				int flags)
{
	return __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
}

struct file *anon_inode_getfile_fmode(const char *name, const struct file_operations *fops,
				      void *priv, int flags, unsigned int f_mode)
{
	struct file *file = __anon_inode_getfile(name, fops, priv, flags, nullptr, false);

	if (!IS_ERR(file))
		file->f_mode |= f_mode;
	return file;
}

struct file *anon_inode_create_getfile(const char *name, const struct file_operations *fops,
				       void *priv, int flags, const struct inode *context_inode)
{
	return __anon_inode_getfile(name, fops, priv, flags, context_inode, true);
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	return __anon_inode_getfd(name, fops, priv, flags, nullptr, false);
}

int anon_inode_create_getfd(const char *name, const struct file_operations *fops, void *priv,
			    int flags, const struct inode *context_inode)
{
	return __anon_inode_getfd(name, fops, priv, flags, context_inode, true);
}

int __init anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	struct inode *inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(inode));
	anon_inode_inode = inode;
	return 0;
}

} // extern "C"

fs_initcall(anon_inode_init);
