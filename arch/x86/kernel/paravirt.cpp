// The paravirtual operations with their native defaults: what runs on bare hardware unless a
// hypervisor-aware set-up installs its own forms.
#include <asm/paravirt.h>
#include <asm/process.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/tsc.h>
#include <orvex/ioport.h>
#include <orvex/printk.h>

namespace {

void paravirt_nop_mm(struct mm_struct *) {}
void paravirt_nop_enc(unsigned long, int, bool) {}

// The idle buffer-clearing mitigation: VERW with a valid data selector overwrites the
// processor's buffers.
void clear_cpu_buffers_idle(void)
{
	if (!cpu_buf_idle_clear)
		return;
	static const u16 ds = 0x18;
	asm volatile("verw %0" ::"m"(ds) : "cc");
}

struct resource reserve_ioports = {
	.start = 0,
	.end = 0xffff,
	.name = "paravirt-ioport",
	.flags = IORESOURCE_IO | IORES_F_BUSY,
};

} // namespace

extern "C" {

struct pv_info pv_info = {
	.name = "bare hardware",
};

struct paravirt_patch_template pv_ops = {
	.cpu = {
		.io_delay = native_io_delay,
	},
	.irq = {
		.safe_halt = pv_native_safe_halt,
		.halt = pv_native_halt,
	},
	.mmu = {
		.flush_tlb_user = native_flush_tlb_local,
		.flush_tlb_kernel = native_flush_tlb_global,
		.flush_tlb_one_user = native_flush_tlb_one_user,
		.flush_tlb_multi = native_flush_tlb_multi,
		.exit_mmap = paravirt_nop_mm,
		.notify_page_enc_status_changed = paravirt_nop_enc,
	},
	.lock = {},
};

u64 native_steal_clock(int) { return 0; }

u64 (*pv_steal_clock)(int cpu) = native_steal_clock;

void default_banner(void)
{
	pr_info("Booting paravirtualized kernel on %s\n", pv_info.name);
}

void paravirt_set_sched_clock(u64 (*func)(void)) { pv_sched_clock = func; }

int paravirt_disable_iospace(void) { return request_resource(&ioport_resource, &reserve_ioports); }

void pv_native_safe_halt(void)
{
	clear_cpu_buffers_idle();
	asm volatile("sti; hlt" ::: "memory");
}

void pv_native_halt(void)
{
	clear_cpu_buffers_idle();
	native_halt();
}

} // extern "C"
