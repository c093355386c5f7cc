// The security framework's entry points: every security-relevant operation calls one
// security_ wrapper, which runs the active modules' handlers in module order and combines
// their answers. With no handler registered every wrapper gives its default.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/errno.h>
#include <orvex/capability_types.h>
#include <orvex/uidgid_types.h>

// The objects the hooks are asked about; each subsystem defines its own.
struct audit_krule;
struct block_device;
struct bpf_map;
struct bpf_prog;
struct bpf_token;
struct cred;
struct dentry;
struct file;
struct flowi_common;
struct fown_struct;
struct fs_context;
struct fs_parameter;
struct iattr;
struct inode;
struct io_uring_cmd;
struct kern_ipc_perm;
struct kernel_siginfo;
struct kernfs_node;
struct key;
struct orvex_binprm;
struct lsm_ctx;
struct mm_struct;
struct mnt_idmap;
struct msg_msg;
struct msghdr;
struct notifier_block;
struct path;
struct perf_event;
struct perf_event_attr;
struct posix_acl;
struct qstr;
struct request_sock;
struct rlimit;
struct sctp_association;
struct sembuf;
struct seq_file;
struct sk_buff;
struct sock;
struct sockaddr;
struct socket;
struct super_block;
struct task_struct;
struct timespec64;
struct timezone;
struct user_namespace;
struct vfsmount;
struct vm_area_struct;
struct xattr;
union bpf_attr;

enum bpf_cmd : int;
enum kernel_load_data_id : int;
enum kernel_read_file_id : int;
enum key_need_perm : int;
enum lockdown_reason : int;
enum lsm_integrity_type : int;

typedef struct __key_reference_with_attributes *key_ref_t;
typedef unsigned int fmode_t;

// The filesystem callback that stores the attributes a new inode's modules set.
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);

// The one event of the framework's notifier chain.
constexpr unsigned long LSM_POLICY_CHANGE = 0;

__BEGIN_DECLS

// The lowest address an unprivileged mapping may use: the administrator's value, and the
// effective limit (never below the built-in floor).
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr;

int early_security_init(void);
int security_init(void);

// The wrappers generated from the hook table, and those written by hand with its arguments.
#define LSM_DECLARE_gen(RET, WRAPPER, PARAMS) RET WRAPPER PARAMS;
#define LSM_DECLARE_hand(RET, WRAPPER, PARAMS) RET WRAPPER PARAMS;
#define LSM_DECLARE_none(RET, WRAPPER, PARAMS)
#define LSM_HOOK(RET, DEFAULT, NAME, WRAPPER, FORM, PRIV, PARAMS, ARGS) \
	LSM_DECLARE_##FORM(RET, WRAPPER, PARAMS)
#include <orvex/lsm_hook_defs.h>
#undef LSM_HOOK
#undef LSM_DECLARE_gen
#undef LSM_DECLARE_hand
#undef LSM_DECLARE_none

// Wrappers whose arguments differ from their hook's.
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
void security_free_mnt_opts(void **mnt_opts);
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data);
int security_getprocattr(struct task_struct *p, u64 lsmid, const char *name, char **value);
int security_setprocattr(u64 lsmid, const char *name, void *value, size_t size);
int security_tun_dev_alloc_security(void **security);
void security_tun_dev_free_security(void *security);
int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);

// The framework's blocking notifier chain: the chain's results.
int call_blocking_lsm_notifier(unsigned long event, void *data);
int register_blocking_lsm_notifier(struct notifier_block *nb);
int unregister_blocking_lsm_notifier(struct notifier_block *nb);

__END_DECLS
