// The descriptor table after the trap set-up, the task-state segment with its interrupt
// stacks, and the guard pages below those stacks.
#include "testing/ktest/ktest.h"
#include <asm/cpu_entry_area.h>
#include <asm/desc.h>
#include <asm/extable.h>
#include <asm/head64.h>
#include <asm/idtentry.h>
#include <asm/irq_vectors.h>
#include <asm/percpu_stubs.h>
#include <orvex/panic.h>
#include <orvex/string.h>

KTEST_SUITE(idt, KTEST_EARLY);

namespace {

bool vector_is_system(unsigned int v)
{
	return system_vectors[v / 64] & (1UL << (v % 64));
}

// Reads one word; false when the read faulted.
bool probe_read(unsigned long addr)
{
	unsigned long ax = 0;
	asm volatile("1: movq (%[a]), %%rcx\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FAULT)
		     : "+a"(ax)
		     : [a] "r"(addr)
		     : "rcx", "memory");
	return ax == 0;
}

void test_gate_handler(void) {}

} // namespace

KTEST(idt, gates_after_trap_setup)
{
	const struct {
		unsigned int vector;
		void (*handler)(void);
		unsigned int dpl, ist;
	} gates[] = {
		{ 0, asm_exc_divide_error, 0, 0 },
		{ 1, asm_exc_debug, 0, 3 },
		{ 2, asm_exc_nmi, 0, 2 },
		{ 3, asm_exc_int3, 3, 0 },
		{ 4, asm_exc_overflow, 3, 0 },
		{ 6, asm_exc_invalid_op, 0, 0 },
		{ 8, asm_exc_double_fault, 0, 1 },
		{ 13, asm_exc_general_protection, 0, 0 },
		{ 14, asm_exc_page_fault, 0, 0 },
		{ 17, asm_exc_alignment_check, 0, 0 },
		{ 20, asm_exc_virtualization_exception, 0, 0 },
		{ 29, asm_exc_vmm_communication, 0, 5 },
	};
	for (const auto &g : gates) {
		const struct gate_struct *e = &idt_table[g.vector];
		KTEST_EXPECT_EQ(t, gate_offset(e), (unsigned long)g.handler);
		KTEST_EXPECT_EQ(t, e->segment, 0x10);
		KTEST_EXPECT_EQ(t, e->bits.type, (unsigned)GATE_INTERRUPT);
		KTEST_EXPECT_EQ(t, e->bits.p, 1U);
		KTEST_EXPECT_EQ(t, e->bits.dpl, g.dpl);
		KTEST_EXPECT_EQ(t, e->bits.ist, g.ist);
		KTEST_EXPECT_TRUE(t, vector_is_system(g.vector));
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "vector %u", g.vector);
			return;
		}
	}
	// Vectors without a row keep the early handler.
	static const unsigned int untouched[] = { 18, 21, 31 };
	for (unsigned int v : untouched) {
		KTEST_EXPECT_EQ(t, gate_offset(&idt_table[v]), (unsigned long)early_idt_handler_array[v]);
		KTEST_EXPECT_FALSE(t, vector_is_system(v));
	}

	struct desc_ptr live;
	native_store_idt(&live);
	KTEST_EXPECT_EQ(t, live.size, 0xfff);
	KTEST_EXPECT_EQ(t, live.address, idt_descr.address);
}

KTEST(idt, install_sysvec_refusals)
{
	constexpr unsigned int V = 0xf0;
	struct gate_struct saved_low = idt_table[0x30], saved = idt_table[V];
	int before = warn_count;

	// Below the system vectors: refused.
	idt_install_sysvec(0x30, (const void *)test_gate_handler);
	KTEST_EXPECT_MEMEQ(t, &idt_table[0x30], &saved_low, sizeof(saved_low));
	KTEST_EXPECT_EQ(t, warn_count, before + 1);

	KTEST_ASSERT_TRUE(t, !vector_is_system(V));
	idt_install_sysvec(V, (const void *)test_gate_handler);
	KTEST_EXPECT_EQ(t, gate_offset(&idt_table[V]), (unsigned long)test_gate_handler);
	KTEST_EXPECT_TRUE(t, vector_is_system(V));
	KTEST_EXPECT_EQ(t, warn_count, before + 1);

	// A second time on the same vector: refused, the first gate stays.
	idt_install_sysvec(V, (const void *)asm_exc_int3);
	KTEST_EXPECT_EQ(t, gate_offset(&idt_table[V]), (unsigned long)test_gate_handler);
	KTEST_EXPECT_EQ(t, warn_count, before + 2);

	system_vectors[V / 64] &= ~(1UL << (V % 64));
	idt_table[V] = saved;
}

KTEST(idt, tss_and_interrupt_stacks)
{
	KTEST_EXPECT_EQ(t, native_store_tr(), (unsigned long)__TSS_SELECTOR);

	const struct tss_struct *tss = cpu_ptr(&cpu_tss_rw, 0);
	struct cpu_entry_area *cea = get_cpu_entry_area(0);
	KTEST_EXPECT_EQ(t, tss->x86_tss.io_bitmap_base, 0x4088);
	KTEST_EXPECT_EQ(t, tss->x86_tss.sp0, (unsigned long)&cea->entry_stack_page + PAGE_SIZE);
	KTEST_EXPECT_EQ(t, gs_read(cea_exception_stacks), &cea->estacks);

	// Interrupt-stack slots point at the stack tops of the entry area: 0x3000, 0x6000,
	// 0x9000 and 0xc000 into the exception-stack area.
	unsigned long estacks = (unsigned long)&cea->estacks;
	const unsigned long tops[] = { 0x3000, 0x6000, 0x9000, 0xc000 };
	for (int i = 0; i < 4; i++) {
		unsigned long top = tss->x86_tss.ist[i];
		KTEST_EXPECT_EQ(t, top, estacks + tops[i]);
		// The two stack pages are mapped, the page below them is not.
		KTEST_EXPECT_TRUE(t, probe_read(top - 8));
		KTEST_EXPECT_TRUE(t, probe_read(top - EXCEPTION_STKSZ));
		KTEST_EXPECT_FALSE(t, probe_read(top - EXCEPTION_STKSZ - 8));
	}
	KTEST_EXPECT_FALSE(t, probe_read((unsigned long)cea->estacks.IST_top_guard));
	// Only encrypted-state guests get the VMM-communication stacks.
	KTEST_EXPECT_FALSE(t, probe_read((unsigned long)cea->estacks.VC_stack));

	// The entry area's alias pages show the per-CPU objects.
	KTEST_EXPECT_MEMEQ(t, &cea->tss, tss, sizeof(*tss));
	struct desc_ptr gdt;
	native_store_gdt(&gdt);
	KTEST_EXPECT_MEMEQ(t, cea->gdt, (const void *)gdt.address, gdt.size + 1);
}
