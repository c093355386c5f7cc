// Program execution: the block one exec carries, the registry of executable formats, and the
// helpers the formats call to commit to a new program.
#pragma once
#include <orvex/list.h>
#include <orvex/types.h>
#include <orvex/sched/signal.h>

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct page;
struct path;
struct task_struct;
struct vm_area_struct;
struct vfsmount;
struct coredump_params;

// Bits of interp_flags.
constexpr unsigned int BINPRM_FLAGS_ENFORCE_NONDUMP = 1;
constexpr unsigned int BINPRM_FLAGS_PATH_INACCESSIBLE = 4;
constexpr unsigned int BINPRM_FLAGS_PRESERVE_ARGV0 = 8;

// Sizes and limits of one exec.
constexpr unsigned int BINPRM_BUF_SIZE = 256;
constexpr unsigned long MAX_ARG_STRLEN = 0x20000;
constexpr int MAX_ARG_STRINGS = 0x7fffffff;
constexpr unsigned long ARG_MIN_LIMIT = 0x20000;
constexpr unsigned long ARG_MAX_LIMIT = 0x600000;
// Handler passes one exec may take: the program and five interpreters.
constexpr int MAX_BINPRM_PASSES = 6;

// The personality bits dropped by a set-id exec.
constexpr unsigned int PER_CLEAR_ON_SETID = 0x740000;

// The two hint bits that together mark a stack whose set-up is not finished.
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = 0x8000 | 0x10000;

// The bits of unsafe.
constexpr int LSM_UNSAFE_SHARE = 1;
constexpr int LSM_UNSAFE_PTRACE = 2;
constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 4;

// Flags of execveat.
constexpr int AT_SYMLINK_NOFOLLOW = 0x100;

struct orvex_binprm {
	struct vm_area_struct *vma;
	unsigned long vma_pages;
	unsigned long argmin;
	struct mm_struct *mm;
	unsigned long p;
	unsigned int have_execfd : 1;
	unsigned int execfd_creds : 1;
	unsigned int secureexec : 1;
	unsigned int point_of_no_return : 1;
	unsigned int comm_from_dentry : 1;
	struct file *executable;
	struct file *interpreter;
	struct file *file;
	struct cred *cred;
	int unsafe;
	unsigned int per_clear;
	int argc, envc;
	const char *filename;
	const char *interp;
	const char *fdpath;
	unsigned int interp_flags;
	int execfd;
	unsigned long loader, exec;
	struct rlimit rlim_stack;
	char buf[BINPRM_BUF_SIZE];
};

struct orvex_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct orvex_binprm *bprm);
	int (*load_shlib)(struct file *file);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;
};

// Dumpable modes of an address space (its two low flag bits).
constexpr int SUID_DUMP_DISABLE = 0;
constexpr int SUID_DUMP_USER = 1;
constexpr int SUID_DUMP_ROOT = 2;

__BEGIN_DECLS
extern int suid_dumpable;

// The registry. An inserted format is asked first; an appended one after the others.
void __register_binfmt(struct orvex_binfmt *fmt, int insert);
void unregister_binfmt(struct orvex_binfmt *fmt);

// The exec paths. Each returns 0 (the new program is loaded) or a negative error.
int do_execveat_common(int fd, struct filename *filename, const char *const *argv,
		       const char *const *envp, int flags);
int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp);

// Opening a program: the file or an error pointer.
struct file *open_exec(const char *name);
struct file *do_open_execat(int fd, struct filename *name, int flags);
bool path_noexec(const struct path *path);
// The mount lets a program set ids or gain capabilities for the caller.
bool mnt_may_suid(struct vfsmount *mnt);

// Helpers for the formats.
int search_binary_handler(struct orvex_binprm *bprm);
int bprm_change_interp(const char *interp, struct orvex_binprm *bprm);
int remove_arg_zero(struct orvex_binprm *bprm);
int copy_string_kernel(const char *arg, struct orvex_binprm *bprm);
struct page *get_arg_page(struct orvex_binprm *bprm, unsigned long pos, int write);
int begin_new_exec(struct orvex_binprm *bprm);
void setup_new_exec(struct orvex_binprm *bprm);
int setup_arg_pages(struct orvex_binprm *bprm, unsigned long stack_top, int executable_stack);
void finalize_exec(struct orvex_binprm *bprm);
void set_binfmt(struct orvex_binfmt *fmt);
void would_dump(struct orvex_binprm *bprm, struct file *file);
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);

// The command name, under the task lock.
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);
char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk);

// The ELF initial stack: 0 or a negative error; bprm->p becomes the new stack pointer.
struct elf64_hdr;
int create_elf_tables(struct orvex_binprm *bprm, const struct elf64_hdr *exec,
		      unsigned long interp_load_addr, unsigned long e_entry,
		      unsigned long phdr_addr);

// Pages the architecture maps into a new program (the vDSO); 0 or a negative error.
int arch_setup_additional_pages(struct orvex_binprm *bprm, int uses_interp);
__END_DECLS

static inline void register_binfmt(struct orvex_binfmt *fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(struct orvex_binfmt *fmt) { __register_binfmt(fmt, 1); }
