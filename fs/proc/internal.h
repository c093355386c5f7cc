// What the files of the proc filesystem share: the entry record, the proc inode, the
// per-mount information and the calls between the registry, the inodes, the root and
// /proc/sys.
#pragma once
#include <orvex/proc_fs.h>
#include <orvex/atomic.h>
#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/refcount.h>
#include <orvex/rwlock.h>
#include <orvex/spinlock.h>
#include <orvex/sysctl.h>
#include <orvex/sched.h>
#include <orvex/ptrace.h>

struct completion;
struct pid;
struct pid_namespace;
struct ctl_table_header;
struct ctl_table;

constexpr umode_t S_IRUGO_XUGO = S_IRUGO | S_IXUGO;

// The root lists registered entries below this position and processes from it.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

// entry flags
constexpr u8 PROC_ENTRY_proc_read_iter = 1U << 1;
constexpr u8 PROC_ENTRY_proc_compat_ioctl = 1U << 2;
constexpr u8 PROC_ENTRY_proc_lseek = 1U << 3;

// The bias added to in_use when removal starts.
constexpr int BIAS = -(1 << 30) * 2;

struct proc_dir_entry {
	atomic_t in_use; // callers inside; negative once removal started
	refcount_t refcnt;
	struct list_head pde_openers;
	spinlock_t pde_unload_lock;
	struct completion *pde_unload_completion;
	const struct inode_operations *proc_iops;
	union {
		const struct proc_ops *proc_ops;
		const struct file_operations *proc_dir_ops;
	};
	const struct dentry_operations *proc_dops;
	union {
		const struct seq_operations *seq_ops;
		int (*single_show)(struct seq_file *, void *);
	};
	proc_write_t write;
	void *data;
	unsigned int state_size;
	unsigned int low_ino;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct proc_dir_entry *parent;
	struct rb_root subdir;
	struct rb_node subdir_node;
	char *name;
	umode_t mode;
	u8 flags;
	u8 namelen;
	char inline_name[];
};

// Room for the name inside the entry's object.
constexpr size_t SIZEOF_PDE_INLINE_NAME = 16;
constexpr size_t SIZEOF_PDE = sizeof(struct proc_dir_entry) + SIZEOF_PDE_INLINE_NAME;

struct pde_opener {
	struct list_head lh;
	struct file *file;
	bool closing;
	struct completion *c;
};

struct path;
struct seq_file;
struct task_struct;

// The one callback of a per-process table row, kept in its inode.
union proc_op {
	int (*proc_get_link)(struct dentry *dentry, struct path *path);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);
	int lsmid;
};

struct proc_inode {
	struct pid *pid;
	unsigned int fd;
	union proc_op op;
	struct proc_dir_entry *pde;
	struct ctl_table_header *sysctl;
	const struct ctl_table *sysctl_entry;
	struct hlist_node sibling_inodes;
	const void *ns_ops;
	struct inode vfs_inode;
};

enum proc_hidepid {
	HIDEPID_OFF = 0,
	HIDEPID_NO_ACCESS = 1,
	HIDEPID_INVISIBLE = 2,
	HIDEPID_NOT_PTRACEABLE = 4,
};

enum proc_pidonly {
	PROC_PIDONLY_OFF = 0,
	PROC_PIDONLY_ON = 1,
};

struct proc_fs_info {
	struct pid_namespace *pid_ns;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
	enum proc_hidepid hide_pid;
	enum proc_pidonly pidonly;
	struct rcu_head rcu;
};

static inline struct proc_fs_info *proc_sb_info(struct super_block *sb)
{
	return (struct proc_fs_info *)sb->s_fs_info;
}

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), struct proc_inode, vfs_inode);
}

static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }

static inline bool pde_is_permanent(const struct proc_dir_entry *pde)
{
	return pde->flags & PROC_ENTRY_PERMANENT;
}

// The entry is never removed: calls into it are not counted.
static inline void pde_make_permanent(struct proc_dir_entry *pde)
{
	if (pde)
		pde->flags |= PROC_ENTRY_PERMANENT;
}

static inline bool pde_has_proc_read_iter(const struct proc_dir_entry *pde)
{
	return pde->flags & PROC_ENTRY_proc_read_iter;
}

static inline bool pde_has_proc_compat_ioctl(const struct proc_dir_entry *pde)
{
	return pde->flags & PROC_ENTRY_proc_compat_ioctl;
}

static inline bool pde_has_proc_lseek(const struct proc_dir_entry *pde)
{
	return pde->flags & PROC_ENTRY_proc_lseek;
}

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
	refcount_inc(&pde->refcnt);
	return pde;
}

extern "C" {
// Per-process directories (base.cpp).
struct pid_entry {
	const char *name;
	unsigned int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

// Trace-access levels of the per-process files.
constexpr unsigned int PROC_ACCESS_READ = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
constexpr unsigned int PROC_ACCESS_ATTACH = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS;
constexpr unsigned int PROC_ACCESS_READ_QUIET = PROC_ACCESS_READ | PTRACE_MODE_NOAUDIT;

typedef struct dentry *instantiate_t(struct dentry *dentry, struct task_struct *task,
				     const void *data);

extern const struct inode_operations proc_def_inode_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct dentry_operations pid_dentry_operations;
extern const struct file_operations proc_pid_cmdline_ops;
extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_auxv_operations;
extern const struct file_operations proc_mem_operations;
// The address-space files (task_mmu.cpp).
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_pid_smaps_rollup_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct inode_operations proc_map_files_inode_operations;
extern const struct file_operations proc_map_files_operations;
extern const struct inode_operations proc_fd_inode_operations;
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct file_operations proc_tid_children_operations;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
// The namespace links (namespaces.cpp).
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
void pid_update_inode(struct task_struct *task, struct inode *inode);
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name,
		     unsigned int len, instantiate_t instantiate, struct task_struct *task,
		     const void *ptr);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		u32 request_mask, unsigned int query_flags);
int proc_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
void proc_pid_evict_inode(struct proc_inode *ei);
int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen);
const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode,
			      struct delayed_call *done);
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
int mem_release(struct inode *inode, struct file *file);
loff_t mem_lseek(struct file *file, loff_t offset, int orig);
struct task_struct *get_proc_task(const struct inode *inode);

// Control and information files (pid_control.cpp).
extern const struct file_operations proc_pid_set_comm_operations;
extern const struct inode_operations proc_tid_comm_inode_operations;
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;
extern const struct file_operations proc_coredump_filter_operations;
extern const struct file_operations proc_pid_sched_operations;
extern const struct file_operations proc_loginuid_operations;
extern const struct file_operations proc_sessionid_operations;
extern const struct file_operations proc_pid_set_timerslack_ns_operations;
extern const struct file_operations proc_timens_offsets_operations;
extern const struct file_operations proc_uid_map_operations;
extern const struct file_operations proc_gid_map_operations;
extern const struct file_operations proc_projid_map_operations;
extern const struct file_operations proc_setgroups_operations;
int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			    struct task_struct *task);
int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			   struct task_struct *task);
int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
int proc_pid_stack(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
int proc_pid_syscall(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		     struct task_struct *task);
int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		       struct task_struct *task);
int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);
int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		    struct task_struct *task);
int proc_pid_ksm_merging_pages(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			       struct task_struct *task);
int proc_pid_ksm_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		      struct task_struct *task);

// Process status (array.cpp).
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		    struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		  struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape);
void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set);

// The registry (generic.cpp).
extern rwlock_t proc_subdir_lock;
extern const struct dentry_operations proc_misc_dentry_ops;
extern const struct dentry_operations proc_net_dentry_ops;
extern struct kmem_cache *proc_dir_entry_cache;
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
struct proc_dir_entry *proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp);
struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode,
				       struct proc_dir_entry **parent, void *data);
struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   void *data, bool force_lookup);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de);
unsigned int name_to_int(const struct qstr *qstr);
void pde_put(struct proc_dir_entry *pde);
void pde_free(struct proc_dir_entry *pde);
ssize_t proc_simple_write(struct file *f, const char *ubuf, size_t size, loff_t *pos);

// Inodes and the proxy (inode.cpp).
extern const struct super_operations proc_sops;
extern const struct inode_operations proc_link_inode_operations;
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_entry_rundown(struct proc_dir_entry *de);
void proc_invalidate_siblings_dcache(struct hlist_head *inodes, spinlock_t *lock);
void proc_init_kmemcache(void);
int proc_show_options(struct seq_file *seq, struct dentry *root);

// The root (root.cpp) and /proc/net (proc_net.cpp).
extern struct file_system_type proc_fs_type;
extern unsigned int self_inum, thread_self_inum;
void proc_self_init(void);
void proc_thread_self_init(void);
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);
int proc_net_init(void);

// /proc/sys (proc_sysctl.cpp).
int proc_sys_init(void);
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head);
}
