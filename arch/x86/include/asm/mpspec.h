// The interrupt-source record of the multiprocessor configuration format, shared by the MP
// table and the ACPI overrides, and the bus bookkeeping both fill.
#pragma once
#include <orvex/bitmap.h>
#include <orvex/types.h>

enum mp_irq_source_types {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

constexpr u8 MP_INTSRC = 3;
constexpr unsigned int MAX_IRQ_SOURCES = 1024;
constexpr unsigned int MAX_MP_BUSSES = 256;
constexpr unsigned int MAX_IO_APICS = 128;

struct mpc_intsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag; // polarity bits 0-1, trigger bits 2-3
	u8 srcbus;
	u8 srcbusirq;
	u8 dstapic;
	u8 dstirq;
};
static_assert(sizeof(struct mpc_intsrc) == 8);

__BEGIN_DECLS
extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern DECLARE_BITMAP(mp_bus_not_pci, MAX_MP_BUSSES);
__END_DECLS
