// Stubs standing in for the services of other subsystems that the exception and interrupt
// handlers call, until those subsystems are built. There is one processor, no user mode,
// no scheduler, no signals, no FPU state management and no interrupt routing yet, so each
// stand-in does the least that keeps the handlers' paths sound.
#include <asm/idtentry.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

extern "C" {

// Signals: no task can return to user mode to take a trap signal.
void send_sigtrap(struct pt_regs *, int, int) {}

// Not an encrypted-state or TDX guest.
void sev_es_init_vc_handling(void) {}
// No hypervisor communication block exists to serve a VMM-communication exception: it is
// reported as the fatal error it is here.
void kernel_exc_vmm_communication(struct pt_regs *regs, unsigned long error_code)
{
	die("VMM communication exception", regs, (long)error_code);
	panic("Unexpected VMM communication exception, exit code 0x%lx", error_code);
}
void user_exc_vmm_communication(struct pt_regs *regs, unsigned long error_code)
{
	kernel_exc_vmm_communication(regs, error_code);
}
void tdx_get_ve_info(struct ve_info *ve) { *ve = {}; }
bool tdx_handle_virt_exception(struct pt_regs *, struct ve_info *) { return false; }

// No task runs with segment bases or an LDT yet: the instruction pointer is the linear
// address.
unsigned long convert_ip_to_linear(struct task_struct *, struct pt_regs *regs) { return regs->ip; }

// No task asks for I/O privilege emulation yet.
bool fixup_iopl_exception(struct pt_regs *) { return false; }

} // extern "C"
