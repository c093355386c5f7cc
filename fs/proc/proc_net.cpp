// The per-network-namespace tree behind /proc/net: an anchor entry that is never registered,
// with its "stat" directory, for the initial namespace (the only one until the network
// namespace code can run per-namespace set-up); and the files network code creates in it,
// which hold their namespace while open.
#include "internal.h"
#include <orvex/bug.h>
#include <orvex/file.h>
#include <orvex/libfs.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/stat.h>
#include <orvex/seq_file.h>
#include <orvex/user_namespace.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// The anchor is reached through /proc/<pid>/net, which brings its own operations; these only
// mark it as a directory that takes entries.
constexpr struct inode_operations proc_net_anchor_iops = {};

struct proc_dir_entry *init_net_proc_net;
struct proc_dir_entry *init_net_proc_net_stat;

// Fills the anchor of a namespace; its parent pointer names the root, its data the namespace.
int proc_net_ns_init(struct net *net)
{
	struct proc_dir_entry *netd, *net_statd;

	netd = (struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
	if (!netd)
		return -ENOMEM;
	netd->subdir = RB_ROOT;
	netd->data = net;
	netd->nlink = 2;
	netd->namelen = 3;
	netd->parent = &proc_root;
	netd->name = netd->inline_name;
	memcpy(netd->name, "net", 4);
	netd->uid = KUIDT_INIT(0);
	netd->gid = KGIDT_INIT(0);
	netd->mode = S_IFDIR | S_IRUGO_XUGO;
	netd->proc_dops = &proc_net_dentry_ops;
	netd->proc_iops = &proc_net_anchor_iops;
	refcount_set(&netd->refcnt, 1);
	spin_lock_init(&netd->pde_unload_lock);
	INIT_LIST_HEAD(&netd->pde_openers);

	net_statd = _proc_mkdir("stat", 0, netd, net, true);
	if (!net_statd) {
		pde_free(netd);
		return -EEXIST;
	}
	init_net_proc_net = netd;
	init_net_proc_net_stat = net_statd;
	return 0;
}

} // namespace

// ---- /proc/<pid>/net ----

namespace {

// The anchor of a namespace's tree; only the initial namespace has one so far.
struct proc_dir_entry *net_proc_net(struct net *net)
{
	return net == &init_net ? init_net_proc_net : nullptr;
}

// A reference to the network namespace of the directory's process, or NULL when the process
// is gone or has no namespace set any more.
struct net *get_proc_task_net(struct inode *dir)
{
	struct task_struct *task = get_proc_task(dir);
	struct net *net = nullptr;

	if (!task)
		return nullptr;
	task_lock(task);
	if (task->nsproxy)
		net = get_net(task->nsproxy->net_ns);
	task_unlock(task);
	put_task_struct(task);
	return net;
}

struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct net *net = get_proc_task_net(dir);
	struct dentry *de = (struct dentry *)ERR_PTR(-ENOENT);

	if (net) {
		if (struct proc_dir_entry *anchor = net_proc_net(net))
			de = proc_lookup_de(dir, dentry, anchor);
		put_net(net);
	}
	return de;
}

int proc_tgid_net_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			  u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct net *net = get_proc_task_net(inode);

	generic_fillattr(idmap, request_mask, inode, stat);
	if (net) {
		if (struct proc_dir_entry *anchor = net_proc_net(net))
			stat->nlink = anchor->nlink;
		put_net(net);
	}
	return 0;
}

int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
	struct net *net = get_proc_task_net(file_inode(file));
	int ret = -EINVAL;

	if (net) {
		if (struct proc_dir_entry *anchor = net_proc_net(net))
			ret = proc_readdir_de(file, ctx, anchor);
		put_net(net);
	}
	return ret;
}

} // namespace

extern "C" {

const struct inode_operations proc_net_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_tgid_net_lookup;
	o.setattr = proc_setattr;
	o.getattr = proc_tgid_net_getattr;
	return o;
}();

const struct file_operations proc_net_operations = [] {
	struct file_operations o = {};
	o.llseek = generic_file_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = proc_tgid_net_readdir;
	return o;
}();

} // extern "C"

extern "C" int proc_net_init(void)
{
	proc_symlink("net", nullptr, "self/net");
	return proc_net_ns_init(&init_net);
}

// ---- Per-namespace files ----

namespace {

// The namespace a per-namespace file belongs to: the data of its entry's directory.
struct net *get_proc_net(const struct inode *inode)
{
	return get_net((struct net *)PDE(inode)->parent->data);
}

int seq_open_net(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	struct seq_net_private *p;
	struct net *net;

	WARN_ON_ONCE(de->state_size < sizeof(*p));
	// Only an entry with a write callback takes writes.
	if ((file->f_mode & FMODE_WRITE) && !de->write)
		return -EACCES;
	net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	p = (struct seq_net_private *)__seq_open_private(file, de->seq_ops, (int)de->state_size);
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

int seq_release_net(struct inode *ino, struct file *f)
{
	auto *seq = (struct seq_file *)f->private_data;

	put_net(((struct seq_net_private *)seq->private_)->net);
	seq_release_private(ino, f);
	return 0;
}

int single_open_net(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	struct net *net = get_proc_net(inode);
	int err;

	if (!net)
		return -ENXIO;
	err = single_open(file, de->single_show, net);
	if (err)
		put_net(net);
	return err;
}

int single_release_net(struct inode *ino, struct file *f)
{
	auto *seq = (struct seq_file *)f->private_data;

	put_net((struct net *)seq->private_);
	return single_release(ino, f);
}

constexpr struct proc_ops proc_net_seq_ops = [] {
	struct proc_ops o = {};
	o.proc_open = seq_open_net;
	o.proc_read = seq_read;
	o.proc_write = proc_simple_write;
	o.proc_lseek = seq_lseek;
	o.proc_release = seq_release_net;
	return o;
}();

constexpr struct proc_ops proc_net_single_ops = [] {
	struct proc_ops o = {};
	o.proc_open = single_open_net;
	o.proc_read = seq_read;
	o.proc_write = proc_simple_write;
	o.proc_lseek = seq_lseek;
	o.proc_release = single_release_net;
	return o;
}();

// *parent becomes the directory the name resolves to.
struct proc_dir_entry *proc_create_net(const char *name, umode_t mode,
				       struct proc_dir_entry **parent, const struct proc_ops *ops,
				       void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, parent, data);

	if (!p)
		return nullptr;
	// Looked up afresh every time, so that a path walk finds the caller's namespace.
	p->proc_dops = &proc_net_dentry_ops;
	p->proc_ops = ops;
	return p;
}

} // namespace

extern "C" {

struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode,
						  struct proc_dir_entry *parent,
						  const struct seq_operations *ops,
						  proc_write_t write, unsigned int state_size,
						  void *data)
{
	struct proc_dir_entry *p = proc_create_net(name, mode, &parent, &proc_net_seq_ops, data);

	if (!p)
		return nullptr;
	p->seq_ops = ops;
	p->state_size = state_size;
	p->write = write;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode,
					    struct proc_dir_entry *parent,
					    const struct seq_operations *ops,
					    unsigned int state_size, void *data)
{
	return proc_create_net_data_write(name, mode, parent, ops, nullptr, state_size, data);
}

struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode,
						    struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *),
						    proc_write_t write, void *data)
{
	struct proc_dir_entry *p = proc_create_net(name, mode, &parent, &proc_net_single_ops, data);

	if (!p)
		return nullptr;
	p->single_show = show;
	p->write = write;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode,
					      struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data)
{
	return proc_create_net_single_write(name, mode, parent, show, nullptr, data);
}

int bpf_iter_init_seq_net(void *priv_data)
{
	// Only the initial namespace exists.
	((struct seq_net_private *)priv_data)->net = get_net(&init_net);
	return 0;
}

void bpf_iter_fini_seq_net(void *priv_data)
{
	put_net(((struct seq_net_private *)priv_data)->net);
}

} // extern "C"
