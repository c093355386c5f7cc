// Mapping the vDSO into processes: its text (the image, patched once at start-up) and the
// four vvar pages right below it, of which only the time data page is ever filled; the
// exception table of the image, consulted for user faults.
#define pr_fmt(fmt) "vdso: " fmt
#include <asm/alternative.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/vdso.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/mm.h>
#include <orvex/mm_insert.h>
#include <orvex/mm_struct.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/vdso_datapage.h>

extern "C" {
unsigned int vdso64_enabled = 1;
}

namespace {

vm_fault_t vdso_fault(const struct vm_special_mapping *, struct vm_area_struct *vma,
		      struct vm_fault *vmf)
{
	const struct vdso_image *image = vma->vm_mm->context.vdso_image;

	if (!image || (vmf->pgoff << PAGE_SHIFT) >= image->size)
		return VM_FAULT_SIGBUS;
	vmf->page = virt_to_page((u8 *)image->data + (vmf->pgoff << PAGE_SHIFT));
	get_page(vmf->page);
	return 0;
}

vm_fault_t vvar_fault(const struct vm_special_mapping *, struct vm_area_struct *vma,
		      struct vm_fault *vmf)
{
	const struct vdso_image *image = vma->vm_mm->context.vdso_image;
	if (!image)
		return VM_FAULT_SIGBUS;

	long sym_offset = (long)(vmf->pgoff << PAGE_SHIFT) + image->sym_vvar_start;
	// Outside a time namespace only the data page is there; the paravirtual clock pages
	// are never filled here, and the namespace page exists only inside a namespace.
	if (sym_offset == 0)
		return VM_FAULT_SIGBUS;
	if (sym_offset == image->sym_vvar_page) {
		unsigned long pfn = __pa(&vvar_page) >> PAGE_SHIFT;
		return vmf_insert_pfn(vma, vmf->address, pfn);
	}
	return VM_FAULT_SIGBUS;
}

int vdso_mremap(const struct vm_special_mapping *, struct vm_area_struct *new_vma)
{
	// The 64-bit image has no landing pad to move; only the base follows.
	get_current()->mm->context.vdso = (void *)new_vma->vm_start;
	return 0;
}

const struct vm_special_mapping vvar_mapping = {
	.name = "[vvar]",
	.pages = nullptr,
	.fault = vvar_fault,
	.mremap = nullptr,
	.close = nullptr,
};

const struct vm_special_mapping vdso_mapping = {
	.name = "[vdso]",
	.pages = nullptr,
	.fault = vdso_fault,
	.mremap = vdso_mremap,
	.close = nullptr,
};

constexpr unsigned long VVAR_SIZE = 4 * PAGE_SIZE;

} // namespace

extern "C" {

void __init init_vdso_image(const struct vdso_image *image)
{
	BUG_ON(image->size % PAGE_SIZE != 0);
	// Every process maps the image patched for this machine's processors.
	apply_alternatives((struct alt_instr *)((u8 *)image->data + image->alt),
			   (struct alt_instr *)((u8 *)image->data + image->alt + image->alt_len));
}

int map_vdso(const struct vdso_image *image, unsigned long addr)
{
	struct mm_struct *mm = get_current()->mm;
	int ret = 0;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	unsigned long total = image->size - (unsigned long)image->sym_vvar_start;
	addr = mm_get_unmapped_area(mm, nullptr, addr, total, 0, 0);
	if (IS_ERR_VALUE(addr)) {
		ret = (int)addr;
		goto up_fail;
	}
	{
		unsigned long text_start = addr - (unsigned long)image->sym_vvar_start;
		struct vm_area_struct *vma = _install_special_mapping(
			mm, text_start, image->size,
			VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_mapping);
		if (IS_ERR(vma)) {
			ret = (int)PTR_ERR(vma);
			goto up_fail;
		}
		vma = _install_special_mapping(mm, addr, VVAR_SIZE,
					       VM_READ | VM_MAYREAD | VM_IO | VM_DONTDUMP | VM_PFNMAP,
					       &vvar_mapping);
		if (IS_ERR(vma)) {
			ret = (int)PTR_ERR(vma);
			do_munmap(mm, text_start, image->size, nullptr);
			goto up_fail;
		}
		mm->context.vdso = (void *)text_start;
		mm->context.vdso_image = image;
	}
up_fail:
	mmap_write_unlock(mm);
	return ret;
}

int arch_setup_additional_pages(struct orvex_binprm *, int)
{
	if (!vdso64_enabled)
		return 0;
	return map_vdso(&vdso_image_64, 0);
}

bool fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
			  unsigned long fault_addr)
{
	// Debug and breakpoint traps are the debugger's.
	if (trapnr == 1 || trapnr == 3)
		return false;
	struct mm_struct *mm = get_current()->mm;
	if (!mm || !mm->context.vdso || !mm->context.vdso_image)
		return false;
	const struct vdso_image *image = mm->context.vdso_image;
	unsigned long base = (unsigned long)mm->context.vdso + image->extable_base;
	unsigned long nr_entries = image->extable_len / sizeof(struct vdso_exception_table_entry);
	const auto *extable = (const struct vdso_exception_table_entry *)image->extable;

	for (unsigned long i = 0; i < nr_entries; i++) {
		if (regs->ip == base + (unsigned long)(long)extable[i].insn) {
			regs->ip = base + (unsigned long)(long)extable[i].fixup;
			regs->di = (unsigned long)trapnr;
			regs->si = error_code;
			regs->dx = fault_addr;
			return true;
		}
	}
	return false;
}

int __init init_vdso_image_64(void)
{
	init_vdso_image(&vdso_image_64);
	return 0;
}
subsys_initcall(init_vdso_image_64);

} // extern "C"

namespace {

// "vdso=": 0 leaves the 64-bit vDSO out of new programs.
int vdso_setup(char *s)
{
	unsigned long v;
	if (!kstrtoul(s, 0, &v))
		vdso64_enabled = v != 0;
	return 1;
}
__setup("vdso=", vdso_setup);

} // namespace
