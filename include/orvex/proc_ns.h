// What every namespace embeds for the namespace filesystem, and the per-type operations
// through which a namespace is found, named, owned and released.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/refcount.h>

struct dentry;
struct file;
struct path;
struct task_struct;
struct nsset;
struct user_namespace;
struct proc_ns_operations;

struct ns_common {
	struct dentry *stashed; // the namespace's current nsfs dentry, or none
	const struct proc_ns_operations *ops;
	unsigned int inum;	// its inode number, unique per namespace
	refcount_t count;
};

struct proc_ns_operations {
	const char *name;
	const char *real_ns_name; // when set, the name the namespace is shown under
	int type;		  // the namespace's clone flag
	struct ns_common *(*get)(struct task_struct *task);
	void (*put)(struct ns_common *ns);
	int (*install)(struct nsset *nsset, struct ns_common *ns);
	struct user_namespace *(*owner)(struct ns_common *ns);
	struct ns_common *(*get_parent)(struct ns_common *ns);
};

// Inode numbers of the initial namespaces.
enum {
	PROC_ROOT_INO = 1,
	PROC_IPC_INIT_INO = 0xEFFFFFFFU,
	PROC_UTS_INIT_INO = 0xEFFFFFFEU,
	PROC_USER_INIT_INO = 0xEFFFFFFDU,
	PROC_PID_INIT_INO = 0xEFFFFFFCU,
	PROC_CGROUP_INIT_INO = 0xEFFFFFFBU,
	PROC_TIME_INIT_INO = 0xEFFFFFFAU,
};

// The namespace ioctls.
constexpr unsigned int NS_GET_USERNS = 0xb701;
constexpr unsigned int NS_GET_PARENT = 0xb702;
constexpr unsigned int NS_GET_NSTYPE = 0xb703;
constexpr unsigned int NS_GET_OWNER_UID = 0xb704;
constexpr unsigned int NS_GET_MNTNS_ID = 0x8008b705;
constexpr unsigned int NS_GET_PID_FROM_PIDNS = 0x8004b706;
constexpr unsigned int NS_GET_TGID_FROM_PIDNS = 0x8004b707;
constexpr unsigned int NS_GET_PID_IN_PIDNS = 0x8004b708;
constexpr unsigned int NS_GET_TGID_IN_PIDNS = 0x8004b709;

constexpr unsigned long NSFS_MAGIC = 0x6e736673;

__BEGIN_DECLS
extern const struct proc_ns_operations pidns_operations;
extern const struct proc_ns_operations mntns_operations;
// Inode numbers of namespaces made after boot: 0 or a negative errno.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
extern const struct proc_ns_operations userns_operations;
extern const struct proc_ns_operations utsns_operations;

void nsfs_init(void);
int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
typedef struct ns_common *ns_get_path_helper_t(void *data);
int ns_get_path_cb(struct path *path, ns_get_path_helper_t *ns_get_cb, void *private_data);
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns));
int open_namespace(struct ns_common *ns);
int ns_get_name(char *buf, size_t size, struct task_struct *task,
		const struct proc_ns_operations *ns_ops);
bool ns_match(const struct ns_common *ns, dev_t dev, u64 ino);
bool proc_ns_file(const struct file *file);
// The owning user namespace of ns with a reference, when the caller may see it; -EPERM.
struct ns_common *ns_get_owner(struct ns_common *ns);
// The namespace an nsfs file stands for.
struct ns_common *get_proc_ns(const struct inode *inode);
__END_DECLS
