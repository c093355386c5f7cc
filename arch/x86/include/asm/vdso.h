// The vDSO images built into the kernel and their mapping into processes.
#pragma once
#include <orvex/types.h>

struct pt_regs;
struct orvex_binprm;
struct mm_struct;

// One image: its bytes and the offsets the kernel needs, made from the linked object.
struct vdso_image {
	void *data;
	unsigned long size; // a multiple of 4096
	unsigned long alt, alt_len; // the image's alternatives records
	unsigned long extable_base, extable_len;
	const void *extable;
	// Offsets from the image start.
	long sym_vvar_start;
	long sym_vvar_page;
	long sym_pvclock_page;
	long sym_hvclock_page;
	long sym_timens_page;
	long sym_VDSO32_NOTE_MASK;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
	long sym_int80_landing_pad;
	long sym_vdso32_sigreturn_landing_pad;
	long sym_vdso32_rt_sigreturn_landing_pad;
};

// One exception-table entry of an image, both offsets from its extable_base.
struct vdso_exception_table_entry {
	int insn, fixup;
};

__BEGIN_DECLS
extern const struct vdso_image vdso_image_64;
extern unsigned int vdso64_enabled;

void init_vdso_image(const struct vdso_image *image);
int map_vdso(const struct vdso_image *image, unsigned long addr);
int arch_setup_additional_pages(struct orvex_binprm *bprm, int uses_interp);
bool fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
			  unsigned long fault_addr);
__END_DECLS
