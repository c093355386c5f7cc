// The fixed state of each processor: CR4 through a per-processor shadow with pinned
// security bits, CR0.WP, the GDT (writable per-CPU copy and read-only alias in the entry
// area), the TSS with its interrupt stacks and I/O bitmap, the system-call MSRs, the debug
// registers and the address space of the idle task.
#include <asm/cpu_entry_area.h>
#include <asm/cpu_init.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/percpu_stubs.h>
#include <asm/processor-flags.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" char gdt_page[];

namespace {

constexpr u32 MSR_STAR = 0xc0000081;
constexpr u32 MSR_LSTAR = 0xc0000082;
constexpr u32 MSR_CSTAR = 0xc0000083;
constexpr u32 MSR_SYSCALL_MASK = 0xc0000084;
constexpr u32 MSR_GS_BASE = 0xc0000101;
constexpr u32 MSR_KERNEL_GS_BASE = 0xc0000102;
constexpr u32 MSR_TSC_AUX = 0xc0000103;
constexpr u32 MSR_IA32_SYSENTER_CS = 0x174;
constexpr u32 MSR_IA32_SYSENTER_ESP = 0x175;
constexpr u32 MSR_IA32_SYSENTER_EIP = 0x176;
constexpr u32 MSR_IA32_U_CET = 0x6a0;
constexpr u32 MSR_IA32_S_CET = 0x6a2;

// Flags cleared on SYSCALL entry: CF, PF, AF, ZF, SF, TF, IF, DF, OF, IOPL, NT, RF, AC, ID.
constexpr u64 SYSCALL_FLAG_MASK = 0x257fd5;

constexpr unsigned long DR6_RESET = 0xffff0ff0UL;
constexpr unsigned long DR7_RESET = 0x400UL;

// A descriptor-table pointer for the 16-entry GDT at base.
inline void load_gdt_at(unsigned long base)
{
	struct desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, base };
	native_load_gdt(&gdt_descr);
}

inline unsigned long current_gdt_base(void)
{
	struct desc_ptr d;
	native_store_gdt(&d);
	return d.address;
}

// GDT entry 15: a present, DPL 3, read-only accessed data segment with the 32-bit default
// size, whose limit carries the node (always 0 here) and the processor number for user code
// to read with LSL.
void write_cpunode_desc(struct desc_struct *gdt, int cpu)
{
	unsigned long limit = (0UL << 12) | (unsigned long)cpu;
	struct desc_struct d = {};

	d.limit0 = (u16)limit;
	d.limit1 = (limit >> 16) & 0xf;
	d.type = 1;
	d.s = 1;
	d.dpl = 3;
	d.p = 1;
	d.d = 1;
	native_write_gdt_entry(gdt, GDT_ENTRY_CPUNODE, &d, DESC_DATA_TYPE);
}

inline unsigned long entry_stack_top(int cpu)
{
	return (unsigned long)(&get_cpu_entry_area(cpu)->entry_stack_page + 1);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// CR4 shadow and pinning

unsigned long cr4_pinned_bits __ro_after_init;
bool cr_pinning __ro_after_init;

void native_write_cr0(unsigned long val)
{
	bool bit_missing = false;

	for (;;) {
		asm volatile("mov %0, %%cr0" : "+r"(val) : : "memory");
		if (!READ_ONCE(cr_pinning) || (val & X86_CR0_WP))
			break;
		val |= X86_CR0_WP;
		bit_missing = true;
	}
	WARN_ONCE(bit_missing, "CR0 WP bit went missing!?\n");
}

void native_write_cr4(unsigned long val)
{
	unsigned long bits_changed = 0;

	for (;;) {
		asm volatile("mov %0, %%cr4" : "+r"(val) : : "memory");
		if (!READ_ONCE(cr_pinning))
			return;
		if ((val & X86_CR4_PINNED_MASK) == cr4_pinned_bits)
			break;
		bits_changed = (val & X86_CR4_PINNED_MASK) ^ cr4_pinned_bits;
		val = (val & ~X86_CR4_PINNED_MASK) | cr4_pinned_bits;
	}
	// Warn after the bits are back.
	WARN_ONCE(bits_changed, "pinned CR4 bits changed: 0x%lx!?\n", bits_changed);
}

void cr4_update_irqsoff(unsigned long set, unsigned long clear)
{
	unsigned long cr4 = gs_read(cpu_tlbstate.cr4);
	unsigned long newval = (cr4 & ~clear) | set;

	if (newval != cr4) {
		gs_write(cpu_tlbstate.cr4, newval);
		native_write_cr4(newval);
		// The shadow holds the value last written: with the pinned bits put back when
		// the request dropped some.
		if (READ_ONCE(cr_pinning))
			gs_write(cpu_tlbstate.cr4, (newval & ~X86_CR4_PINNED_MASK) | cr4_pinned_bits);
	}
}

unsigned long cr4_read_shadow(void) { return gs_read(cpu_tlbstate.cr4); }

void cr4_set_bits_irqsoff(unsigned long mask) { cr4_update_irqsoff(mask, 0); }
void cr4_clear_bits_irqsoff(unsigned long mask) { cr4_update_irqsoff(0, mask); }

void cr4_toggle_bits_irqsoff(unsigned long mask)
{
	unsigned long cr4 = gs_read(cpu_tlbstate.cr4);
	gs_write(cpu_tlbstate.cr4, cr4 ^ mask);
	native_write_cr4(cr4 ^ mask);
}

void cr4_set_bits(unsigned long mask)
{
	unsigned long flags;
	local_irq_save(flags);
	cr4_set_bits_irqsoff(mask);
	local_irq_restore(flags);
}

void cr4_clear_bits(unsigned long mask)
{
	unsigned long flags;
	local_irq_save(flags);
	cr4_clear_bits_irqsoff(mask);
	local_irq_restore(flags);
}

// Runs on the boot processor before .bss is cleared: the shadow is per-CPU data.
void cr4_init_shadow(void) { gs_write(cpu_tlbstate.cr4, native_read_cr4()); }

void cr4_init(void)
{
	unsigned long cr4 = native_read_cr4();

	if (boot_cpu_has(X86_FEATURE_PCID))
		cr4 |= X86_CR4_PCIDE;
	if (READ_ONCE(cr_pinning))
		cr4 = (cr4 & ~X86_CR4_PINNED_MASK) | cr4_pinned_bits;
	native_write_cr4(cr4);
	gs_write(cpu_tlbstate.cr4, cr4);
}

// Taken once on the boot processor, after its features are set; never switched off.
void __init cr4_setup_pinning(void)
{
	cr4_pinned_bits = gs_read(cpu_tlbstate.cr4) & X86_CR4_PINNED_MASK;
	WRITE_ONCE(cr_pinning, true);
}

void cet_disable(void)
{
	if (!boot_cpu_has(X86_FEATURE_SHSTK))
		return;
	wrmsrq(MSR_IA32_S_CET, 0);
	wrmsrq(MSR_IA32_U_CET, 0);
}

// ---------------------------------------------------------------------------------------
// Descriptor tables

struct desc_struct *get_cpu_gdt_rw(int cpu)
{
	return (struct desc_struct *)cpu_ptr(&gdt_page[0], cpu);
}

struct desc_struct *get_cpu_gdt_ro(int cpu)
{
	return (struct desc_struct *)get_cpu_entry_area(cpu)->gdt;
}

void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
	size_t size = (type == DESC_TSS || type == DESC_LDT) ? 16 : 8;
	memcpy(&gdt[entry], desc, size);
}

void load_direct_gdt(int cpu) { load_gdt_at((unsigned long)get_cpu_gdt_rw(cpu)); }
void load_fixmap_gdt(int cpu) { load_gdt_at((unsigned long)get_cpu_gdt_ro(cpu)); }

void switch_gdt_and_percpu_base(int cpu)
{
	load_direct_gdt(cpu);
	wrmsrq(MSR_GS_BASE, __per_cpu_offset[cpu]);
}

void cpu_init_replace_early_idt(void) { idt_setup_early_pf(); }

// ---------------------------------------------------------------------------------------
// System-call entry registers

void syscall_init(void)
{
	wrmsrq(MSR_STAR, ((u64)__USER32_CS << 48) | ((u64)__KERNEL_CS << 32));
	wrmsrq(MSR_LSTAR, (unsigned long)entry_SYSCALL_64);

	// Intel processors have no 32-bit SYSCALL: their CSTAR is never written.
	bool has_syscall32 = boot_cpu_data.x86_vendor != X86_VENDOR_INTEL;
	if (ia32_enabled()) {
		if (has_syscall32)
			wrmsrq(MSR_CSTAR, (unsigned long)entry_SYSCALL_compat);
		wrmsrq(MSR_IA32_SYSENTER_CS, __KERNEL_CS);
		wrmsrq(MSR_IA32_SYSENTER_ESP, entry_stack_top(smp_processor_id()));
		wrmsrq(MSR_IA32_SYSENTER_EIP, (unsigned long)entry_SYSENTER_compat);
	} else {
		if (has_syscall32)
			wrmsrq(MSR_CSTAR, (unsigned long)entry_SYSCALL32_ignore);
		wrmsrq(MSR_IA32_SYSENTER_CS, 0);
		wrmsrq(MSR_IA32_SYSENTER_ESP, 0);
		wrmsrq(MSR_IA32_SYSENTER_EIP, 0);
	}
	wrmsrq(MSR_SYSCALL_MASK, SYSCALL_FLAG_MASK);
}

// ---------------------------------------------------------------------------------------
// Per-processor set-up

void cpu_init_exception_handling(bool)
{
	int cpu = smp_processor_id();
	struct tss_struct *tss = cpu_ptr(&cpu_tss_rw, cpu);
	struct desc_struct *gdt = get_cpu_gdt_rw(cpu);
	struct cpu_entry_area *cea = get_cpu_entry_area(cpu);

	// The processor number for RDTSCP/RDPID and for LSL of the CPU-number segment.
	if (boot_cpu_has(X86_FEATURE_RDTSCP) || boot_cpu_has(X86_FEATURE_RDPID))
		wrmsrq(MSR_TSC_AUX, (u32)cpu);
	write_cpunode_desc(gdt, cpu);

	tss->x86_tss.ist[IST_INDEX_DF] = cea_estack_top(cpu, ESTACK_DF);
	tss->x86_tss.ist[IST_INDEX_NMI] = cea_estack_top(cpu, ESTACK_NMI);
	tss->x86_tss.ist[IST_INDEX_DB] = cea_estack_top(cpu, ESTACK_DB);
	tss->x86_tss.ist[IST_INDEX_MCE] = cea_estack_top(cpu, ESTACK_MCE);
	tss->x86_tss.ist[IST_INDEX_VC] = cea_estack_top(cpu, ESTACK_VC);
	// The bitmap offset lies past the segment limit: every port access from user mode
	// faults.
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
	tss->io_bitmap.prev_sequence = 0;
	tss->io_bitmap.prev_max = 0;
	memset(tss->io_bitmap.bitmap, 0xff, sizeof(tss->io_bitmap.bitmap));
	tss->io_bitmap.mapall[IO_BITMAP_LONGS] = ~0UL;

	struct ldttss_desc tss_desc;
	set_tssldt_descriptor(&tss_desc, (unsigned long)&cea->tss.x86_tss, DESC_TSS,
			      __KERNEL_TSS_LIMIT);
	native_write_gdt_entry(gdt, GDT_ENTRY_TSS, &tss_desc, DESC_TSS);

	// Loading the task register marks the descriptor busy, a write the read-only alias
	// cannot take.
	bool on_alias = current_gdt_base() == (unsigned long)get_cpu_gdt_ro(cpu);
	if (on_alias)
		load_direct_gdt(cpu);
	load_TR_desc();
	if (on_alias)
		load_fixmap_gdt(cpu);

	gs_write(pcpu_hot.top_of_stack, (unsigned long)get_current()->stack + THREAD_SIZE);
	load_current_idt();
}

void cpu_init(void)
{
	struct task_struct *cur = get_current();
	int cpu = smp_processor_id();

	pr_debug("Initializing CPU#%d\n", cpu);

	{
		unsigned long flags;
		local_irq_save(flags);
		cr4_clear_bits_irqsoff(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);
		local_irq_restore(flags);
	}

	asm volatile("movl %0, %%fs" ::"r"(0) : "memory");
	// No thread-local descriptors of an earlier user are carried into the GDT on switch-in.
	memset(cur->thread.tls_array, 0, sizeof(cur->thread.tls_array));
	syscall_init();
	wrmsrq(MSR_FS_BASE, 0);
	wrmsrq(MSR_KERNEL_GS_BASE, 0);
	barrier();

	x2apic_setup();

	// The idle task borrows the kernel's address space; it never owns a user one.
	mmgrab(&init_mm);
	cur->active_mm = &init_mm;
	BUG_ON(cur->mm);
	initialize_tlbstate_and_flush();
	enter_lazy_tlb(&init_mm, cur);

	cpu_ptr(&cpu_tss_rw, cpu)->x86_tss.sp0 = entry_stack_top(cpu);
	asm volatile("lldt %w0" ::"q"(0));

	asm volatile("mov %0, %%dr7" ::"r"(DR7_RESET));
	asm volatile("mov %0, %%dr6" ::"r"(DR6_RESET));
	asm volatile("mov %0, %%dr0" ::"r"(0UL));
	asm volatile("mov %0, %%dr1" ::"r"(0UL));
	asm volatile("mov %0, %%dr2" ::"r"(0UL));
	asm volatile("mov %0, %%dr3" ::"r"(0UL));

	load_fixmap_gdt(cpu);
}

} // extern "C"
