// The legacy system-call page at 0xffffffffff600000: three fixed entries (gettimeofday,
// time, getcpu) that old programs call directly. The page is never executed: a call there
// faults, and the fault is emulated here as the system call and a return. By default the
// page is not mapped at all (execute-only); "vsyscall=emulate" also maps it readable.
#define pr_fmt(fmt) "vsyscall: " fmt
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess_64.h>
#include <asm/vsyscall.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_types.h>
#include <orvex/mm_struct.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern "C" {
long __x64_sys_gettimeofday(const struct pt_regs *regs);
long __x64_sys_time(const struct pt_regs *regs);
long __x64_sys_getcpu(const struct pt_regs *regs);

enum vsyscall_mode_t vsyscall_mode = XONLY;
}

// The page itself: each entry loads its number, makes the call and returns; the rest is
// breakpoints.
asm(".pushsection .data..page_aligned, \"aw\"\n"
    ".balign 4096\n"
    ".globl __vsyscall_page\n"
    "__vsyscall_page:\n"
    "	mov $96, %rax\n	syscall\n	ret\n"
    "	.balign 1024, 0xcc\n"
    "	mov $201, %rax\n	syscall\n	ret\n"
    "	.balign 1024, 0xcc\n"
    "	mov $309, %rax\n	syscall\n	ret\n"
    "	.balign 4096, 0xcc\n"
    ".popsection\n");
extern "C" const u8 __vsyscall_page[];

namespace {

constexpr unsigned int VSYSCALL_PAGE = __virt_to_fix(VSYSCALL_ADDR);
static_assert(__fix_to_virt(VSYSCALL_PAGE) == VSYSCALL_ADDR);
// User-readable, global, no-execute.
constexpr pgprotval_t __PAGE_KERNEL_VVAR = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_GLOBAL | _PAGE_NX;

int vsyscall_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp("emulate", str))
		vsyscall_mode = EMULATE;
	else if (!strcmp("xonly", str))
		vsyscall_mode = XONLY;
	else if (!strcmp("none", str))
		vsyscall_mode = NONE;
	else
		return -EINVAL;
	return 0;
}
early_param("vsyscall", vsyscall_setup);

void warn_bad_vsyscall(const char *level, struct pt_regs *regs, const char *message)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (!show_unhandled_signals || !__ratelimit(&rs))
		return;
	struct task_struct *tsk = get_current();
	printk("%s%s[%d] %s ip:%lx cs:%x sp:%lx ax:%lx si:%lx di:%lx\n", level, tsk->comm,
	       tsk->pid, message, regs->ip, (unsigned int)regs->cs, regs->sp, regs->ax,
	       regs->si, regs->di);
}

// The entry number, or -EINVAL for an address that is no entry.
int addr_to_vsyscall_nr(unsigned long addr)
{
	if ((addr & ~0xC00UL) != VSYSCALL_ADDR)
		return -EINVAL;
	int nr = (int)((addr & 0xC00UL) >> 10);
	if (nr >= 3)
		return -EINVAL;
	return nr;
}

// An output pointer must lie in user space; a bad one is reported as the fault it would be.
bool write_ok_or_segv(unsigned long ptr, size_t size)
{
	if (ptr + size >= ptr && ptr + size <= TASK_SIZE_MAX + PAGE_SIZE)
		return true;
	struct thread_struct *thread = &get_current()->thread;
	thread->error_code = X86_PF_USER | X86_PF_WRITE;
	thread->cr2 = ptr;
	thread->trap_nr = X86_TRAP_PF;
	force_sig_fault(SIGSEGV, SEGV_MAPERR, (void *)ptr);
	return false;
}

const char *gate_vma_name_op(struct vm_area_struct *) { return "[vsyscall]"; }

const struct vm_operations_struct gate_vma_ops = {
	.name = gate_vma_name_op,
};

struct vm_area_struct gate_vma;

} // namespace

extern "C" {

bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address)
{
	// Only user-mode reads qualify.
	if ((error_code & (X86_PF_WRITE | X86_PF_USER)) != X86_PF_USER)
		return false;
	if (address != regs->ip) {
		// A data read: in emulate mode the page is readable and this is a real fault.
		if (vsyscall_mode == EMULATE)
			return false;
		warn_bad_vsyscall(KERN_INFO, regs,
				  "vsyscall read attempt denied -- look up the vsyscall kernel parameter if you need a workaround");
		return false;
	}
	if (boot_cpu_has(X86_FEATURE_NX))
		WARN_ON_ONCE(!(error_code & X86_PF_INSTR));
	if (vsyscall_mode == NONE) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall attempted with vsyscall=none");
		return false;
	}

	int vsyscall_nr = addr_to_vsyscall_nr(address);
	if (vsyscall_nr < 0) {
		warn_bad_vsyscall(KERN_WARNING, regs,
				  "misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall kernel parameter if you need a workaround");
		goto sigsegv;
	}

	unsigned long caller;
	if (copy_from_user(&caller, user_ptr<const void>(regs->sp), sizeof(caller))) {
		warn_bad_vsyscall(KERN_WARNING, regs, "vsyscall with bad stack (exploit attempt?)");
		goto sigsegv;
	}

	{
		static const int syscall_nrs[3] = { 96, 201, 309 };
		long ret = -EFAULT;
		bool args_ok;
		switch (vsyscall_nr) {
		case 0:
			args_ok = write_ok_or_segv(regs->di, 16) && write_ok_or_segv(regs->si, 8);
			break;
		case 1:
			args_ok = write_ok_or_segv(regs->di, sizeof(long));
			break;
		default:
			args_ok = write_ok_or_segv(regs->di, sizeof(unsigned)) &&
				  write_ok_or_segv(regs->si, sizeof(unsigned));
			break;
		}
		if (args_ok) {
			// The call stands as the system call it replaces; no filter runs on a task
			// without seccomp, and none is built yet.
			regs->orig_ax = (unsigned long)syscall_nrs[vsyscall_nr];
			regs->ax = (unsigned long)-ENOSYS;
			regs->orig_ax = (unsigned long)-1;
			switch (vsyscall_nr) {
			case 0:
				ret = __x64_sys_gettimeofday(regs);
				break;
			case 1:
				ret = __x64_sys_time(regs);
				break;
			default: {
				unsigned long orig_dx = regs->dx;
				regs->dx = 0;
				ret = __x64_sys_getcpu(regs);
				regs->dx = orig_dx;
				break;
			}
			}
		}
		if (ret == -EFAULT) {
			// Bad arguments: the signal is sent and the call still returns.
			warn_bad_vsyscall(KERN_INFO, regs, "vsyscall fault (exploit attempt?)");
			force_sig(SIGSEGV);
		} else {
			regs->ax = (unsigned long)ret;
		}
	}
	// The return the entry would have made.
	regs->ip = caller;
	regs->sp += 8;
	return true;

sigsegv:
	force_sig(SIGSEGV);
	return true;
}

struct vm_area_struct *get_gate_vma(struct mm_struct *mm)
{
	if (!mm || !(mm->context.flags & MM_CONTEXT_HAS_VSYSCALL) || vsyscall_mode == NONE)
		return nullptr;
	return &gate_vma;
}

int in_gate_area(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = get_gate_vma(mm);
	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

int in_gate_area_no_mm(unsigned long addr)
{
	return vsyscall_mode != NONE && (addr & PAGE_MASK) == VSYSCALL_ADDR;
}

const char *gate_vma_name(struct vm_area_struct *vma)
{
	return vma == &gate_vma ? "[vsyscall]" : nullptr;
}

// Lets user mode through the upper tables that lead to the page.
void set_vsyscall_pgtable_user_bits(pgd_t *root)
{
	pgd_t *pgd = pgd_offset_pgd(root, VSYSCALL_ADDR);
	set_pgd(pgd, __pgd(pgd_val(*pgd) | _PAGE_USER));
	p4d_t *p4d = p4d_offset(pgd, VSYSCALL_ADDR);
	pud_t *pud = pud_offset(p4d, VSYSCALL_ADDR);
	set_pud(pud, __pud(pud_val(*pud) | _PAGE_USER));
	pmd_t *pmd = pmd_offset(pud, VSYSCALL_ADDR);
	set_pmd(pmd, __pmd(pmd_val(*pmd) | _PAGE_USER));
}

void __init map_vsyscall(void)
{
	gate_vma.vm_start = VSYSCALL_ADDR;
	gate_vma.vm_end = VSYSCALL_ADDR + PAGE_SIZE;
	gate_vma.vm_flags = VM_READ | VM_EXEC;
	gate_vma.vm_ops = &gate_vma_ops;
	if (vsyscall_mode == EMULATE) {
		native_set_fixmap(VSYSCALL_PAGE, __pa(__vsyscall_page), __PAGE_KERNEL_VVAR);
		set_vsyscall_pgtable_user_bits(swapper_pg_dir);
	}
	if (vsyscall_mode == XONLY)
		gate_vma.vm_flags = VM_EXEC;
}

} // extern "C"
