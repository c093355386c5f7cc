// Stub standing in for the page-fault handler until the virtual-memory code is built.
//
// While the early page tables are live, the direct map is still served on demand, as in
// early boot. A kernel fault elsewhere is fixed up through the exception table or ends in
// the oops report; there is no user mode yet.
#include <asm/extable.h>
#include <asm/head64.h>
#include <asm/idtentry.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <orvex/printk.h>

namespace {

bool early_direct_map_fault(unsigned long address)
{
	if (address < page_offset_base)
		return false;
	u64 pmd = ((address - page_offset_base) & PMD_MASK) + early_pmd_flags;
	return __early_make_pgtable(address, pmd);
}

void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_begin();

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
	int sig = __die("Oops", regs, (long)error_code) ? 0 : SIGKILL;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

} // namespace

void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = native_read_cr2();

	if (!user_mode(regs) && early_direct_map_fault(address))
		return;
	if (!user_mode(regs) && fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	get_current()->thread.cr2 = address;
	page_fault_oops(regs, error_code, address);
}
