// kernfs open files: every open of a file node gets a kernfs_open_file; reads go through
// seq_file when the owner shows records, else straight to its read; writes are cut to a page
// (or refused past atomic_write_len) and always reach the owner terminated. Notification bumps
// the node's event count and wakes its pollers at once; a work item later sends the change
// event to the node's watchers and releases the queued node. Removal drains the files whose
// owner wants a release call and unmaps the mapped ones.
#include "kernfs_internal.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/libfs.h>
#include <orvex/mm_fault.h>
#include <orvex/mmu_gather.h>
#include <orvex/poll.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/splice.h>
#include <orvex/spinlock.h>
#include <orvex/uio.h>
#include <orvex/workqueue.h>

// The per-node state shared by the open files of one node.
struct kernfs_open_node {
	struct rcu_head callback_head;
	atomic_t event; // starts at 1; every notification adds one
	wait_queue_head_t poll;
	struct list_head files;
	unsigned int nr_mmapped;
	unsigned int nr_to_release;
};

extern "C" {

static_assert((DEFAULT_POLLMASK | EVT_ERR | EVT_PRI) == 0x14f);

static void kernfs_notify_workfn(struct work_struct *work);

static constinit DEFINE_SPINLOCK(kernfs_notify_lock);
// Queued nodes, linked through attr.notify_next and ended by a marker node, so that a node
// is queued exactly when its notify_next is set.
static constinit struct kernfs_node kernfs_notify_eol = {};
static constinit struct kernfs_node *kernfs_notify_list = &kernfs_notify_eol;
#define KERNFS_NOTIFY_EOL (&kernfs_notify_eol)
static constinit DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

static struct mutex *kernfs_open_file_mutex_ptr(struct kernfs_node *kn)
{
	unsigned long idx = ((unsigned long)kn * 0x61c8864680b583ebUL) >> (64 - NR_KERNFS_LOCK_BITS);
	return &kernfs_locks->open_file_mutex[idx];
}

static struct kernfs_open_node *of_on(struct kernfs_open_file *of) { return of->kn->attr.open; }

// An active reference for an operation of this open file.
static bool kernfs_get_active_of(struct kernfs_open_file *of)
{
	if (of->released)
		return false;
	return kernfs_get_active(of->kn) != nullptr;
}

static const struct kernfs_ops *kernfs_ops(struct kernfs_node *kn) { return kn->attr.ops; }

// Under the node's open-file mutex.
static void kernfs_release_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	if (!of->released) {
		kn->attr.ops->release(of);
		of->released = true;
		of_on(of)->nr_to_release--;
	}
}

static void kernfs_seq_stop_active(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_stop)
		ops->seq_stop(sf, v);
	kernfs_put_active(of->kn);
}

// Locks the open file's mutex; kernfs_seq_stop unlocks it, whatever start returned.
static void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos) __no_lock_analysis
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	mutex_lock(&of->mutex);
	if (!kernfs_get_active_of(of))
		return ERR_PTR(-ENODEV);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	// A single record at position 0.
	return *ppos ? nullptr : SEQ_START_TOKEN;
}

static void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	++*ppos;
	return nullptr;
}

static void kernfs_seq_stop(struct seq_file *sf, void *v) __no_lock_analysis
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	if (v != ERR_PTR(-ENODEV))
		kernfs_seq_stop_active(sf, v);
	mutex_unlock(&of->mutex);
}

static int kernfs_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	of->event = atomic_read(&of_on(of)->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

constexpr struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

// The shared preallocated buffer is locked and unlocked on matching conditions.
static ssize_t kernfs_file_read_iter(struct kiocb *iocb, struct iov_iter *iter) __no_lock_analysis
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = (ssize_t)min(iov_iter_count(iter), (size_t)PAGE_SIZE);
	char *buf;

	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = static_cast<char *>(kmalloc((size_t)len, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	{
		mutex_guard guard(&of->mutex);
		if (!kernfs_get_active_of(of)) {
			len = -ENODEV;
		} else {
			of->event = atomic_read(&of_on(of)->event);
			const struct kernfs_ops *ops = kernfs_ops(of->kn);
			len = ops->read ? ops->read(of, buf, (size_t)len, iocb->ki_pos) : -EINVAL;
			kernfs_put_active(of->kn);
		}
	}
	if (len > 0) {
		if (_copy_to_iter(buf, (size_t)len, iter) != (size_t)len)
			len = -EFAULT;
		else
			iocb->ki_pos += len;
	}
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

static ssize_t kernfs_fop_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	if (kernfs_of(iocb->ki_filp)->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read_iter(iocb, iter);
	return kernfs_file_read_iter(iocb, iter);
}

static ssize_t kernfs_fop_write_iter(struct kiocb *iocb, struct iov_iter *iter) __no_lock_analysis
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = (ssize_t)iov_iter_count(iter);
	char *buf;

	if (of->atomic_write_len) {
		if ((size_t)len > of->atomic_write_len)
			return -E2BIG;
	} else {
		len = min(len, (ssize_t)PAGE_SIZE);
	}
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = static_cast<char *>(kmalloc((size_t)len + 1, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	if (_copy_from_iter(buf, (size_t)len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	// Owners always see a terminated string.
	buf[len] = '\0';
	{
		mutex_guard guard(&of->mutex);
		if (!kernfs_get_active_of(of)) {
			len = -ENODEV;
		} else {
			const struct kernfs_ops *ops = kernfs_ops(of->kn);
			len = ops->write ? ops->write(of, buf, (size_t)len, iocb->ki_pos) : -EINVAL;
			kernfs_put_active(of->kn);
		}
	}
	if (len > 0)
		iocb->ki_pos += len;
out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

static loff_t kernfs_fop_llseek(struct file *file, loff_t offset, int whence)
{
	struct kernfs_open_file *of = kernfs_of(file);
	mutex_guard guard(&of->mutex);
	if (!kernfs_get_active_of(of))
		return -ENODEV;
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	loff_t ret = ops->llseek ? ops->llseek(of, offset, whence) : generic_file_llseek(file, offset, whence);
	kernfs_put_active(of->kn);
	return ret;
}

// ---- Mappings ----

// The owner's mapping operations are wrapped so that each call holds an active reference:
// after the node is removed and drained its mappings fault with SIGBUS and refuse access.

static struct kernfs_open_file *vma_of(struct vm_area_struct *vma) { return kernfs_of(vma->vm_file); }

static void kernfs_vma_open(struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = vma_of(vma);
	if (!of->vm_ops || !kernfs_get_active_of(of))
		return;
	if (of->vm_ops->open)
		of->vm_ops->open(vma);
	kernfs_put_active(of->kn);
}

static vm_fault_t kernfs_vma_fault(struct vm_fault *vmf)
{
	struct kernfs_open_file *of = vma_of(vmf->vma);
	if (!of->vm_ops || !kernfs_get_active_of(of))
		return VM_FAULT_SIGBUS;
	vm_fault_t ret = of->vm_ops->fault ? of->vm_ops->fault(vmf) : VM_FAULT_SIGBUS;
	kernfs_put_active(of->kn);
	return ret;
}

static vm_fault_t kernfs_vma_page_mkwrite(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct kernfs_open_file *of = kernfs_of(file);
	if (!of->vm_ops || !kernfs_get_active_of(of))
		return VM_FAULT_SIGBUS;
	vm_fault_t ret = 0;
	if (of->vm_ops->page_mkwrite)
		ret = of->vm_ops->page_mkwrite(vmf);
	else
		file_update_time(file);
	kernfs_put_active(of->kn);
	return ret;
}

static int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
			     int write)
{
	struct kernfs_open_file *of = vma_of(vma);
	if (!of->vm_ops || !kernfs_get_active_of(of))
		return -EINVAL;
	int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
	kernfs_put_active(of->kn);
	return ret;
}

static constexpr struct vm_operations_struct kernfs_vm_ops = [] {
	struct vm_operations_struct o = {};
	o.open = kernfs_vma_open;
	o.fault = kernfs_vma_fault;
	o.page_mkwrite = kernfs_vma_page_mkwrite;
	o.access = kernfs_vma_access;
	return o;
}();

static int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;

	mutex_guard guard(&of->mutex);
	if (!kernfs_get_active_of(of))
		return -ENODEV;
	int rc = kernfs_ops(of->kn)->mmap(of, vma);
	if (rc)
		goto out_put;
	// The owner put another file behind the mapping: nothing of ours to wrap.
	if (vma->vm_file != file)
		goto out_put;
	rc = -EINVAL;
	// One open file wraps one set of operations, and a close could not be passed on.
	if (of->mmapped && of->vm_ops != vma->vm_ops)
		goto out_put;
	if (vma->vm_ops && vma->vm_ops->close)
		goto out_put;
	rc = 0;
	if (!of->mmapped) {
		// The bit shares a word with released, which changes under the open-file mutex.
		mutex_guard node_guard(kernfs_open_file_mutex_ptr(of->kn));
		of->mmapped = true;
		of_on(of)->nr_mmapped++;
		of->vm_ops = vma->vm_ops;
	}
	vma->vm_ops = &kernfs_vm_ops;
out_put:
	kernfs_put_active(of->kn);
	return rc;
}

static int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kn->attr.open;
	if (!on) {
		on = static_cast<struct kernfs_open_node *>(kzalloc(sizeof(*on), GFP_KERNEL));
		if (!on)
			return -ENOMEM;
		atomic_set(&on->event, 1);
		init_waitqueue_head(&on->poll);
		INIT_LIST_HEAD(&on->files);
		rcu_assign_pointer(kn->attr.open, on);
	}
	list_add_tail(&of->list, &on->files);
	if (kn->flags & KERNFS_HAS_RELEASE)
		on->nr_to_release++;
	return 0;
}

static void kernfs_unlink_open_file(struct kernfs_node *kn, struct kernfs_open_file *of, bool open_failed)
{
	mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kn->attr.open;
	if (!on)
		return;
	if (of) {
		if (kn->flags & KERNFS_HAS_RELEASE) {
			WARN_ON_ONCE(of->released == open_failed);
			if (open_failed)
				on->nr_to_release--;
		}
		if (of->mmapped)
			on->nr_mmapped--;
		list_del(&of->list);
	}
	if (list_empty(&on->files)) {
		rcu_assign_pointer(kn->attr.open, nullptr);
		kfree_rcu(on, callback_head);
	}
}

static int kernfs_fop_open(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = kernfs_dentry_node(file->f_path.dentry);
	struct kernfs_root *root = kernfs_root(kn);
	struct kernfs_open_file *of;
	int error = -EACCES;

	if (!kernfs_get_active(kn))
		return -ENODEV;
	const struct kernfs_ops *ops = kernfs_ops(kn);
	bool has_read = ops->seq_show || ops->read || ops->mmap;
	bool has_write = ops->write || ops->mmap;

	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & 0222) || !has_write))
			goto err_out;
		if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & 0444) || !has_read))
			goto err_out;
	}
	error = -ENOMEM;
	of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(*of), GFP_KERNEL));
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	mutex_init(&of->prealloc_mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;

	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
		error = -ENOMEM;
		of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!of->prealloc_buf)
			goto err_free;
	}
	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error)
		goto err_free;
	of->seq_file = static_cast<struct seq_file *>(file->private_data);
	of->seq_file->private_ = of;
	// The seq_file open forbids positioned writes; attribute writes take them.
	if (file->f_mode & FMODE_WRITE)
		file->f_mode |= FMODE_PWRITE;

	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_seq_release;
	if (ops->open) {
		error = ops->open(of);
		if (error)
			goto err_put_node;
	}
	kernfs_put_active(kn);
	return 0;

err_put_node:
	kernfs_unlink_open_file(kn, of, true);
err_seq_release:
	seq_release(inode, file);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_put_active(kn);
	return error;
}

static int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	struct kernfs_node *kn = kernfs_dentry_node(filp->f_path.dentry);
	struct kernfs_open_file *of = kernfs_of(filp);

	if (kn->flags & KERNFS_HAS_RELEASE) {
		mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
		kernfs_release_file(kn, of);
	}
	kernfs_unlink_open_file(kn, of, false);
	seq_release(inode, filp);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

static __poll_t kernfs_fop_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct kernfs_open_file *of = kernfs_of(filp);
	if (!kernfs_get_active_of(of))
		return DEFAULT_POLLMASK | EVT_ERR | EVT_PRI;
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	__poll_t ret = ops->poll ? ops->poll(of, wait) : kernfs_generic_poll(of, wait);
	kernfs_put_active(of->kn);
	return ret;
}

// A modify event for the node's cached inode in each superblock of its root: reported on
// the child to a watched parent directory when the parent's inode is cached, else on the
// inode itself.
static void kernfs_notify_supers(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root(kn);
	char name[256]; // a longer name is never looked up through a path

	if (kernfs_name(kn, name, sizeof(name)) < 0)
		return;
	struct qstr qname = QSTR_INIT(name, (u32)strlen(name));
	rwsem_read_guard guard(&root->kernfs_supers_rwsem);
	struct kernfs_super_info *info;
	list_for_each_entry(info, &root->supers, node) {
		struct inode *inode = ilookup(info->sb, (unsigned long)kn->id);
		if (!inode)
			continue;
		struct kernfs_node *parent = kernfs_get_parent(kn);
		struct inode *p_inode = parent ? ilookup(info->sb, (unsigned long)parent->id) : nullptr;
		if (p_inode) {
			fsnotify(FS_MODIFY | FS_EVENT_ON_CHILD, inode, FSNOTIFY_EVENT_INODE, p_inode, &qname,
				 inode, 0);
			iput(p_inode);
		} else {
			u32 mask = FS_MODIFY | (kernfs_type(kn) == KERNFS_DIR ? FS_ISDIR : 0);
			fsnotify(mask, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
		}
		kernfs_put(parent);
		iput(inode);
	}
}

static void kernfs_notify_workfn(struct work_struct *)
{
	for (;;) {
		struct kernfs_node *kn;
		{
			spin_irqsave_guard guard(&kernfs_notify_lock);
			kn = kernfs_notify_list;
			if (kn == KERNFS_NOTIFY_EOL)
				return;
			kernfs_notify_list = kn->attr.notify_next;
			kn->attr.notify_next = nullptr;
		}
		// Pollers were woken by kernfs_notify itself; here the change event goes to the
		// watchers of the node in every mounted superblock.
		kernfs_notify_supers(kn);
		kernfs_put(kn);
	}
}

} // extern "C"

extern "C" {

const struct file_operations kernfs_file_fops = [] {
	struct file_operations o = {};
	o.llseek = kernfs_fop_llseek;
	o.read_iter = kernfs_fop_read_iter;
	o.write_iter = kernfs_fop_write_iter;
	o.poll = kernfs_fop_poll;
	o.mmap = kernfs_fop_mmap;
	o.open = kernfs_fop_open;
	o.release = kernfs_fop_release;
	o.fsync = noop_fsync;
	o.splice_write = iter_file_splice_write;
	o.splice_read = copy_splice_read;
	return o;
}();

__poll_t kernfs_generic_poll(struct kernfs_open_file *of, struct poll_table_struct *wait)
{
	struct kernfs_open_node *on = of_on(of);
	poll_wait(of->file, &on->poll, wait);
	if (of->event != atomic_read(&on->event))
		return DEFAULT_POLLMASK | EVT_ERR | EVT_PRI;
	return DEFAULT_POLLMASK;
}

void kernfs_notify(struct kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;
	{
		rcu_read_guard guard;
		struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
		if (on) {
			atomic_inc(&on->event);
			wake_up_interruptible_all(&on->poll);
		}
	}
	spin_irqsave_guard guard(&kernfs_notify_lock);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		schedule_work(&kernfs_notify_work);
	}
}

bool kernfs_should_drain_open_files(struct kernfs_node *kn)
{
	if (kernfs_type(kn) != KERNFS_FILE)
		return false;
	WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
	rcu_read_guard guard;
	struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
	return on && (on->nr_mmapped || on->nr_to_release);
}

void kernfs_drain_open_files(struct kernfs_node *kn)
{
	mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kn->attr.open;
	if (!on)
		return;
	struct kernfs_open_file *of;
	list_for_each_entry(of, &on->files, list) {
		if (of->mmapped) {
			struct inode *inode = file_inode(of->file);
			unmap_mapping_range(inode->i_mapping, 0, 0, 1);
			of->mmapped = false;
			on->nr_mmapped--;
		}
		if (kn->flags & KERNFS_HAS_RELEASE)
			kernfs_release_file(kn, of);
	}
	WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, loff_t size, const struct kernfs_ops *ops,
					 void *priv, const void *ns, void *)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, (umode_t)((mode & 07777) | S_IFREG), uid,
						 gid, KERNFS_FILE);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_HAS_RELEASE;
	int rc = kernfs_add_one(kn);
	if (rc) {
		kernfs_put(kn);
		return (struct kernfs_node *)ERR_PTR(rc);
	}
	return kn;
}

} // extern "C"
