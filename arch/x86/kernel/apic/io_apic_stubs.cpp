// Stubs standing in until the IO-APIC is built: no IO-APIC reserves interrupt numbers, and
// no pin is routed. The firmware parsers' entry points keep a plain registry of the
// IO-APICs they name and of the interrupt sources they record, so that GSIs can be matched
// to IO-APIC pins; nothing programs an IO-APIC.
#define pr_fmt(fmt) fmt

#include <asm/io.h>
#include <asm/io_apic.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/early_ioremap.h>
#include <orvex/errno.h>
#include <orvex/irqdomain.h>
#include <orvex/mm.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>

namespace {

struct ioapic_record {
	u32 address;
	u32 gsi_base, gsi_end; // inclusive
	u8 id, version;
	bool used;
};

ioapic_record ioapic_registry[MAX_IO_APICS];

// Reads one register of an IO-APIC that nothing has mapped yet.
u32 ioapic_read_unmapped(u32 address, u32 reg)
{
	bool early = !after_bootmem;
	void *base = early ? early_ioremap(address, 0x20) : (void *)ioremap(address, 0x20);
	if (!base)
		return 0xffffffffu;
	writel(reg, (volatile u8 __iomem *)base);
	u32 value = readl((volatile u8 __iomem *)base + 0x10);
	if (early)
		early_iounmap(base, 0x20);
	else
		iounmap(base);
	return value;
}

} // namespace

extern "C" {

// No descriptor is preallocated and nr_irqs keeps its build limit.
int arch_probe_nr_irqs(void) { return 0; }
// No IO-APIC: dynamic numbers may start where the caller asks.
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

bool ioapic_is_disabled;
unsigned long io_apic_irqs;
int nr_ioapics;
u32 gsi_top;
const struct irq_domain_ops mp_ioapic_irqdomain_ops = {};
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
DECLARE_BITMAP(mp_bus_not_pci, MAX_MP_BUSSES);

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *)
{
	int idx = -1;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found in table, skipping!\n");
		return -EINVAL;
	}
	for (int i = 0; i < (int)MAX_IO_APICS; i++) {
		if (ioapic_registry[i].used && ioapic_registry[i].address == address)
			return -EEXIST;
		if (!ioapic_registry[i].used && idx < 0)
			idx = i;
	}
	if (idx < 0) {
		pr_warn("Max # of I/O APICs (%u) exceeded (found %d), skipping\n", MAX_IO_APICS, idx);
		return -ENOSPC;
	}
	u32 ver = ioapic_read_unmapped(address, 1);
	if (ver == 0xffffffffu) {
		pr_warn("ioapic: probing ioapic at 0x%x failed\n", address);
		return -ENODEV;
	}
	u32 entries = ((ver >> 16) & 0xff) + 1;
	u32 gsi_end = gsi_base + entries - 1;
	for (int i = 0; i < (int)MAX_IO_APICS; i++) {
		const ioapic_record &r = ioapic_registry[i];
		if (r.used && gsi_base <= r.gsi_end && r.gsi_base <= gsi_end) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n",
				gsi_base, gsi_end, r.gsi_base, r.gsi_end);
			return -ENOSPC;
		}
	}
	ioapic_registry[idx] = { address, gsi_base, gsi_end, (u8)id, (u8)(ver & 0xff), true };
	if (gsi_end + 1 > gsi_top)
		gsi_top = gsi_end + 1;
	if (idx + 1 > nr_ioapics)
		nr_ioapics = idx + 1;
	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx, id,
		ver & 0xff, address, gsi_base, gsi_end);
	return 0;
}

int mp_unregister_ioapic(u32 gsi_base)
{
	for (int i = 0; i < nr_ioapics; i++) {
		if (ioapic_registry[i].used && ioapic_registry[i].gsi_base == gsi_base) {
			ioapic_registry[i] = {};
			return 0;
		}
	}
	return -ENODEV;
}

int mp_ioapic_registered(u32 gsi_base)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapic_registry[i].used && ioapic_registry[i].gsi_base == gsi_base)
			return 1;
	return 0;
}

int mp_find_ioapic(u32 gsi)
{
	if (!nr_ioapics)
		return -1;
	for (int i = 0; i < nr_ioapics; i++) {
		const ioapic_record &r = ioapic_registry[i];
		if (r.used && gsi >= r.gsi_base && gsi <= r.gsi_end)
			return i;
	}
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	if (ioapic < 0 || ioapic >= nr_ioapics || !ioapic_registry[ioapic].used)
		return -1;
	const ioapic_record &r = ioapic_registry[ioapic];
	if (gsi < r.gsi_base || gsi > r.gsi_end) {
		WARN_ON_ONCE(1);
		return -1;
	}
	return (int)(gsi - r.gsi_base);
}

int mpc_ioapic_id(int ioapic_idx) { return ioapic_registry[ioapic_idx].id; }
unsigned int mpc_ioapic_addr(int ioapic_idx) { return ioapic_registry[ioapic_idx].address; }

void mp_save_irq(struct mpc_intsrc *m)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == (int)MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

// No IO-APIC domain exists: no GSI becomes an interrupt through one.
int mp_map_gsi_to_irq(u32, unsigned int, struct irq_alloc_info *) { return -ENODEV; }
void mp_unmap_irq(int) {}
int acpi_get_override_irq(u32, int *, int *) { return -1; }

void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity)
{
	*info = {};
	info->node = node;
	info->valid = true;
	info->is_level = trigger;
	info->active_low = polarity;
}

} // extern "C"
