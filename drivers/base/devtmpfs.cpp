// devtmpfs: the one in-memory filesystem whose device nodes the kernel makes and removes as
// devices with numbers come and go, so that nodes exist before any user-space device manager
// runs. Every change is made by one thread, "kdevtmpfs", whose own root is the instance, so
// that paths never depend on the caller's mount namespace or root; callers queue a request and
// wait for it. Any mount of "devtmpfs" shows the same instance. Only what the thread made
// (marked through the inode's private pointer) is ever removed by it.
#include "drivers/base/base.h"
#include "fs/attr.h"
#include "fs/namei.h"
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_context.h>
#include <orvex/init.h>
#include <orvex/init_syscalls.h>
#include <orvex/kstrtox.h>
#include <orvex/kthread.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/shmem_fs.h>
#include <orvex/slab.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <uapi/sched.h>
#include <uapi/stat.h>

#undef pr_fmt
#define pr_fmt(fmt) "devtmpfs: " fmt

namespace {

struct task_struct *thread;
int mount_dev = 1;
DEFINE_SPINLOCK(req_lock);

struct req {
	struct req *next;
	struct completion done;
	int err;
	const char *name;
	umode_t mode; // 0: delete
	kuid_t uid;
	kgid_t gid;
	struct device *dev;
};

struct req *requests __guarded_by(req_lock);
struct vfsmount *mnt;
DECLARE_COMPLETION(setup_done);

int mount_param(char *str)
{
	unsigned long v;
	if (!kstrtoul(str, 0, &v))
		mount_dev = (int)v;
	return 1;
}
__setup("devtmpfs.mount=", mount_param);

// The public type hands out the internal instance, reconfigured with the mount's options.
struct dentry *public_dev_mount(struct file_system_type *, int flags, const char *, void *data)
{
	struct super_block *s = mnt->mnt_sb;
	int err;

	atomic_inc(&s->s_active);
	down_write(&s->s_umount);
	err = reconfigure_single(s, flags, data);
	if (err < 0) {
		deactivate_locked_super(s);
		return static_cast<struct dentry *>(ERR_PTR(err));
	}
	return dget(s->s_root);
}

// The instance is a tmpfs.
struct file_system_type internal_fs_type = {
	.name = "devtmpfs",
	.init_fs_context = shmem_init_fs_context,
	.kill_sb = kill_litter_super,
};

struct file_system_type dev_fs_type = {
	.name = "devtmpfs",
	.mount = public_dev_mount,
};

bool is_blockdev(const struct device *dev) { return dev->class_ == &block_class; }

int devtmpfs_submit(struct req *req, const char *tmp)
{
	init_completion(&req->done);
	{
		spin_guard guard(&req_lock);
		req->next = requests;
		requests = req;
	}
	wake_up_process(thread);
	wait_for_completion(&req->done);
	kfree(tmp);
	return req->err;
}

int dev_mkdir(const char *name, umode_t mode)
{
	struct dentry *dentry;
	struct path path;
	int err;

	dentry = kern_path_create(AT_FDCWD, name, &path, LOOKUP_REQUIRE_DIR);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	err = vfs_mkdir(&nop_mnt_idmap, d_inode(path.dentry), dentry, mode);
	if (!err)
		d_inode(dentry)->i_private = &thread; // made by the thread
	done_path_create(&path, dentry);
	return err;
}

// Makes each missing directory of the node's path.
int create_path(const char *nodepath)
{
	char *path, *s;
	int err = 0;

	path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	s = path;
	for (;;) {
		s = strchr(s, '/');
		if (!s)
			break;
		s[0] = '\0';
		err = dev_mkdir(path, 0755);
		if (err && err != -EEXIST)
			break;
		s[0] = '/';
		s++;
	}
	kfree(path);
	return err;
}

int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	struct dentry *dentry;
	struct path path;
	int err;

	dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	if (dentry == ERR_PTR(-ENOENT)) {
		create_path(nodename);
		dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	}
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	err = vfs_mknod(&nop_mnt_idmap, d_inode(path.dentry), dentry, mode, dev->devt);
	if (!err) {
		struct iattr newattrs = {};

		// The mode and owner asked for, whatever the thread's umask and credentials.
		newattrs.ia_mode = mode;
		newattrs.ia_uid = uid;
		newattrs.ia_gid = gid;
		newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
		inode_lock(d_inode(dentry));
		notify_change(&nop_mnt_idmap, dentry, &newattrs, nullptr);
		inode_unlock(d_inode(dentry));
		d_inode(dentry)->i_private = &thread;
	}
	done_path_create(&path, dentry);
	return err;
}

int dev_rmdir(const char *name)
{
	struct path parent;
	struct dentry *dentry;
	int err;

	dentry = kern_path_locked(name, &parent);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	if (d_inode(dentry)) {
		if (d_inode(dentry)->i_private == &thread)
			err = vfs_rmdir(&nop_mnt_idmap, d_inode(parent.dentry), dentry);
		else
			err = -EPERM;
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);
	return err;
}

// Removes the emptied directories of the node's path, deepest first.
int delete_path(const char *nodepath)
{
	char *path;
	int err = 0;

	path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	for (;;) {
		char *base = strrchr(path, '/');
		if (!base)
			break;
		base[0] = '\0';
		err = dev_rmdir(path);
		if (err)
			break;
	}
	kfree(path);
	return err;
}

// Whether the node is the one the thread made for this device.
bool dev_mynode(struct device *dev, struct inode *inode, struct kstat *stat)
{
	if (inode->i_private != &thread)
		return false;
	if (is_blockdev(dev)) {
		if (!S_ISBLK(stat->mode))
			return false;
	} else if (!S_ISCHR(stat->mode)) {
		return false;
	}
	return stat->rdev == dev->devt;
}

int handle_remove(const char *nodename, struct device *dev)
{
	struct path parent;
	struct dentry *dentry;
	bool deleted = false;
	int err;

	dentry = kern_path_locked(nodename, &parent);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	if (d_really_is_positive(dentry)) {
		struct kstat stat;
		struct path p = { .mnt = parent.mnt, .dentry = dentry };
		err = vfs_getattr(&p, &stat, STATX_TYPE | STATX_MODE, 0);
		if (!err && dev_mynode(dev, d_inode(dentry), &stat)) {
			struct iattr newattrs = {};

			// Hard links made elsewhere lose all access.
			newattrs.ia_uid = KUIDT_INIT(0);
			newattrs.ia_gid = KGIDT_INIT(0);
			newattrs.ia_mode = stat.mode & ~0777;
			newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
			inode_lock(d_inode(dentry));
			notify_change(&nop_mnt_idmap, dentry, &newattrs, nullptr);
			inode_unlock(d_inode(dentry));
			err = vfs_unlink(&nop_mnt_idmap, d_inode(parent.dentry), dentry, nullptr);
			if (!err || err == -ENOENT)
				deleted = true;
		}
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);
	if (deleted && strchr(nodename, '/'))
		delete_path(nodename);
	return err;
}

int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	if (mode)
		return handle_create(name, mode, uid, gid, dev);
	return handle_remove(name, dev);
}

[[noreturn]] void devtmpfs_work_loop(void) __no_lock_analysis
{
	spin_lock(&req_lock);
	for (;;) {
		while (requests) {
			struct req *req = requests;
			requests = nullptr;
			spin_unlock(&req_lock);
			while (req) {
				struct req *next = req->next;
				req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
				complete(&req->done);
				req = next;
			}
			spin_lock(&req_lock);
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&req_lock);
		schedule();
		spin_lock(&req_lock);
	}
}

// The thread's own mount namespace, with the instance as its root.
int devtmpfs_setup(void *p)
{
	int err = (int)ksys_unshare(CLONE_NEW_MOUNT);
	if (err)
		goto out;
	err = init_mount("devtmpfs", "/", "devtmpfs", MS_SILENT, nullptr);
	if (err)
		goto out;
	init_chdir("/..");
	init_chroot(".");
out:
	*static_cast<int *>(p) = err;
	return err;
}

int devtmpfsd(void *p)
{
	int err = devtmpfs_setup(p);

	complete(&setup_done);
	if (err)
		return err;
	devtmpfs_work_loop();
}

} // namespace

extern "C" {

int devtmpfs_create_node(struct device *dev)
{
	const char *tmp = nullptr;
	struct req req;

	if (!thread)
		return 0;
	req.mode = 0;
	req.uid = KUIDT_INIT(0);
	req.gid = KGIDT_INIT(0);
	req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
	if (!req.name)
		return -ENOMEM;
	if (req.mode == 0)
		req.mode = 0600;
	if (is_blockdev(dev))
		req.mode |= S_IFBLK;
	else
		req.mode |= S_IFCHR;
	req.dev = dev;
	return devtmpfs_submit(&req, tmp);
}

int devtmpfs_delete_node(struct device *dev)
{
	const char *tmp = nullptr;
	struct req req;

	if (!thread)
		return 0;
	req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
	if (!req.name)
		return -ENOMEM;
	req.mode = 0;
	req.dev = dev;
	return devtmpfs_submit(&req, tmp);
}

int devtmpfs_mount(void)
{
	int err;

	if (!mount_dev || !thread)
		return 0;
	err = init_mount("devtmpfs", "dev", "devtmpfs", MS_SILENT, nullptr);
	if (err)
		pr_info("error mounting %d\n", err);
	else
		pr_info("mounted\n");
	return err;
}

int devtmpfs_init(void)
{
	char opts[] = "mode=0755";
	int err;

	mnt = vfs_kern_mount(&internal_fs_type, 0, "devtmpfs", opts);
	if (IS_ERR(mnt)) {
		pr_err("unable to create devtmpfs %ld\n", PTR_ERR(mnt));
		return (int)PTR_ERR(mnt);
	}
	err = register_filesystem(&dev_fs_type);
	if (err) {
		pr_err("unable to register devtmpfs type %d\n", err);
		return err;
	}

	thread = kthread_run(devtmpfsd, &err, "kdevtmpfs");
	if (!IS_ERR(thread)) {
		wait_for_completion(&setup_done);
	} else {
		err = (int)PTR_ERR(thread);
		thread = nullptr;
	}
	if (err) {
		pr_err("unable to create devtmpfs %d\n", err);
		unregister_filesystem(&dev_fs_type);
		thread = nullptr;
		return err;
	}
	pr_info("initialized\n");
	return 0;
}

} // extern "C"
