// The interrupt descriptor table: one table for every processor, filled in stages.
#include <asm/desc.h>
#include <asm/head64.h>
#include <asm/segment.h>
#include <orvex/init.h>
#include <orvex/panic.h>

struct gate_struct idt_table[IDT_ENTRIES] __aligned(4096);
struct desc_ptr idt_descr = { IDT_ENTRIES * 16 - 1, (unsigned long)idt_table };

static void write_idt_entry(unsigned int n, const void *addr, unsigned dpl, unsigned ist)
{
	if (n >= IDT_ENTRIES)
		panic("IDT vector %u out of range", n);
	pack_gate(&idt_table[n], GATE_INTERRUPT, (unsigned long)addr, dpl, ist, __KERNEL_CS);
}

void set_intr_gate(unsigned int n, const void *addr)
{
	write_idt_entry(n, addr, 0, 0);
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
