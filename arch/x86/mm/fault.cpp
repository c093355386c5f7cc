// The page-fault handler (vector 14): classifies the faulting address, resolves user faults
// through the fault core under the mapping's lock, and turns every failure into a retry, a
// signal, an exception-table fix-up or the kernel oops report. It also holds the processor
// errata work-arounds that concern page faults.
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/extable.h>
#include <asm/fault.h>
#include <asm/idtentry.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/set_memory.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

extern "C" {
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address);
bool efi_crash_gracefully_on_page_fault(unsigned long phys_addr);
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs);
void perf_sw_event(unsigned int event_id, u64 nr, struct pt_regs *regs, u64 addr);
extern unsigned long vmalloc_base;
}

namespace {

constexpr unsigned int PERF_COUNT_SW_PAGE_FAULTS = 2;
constexpr unsigned long X86_EFLAGS_AC = 1UL << 18;
constexpr unsigned long X86_CR4_SMEP = 1UL << 20;
constexpr unsigned long MODULES_VADDR = 0xffffffffc0000000UL;
constexpr unsigned long MODULES_END = 0xffffffffff000000UL;
constexpr unsigned long VMALLOC_SIZE = 32UL << 40;
constexpr u16 USER32_CS = 0x23;
constexpr u16 USER_CS = 0x33;

inline bool is_vmalloc_addr(unsigned long a)
{
	return a >= vmalloc_base && a - vmalloc_base < VMALLOC_SIZE;
}

inline bool is_amd_k8(void)
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 0xf;
}

// One byte of the faulting instruction stream; false when it cannot be read.
bool fetch_insn_byte(unsigned long addr, bool user, u8 *out)
{
	if (!user)
		return copy_from_kernel_nofault(out, (const void *)addr, 1) == 0;
	long err = 0;
	u8 v = 0;
	// A user-space byte: allowed past SMAP for the length of the read, and any fault lands
	// on the fix-up.
	asm volatile("pushfq\n\t"
		     "orq %[ac], (%%rsp)\n\t"
		     "popfq\n\t"
		     "1: movb (%[a]), %[v]\n"
		     "2:\n\t"
		     "pushfq\n\t"
		     "andq %[nac], (%%rsp)\n\t"
		     "popfq\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_EFAULT_REG(EX_REG_DX))
		     : "+d"(err), [v] "+&q"(v)
		     : [a] "r"(addr), [ac] "i"(X86_EFLAGS_AC), [nac] "i"(~X86_EFLAGS_AC)
		     : "memory", "cc");
	*out = v;
	return err == 0;
}

// Whether an instruction prefix or opcode byte may precede a prefetch in the scan.
bool check_prefetch_opcode(struct pt_regs *regs, unsigned long instr, u8 opcode, int *prefetch)
{
	u8 instr_hi = opcode & 0xf0;
	u8 instr_lo = opcode & 0x0f;

	switch (instr_hi) {
	case 0x20:
	case 0x30:
		// Only the segment-override prefixes 0x26, 0x2e, 0x36 and 0x3e.
		return (instr_lo & 7) == 0x6;
	case 0x40:
		// REX prefixes exist only in 64-bit code.
		return !user_mode(regs) || regs->cs == USER_CS;
	case 0x60:
		return (instr_lo & 0xc) == 0x4;
	case 0xf0:
		return !instr_lo || (instr_lo >> 1) == 1;
	case 0x00: {
		u8 next;
		if (!fetch_insn_byte(instr, user_mode(regs), &next))
			return false;
		*prefetch = (instr_lo == 0xf) && (next == 0x0d || next == 0x18);
		return false;
	}
	default:
		return false;
	}
}

// The oldest K8 models report a fault on a prefetch instruction; such a fault is ignored.
int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr)
{
	(void)addr;
	if (!is_amd_k8() || boot_cpu_data.x86_model > 0x3f)
		return 0;
	if (error_code & X86_PF_INSTR)
		return 0;

	unsigned long instr = convert_ip_to_linear(get_current(), regs);
	unsigned long max_instr = instr + 15;
	int prefetch = 0;

	pagefault_disable();
	while (instr < max_instr) {
		u8 opcode;
		if (!fetch_insn_byte(instr, user_mode(regs), &opcode))
			break;
		instr++;
		if (!check_prefetch_opcode(regs, instr, opcode, &prefetch))
			break;
	}
	pagefault_enable();
	return prefetch;
}

// K8 erratum 93: a kernel return address may come back with its upper half cleared. Such an
// instruction fetch is sent to the address it should have been.
bool is_errata93(struct pt_regs *regs, unsigned long address)
{
	if (!is_amd_k8() || address != regs->ip || (address >> 32))
		return false;
	address |= 0xffffffffUL << 32;
	if ((address >= (unsigned long)_stext && address <= (unsigned long)_etext) ||
	    (address >= MODULES_VADDR && address <= MODULES_END)) {
		printk_once(KERN_ERR
			    "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
			    "******* Working around it, but it may cause SEGVs or burn power.\n"
			    "******* Please consider a BIOS update.\n"
			    "******* Disabling USB legacy in the BIOS may also help.\n");
		regs->ip = address;
		return true;
	}
	return false;
}

// K8 erratum 100: a 32-bit (or LDT) task may see a fault on an address with upper bits set;
// it simply runs the instruction again.
bool is_errata100(struct pt_regs *regs, unsigned long address)
{
	return (regs->cs == USER32_CS || (regs->cs & (1 << 2))) && (address >> 32);
}

bool bad_address(const void *p)
{
	unsigned long dummy;
	return copy_from_kernel_nofault(&dummy, p, sizeof(long)) != 0;
}

void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index)
{
	u32 offset = (index >> 3) * 8;
	struct ldttss_desc desc;

	if (index == 0) {
		pr_alert("%s: NULL\n", name);
		return;
	}
	if (offset + sizeof(struct ldttss_desc) >= gdt->size) {
		pr_alert("%s: 0x%hx -- out of bounds\n", name, index);
		return;
	}
	if (copy_from_kernel_nofault(&desc, (const void *)(gdt->address + offset), sizeof(desc))) {
		pr_alert("%s: 0x%hx -- GDT entry is not readable\n", name, index);
		return;
	}
	unsigned long addr = desc.base0 | ((unsigned long)desc.base1 << 16) |
			     ((unsigned long)desc.base2 << 24) | ((unsigned long)desc.base3 << 32);
	pr_alert("%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, addr,
		 (unsigned int)(desc.limit0 | (desc.limit1 << 16)));
}

inline u16 store_ldt(void)
{
	u16 ldt;
	asm volatile("sldt %0" : "=rm"(ldt));
	return ldt;
}

} // namespace

extern "C" {


bool fault_in_kernel_space(unsigned long address)
{
	// The legacy system-call page is handled as a user address.
	if ((address & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	return address >= TASK_SIZE_MAX;
}

void dump_pagetable(unsigned long address)
{
	pgd_t *base = (pgd_t *)__va(__native_read_cr3() & PTE_PFN_MASK & ~sme_me_mask);
	pgd_t *pgd = base + pgd_index(address);
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;

	if (bad_address(pgd))
		goto bad;
	printk(KERN_INFO "PGD %lx ", pgd_val(*pgd));
	// The fourth level is folded into the top level: the same entry again.
	printk(KERN_CONT "P4D %lx ", pgd_val(*pgd));
	if (!pgd_present(*pgd))
		goto out;
	pud = pud_offset(p4d_offset(pgd, address), address);
	if (bad_address(pud))
		goto bad;
	printk(KERN_CONT "PUD %lx ", pud_val(*pud));
	if (!pud_present(*pud) || pud_leaf(*pud))
		goto out;
	pmd = pmd_offset(pud, address);
	if (bad_address(pmd))
		goto bad;
	printk(KERN_CONT "PMD %lx ", pmd_val(*pmd));
	if (!pmd_present(*pmd) || pmd_leaf(*pmd))
		goto out;
	pte = pte_offset_kernel(pmd, address);
	if (bad_address(pte))
		goto bad;
	printk(KERN_CONT "PTE %lx", pte_val(*pte));
out:
	printk(KERN_CONT "\n");
	return;
bad:
	printk(KERN_CONT "BAD\n");
}

void show_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (!oops_may_print())
		return;

	if (error_code & X86_PF_INSTR) {
		pgd_t *pgd = (pgd_t *)__va(__native_read_cr3() & PTE_PFN_MASK & ~sme_me_mask) +
			     pgd_index(address);
		unsigned int level;
		bool nx, rw;
		pte_t *pte = lookup_address_in_pgd_attr(pgd, address, &level, &nx, &rw);

		// The only user the kernel runs as before credentials exist is root.
		if (pte && pte_present(*pte) && (!pte_exec(*pte) || nx))
			pr_crit("kernel tried to execute NX-protected page - exploit attempt? (uid: %d)\n", 0);
		if (pte && pte_present(*pte) && pte_exec(*pte) && !nx && (pgd_flags(*pgd) & _PAGE_USER) &&
		    (native_read_cr4() & X86_CR4_SMEP))
			pr_crit("unable to execute userspace code (SMEP?) (uid: %d)\n", 0);
	}

	if (address < PAGE_SIZE && !user_mode(regs))
		pr_alert("BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
	else
		pr_alert("BUG: unable to handle page fault for address: %px\n", (void *)address);

	pr_alert("#PF: %s %s in %s mode\n", (error_code & X86_PF_USER) ? "user" : "supervisor",
		 (error_code & X86_PF_INSTR)   ? "instruction fetch"
		 : (error_code & X86_PF_WRITE) ? "write access"
					       : "read access",
		 user_mode(regs) ? "user" : "kernel");
	pr_alert("#PF: error_code(0x%04lx) - %s\n", error_code,
		 !(error_code & X86_PF_PROT)  ? "not-present page"
		 : (error_code & X86_PF_RSVD) ? "reserved bit violation"
		 : (error_code & X86_PF_PK)   ? "protection keys violation"
		 : (error_code & X86_PF_RMP)  ? "RMP violation"
					      : "permissions violation");

	if (!(error_code & X86_PF_USER) && user_mode(regs)) {
		struct desc_ptr idt, gdt;
		native_store_idt(&idt);
		native_store_gdt(&gdt);
		pr_alert("IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n", idt.address, idt.size,
			 gdt.address, gdt.size);
		show_ldttss(&gdt, "LDTR", store_ldt());
		show_ldttss(&gdt, "TR", (u16)native_store_tr());
	}

	dump_pagetable(address);
}

void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = get_current();

	if (!user_mode(regs)) {
		struct stack_info info;
		// A kernel stack overflow into the guard page below a stack: report it from the
		// double-fault stack, since this one is exhausted.
		if (is_vmalloc_addr(address) &&
		    !get_stack_info_noinstr((unsigned long *)address, tsk, &info) &&
		    get_stack_info_noinstr((unsigned long *)(address + PAGE_SIZE), tsk, &info)) {
			unsigned long stack = cea_estack_top(smp_processor_id(), ESTACK_DF) - sizeof(void *);
			asm volatile("movq %[stack], %%rsp\n\t"
				     "call handle_stack_overflow\n\t"
				     "1: jmp 1b"
				     :
				     : "D"(regs), "S"(address), "d"(&info), [stack] "rm"(stack));
			__builtin_unreachable();
		}
		efi_crash_gracefully_on_page_fault(address);
	}

	unsigned long flags = oops_begin();
	show_fault_oops(regs, error_code, address);
	if (tsk->stack && *end_of_stack(tsk) != STACK_END_MAGIC)
		printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
	int sig = SIGKILL;
	if (__die("Oops", regs, (long)error_code))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	WARN_ON_ONCE(user_mode(regs));
	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	if (is_prefetch(regs, error_code, address))
		return;
	page_fault_oops(regs, error_code, address);
}

void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_begin();
	int sig = SIGKILL;

	pr_alert("%s: Corrupted page table at address %lx\n", get_current()->comm, address);
	dump_pagetable(address);
	if (__die("Bad pagetable", regs, (long)error_code))
		sig = 0;
	oops_end(flags, regs, sig);
}

} // extern "C"

namespace {

// User space must not learn whether a kernel address is mapped.
void sanitize_error_code(unsigned long address, unsigned long *error_code)
{
	if (address >= TASK_SIZE_MAX)
		*error_code |= X86_PF_PROT;
}

void set_signal_archinfo(unsigned long address, unsigned long error_code)
{
	struct task_struct *tsk = get_current();
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.error_code = error_code | X86_PF_USER;
	tsk->thread.cr2 = address;
}

void show_signal_msg(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		     struct task_struct *tsk)
{
	const char *loglvl = tsk->tgid > 1 ? KERN_INFO : KERN_EMERG;

	if (!unhandled_signal(tsk, SIGSEGV))
		return;
	if (!printk_ratelimit())
		return;
	printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx", loglvl, tsk->comm, tsk->pid,
	       address, (void *)regs->ip, (void *)regs->sp, error_code);
	print_vma_addr(KERN_CONT " in ", regs->ip);
	int cpu = smp_processor_id();
	printk(KERN_CONT " likely on CPU %d (core %d, socket %d)", cpu, (int)cpu_data(cpu).topo.core_id,
	       (int)cpu_data(cpu).topo.pkg_id);
	printk(KERN_CONT "\n");
	show_opcodes(regs, loglvl);
}

void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			    int si_code)
{
	struct task_struct *tsk = get_current();

	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	// An implicit supervisor access on behalf of user code (e.g. delivering an exception).
	if (!(error_code & X86_PF_USER)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	local_irq_enable();
	if (is_prefetch(regs, error_code, address))
		return;
	if (is_amd_k8() && is_errata100(regs, address))
		return;
	sanitize_error_code(address, &error_code);
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	if (show_unhandled_signals)
		show_signal_msg(regs, error_code, address, tsk);
	set_signal_archinfo(address, error_code);
	force_sig_fault(SIGSEGV, si_code, (void *)address);
}

void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (is_prefetch(regs, error_code, address))
		return;
	sanitize_error_code(address, &error_code);
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	set_signal_archinfo(address, error_code);
	force_sig_fault(SIGBUS, BUS_ADRERR, (void *)address);
}

// Whether the mapping refuses the access.
bool access_error(unsigned long error_code, const struct vm_area_struct *vma)
{
	// No mapping carries protection keys, user shadow stacks or enclave pages.
	if (error_code & (X86_PF_PK | X86_PF_SHSTK | X86_PF_SGX))
		return true;
	if (error_code & X86_PF_WRITE)
		return !(vma->vm_flags & VM_WRITE);
	if (error_code & X86_PF_PROT)
		return true;
	return !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

// A fault core result that asks to stop because of a signal. Returns true when the handler
// is done.
bool fault_signal_pending(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = get_current();

	if (fatal_signal_pending(tsk)) {
		if (!user_mode(regs))
			kernelmode_fixup_or_oops(regs, error_code, address);
		return true;
	}
	return user_mode(regs) && signal_pending(tsk);
}

// Spurious faults are those of a stale TLB entry after the kernel table gained permissions.
int spurious_kernel_fault_check(unsigned long error_code, pte_t *pte)
{
	if ((error_code & X86_PF_WRITE) && !pte_write(*pte))
		return 0;
	if ((error_code & X86_PF_INSTR) && !pte_exec(*pte))
		return 0;
	return 1;
}

void do_kern_addr_fault(struct pt_regs *regs, unsigned long hw_error_code, unsigned long address)
{
	// Protection keys never apply to kernel pages.
	WARN_ON_ONCE(hw_error_code & X86_PF_PK);
	if (spurious_kernel_fault(hw_error_code, address))
		return;
	bad_area_nosemaphore(regs, hw_error_code, address);
}

} // namespace

extern "C" {

int spurious_kernel_fault(unsigned long error_code, unsigned long address)
{
	if (error_code != (X86_PF_WRITE | X86_PF_PROT) && error_code != (X86_PF_INSTR | X86_PF_PROT))
		return 0;

	pgd_t *pgd = pgd_offset_pgd(init_mm.pgd, address);
	if (!pgd_present(*pgd))
		return 0;
	p4d_t *p4d = p4d_offset(pgd, address);
	pud_t *pud = pud_offset(p4d, address);
	if (!pud_present(*pud))
		return 0;
	if (pud_leaf(*pud))
		return spurious_kernel_fault_check(error_code, (pte_t *)pud);
	pmd_t *pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_leaf(*pmd))
		return spurious_kernel_fault_check(error_code, (pte_t *)pmd);
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (!pte_present(*pte))
		return 0;
	int ret = spurious_kernel_fault_check(error_code, pte);
	if (!ret)
		return 0;
	// The leaf allows the access; so must the table entry above it.
	ret = spurious_kernel_fault_check(error_code, (pte_t *)pmd);
	WARN_ONCE(!ret, "PMD has incorrect permission bits\n");
	return ret;
}

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

void bad_area_access_error(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			   struct mm_struct *mm, struct vm_area_struct *vma)
{
	if (mm)
		mmap_read_unlock(mm);
	else
		vma_end_read(vma);
	__bad_area_nosemaphore(regs, error_code, address, SEGV_ACCERR);
}

void do_user_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = get_current();
	struct mm_struct *mm = tsk->mm;
	struct vm_area_struct *vma;
	unsigned int flags = FAULT_FLAG_DEFAULT;
	vm_fault_t fault;

	// A kernel instruction fetch from a user address: never resolved.
	if ((error_code & (X86_PF_USER | X86_PF_INSTR)) == X86_PF_INSTR) {
		if (is_errata93(regs, address))
			return;
		page_fault_oops(regs, error_code, address);
		return;
	}
	if (error_code & X86_PF_RSVD)
		pgtable_bad(regs, error_code, address);
	if (cpu_feature_enabled(X86_FEATURE_SMAP) && !(error_code & X86_PF_USER) &&
	    !(regs->flags & X86_EFLAGS_AC)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	if (pagefault_disabled() || !mm) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (!(regs->flags & X86_EFLAGS_IF)) {
		WARN_ON_ONCE(1);
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}

	local_irq_enable();
	perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, regs, address);

	// Shadow-stack accesses are always writes.
	if (error_code & (X86_PF_SHSTK | X86_PF_WRITE))
		flags |= FAULT_FLAG_WRITE;
	if (error_code & X86_PF_INSTR)
		flags |= FAULT_FLAG_INSTRUCTION;
	if (user_mode(regs))
		flags |= FAULT_FLAG_USER;

	if ((address & PAGE_MASK) == VSYSCALL_ADDR && emulate_vsyscall(error_code, regs, address))
		return;

	if (flags & FAULT_FLAG_USER) {
		vma = lock_vma_under_rcu(mm, address);
		if (vma) {
			if (access_error(error_code, vma)) {
				bad_area_access_error(regs, error_code, address, nullptr, vma);
				return;
			}
			fault = handle_mm_fault(vma, address, flags | FAULT_FLAG_VMA_LOCK, regs);
			if (!(fault & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
				vma_end_read(vma);
			if (!(fault & VM_FAULT_RETRY))
				goto done;
			if (fault & VM_FAULT_MAJOR)
				flags |= FAULT_FLAG_TRIED;
			if (fault_signal_pending(regs, error_code, address))
				return;
		}
	}

retry:
	vma = lock_mm_and_find_vma(mm, address, regs);
	if (!vma) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (access_error(error_code, vma)) {
		bad_area_access_error(regs, error_code, address, mm, vma);
		return;
	}
	fault = handle_mm_fault(vma, address, flags, regs);
	if (fault & VM_FAULT_RETRY) {
		// The fault core has dropped the lock.
		if (fault_signal_pending(regs, error_code, address))
			return;
		if (fault & VM_FAULT_COMPLETED)
			return;
		flags |= FAULT_FLAG_TRIED;
		goto retry;
	}
	if (fault & VM_FAULT_COMPLETED)
		return;
	mmap_read_unlock(mm);

done:
	if (!(fault & VM_FAULT_ERROR))
		return;
	if (fatal_signal_pending(tsk) && !user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (fault & VM_FAULT_OOM) {
		if (!user_mode(regs)) {
			kernelmode_fixup_or_oops(regs, error_code, address);
			return;
		}
		pagefault_out_of_memory();
		return;
	}
	if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		do_sigbus(regs, error_code, address);
		return;
	}
	if (fault & VM_FAULT_SIGSEGV) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	BUG();
}

void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	// CR2 first: anything below may fault again.
	unsigned long address = native_read_cr2();
	struct mm_struct *mm = get_current()->mm;

	if (mm)
		__builtin_prefetch(mm, 1);
	irqentry_state_t state = irqentry_enter(regs);
	if (!fault_in_kernel_space(address))
		do_user_addr_fault(regs, error_code, address);
	else
		do_kern_addr_fault(regs, error_code, address);
	local_irq_disable();
	irqentry_exit(regs, state);
}

} // extern "C"
