// The interrupt descriptor table: one table for every processor, filled in stages (early
// handlers, early traps, the page-fault gate, every exception, then the APIC's system
// vectors with the device and spurious stubs) and finally read through a read-only alias.
#include <asm/cpu_entry_area.h>
#include <asm/desc.h>
#include <asm/head64.h>
#include <asm/idtentry.h>
#include <asm/irq_vectors.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

struct gate_struct idt_table[IDT_ENTRIES] __aligned(4096);
struct desc_ptr idt_descr = { IDT_ENTRIES * 16 - 1, (unsigned long)idt_table };
unsigned long system_vectors[SYSTEM_VECTOR_WORDS];
bool idt_setup_done;

namespace {

constexpr unsigned DPL0 = 0, DPL3 = 3;


constexpr struct idt_bits gate_bits(unsigned dpl, unsigned ist)
{
	struct idt_bits b = {};
	b.ist = ist & 7;
	b.type = GATE_INTERRUPT;
	b.dpl = dpl & 3;
	b.p = 1;
	return b;
}

// A row of a gate table: every gate here is a present 64-bit interrupt gate of the kernel
// code segment. ist is the TSS slot plus one, 0 for no stack switch.
constexpr struct idt_data gate(unsigned vector, void (*addr)(void), unsigned dpl = DPL0,
			       unsigned ist = 0)
{
	return { vector, __KERNEL_CS, gate_bits(dpl, ist), addr };
}

constexpr unsigned IST_DF = IST_INDEX_DF + 1;
constexpr unsigned IST_NMI = IST_INDEX_NMI + 1;
constexpr unsigned IST_DB = IST_INDEX_DB + 1;
constexpr unsigned IST_VC = IST_INDEX_VC + 1;

// Breakpoints and single-stepping during early set-up. Vector 3 is reachable from user mode.
constexpr struct idt_data early_idts[] __initconst = {
	gate(X86_TRAP_DB, asm_exc_debug),
	gate(X86_TRAP_BP, asm_exc_int3, DPL3),
	gate(X86_TRAP_VE, asm_exc_virtualization_exception),
};

constexpr struct idt_data early_pf_idts[] __initconst = {
	gate(X86_TRAP_PF, asm_exc_page_fault),
};

// In this order: the debug row with its own stack replaces the early debug gate. Vector 4
// (INTO) stays reachable from user mode.
constexpr struct idt_data def_idts[] __initconst = {
	gate(X86_TRAP_DE, asm_exc_divide_error),
	gate(X86_TRAP_NMI, asm_exc_nmi, DPL0, IST_NMI),
	gate(X86_TRAP_BR, asm_exc_bounds),
	gate(X86_TRAP_UD, asm_exc_invalid_op),
	gate(X86_TRAP_NM, asm_exc_device_not_available),
	gate(X86_TRAP_OLD_MF, asm_exc_coproc_segment_overrun),
	gate(X86_TRAP_TS, asm_exc_invalid_tss),
	gate(X86_TRAP_NP, asm_exc_segment_not_present),
	gate(X86_TRAP_SS, asm_exc_stack_segment),
	gate(X86_TRAP_GP, asm_exc_general_protection),
	gate(X86_TRAP_SPURIOUS, asm_exc_spurious_interrupt_bug),
	gate(X86_TRAP_MF, asm_exc_coprocessor_error),
	gate(X86_TRAP_AC, asm_exc_alignment_check),
	gate(X86_TRAP_XF, asm_exc_simd_coprocessor_error),
	gate(X86_TRAP_DF, asm_exc_double_fault, DPL0, IST_DF),
	gate(X86_TRAP_DB, asm_exc_debug, DPL0, IST_DB),
	gate(X86_TRAP_VC, asm_exc_vmm_communication, DPL0, IST_VC),
	gate(X86_TRAP_OF, asm_exc_overflow, DPL3),
};

constexpr struct idt_data apic_idts[] __initconst = {
	gate(RESCHEDULE_VECTOR, asm_sysvec_reschedule_ipi),
	gate(CALL_FUNCTION_VECTOR, asm_sysvec_call_function),
	gate(CALL_FUNCTION_SINGLE_VECTOR, asm_sysvec_call_function_single),
	gate(REBOOT_VECTOR, asm_sysvec_reboot),
	gate(THERMAL_APIC_VECTOR, asm_sysvec_thermal),
	gate(LOCAL_TIMER_VECTOR, asm_sysvec_apic_timer_interrupt),
	gate(X86_PLATFORM_IPI_VECTOR, asm_sysvec_x86_platform_ipi),
	gate(IRQ_WORK_VECTOR, asm_sysvec_irq_work),
	gate(SPURIOUS_APIC_VECTOR, asm_sysvec_spurious_apic_interrupt),
	gate(ERROR_APIC_VECTOR, asm_sysvec_error_interrupt),
};

void set_vector_bit(unsigned int n)
{
	__atomic_fetch_or(&system_vectors[n / 64], 1UL << (n % 64), __ATOMIC_RELAXED);
}

bool test_and_set_vector_bit(unsigned int n)
{
	unsigned long bit = 1UL << (n % 64);
	return __atomic_fetch_or(&system_vectors[n / 64], bit, __ATOMIC_RELAXED) & bit;
}

bool vector_bit(unsigned int n)
{
	return __atomic_load_n(&system_vectors[n / 64], __ATOMIC_RELAXED) & (1UL << (n % 64));
}

void write_idt_entry(unsigned int n, const struct gate_struct *g)
{
	// A slot outside the table would write past its page.
	BUG_ON(n >= IDT_ENTRIES);
	memcpy(&idt_table[n], g, sizeof(*g));
}

void idt_init_desc(struct gate_struct *g, const struct idt_data *d)
{
	unsigned long addr = (unsigned long)d->addr;

	g->offset_low = (u16)addr;
	g->segment = (u16)d->segment;
	g->bits = d->bits;
	g->offset_middle = (u16)(addr >> 16);
	g->offset_high = (u32)(addr >> 32);
	g->reserved = 0;
}

void idt_setup_from_table(const struct idt_data *t, int size, bool sys)
{
	for (int i = 0; i < size; i++, t++) {
		struct gate_struct g;
		idt_init_desc(&g, t);
		write_idt_entry(t->vector, &g);
		if (sys)
			set_vector_bit(t->vector);
	}
}


// From now on the processor reads the table through a read-only page; the writable page is
// made read-only as well, so that no stray write can change a gate.
void __init idt_map_in_cea(void)
{
	cea_set_pte((void *)CPU_ENTRY_AREA_RO_IDT, __pa_symbol(idt_table), PAGE_KERNEL_RO_CEA);
	idt_descr.address = CPU_ENTRY_AREA_RO_IDT;
}

} // namespace

void set_intr_gate(unsigned int n, const void *addr)
{
	BUG_ON(n > 0xff);
	struct gate_struct g;
	pack_gate(&g, GATE_INTERRUPT, (unsigned long)addr, DPL0, 0, __KERNEL_CS);
	write_idt_entry(n, &g);
}

void load_current_idt(void)
{
	native_load_idt(&idt_descr);
}

void idt_invalidate(void)
{
	static const struct desc_ptr idt = { 0, 0 };
	native_load_idt(&idt);
}

void __init idt_setup_early_handler(void)
{
	for (unsigned int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
		set_intr_gate(i, early_idt_handler_array[i]);
	load_current_idt();
}

void __init idt_setup_early_traps(void)
{
	idt_setup_from_table(early_idts, ARRAY_SIZE(early_idts), true);
	load_current_idt();
}

// The table is live already: no reload needed.
void __init idt_setup_early_pf(void)
{
	idt_setup_from_table(early_pf_idts, ARRAY_SIZE(early_pf_idts), true);
}

// The INT 0x80 gate joins these rows with the 32-bit system-call entry.
void __init idt_setup_traps(void)
{
	idt_setup_from_table(def_idts, ARRAY_SIZE(def_idts), true);
}

void __init idt_setup_apic_and_irq_gates(void)
{
	idt_setup_from_table(apic_idts, ARRAY_SIZE(apic_idts), true);

	for (unsigned int i = FIRST_EXTERNAL_VECTOR; i < FIRST_SYSTEM_VECTOR; i++) {
		if (vector_bit(i))
			continue;
		set_intr_gate(i, irq_entries_start + 8 * (i - FIRST_EXTERNAL_VECTOR));
	}
	for (unsigned int i = FIRST_SYSTEM_VECTOR; i < NR_VECTORS; i++) {
		if (vector_bit(i))
			continue;
		set_intr_gate(i, spurious_entries_start + 8 * (i - FIRST_SYSTEM_VECTOR));
	}

	idt_map_in_cea();
	load_current_idt();
	set_memory_ro((unsigned long)&idt_table, 1);
	idt_setup_done = true;
}

void idt_install_sysvec(unsigned int n, const void *function)
{
	if (WARN_ON(n < FIRST_SYSTEM_VECTOR))
		return;
	if (WARN_ON(idt_setup_done))
		return;
	if (!WARN_ON(test_and_set_vector_bit(n)))
		set_intr_gate(n, function);
}
