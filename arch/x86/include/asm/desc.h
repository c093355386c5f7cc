// Interrupt descriptor table gates and descriptor-table pointers.
#pragma once
#include <orvex/types.h>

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

struct idt_data {
	unsigned int vector;
	unsigned int segment;
	struct idt_bits bits;
	const void *addr;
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

__BEGIN_DECLS
extern struct gate_struct idt_table[IDT_ENTRIES];
extern struct desc_ptr idt_descr;
void idt_setup_early_handler(void);
void load_current_idt(void);
void idt_invalidate(void);
void set_intr_gate(unsigned int n, const void *addr);
__END_DECLS
