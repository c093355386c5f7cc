// The proc filesystem as other subsystems see it: the operations of a /proc file, and the
// calls that create and remove entries.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/uidgid_types.h>

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct vm_area_struct;
struct seq_file;
struct seq_operations;
struct proc_dir_entry;
typedef unsigned int __poll_t;

// proc_flags: the entry can never be removed, so its calls are not counted.
constexpr unsigned int PROC_ENTRY_PERMANENT = 1U << 0;

// The operations of a /proc file; an empty slot gives the proxy's fixed answer.
struct proc_ops {
	unsigned int proc_flags;
	int (*proc_open)(struct inode *inode, struct file *file);
	ssize_t (*proc_read)(struct file *file, char *buf, size_t count, loff_t *pos);
	ssize_t (*proc_read_iter)(struct kiocb *iocb, struct iov_iter *iter);
	ssize_t (*proc_write)(struct file *file, const char *buf, size_t count, loff_t *pos);
	loff_t (*proc_lseek)(struct file *file, loff_t offset, int whence);
	int (*proc_release)(struct inode *inode, struct file *file);
	__poll_t (*proc_poll)(struct file *file, struct poll_table_struct *pt);
	long (*proc_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	long (*proc_compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*proc_mmap)(struct file *file, struct vm_area_struct *vma);
	unsigned long (*proc_get_unmapped_area)(struct file *file, unsigned long addr,
						unsigned long len, unsigned long pgoff,
						unsigned long flags);
};

typedef int (*proc_write_t)(struct file *file, char *buffer, size_t size);

struct net;
// The first member of the private state of every per-namespace seq file.
struct seq_net_private {
	struct net *net;
};
static_assert(sizeof(struct seq_net_private) == 8);

__BEGIN_DECLS
extern struct proc_dir_entry proc_root;

// Creation: the new entry, or NULL after a logged failure. A NULL parent means /proc; the
// name may hold "/" separators naming existing directories.
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct proc_ops *proc_ops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *proc_ops);
struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       const struct seq_operations *ops,
					       unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
				       struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
				       struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_mount_point(const char *name);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
				    const char *dest);
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *proc_get_parent_data(const struct inode *inode);
void *pde_data(const struct inode *inode);

// Removal waits for the entry's callers and runs every open file's release.
void proc_remove(struct proc_dir_entry *de);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);

// Files of a per-namespace directory; the namespace is the data of that directory.
struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode,
					    struct proc_dir_entry *parent,
					    const struct seq_operations *ops,
					    unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode,
						  struct proc_dir_entry *parent,
						  const struct seq_operations *ops,
						  proc_write_t write, unsigned int state_size,
						  void *data);
struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode,
					      struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode,
						    struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *),
						    proc_write_t write, void *data);
int bpf_iter_init_seq_net(void *priv_data);
void bpf_iter_fini_seq_net(void *priv_data);

void proc_root_init(void);

struct pid;
// Drops the dentries of the pid's process directories when its task is released.
void proc_flush_pid(struct pid *pid);
// The pid of an open /proc/<tgid> directory, else the error pointer -EBADF.
struct pid *tgid_pidfd_to_pid(const struct file *file);
__END_DECLS

#define proc_create_single(name, mode, parent, show) \
	proc_create_single_data(name, mode, parent, show, nullptr)
#define proc_create_seq(name, mode, parent, ops) proc_create_seq_private(name, mode, parent, ops, 0, nullptr)
