// Capabilities: the numbers, the checks every other part asks through (capable and its
// variants), and the capability module's entry points that the framework and the VFS call
// directly.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/capability_types.h>
#include <orvex/cred.h>
#include <orvex/uidgid_types.h>

struct dentry;
struct file;
struct inode;
struct mnt_idmap;
struct task_struct;
struct timespec64;
struct timezone;
struct user_namespace;

// The numbers not in cred.h (which has chroot, sys_admin, sys_resource, checkpoint_restore).
constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_ORVEX_IMMUTABLE = 9;
constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr int CAP_NET_BROADCAST = 11;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_IPC_OWNER = 15;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_PACCT = 20;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_LEASE = 28;
constexpr int CAP_AUDIT_WRITE = 29;
constexpr int CAP_AUDIT_CONTROL = 30;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_MAC_OVERRIDE = 32;
constexpr int CAP_MAC_ADMIN = 33;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_WAKE_ALARM = 35;
constexpr int CAP_BLOCK_SUSPEND = 36;
constexpr int CAP_AUDIT_READ = 37;
constexpr int CAP_PERFMON = 38;
constexpr int CAP_BPF = 39;
constexpr int CAP_LAST_CAP = CAP_CHECKPOINT_RESTORE;

static inline bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }
static inline bool cap_raised(kernel_cap_t c, int cap) { return (c.val >> cap) & 1; }
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return !(a.val & ~set.val); }

// The capabilities of the filesystem group, which follow the filesystem uid.
constexpr u64 CAP_FS_MASK = 0x10800021fULL;

// Options of a capability decision.
constexpr unsigned int CAP_OPT_NONE = 0;
constexpr unsigned int CAP_OPT_NOAUDIT = 1U << 1;
constexpr unsigned int CAP_OPT_INSETID = 1U << 2;

// File capabilities as exec uses them.
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kuid_t rootid;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

__BEGIN_DECLS
// 0 after "no_file_caps": file capabilities are ignored at exec.
extern int file_caps_enabled;

bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool ns_capable_setid(struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool privileged_wrt_inode_uidgid(struct user_namespace *ns, struct mnt_idmap *idmap,
				 const struct inode *inode);
bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap);
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns);

// The capability module.
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
int cap_settime(const struct timespec64 *ts, const struct timezone *tz);
int cap_mmap_addr(unsigned long addr);
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		       int flags);
int cap_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
// Checks a "security.capability" value being written and may replace *value by a new
// allocation in the namespaced form (the caller frees it): the size to store, -EINVAL for a
// bad header or a root id with no name in the filesystem, -EPERM without CAP_SETFCAP over the
// inode, -ENOMEM.
int cap_convert_nscap(struct mnt_idmap *idmap, struct dentry *dentry, const void **value, size_t size);
int cap_task_fix_setuid(struct cred *new_, const struct cred *old, int flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		   unsigned long arg5);
// Decodes a raw "security.capability" value of size bytes (the exec reading: revision byte
// and size only): 0, or -EINVAL for a malformed value. The root id is not mapped.
int vfs_caps_from_xattr(const void *value, size_t size, struct cpu_vfs_cap_data *cpu_caps,
			u32 *rootid);
// The file capabilities of a program as its file holds them, its root id mapped through the
// filesystem's namespace and the mount's id mapping: 0; -ENODATA when it has none, or none
// whose root is the root of the caller's namespace or of one above it; -EINVAL for a
// malformed value; another error of the read.
int get_vfs_caps_from_disk(struct mnt_idmap *idmap, struct dentry *dentry,
			   struct cpu_vfs_cap_data *caps);
// The permitted set exec gives new from file capabilities: (bounding ∩ file permitted) ∪
// (inheritable ∩ file inheritable); -EPERM when the effective flag is set and a file-permitted
// capability is missing (new's permitted set is cleared then).
int bprm_caps_from_vfs_caps(const struct cpu_vfs_cap_data *caps, struct cred *new_,
			    bool *effective, bool *has_fcap);
__END_DECLS
