// The FPU interface: boot set-up, saving and loading a task's registers, kernel FPU
// sections, fork, exec and exit, and the component layout of the saved image.
#pragma once

#include <asm/fpu/types.h>

struct task_struct;
struct seq_file;
struct pt_regs;

// Bits of kernel_fpu_begin_mask's argument.
constexpr unsigned int KFPU_387 = 1U << 0;
constexpr unsigned int KFPU_MXCSR = 1U << 1;

__BEGIN_DECLS
extern struct fpu_state_config fpu_kernel_cfg;
extern struct fpu_state_config fpu_user_cfg;
extern struct fpstate init_fpstate;
extern unsigned int mxcsr_feature_mask;
extern int __fpu_state_size_dynamic;
extern u32 xstate_offsets[XFEATURE_MAX];
extern u32 xstate_sizes[XFEATURE_MAX];
extern u32 xstate_flags[XFEATURE_MAX];
extern u64 xstate_fx_sw_bytes[6];
// Bytes of a task record: the fixed part plus the default register buffer.
extern unsigned long arch_task_struct_size;

void fpu__init_system(void);
void fpu__init_cpu(void);
void fpu__init_cpu_xstate(void);
void fpu__resume_cpu(void);
void fpu__init_system_xstate(unsigned int legacy_size);

void save_fpregs_to_fpstate(struct fpu *fpu);
void restore_fpregs_from_fpstate(struct fpstate *fpstate, u64 mask);
void switch_fpu_return(void);
void fpregs_lock_and_load(void);
void fpregs_mark_activate(void);
void fpu_sync_fpstate(struct fpu *fpu);
void kernel_fpu_begin_mask(unsigned int kfpu_mask);
void kernel_fpu_end(void);
bool irq_fpu_usable(void);
int fpu_clone(struct task_struct *dst, unsigned long clone_flags, bool minimal);
void fpu_flush_thread(void);
void fpu__clear_user_states(struct fpu *fpu);
void fpu__drop(struct fpu *fpu);
void fpstate_free(struct fpu *fpu);
void fpstate_reset(struct fpu *fpu);
void fpstate_init_user(struct fpstate *fpstate);
void fpu_reset_fpregs(void);
void fpu_reset_from_exception_fixup(void);
void fpu_thread_struct_whitelist(unsigned long *offset, unsigned long *size);
int fpu__exception_code(struct fpu *fpu, int trap_nr);
void fpu_idle_fpregs(void);
long fpu_xstate_prctl(int option, unsigned long arg2);
int xfd_enable_feature(u64 xfd_err);
int __xfd_enable_feature(u64 xfd_err, struct fpu_state_perm *guest_perm);
u64 xstate_get_guest_group_perm(void);
void fpu__init_check_bugs(void);
struct fpu *x86_task_fpu(struct task_struct *task);
bool handle_xfd_event(struct pt_regs *regs);

// The switch halves, called by the process switch with interrupts off.
void switch_fpu_prepare(struct task_struct *old, int cpu);
void switch_fpu_finish(struct task_struct *new_);

u32 xfeature_get_offset(u64 xcomp_bv, int xfeature);
unsigned int xstate_calculate_size(u64 xfeatures, bool compacted);
int xfeature_size(int xfeature_nr);
int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name);
void *get_xsave_addr(struct xregs_state *xsave, int xfeature_nr);
void *get_xsave_addr_user(struct xregs_state *xsave, int xfeature_nr);
void __copy_xstate_to_uabi_buf(void *to, unsigned int size, struct fpstate *fpstate, u64 xfeatures,
			       u32 pkru_val, enum xstate_copy_mode copy_mode);
void copy_xstate_to_uabi_buf(void *to, unsigned int size, struct task_struct *tsk,
			     enum xstate_copy_mode copy_mode);
int copy_uabi_from_kernel_to_xstate(struct fpstate *fpstate, const void *kbuf, u32 *pkru);
void xsaves(struct xregs_state *xsave, u64 mask);
void xrstors(struct xregs_state *xsave, u64 mask);
int elf_coredump_extra_notes_size(void);
// Writes the layout note into buf (of size bytes); 0, or 1 when it does not fit.
int elf_coredump_extra_notes_write(void *buf, unsigned int size);
// Writes the arch_status text into buf; returns its length.
int proc_pid_arch_status_text(char *buf, unsigned int size, struct task_struct *task);
__END_DECLS

static inline void kernel_fpu_begin(void) { kernel_fpu_begin_mask(KFPU_MXCSR); }

// Whether the compacted format is in use (the synthetic compacted-format capability).
bool fpu_xstate_compacted(void);
