// Proc inodes and the operation proxy: the inode made for a registered entry, and the file
// operations that count callers into a removable entry, so that removal can wait for them,
// run every open file's release exactly once, and leave later calls with fixed answers.
#include "internal.h"
#include "../internal.h"
#include "../namei.h"
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/libfs.h>
#include <orvex/pagemap.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/uio.h>

#include <orvex/pid.h>
#include <orvex/user_namespace.h>

namespace {

struct kmem_cache *proc_inode_cachep;
struct kmem_cache *pde_opener_cache;

struct inode *proc_alloc_inode(struct super_block *)
{
	auto *ei = (struct proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);

	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op = {};
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	INIT_HLIST_NODE(&ei->sibling_inodes);
	ei->ns_ops = nullptr;
	return &ei->vfs_inode;
}

void proc_free_inode(struct inode *inode)
{
	struct proc_inode *ei = PROC_I(inode);

	if (ei->pid)
		put_pid(ei->pid);
	if (ei->pde)
		pde_put(ei->pde);
	kmem_cache_free(proc_inode_cachep, ei);
}

void proc_evict_inode(struct inode *inode)
{
	struct ctl_table_header *head;
	struct proc_inode *ei = PROC_I(inode);

	// Proc inodes keep no page cache.
	clear_inode(inode);
	if (ei->pid)
		proc_pid_evict_inode(ei);
	head = ei->sysctl;
	if (head) {
		WRITE_ONCE(ei->sysctl, nullptr);
		proc_sys_evict_inode(inode, head);
	}
}

void init_once(void *foo)
{
	auto *ei = (struct proc_inode *)foo;
	inode_init_once(&ei->vfs_inode);
}

// Enters the entry unless it is being removed.
bool use_pde(struct proc_dir_entry *pde)
{
	int v = atomic_read(&pde->in_use);

	do {
		if (v < 0)
			return false;
	} while (!atomic_try_cmpxchg(&pde->in_use, &v, v + 1));
	return true;
}

void unuse_pde(struct proc_dir_entry *pde)
{
	if (unlikely(atomic_dec_return(&pde->in_use) == BIAS))
		complete(pde->pde_unload_completion);
}

// Runs call inside the entry: directly for a permanent one, counted for a removable one,
// which answers removed once its removal has begun.
template <typename R, typename F> R pde_call(struct proc_dir_entry *pde, R removed, F call)
{
	if (pde_is_permanent(pde))
		return call();
	if (!use_pde(pde))
		return removed;
	R rv = call();
	unuse_pde(pde);
	return rv;
}

// Entered with pde_unload_lock held; returns with it released.
void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo) __no_lock_analysis
{
	if (pdeo->closing) {
		// The other party runs the release; wait until it is done.
		struct completion c;
		init_completion(&c);
		pdeo->c = &c;
		spin_unlock(&pde->pde_unload_lock);
		wait_for_completion(&c);
	} else {
		struct file *file;
		struct completion *c;

		pdeo->closing = true;
		spin_unlock(&pde->pde_unload_lock);
		file = pdeo->file;
		pde->proc_ops->proc_release(file_inode(file), file);
		spin_lock(&pde->pde_unload_lock);
		list_del(&pdeo->lh);
		c = pdeo->c;
		spin_unlock(&pde->pde_unload_lock);
		if (unlikely(c))
			complete(c);
		kmem_cache_free(pde_opener_cache, pdeo);
	}
}

loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<loff_t>(pde, -EINVAL,
				[&] { return pde->proc_ops->proc_lseek(file, offset, whence); });
}

ssize_t proc_reg_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct proc_dir_entry *pde = PDE(file_inode(iocb->ki_filp));
	return pde_call<ssize_t>(pde, -EIO, [&] { return pde->proc_ops->proc_read_iter(iocb, iter); });
}

ssize_t pde_read(struct proc_dir_entry *pde, struct file *file, char *buf, size_t count,
		 loff_t *ppos)
{
	auto read = pde->proc_ops->proc_read;
	return read ? read(file, buf, count, ppos) : -EIO;
}

ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<ssize_t>(pde, -EIO, [&] { return pde_read(pde, file, buf, count, ppos); });
}

ssize_t pde_write(struct proc_dir_entry *pde, struct file *file, const char *buf, size_t count,
		  loff_t *ppos)
{
	auto write = pde->proc_ops->proc_write;
	return write ? write(file, buf, count, ppos) : -EIO;
}

ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<ssize_t>(pde, -EIO, [&] { return pde_write(pde, file, buf, count, ppos); });
}

__poll_t pde_poll(struct proc_dir_entry *pde, struct file *file, struct poll_table_struct *pts)
{
	auto poll = pde->proc_ops->proc_poll;
	return poll ? poll(file, pts) : DEFAULT_POLLMASK;
}

__poll_t proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<__poll_t>(pde, DEFAULT_POLLMASK, [&] { return pde_poll(pde, file, pts); });
}

long pde_ioctl(struct proc_dir_entry *pde, struct file *file, unsigned int cmd, unsigned long arg)
{
	auto ioctl = pde->proc_ops->proc_ioctl;
	return ioctl ? ioctl(file, cmd, arg) : -ENOTTY;
}

long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<long>(pde, -ENOTTY, [&] { return pde_ioctl(pde, file, cmd, arg); });
}

long pde_compat_ioctl(struct proc_dir_entry *pde, struct file *file, unsigned int cmd,
		      unsigned long arg)
{
	auto compat_ioctl = pde->proc_ops->proc_compat_ioctl;
	return compat_ioctl ? compat_ioctl(file, cmd, arg) : -ENOTTY;
}

long proc_reg_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<long>(pde, -ENOTTY, [&] { return pde_compat_ioctl(pde, file, cmd, arg); });
}

int pde_mmap(struct proc_dir_entry *pde, struct file *file, struct vm_area_struct *vma)
{
	auto mmap = pde->proc_ops->proc_mmap;
	return mmap ? mmap(file, vma) : -EIO;
}

int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<int>(pde, -EIO, [&] { return pde_mmap(pde, file, vma); });
}

unsigned long pde_get_unmapped_area(struct proc_dir_entry *pde, struct file *file,
				    unsigned long orig_addr, unsigned long len,
				    unsigned long pgoff, unsigned long flags)
{
	if (pde->proc_ops->proc_get_unmapped_area)
		return pde->proc_ops->proc_get_unmapped_area(file, orig_addr, len, pgoff, flags);
	// The process's own placement is not built yet: the hint stands.
	return orig_addr;
}

unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr,
					 unsigned long len, unsigned long pgoff,
					 unsigned long flags)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<unsigned long>(pde, (unsigned long)-EIO, [&] {
		return pde_get_unmapped_area(pde, file, orig_addr, len, pgoff, flags);
	});
}

int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	int rv = 0;
	int (*open)(struct inode *, struct file *);
	struct pde_opener *pdeo;

	if (!pde_has_proc_lseek(pde))
		file->f_mode &= ~FMODE_LSEEK;

	if (pde_is_permanent(pde)) {
		open = pde->proc_ops->proc_open;
		return open ? open(inode, file) : 0;
	}

	if (!use_pde(pde))
		return -ENOENT;

	// A release callback needs a record of the open, so that removal can run it.
	if (pde->proc_ops->proc_release) {
		pdeo = (struct pde_opener *)kmem_cache_alloc(pde_opener_cache, GFP_KERNEL);
		if (!pdeo) {
			rv = -ENOMEM;
			goto out_unuse;
		}
	} else {
		pdeo = nullptr;
	}

	open = pde->proc_ops->proc_open;
	if (open)
		rv = open(inode, file);

	if (pdeo) {
		if (rv == 0) {
			pdeo->file = file;
			pdeo->closing = false;
			pdeo->c = nullptr;
			spin_lock(&pde->pde_unload_lock);
			list_add(&pdeo->lh, &pde->pde_openers);
			spin_unlock(&pde->pde_unload_lock);
		} else {
			kmem_cache_free(pde_opener_cache, pdeo);
		}
	}

out_unuse:
	unuse_pde(pde);
	return rv;
}

int proc_reg_release(struct inode *inode, struct file *file) __no_lock_analysis
{
	struct proc_dir_entry *pde = PDE(inode);
	struct pde_opener *pdeo;

	if (pde_is_permanent(pde)) {
		auto release = pde->proc_ops->proc_release;
		return release ? release(inode, file) : 0;
	}

	spin_lock(&pde->pde_unload_lock);
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file == file) {
			close_pdeo(pde, pdeo);
			return 0;
		}
	}
	spin_unlock(&pde->pde_unload_lock);
	return 0;
}

constexpr struct file_operations proc_reg_file_ops = [] {
	struct file_operations o = {};
	o.llseek = proc_reg_llseek;
	o.read = proc_reg_read;
	o.write = proc_reg_write;
	o.poll = proc_reg_poll;
	o.unlocked_ioctl = proc_reg_unlocked_ioctl;
	o.mmap = proc_reg_mmap;
	o.open = proc_reg_open;
	o.release = proc_reg_release;
	o.get_unmapped_area = proc_reg_get_unmapped_area;
	return o;
}();

constexpr struct file_operations proc_iter_file_ops = [] {
	struct file_operations o = proc_reg_file_ops;
	o.read = nullptr;
	o.read_iter = proc_reg_read_iter;
	return o;
}();

constexpr struct file_operations proc_reg_file_ops_compat = [] {
	struct file_operations o = proc_reg_file_ops;
	o.compat_ioctl = proc_reg_compat_ioctl;
	return o;
}();

constexpr struct file_operations proc_iter_file_ops_compat = [] {
	struct file_operations o = proc_iter_file_ops;
	o.compat_ioctl = proc_reg_compat_ioctl;
	return o;
}();

void proc_put_link(void *p) { unuse_pde((struct proc_dir_entry *)p); }

const char *proc_get_link(struct dentry *, struct inode *inode, struct delayed_call *done)
{
	struct proc_dir_entry *pde = PDE(inode);

	if (!use_pde(pde))
		return (const char *)ERR_PTR(-EINVAL);
	set_delayed_call(done, proc_put_link, pde);
	return (const char *)pde->data;
}

} // namespace

extern "C" {

constexpr struct super_operations proc_sops = [] {
	struct super_operations o = {};
	o.alloc_inode = proc_alloc_inode;
	o.free_inode = proc_free_inode;
	o.drop_inode = generic_delete_inode;
	o.evict_inode = proc_evict_inode;
	o.statfs = simple_statfs;
	o.show_options = proc_show_options;
	return o;
}();

constexpr struct inode_operations proc_link_inode_operations = [] {
	struct inode_operations o = {};
	o.get_link = proc_get_link;
	return o;
}();

void proc_init_kmemcache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC,
					      init_once);
	pde_opener_cache = kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0,
					     SLAB_ACCOUNT | SLAB_PANIC, nullptr);
	proc_dir_entry_cache = kmem_cache_create_usercopy(
		"proc_dir_entry", SIZEOF_PDE, 0, SLAB_PANIC,
		__builtin_offsetof(struct proc_dir_entry, inline_name), SIZEOF_PDE_INLINE_NAME,
		nullptr);
}

void proc_entry_rundown(struct proc_dir_entry *de) __no_lock_analysis
{
	struct completion c;

	init_completion(&c);
	de->pde_unload_completion = &c;
	// Callers inside: wait for the last to leave.
	if (atomic_add_return(BIAS, &de->in_use) != BIAS)
		wait_for_completion(&c);

	spin_lock(&de->pde_unload_lock);
	while (!list_empty(&de->pde_openers)) {
		struct pde_opener *pdeo = list_first_entry(&de->pde_openers, struct pde_opener, lh);
		close_pdeo(de, pdeo);
		spin_lock(&de->pde_unload_lock);
	}
	spin_unlock(&de->pde_unload_lock);
}

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode(sb);

	if (!inode) {
		pde_put(de);
		return nullptr;
	}
	inode->i_private = de->data;
	inode->i_ino = de->low_ino;
	simple_inode_init_ts(inode);
	PROC_I(inode)->pde = de;
	if (S_ISDIR(de->mode) && !de->proc_iops) {
		make_empty_dir_inode(inode);
		return inode;
	}
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);

	if (S_ISREG(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		if (pde_has_proc_read_iter(de))
			inode->i_fop = pde_has_proc_compat_ioctl(de) ? &proc_iter_file_ops_compat
								      : &proc_iter_file_ops;
		else
			inode->i_fop = pde_has_proc_compat_ioctl(de) ? &proc_reg_file_ops_compat
								      : &proc_reg_file_ops;
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = de->proc_dir_ops;
	} else if (S_ISLNK(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = nullptr;
	} else {
		BUG();
	}
	return inode;
}

void proc_invalidate_siblings_dcache(struct hlist_head *inodes, spinlock_t *lock)
{
	struct hlist_node *node;
	struct super_block *old_sb = nullptr;

	rcu_read_lock();
	while ((node = __atomic_load_n(&inodes->first, __ATOMIC_ACQUIRE))) {
		struct proc_inode *ei = hlist_entry(node, struct proc_inode, sibling_inodes);
		struct super_block *sb;
		struct inode *inode;

		spin_lock(lock);
		hlist_del_init_rcu(&ei->sibling_inodes);
		spin_unlock(lock);

		inode = &ei->vfs_inode;
		sb = inode->i_sb;
		if ((sb != old_sb) && !atomic_inc_not_zero(&sb->s_active))
			continue;
		inode = igrab(inode);
		rcu_read_unlock();
		if (sb != old_sb) {
			if (old_sb)
				deactivate_super(old_sb);
			old_sb = sb;
		}
		if (unlikely(!inode)) {
			rcu_read_lock();
			continue;
		}

		if (S_ISDIR(inode->i_mode)) {
			struct dentry *dir = d_find_any_alias(inode);
			if (dir) {
				d_invalidate(dir);
				dput(dir);
			}
		} else {
			struct dentry *dentry;
			while ((dentry = d_find_alias(inode))) {
				d_invalidate(dentry);
				dput(dentry);
			}
		}
		iput(inode);
		rcu_read_lock();
	}
	rcu_read_unlock();
	if (old_sb)
		deactivate_super(old_sb);
}

int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct proc_fs_info *fs_info = proc_sb_info(root->d_sb);

	if (fs_info->pid_gid.val != 0)
		seq_printf(seq, ",gid=%u", from_kgid(&init_user_ns, fs_info->pid_gid));
	if (fs_info->hide_pid != HIDEPID_OFF) {
		const char *str;
		switch (fs_info->hide_pid) {
		case HIDEPID_NO_ACCESS:
			str = "noaccess";
			break;
		case HIDEPID_INVISIBLE:
			str = "invisible";
			break;
		case HIDEPID_NOT_PTRACEABLE:
			str = "ptraceable";
			break;
		default:
			WARN_ONCE(1, "bad hide_pid value: %d\n", (int)fs_info->hide_pid);
			str = "unknown";
			break;
		}
		seq_printf(seq, ",hidepid=%s", str);
	}
	if (fs_info->pidonly != PROC_PIDONLY_OFF)
		seq_printf(seq, ",subset=pid");
	return 0;
}

} // extern "C"
