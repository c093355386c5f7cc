// Interrupt descriptor table gates and descriptor-table pointers.
#pragma once
#include <orvex/types.h>
#include <asm/segment.h>

enum {
	GATE_INTERRUPT = 0xE,
	GATE_TRAP = 0xF,
	GATE_CALL = 0xC,
	GATE_TASK = 0x5,
};

struct __packed desc_ptr {
	unsigned short size;
	unsigned long address;
};

struct idt_bits {
	u16 ist : 3, zero : 5, type : 5, dpl : 2, p : 1;
};

struct gate_struct {
	u16 offset_low;
	u16 segment;
	struct idt_bits bits;
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
};
static_assert(sizeof(struct gate_struct) == 16);

// One row of a gate table.
struct idt_data {
	unsigned int vector;
	unsigned int segment;
	struct idt_bits bits;
	void (*addr)(void);
};

static __always_inline void pack_gate(struct gate_struct *gate, unsigned type, unsigned long func,
				      unsigned dpl, unsigned ist, unsigned seg)
{
	gate->offset_low = (u16)func;
	gate->segment = (u16)seg;
	gate->bits.ist = ist;
	gate->bits.zero = 0;
	gate->bits.type = type;
	gate->bits.dpl = dpl;
	gate->bits.p = 1;
	gate->offset_middle = (u16)(func >> 16);
	gate->offset_high = (u32)(func >> 32);
	gate->reserved = 0;
}

static inline unsigned long gate_offset(const struct gate_struct *g)
{
	return g->offset_low | ((unsigned long)g->offset_middle << 16) |
	       ((unsigned long)g->offset_high << 32);
}

static __always_inline void native_load_idt(const struct desc_ptr *dtr)
{
	asm volatile("lidt %0" ::"m"(*dtr));
}
static __always_inline void native_store_idt(struct desc_ptr *dtr)
{
	asm volatile("sidt %0" : "=m"(*dtr));
}
static __always_inline void native_load_gdt(const struct desc_ptr *dtr)
{
	asm volatile("lgdt %0" ::"m"(*dtr));
}

constexpr int IDT_ENTRIES = 256;

// A code or data segment descriptor of the global descriptor table.
struct desc_struct {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 4, s : 1, dpl : 2, p : 1;
	u16 limit1 : 4, avl : 1, l : 1, d : 1, g : 1, base2 : 8;
};
static_assert(sizeof(struct desc_struct) == 8);

// The 16-byte system descriptor of a task-state segment or local descriptor table.
struct ldttss_desc {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 5, dpl : 2, p : 1;
	u16 limit1 : 4, zero0 : 3, g : 1, base2 : 8;
	u32 base3;
	u32 zero1;
};
static_assert(sizeof(struct ldttss_desc) == 16);

enum {
	DESC_TSS = 0x9, // available 64-bit TSS
	DESC_LDT = 0x2,
};

static inline void set_tssldt_descriptor(struct ldttss_desc *desc, unsigned long addr,
					 unsigned type, unsigned limit)
{
	*desc = {};
	desc->limit0 = (u16)limit;
	desc->base0 = (u16)addr;
	desc->base1 = (addr >> 16) & 0xff;
	desc->type = type;
	desc->p = 1;
	desc->limit1 = (limit >> 16) & 0xf;
	desc->base2 = (addr >> 24) & 0xff;
	desc->base3 = (u32)(addr >> 32);
}

static __always_inline void native_load_tr_desc(void)
{
	asm volatile("ltr %w0" ::"q"(GDT_ENTRY_TSS * 8));
}

static __always_inline void native_store_gdt(struct desc_ptr *dtr)
{
	asm volatile("sgdt %0" : "=m"(*dtr));
}

static __always_inline unsigned long native_store_tr(void)
{
	unsigned long tr;
	asm volatile("str %0" : "=r"(tr));
	return tr;
}

#define load_TR_desc() native_load_tr_desc()

// Vectors of the system gates (exceptions and the APIC's own vectors), which the device and
// spurious stubs never overwrite.
constexpr int SYSTEM_VECTOR_WORDS = IDT_ENTRIES / 64;

__BEGIN_DECLS
extern struct gate_struct idt_table[IDT_ENTRIES];
extern struct desc_ptr idt_descr;
extern unsigned long system_vectors[SYSTEM_VECTOR_WORDS];
extern bool idt_setup_done;
void idt_setup_early_handler(void);
void idt_setup_early_traps(void);
void idt_setup_early_pf(void);
void idt_setup_traps(void);
void idt_setup_apic_and_irq_gates(void);
void idt_install_sysvec(unsigned int n, const void *function);
void load_current_idt(void);
void idt_invalidate(void);
void set_intr_gate(unsigned int n, const void *addr);
__END_DECLS
