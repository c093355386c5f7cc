// The proc filesystem's root: the "proc" type with its mount options, the superblock, the
// root directory (registered entries, then processes from position 256), the per-mount
// links "self" and "thread-self", and the start-up of the fixed top-level entries.
#include "internal.h"
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/fs_parser.h>
#include <orvex/kstrtox.h>
#include <orvex/libfs.h>
#include <orvex/net_namespace.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include "../namei.h"

extern "C" {
// Per-process directories come with their own code (proc_stubs.cpp until then).
struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
void set_proc_pid_nlink(void);
void proc_tty_init(void);
}

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;

struct proc_fs_context {
	struct pid_namespace *pid_ns;
	unsigned int mask;
	enum proc_hidepid hidepid;
	unsigned int gid;
	enum proc_pidonly pidonly;
};

enum proc_param {
	Opt_gid,
	Opt_hidepid,
	Opt_subset,
};

constexpr struct fs_parameter_spec proc_fs_parameters[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_string("hidepid", Opt_hidepid),
	fsparam_string("subset", Opt_subset),
	fsparam_end,
};

bool valid_hidepid(unsigned int value)
{
	return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
	       value == HIDEPID_NOT_PTRACEABLE;
}

int proc_parse_hidepid_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct proc_fs_context *)fc->fs_private;
	static constexpr struct constant_table hidepid_words[] = {
		{ "invisible", HIDEPID_INVISIBLE },
		{ "noaccess", HIDEPID_NO_ACCESS },
		{ "off", HIDEPID_OFF },
		{ "ptraceable", HIDEPID_NOT_PTRACEABLE },
		{},
	};
	unsigned int value;
	int result;

	if (param->type != fs_value_is_string)
		return invalf(fc, "proc: unexpected type of hidepid value");
	if (!kstrtouint(param->string, 0, &value)) {
		if (!valid_hidepid(value))
			return invalf(fc, "proc: unknown value of hidepid - %s", param->string);
		ctx->hidepid = (enum proc_hidepid)value;
		return 0;
	}
	result = lookup_constant(hidepid_words, param->string, -1);
	if (result < 0)
		return invalf(fc, "proc: unknown value of hidepid - %s", param->string);
	ctx->hidepid = (enum proc_hidepid)result;
	return 0;
}

int proc_parse_subset_param(struct fs_context *fc, char *value)
{
	auto *ctx = (struct proc_fs_context *)fc->fs_private;

	while (value) {
		char *ptr = strchr(value, ',');
		if (ptr)
			*ptr++ = '\0';
		if (*value != '\0') {
			if (!strcmp(value, "pid"))
				ctx->pidonly = PROC_PIDONLY_ON;
			else
				return invalf(fc, "proc: unsupported subset option - %s", value);
		}
		value = ptr;
	}
	return 0;
}

int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct proc_fs_context *)fc->fs_private;
	struct fs_parse_result result;
	int opt;

	opt = fs_parse(fc, proc_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_gid:
		ctx->gid = result.uint_32;
		break;
	case Opt_hidepid:
		if (proc_parse_hidepid_param(fc, param))
			return -EINVAL;
		break;
	case Opt_subset:
		if (proc_parse_subset_param(fc, param->string) < 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	ctx->mask |= 1U << opt;
	return 0;
}

void proc_apply_options(struct proc_fs_info *fs_info, struct fs_context *fc,
			struct user_namespace *user_ns)
{
	auto *ctx = (struct proc_fs_context *)fc->fs_private;

	if (ctx->mask & (1U << Opt_gid))
		fs_info->pid_gid = make_kgid(user_ns, ctx->gid);
	if (ctx->mask & (1U << Opt_hidepid))
		fs_info->hide_pid = ctx->hidepid;
	if (ctx->mask & (1U << Opt_subset))
		fs_info->pidonly = ctx->pidonly;
}

int proc_fill_super(struct super_block *s, struct fs_context *fc)
{
	auto *ctx = (struct proc_fs_context *)fc->fs_private;
	struct inode *root_inode;
	struct proc_fs_info *fs_info;
	int ret;

	fs_info = (struct proc_fs_info *)kzalloc(sizeof(*fs_info), GFP_KERNEL);
	if (!fs_info)
		return -ENOMEM;
	fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
	proc_apply_options(fs_info, fc, current_user_ns());

	// Executables and device files are never honoured here; user namespaces may mount it
	// where a full view is already visible to them.
	s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
	s->s_flags |= SB_NODIRATIME | SB_NOSUID | SB_NOEXEC;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;
	s->s_fs_info = fs_info;
	// No stacking filesystem may be put on top.
	s->s_stack_depth = 2;

	pde_get(&proc_root);
	root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

int proc_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	struct proc_fs_info *fs_info = proc_sb_info(sb);

	proc_apply_options(fs_info, fc, current_user_ns());
	return 0;
}

int proc_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

void proc_fs_context_free(struct fs_context *fc)
{
	auto *ctx = (struct proc_fs_context *)fc->fs_private;

	if (!ctx)
		return;
	put_pid_ns(ctx->pid_ns);
	kfree(ctx);
}

constexpr struct fs_context_operations proc_fs_context_ops = {
	.free = proc_fs_context_free,
	.dup = nullptr,
	.parse_param = proc_parse_param,
	.parse_monolithic = nullptr,
	.get_tree = proc_get_tree,
	.reconfigure = proc_reconfigure,
};

int proc_init_fs_context(struct fs_context *fc)
{
	auto *ctx = (struct proc_fs_context *)kzalloc(sizeof(struct proc_fs_context), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	ctx->pid_ns = get_pid_ns(task_active_pid_ns(get_current()));
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->pid_ns->user_ns);
	fc->fs_private = ctx;
	fc->ops = &proc_fs_context_ops;
	return 0;
}

void proc_free_fs_info(struct rcu_head *head)
{
	kfree(container_of(head, struct proc_fs_info, rcu));
}

void proc_kill_sb(struct super_block *sb)
{
	struct proc_fs_info *fs_info = proc_sb_info(sb);

	if (!fs_info) {
		kill_anon_super(sb);
		return;
	}
	dput(fs_info->proc_self);
	dput(fs_info->proc_thread_self);
	kill_anon_super(sb);
	put_pid_ns(fs_info->pid_ns);
	call_rcu(&fs_info->rcu, proc_free_fs_info);
}

struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *res = proc_pid_lookup(dentry, flags);

	if (!IS_ERR(res))
		return res;
	return proc_lookup(dir, dentry, flags);
}

int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		int error = proc_readdir(file, ctx);
		if (unlikely(error <= 0))
			return error;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(file, ctx);
}

constexpr struct file_operations proc_root_operations = [] {
	struct file_operations o = {};
	o.llseek = generic_file_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = proc_root_readdir;
	return o;
}();

constexpr struct inode_operations proc_root_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_root_lookup;
	return o;
}();

// ---- self and thread-self ----

const char *proc_self_get_link(struct dentry *dentry, struct inode *inode,
			       struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	pid_t tgid = __task_pid_nr_ns(get_current(), PIDTYPE_TGID, ns);
	char *name;

	if (!tgid)
		return (const char *)ERR_PTR(-ENOENT);
	// An RCU walk may not sleep for the allocation: it retries in the normal walk.
	name = (char *)kmalloc(10 + 1, dentry ? GFP_KERNEL : GFP_ATOMIC);
	if (unlikely(!name))
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	sprintf(name, "%u", (unsigned int)tgid);
	set_delayed_call(done, kfree_link, name);
	return name;
}

const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode,
				      struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	pid_t tgid = __task_pid_nr_ns(get_current(), PIDTYPE_TGID, ns);
	pid_t pid = __task_pid_nr_ns(get_current(), PIDTYPE_PID, ns);
	char *name;

	if (!pid)
		return (const char *)ERR_PTR(-ENOENT);
	name = (char *)kmalloc(10 + 6 + 10 + 1, dentry ? GFP_KERNEL : GFP_ATOMIC);
	if (unlikely(!name))
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	sprintf(name, "%u/task/%u", (unsigned int)tgid, (unsigned int)pid);
	set_delayed_call(done, kfree_link, name);
	return name;
}

constexpr struct inode_operations proc_self_inode_operations = [] {
	struct inode_operations o = {};
	o.get_link = proc_self_get_link;
	return o;
}();

constexpr struct inode_operations proc_thread_self_inode_operations = [] {
	struct inode_operations o = {};
	o.get_link = proc_thread_self_get_link;
	return o;
}();

int setup_link(struct super_block *s, const char *name, unsigned int inum,
	       const struct inode_operations *iops, struct dentry **slot, const char *failure)
{
	struct inode *root_inode = d_inode(s->s_root);
	struct dentry *link;
	int ret = -ENOMEM;

	down_write(&root_inode->i_rwsem);
	link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode(s);
		if (inode) {
			inode->i_ino = inum;
			simple_inode_init_ts(inode);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_uid = KUIDT_INIT(0);
			inode->i_gid = KGIDT_INIT(0);
			inode->i_op = iops;
			d_add(link, inode);
			ret = 0;
		} else {
			dput(link);
		}
	}
	up_write(&root_inode->i_rwsem);
	if (ret) {
		pr_err("%s", failure);
		return ret;
	}
	*slot = link;
	return 0;
}

} // namespace

extern "C" {

constinit struct proc_dir_entry proc_root = [] {
	struct proc_dir_entry e = {};
	e.in_use = ATOMIC_INIT(0);
	e.refcnt = REFCOUNT_INIT(1);
	e.pde_openers = LIST_HEAD_INIT(proc_root.pde_openers);
	e.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock);
	e.proc_iops = &proc_root_inode_operations;
	e.proc_dir_ops = &proc_root_operations;
	e.low_ino = 1;
	e.nlink = 2;
	e.parent = &proc_root;
	e.subdir = RB_ROOT;
	e.name = (char *)"/proc";
	e.mode = S_IFDIR | S_IRUGO_XUGO;
	e.namelen = 5;
	return e;
}();

unsigned int self_inum, thread_self_inum;

void proc_self_init(void) { proc_alloc_inum(&self_inum); }
void proc_thread_self_init(void) { proc_alloc_inum(&thread_self_inum); }

int proc_setup_self(struct super_block *s)
{
	return setup_link(s, "self", self_inum, &proc_self_inode_operations,
			  &proc_sb_info(s)->proc_self, "proc_fill_super: can't allocate /proc/self\n");
}

int proc_setup_thread_self(struct super_block *s)
{
	return setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
			  &proc_sb_info(s)->proc_thread_self,
			  "proc_fill_super: can't allocate /proc/thread-self\n");
}

struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT | FS_DISALLOW_NOTIFY_PERM,
	.init_fs_context = proc_init_fs_context,
	.parameters = proc_fs_parameters,
	.mount = nullptr,
	.kill_sb = proc_kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

void proc_root_init(void)
{
	proc_init_kmemcache();
	set_proc_pid_nlink();
	proc_self_init();
	proc_thread_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	proc_sys_init();
	register_filesystem(&proc_fs_type);
}

} // extern "C"
