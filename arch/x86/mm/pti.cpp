// Page-table isolation: on processors that leak kernel memory to user mode, every address
// space gets a second, user-mode top-level table (the second page of its 8 KiB table) that
// maps all of user space but of the kernel only what entering and leaving it needs: the CPU
// entry area, each processor's task-state segment page, the entry text and the legacy
// system-call page (and, on processors without PCIDs, the kernel text and read-only data).
// The decision is made once at boot; afterwards only the hook below keeps the user copies
// of top-level entries in step.
#define pr_fmt(fmt) "Kernel/User page tables isolation: " fmt
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/percpu_stubs.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/set_memory.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>

extern "C" {
extern char __entry_text_start[], __entry_text_end[];
extern int alternatives_patched;
bool cpu_mitigations_off(void);
void setup_force_cpu_cap(unsigned int feature);
void set_vsyscall_pgtable_user_bits(pgd_t *root);

enum pti_mode { PTI_AUTO = 0, PTI_FORCE_OFF, PTI_FORCE_ON };
enum pti_mode pti_mode;
}

namespace {

// The user copy of a top-level table is its second page.
inline pgd_t *kernel_to_user_pgdp(pgd_t *pgdp) { return (pgd_t *)((unsigned long)pgdp | PAGE_SIZE); }

// Entries of the kernel half sit in the upper half of the table page.
inline bool pgdp_maps_userspace(pgd_t *pgdp) { return ((unsigned long)pgdp & ~PAGE_MASK) < PAGE_SIZE / 2; }

// Table links of the user copy.
inline pteval_t user_link(unsigned long page) { return __pa(page) | _KERNPG_TABLE_NOENC | sme_me_mask; }

void pti_print_if_insecure(const char *reason)
{
	if (boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))
		pr_info("%s\n", reason);
}

void pti_print_if_secure(const char *reason)
{
	if (!boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))
		pr_info("%s\n", reason);
}

int __init pti_parse_cmdline(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off"))
		pti_mode = PTI_FORCE_OFF;
	else if (!strcmp(arg, "on"))
		pti_mode = PTI_FORCE_ON;
	else if (!strcmp(arg, "auto"))
		pti_mode = PTI_AUTO;
	else
		return -EINVAL;
	return 0;
}
early_param("pti", pti_parse_cmdline);

int __init pti_parse_cmdline_nopti(char *)
{
	pti_mode = PTI_FORCE_OFF;
	return 0;
}
early_param("nopti", pti_parse_cmdline_nopti);

} // namespace

extern "C" {

pgd_t __pti_set_user_pgtbl(pgd_t *pgdp, pgd_t pgd)
{
	// The kernel half of the user copy holds only what isolation itself puts there, and an
	// entry marked not to be copied stays out.
	if (!pgdp_maps_userspace(pgdp) || (pgd_val(pgd) & _PAGE_NOPTISHADOW))
		return pgd;
	kernel_to_user_pgdp(pgdp)->pgd = pgd_val(pgd);
	// User mappings are never executable while the kernel table is live.
	if ((pgd_val(pgd) & (_PAGE_USER | _PAGE_PRESENT)) == (_PAGE_USER | _PAGE_PRESENT) &&
	    (__supported_pte_mask & _PAGE_NX))
		pgd = __pgd(pgd_val(pgd) | _PAGE_NX);
	return pgd;
}

void pti_check_boottime_disable(void)
{
	if (cpu_mitigations_off())
		pti_mode = PTI_FORCE_OFF;
	if (pti_mode == PTI_FORCE_OFF) {
		pti_print_if_insecure("disabled on command line.");
		return;
	}
	if (pti_mode == PTI_FORCE_ON)
		pti_print_if_secure("force enabled on command line.");
	if (pti_mode == PTI_AUTO && !boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))
		return;
	WARN_ON_ONCE(alternatives_patched);
	setup_force_cpu_cap(X86_FEATURE_PTI);
}

// The user copy's middle entry for a kernel address, with the tables above it made.
pmd_t *pti_user_pagetable_walk_pmd(unsigned long address)
{
	if (address < page_offset_base) {
		WARN_ONCE(1, "attempt to walk user address\n");
		return nullptr;
	}
	// The fourth level is folded: the user copy's top-level entry is the p4d entry.
	p4d_t *p4d = (p4d_t *)kernel_to_user_pgdp(pgd_offset_k(address));
	if (p4d_none(*p4d)) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (WARN_ON_ONCE(!page))
			return nullptr;
		set_p4d(p4d, __p4d(user_link(page)));
	}
	pud_t *pud = pud_offset(p4d, address);
	// A 1 GiB leaf in the user copy cannot be walked through.
	if (pud_leaf(*pud)) {
		WARN_ON(1);
		return nullptr;
	}
	if (pud_none(*pud)) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (WARN_ON_ONCE(!page))
			return nullptr;
		set_pud(pud, __pud(user_link(page)));
	}
	return pmd_offset(pud, address);
}

pte_t *pti_user_pagetable_walk_pte(unsigned long address, bool late)
{
	pmd_t *pmd = pti_user_pagetable_walk_pmd(address);
	if (!pmd)
		return nullptr;
	// A 2 MiB leaf here is left from the first cloning pass.
	if (pmd_leaf(*pmd)) {
		if (!late) {
			WARN_ON_ONCE(1);
			return nullptr;
		}
		pmd_clear(pmd);
	}
	if (pmd_none(*pmd)) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return nullptr;
		set_pmd(pmd, __pmd(user_link(page)));
	}
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (pte_flags(*pte) & _PAGE_USER) {
		WARN_ONCE(1, "attempt to walk to user pte\n");
		return nullptr;
	}
	return pte;
}

// Shares [start, end) of the kernel table with the user copy at the middle level. Returns
// false when a step could not be made.
bool pti_clone_pgtable(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end;) {
		// Past the top of the address space.
		if (addr < start)
			break;
		pgd_t *pgd = pgd_offset_k(addr);
		if (WARN_ON(pgd_none(*pgd)))
			return false;
		p4d_t *p4d = p4d_offset(pgd, addr);
		pud_t *pud = pud_offset(p4d, addr);
		if (pud_none(*pud)) {
			WARN_ON_ONCE(addr & ~PUD_MASK);
			addr = ALIGN(addr + 1, PUD_SIZE);
			continue;
		}
		pmd_t *pmd = pmd_offset(pud, addr);
		if (pmd_none(*pmd)) {
			WARN_ON_ONCE(addr & ~PMD_MASK);
			addr = ALIGN(addr + 1, PMD_SIZE);
			continue;
		}
		pmd_t *target = pti_user_pagetable_walk_pmd(addr);
		if (WARN_ON(!target))
			return false;
		if (WARN_ON(!pmd_present(*pmd)))
			return false;
		// Mapped in both tables now, so it may as well be global.
		if (boot_cpu_has(X86_FEATURE_PGE))
			set_pmd(pmd, __pmd(pmd_val(*pmd) | _PAGE_GLOBAL));
		set_pmd(target, *pmd);
		addr = ALIGN(addr + 1, PMD_SIZE);
	}
	return true;
}

void pti_clone_kernel_text(void)
{
	// With PCIDs a global kernel text brings little; forced isolation means most secure;
	// and the K8 family mishandles it.
	if (boot_cpu_has(X86_FEATURE_PCID) || pti_mode != PTI_AUTO ||
	    (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 0xf))
		return;
	pr_debug("mapping partial kernel image into user address space\n");
	unsigned long start = PFN_ALIGN(_text);
	unsigned long end_clone = ALIGN((unsigned long)__end_rodata, PMD_SIZE);
	unsigned long end_global = PFN_ALIGN((unsigned long)_etext);
	// Read-only data is public; what comes after it may hold secrets and stays out.
	pti_clone_pgtable(start, end_clone);
	set_memory_global(start, (int)((end_global - start) >> PAGE_SHIFT));
}

} // extern "C"

namespace {

// The user copy must let every processor enter the kernel: a copy that lacks any of these
// would crash at the first entry from user mode, so a failure ends the boot here.
void pti_clone_user_shared(void)
{
	// The whole CPU entry area: one top-level entry shared by both tables.
	pgd_t *kernel = pgd_offset_k(CPU_ENTRY_AREA_BASE);
	kernel_to_user_pgdp(kernel)->pgd = pgd_val(*kernel);

	// Each processor's task-state segment page, whose spare stack slot the system-call
	// entry uses as scratch before it can switch tables.
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long va = (unsigned long)cpu_ptr(&cpu_tss_rw, cpu);
		phys_addr_t pa = slow_virt_to_phys((void *)va);
		pte_t *target = pti_user_pagetable_walk_pte(va, false);
		if (!target)
			panic("Kernel/User page tables isolation: cannot map the task-state segment of CPU %u\n", cpu);
		set_pte(target, pfn_pte(pa >> PAGE_SHIFT, PAGE_KERNEL));
	}
}

void pti_clone_entry_text(void)
{
	if (!pti_clone_pgtable((unsigned long)__entry_text_start, (unsigned long)__entry_text_end))
		panic("Kernel/User page tables isolation: cannot map the entry text\n");
}

// The legacy system-call page, when it is mapped, in the user copy with its user bits.
void pti_setup_vsyscall(void)
{
	unsigned int level;
	pte_t *pte = lookup_address(VSYSCALL_ADDR, &level);
	if (!pte || WARN_ON(level != PG_LEVEL_4K) || pte_none(*pte))
		return;
	pte_t *target = pti_user_pagetable_walk_pte(VSYSCALL_ADDR, false);
	if (WARN_ON(!target))
		return;
	*target = *pte;
	set_vsyscall_pgtable_user_bits(kernel_to_user_pgdp(swapper_pg_dir));
}

} // namespace

extern "C" {

void pti_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	pr_info("enabled\n");

	pti_clone_user_shared();
	// Nothing of the image may stay in the TLB across a switch to user mode.
	unsigned long start = PFN_ALIGN(_text);
	unsigned long end = ALIGN((unsigned long)_end, PMD_SIZE);
	set_memory_nonglobal(start, (int)((end - start) >> PAGE_SHIFT));
	pti_clone_entry_text();
	pti_setup_vsyscall();
}

void pti_finalize(void)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	// The entry text's final, read-only entries.
	pti_clone_entry_text();
	pti_clone_kernel_text();
}

} // extern "C"
