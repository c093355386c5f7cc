// IO-APICs: the registry filled by the firmware parsers, the interrupt-source entries, the
// mapping of GSIs and pins to interrupt numbers, one interrupt domain per IO-APIC below the
// vector domain, the redirection entries and their acknowledgement, the boot set-up and the
// save/mask/restore of all entries.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/fixmap.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/x86_init.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/memblock.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/panic.h>
#include <orvex/jiffies.h>
#include <orvex/slab.h>
#include <orvex/syscore_ops.h>
#include <orvex/smp.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/sprintf.h>
#include <orvex/jiffies.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/tsc.h>
#include <orvex/config.h>
#include <asm/page.h>

#define apic_printk(level, fmt, ...)                                                       \
	do {                                                                               \
		if (apic_verbosity >= (level))                                             \
			pr_info(fmt, ##__VA_ARGS__);                                       \
	} while (0)

extern "C" {

struct irq_pin_list {
	struct list_head list;
	int apic, pin;
};

struct mp_chip_data {
	struct list_head irq_2_pin;
	struct IO_APIC_route_entry entry;
	bool is_level;
	bool active_low;
	bool isa_irq;
	u32 count;
};

static struct ioapic {
	int nr_registers; // 0: a free slot
	struct IO_APIC_route_entry *saved_registers;
	struct mpc_ioapic mp_config;
	struct mp_ioapic_gsi gsi_config;
	struct ioapic_domain_cfg irqdomain_cfg;
	struct irq_domain *irqdomain;
	struct resource *iomem_res;
} ioapics[MAX_IO_APICS];

int nr_ioapics;
u32 gsi_top;
int mp_irq_entries;
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
unsigned long io_apic_irqs;
bool ioapic_is_disabled;
int noioapicquirk;
int noioapicreroute;
int ioapic_initialized;
static unsigned int ioapic_dynirq_base;

static struct {
	int pin, apic;
} ioapic_i8259 = {-1, -1};

static DEFINE_RAW_SPINLOCK(ioapic_lock);

// The descriptor mapped to a pin of a domain, or null.
static struct irq_desc *irq_find_mapping_desc(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned int irq;

	return __irq_resolve_mapping(domain, hwirq, &irq);
}
static DEFINE_MUTEX(ioapic_mutex);

struct x86_apic_ops x86_apic_ops = {
	.io_apic_read = native_io_apic_read,
	.restore = native_restore_boot_irq_mode,
};

void disable_ioapic_support(void)
{
	noioapicquirk = 1;
	noioapicreroute = -1;
	ioapic_is_disabled = true;
}

static int __init parse_noapic(char *)
{
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

int IO_APIC_IRQ(int irq) { return irq >= nr_legacy_irqs() || (io_apic_irqs & (1UL << irq)); }

#define for_each_ioapic(idx) for ((idx) = 0; (idx) < nr_ioapics; (idx)++)                 \
	if (ioapics[idx].nr_registers)
#define for_each_pin(idx, pin) for ((pin) = 0; (pin) < ioapics[idx].nr_registers; (pin)++)

int mpc_ioapic_id(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicid; }
unsigned int mpc_ioapic_addr(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicaddr; }
static struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int idx) { return &ioapics[idx].gsi_config; }
static int mp_ioapic_pin_count(int idx) { return ioapics[idx].nr_registers; }
static u32 mp_pin_to_gsi(int idx, int pin) { return ioapics[idx].gsi_config.gsi_base + (u32)pin; }
static bool mp_is_legacy_irq(int irq) { return irq >= 0 && irq < nr_legacy_irqs(); }
static struct irq_domain *mp_ioapic_irqdomain(int idx) { return ioapics[idx].irqdomain; }

// Register access: index at 0x00, data at 0x10, end of interrupt at 0x40.
struct io_apic {
	unsigned int index;
	unsigned int unused[3];
	unsigned int data;
	unsigned int unused2[11];
	unsigned int eoi;
};

static volatile struct io_apic *io_apic_base(int idx)
{
	return (volatile struct io_apic *)(fix_to_virt(FIX_IO_APIC_BASE_0 + (unsigned int)idx) +
					   (mpc_ioapic_addr(idx) & ~PAGE_MASK));
}

unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	volatile struct io_apic *io_apic = io_apic_base((int)apic);

	io_apic->index = reg;
	return io_apic->data;
}

static void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	volatile struct io_apic *io_apic = io_apic_base((int)apic);

	io_apic->index = reg;
	io_apic->data = value;
}

static unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
	return x86_apic_ops.io_apic_read(apic, reg);
}

static void io_apic_eoi(unsigned int apic, unsigned int vector)
{
	io_apic_base((int)apic)->eoi = vector;
}

static struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin)
{
	struct IO_APIC_route_entry entry;

	entry.w1 = io_apic_read((unsigned int)apic, 0x10 + 2 * (unsigned int)pin);
	entry.w2 = io_apic_read((unsigned int)apic, 0x11 + 2 * (unsigned int)pin);
	return entry;
}

struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	raw_spin_irqsave_guard g(&ioapic_lock);
	return __ioapic_read_entry(apic, pin);
}

unsigned int ioapic_read_register(int apic, unsigned int reg)
{
	raw_spin_irqsave_guard g(&ioapic_lock);
	return io_apic_read((unsigned int)apic, reg);
}

void ioapic_write_register(int apic, unsigned int reg, unsigned int value)
{
	raw_spin_irqsave_guard g(&ioapic_lock);
	io_apic_write((unsigned int)apic, reg, value);
}

// High word first, so that the pin never goes live with a stale destination.
static void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	io_apic_write((unsigned int)apic, 0x11 + 2 * (unsigned int)pin, (u32)e.w2);
	io_apic_write((unsigned int)apic, 0x10 + 2 * (unsigned int)pin, (u32)e.w1);
}

void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	raw_spin_irqsave_guard g(&ioapic_lock);
	__ioapic_write_entry(apic, pin, e);
}

static void ioapic_mask_entry(int apic, int pin)
{
	struct IO_APIC_route_entry e;

	e.w1 = 0;
	e.w2 = 0;
	e.masked = 1;
	raw_spin_irqsave_guard g(&ioapic_lock);
	io_apic_write((unsigned int)apic, 0x10 + 2 * (unsigned int)pin, (u32)e.w1);
	io_apic_write((unsigned int)apic, 0x11 + 2 * (unsigned int)pin, (u32)e.w2);
}

// Mapping of the windows.
static void io_apic_set_fixmap(int idx, phys_addr_t phys)
{
	native_set_fixmap(FIX_IO_APIC_BASE_0 + (unsigned int)idx, phys & PAGE_MASK,
			  __PAGE_KERNEL | _PAGE_CACHE_UC_BITS);
}

static void io_apic_clear_fixmap(int idx)
{
	native_set_fixmap(FIX_IO_APIC_BASE_0 + (unsigned int)idx, 0, 0);
}

// Interrupt-source entries.
void mp_save_irq(struct mpc_intsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq,
		    m->dstapic, m->dstirq);
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == (int)MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

static bool bus_not_pci(int bus) { return test_bit((unsigned int)bus, mp_bus_not_pci); }

int find_irq_entry(int ioapic_idx, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) || mp_irqs[i].dstapic == 0xff) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

static int find_isa_irq_entry(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (bus_not_pci(mp_irqs[i].srcbus) && mp_irqs[i].irqtype == type &&
		    mp_irqs[i].srcbusirq == irq)
			return i;
	return -1;
}

int find_isa_irq_pin(int irq, int type)
{
	int i = find_isa_irq_entry(irq, type);

	return i < 0 ? -1 : mp_irqs[i].dstirq;
}

int find_isa_irq_apic(int irq, int type)
{
	int i = find_isa_irq_entry(irq, type), idx;

	if (i < 0)
		return -1;
	for_each_ioapic(idx)
		if (mpc_ioapic_id(idx) == mp_irqs[i].dstapic)
			return idx;
	return -1;
}

// Trigger and polarity of an entry; 0 means what the bus defines.
int irq_active_low(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQPOL_MASK) {
	case MP_IRQPOL_DEFAULT:
		return !bus_not_pci(mp_irqs[idx].srcbus);
	case MP_IRQPOL_ACTIVE_HIGH:
		return 0;
	case MP_IRQPOL_RESERVED:
		pr_warn("IOAPIC: Invalid polarity: 2, defaulting to low\n");
		return 1;
	default:
		return 1;
	}
}

int irq_is_level(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQTRIG_MASK) {
	case MP_IRQTRIG_DEFAULT:
		return !bus_not_pci(mp_irqs[idx].srcbus);
	case MP_IRQTRIG_EDGE:
		return 0;
	case MP_IRQTRIG_RESERVED:
		pr_warn("IOAPIC: Invalid trigger mode 2 defaulting to level\n");
		return 1;
	default:
		return 1;
	}
}

int mp_find_ioapic(u32 gsi)
{
	int i;

	if (nr_ioapics == 0)
		return -1;
	for_each_ioapic(i) {
		struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(i);
		if (gsi >= gsi_cfg->gsi_base && gsi <= gsi_cfg->gsi_end)
			return i;
	}
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	struct mp_ioapic_gsi *gsi_cfg;

	if (WARN_ON_ONCE(ioapic < 0))
		return -1;
	gsi_cfg = mp_ioapic_gsi_routing(ioapic);
	if (WARN_ON_ONCE(gsi < gsi_cfg->gsi_base || gsi > gsi_cfg->gsi_end))
		return -1;
	return (int)(gsi - gsi_cfg->gsi_base);
}

static int __acpi_get_override_irq(u32 gsi, bool *trigger, bool *polarity)
{
	int ioapic, pin, idx;

	*trigger = false;
	*polarity = false;
	if (ioapic_is_disabled || nr_ioapics == 0)
		return -1;
	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;
	idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;
	*trigger = irq_is_level(idx);
	*polarity = irq_active_low(idx);
	return 0;
}

int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low)
{
	bool level, low;
	int ret = __acpi_get_override_irq(gsi, &level, &low);

	*is_level = level;
	*active_low = low;
	return ret;
}

void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity)
{
	init_irq_alloc_info(info, nullptr);
	info->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	info->ioapic.node = node;
	info->ioapic.is_level = trigger;
	info->ioapic.active_low = polarity;
	info->ioapic.valid = 1;
}

static void ioapic_copy_alloc_attr(struct irq_alloc_info *dst, struct irq_alloc_info *src, u32 gsi,
				   int ioapic_idx, int pin)
{
	bool level, pol_low;

	copy_irq_alloc_info(dst, src);
	dst->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	dst->devid = (u32)mpc_ioapic_id(ioapic_idx);
	dst->ioapic.pin = pin;
	dst->ioapic.valid = 1;
	if (src && src->ioapic.valid) {
		dst->ioapic.node = src->ioapic.node;
		dst->ioapic.is_level = src->ioapic.is_level;
		dst->ioapic.active_low = src->ioapic.active_low;
	} else {
		dst->ioapic.node = -1;
		if (__acpi_get_override_irq(gsi, &level, &pol_low) >= 0) {
			dst->ioapic.is_level = level;
			dst->ioapic.active_low = pol_low;
		} else {
			// The PCI default: level-triggered, active low.
			dst->ioapic.is_level = true;
			dst->ioapic.active_low = true;
		}
	}
}

#define for_each_irq_pin(entry, head) list_for_each_entry(entry, &(head), list)

static bool add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin)
			return true;
	entry = (struct irq_pin_list *)kzalloc(sizeof(*entry), GFP_ATOMIC);
	if (!entry) {
		pr_err("Cannot allocate irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return false;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &data->irq_2_pin);
	return true;
}

static void __remove_pin_from_irq(struct mp_chip_data *data, int apic, int pin)
{
	struct irq_pin_list *tmp, *entry;

	list_for_each_entry_safe(entry, tmp, &data->irq_2_pin, list) {
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
	}
}

static void io_apic_modify_irq(struct mp_chip_data *data, bool masked, bool sync)
{
	struct irq_pin_list *entry;

	data->entry.masked = masked;
	for_each_irq_pin(entry, data->irq_2_pin) {
		io_apic_write((unsigned int)entry->apic, 0x10 + 2 * (unsigned int)entry->pin,
			      (u32)data->entry.w1);
		// Flush the posted write before the caller relies on the mask.
		if (sync)
			(void)io_apic_read((unsigned int)entry->apic, 0x10 + 2 * (unsigned int)entry->pin);
	}
}

static void mask_ioapic_irq(struct irq_data *irq_data)
{
	auto *data = (struct mp_chip_data *)irq_data->chip_data;

	raw_spin_irqsave_guard g(&ioapic_lock);
	io_apic_modify_irq(data, true, true);
}

static void __unmask_ioapic(struct mp_chip_data *data) { io_apic_modify_irq(data, false, false); }

static void unmask_ioapic_irq(struct irq_data *irq_data)
{
	auto *data = (struct mp_chip_data *)irq_data->chip_data;

	raw_spin_irqsave_guard g(&ioapic_lock);
	__unmask_ioapic(data);
}

// An explicit end of interrupt: the EOI register from version 0x20 on, else a masked
// edge-triggered rewrite that clears the remote IRR.
static void __eoi_ioapic_pin(int apic, int pin, int vector)
{
	if (ioapics[apic].mp_config.apicver >= 0x20) {
		io_apic_eoi((unsigned int)apic, (unsigned int)vector);
	} else {
		struct IO_APIC_route_entry entry, entry1;

		entry = entry1 = __ioapic_read_entry(apic, pin);
		entry1.masked = true;
		entry1.is_level = false;
		__ioapic_write_entry(apic, pin, entry1);
		__ioapic_write_entry(apic, pin, entry);
	}
}

static void eoi_ioapic_pin(int vector, struct mp_chip_data *data)
{
	struct irq_pin_list *entry;

	raw_spin_irqsave_guard g(&ioapic_lock);
	for_each_irq_pin(entry, data->irq_2_pin)
		__eoi_ioapic_pin(entry->apic, entry->pin, vector);
}

static void ioapic_ack_level(struct irq_data *irq_data)
{
	struct irq_cfg *cfg = irqd_cfg(irq_data);
	unsigned int i;
	u32 v;

	irq_complete_move(cfg);
	// Was the interrupt taken as level-triggered by the local APIC?
	i = cfg->vector;
	v = apic_read(APIC_TMR + ((i & ~0x1fu) >> 1));
	apic_eoi();
	if (!(v & (1U << (i & 0x1f)))) {
		atomic_inc(&irq_mis_count);
		eoi_ioapic_pin((int)cfg->vector, (struct mp_chip_data *)irq_data->chip_data);
	}
}

static void ioapic_configure_entry(struct irq_data *irqd)
{
	auto *mpd = (struct mp_chip_data *)irqd->chip_data;
	struct irq_cfg *cfg = irqd_cfg(irqd);
	struct irq_pin_list *entry;
	struct msi_msg msg;

	// The parent's message says where the pin delivers to.
	__irq_msi_compose_msg(cfg, &msg, false);
	if (irqd->parent_data && irqd->parent_data->chip->irq_compose_msi_msg)
		irqd->parent_data->chip->irq_compose_msi_msg(irqd->parent_data, &msg);
	mpd->entry.vector = msg.data & 0xff;
	mpd->entry.delivery_mode = (msg.data >> 8) & 7;
	mpd->entry.dest_mode_logical = (msg.address_lo >> 2) & 1;
	mpd->entry.ir_format = (msg.address_lo >> 4) & 1;
	mpd->entry.ir_index_0_14 = (msg.address_lo >> 5) & 0x7fff;
	for_each_irq_pin(entry, mpd->irq_2_pin)
		__ioapic_write_entry(entry->apic, entry->pin, mpd->entry);
}

static int ioapic_set_affinity(struct irq_data *irq_data, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irq_data->parent_data;
	int ret = parent->chip->irq_set_affinity(parent, mask, force);

	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE) {
		raw_spin_irqsave_guard g(&ioapic_lock);
		ioapic_configure_entry(irq_data);
	}
	return ret;
}

static int ioapic_irq_get_chip_state(struct irq_data *irqd, enum irqchip_irq_state which,
				     bool *state)
{
	auto *mcd = (struct mp_chip_data *)irqd->chip_data;
	struct irq_pin_list *p;

	if (which != IRQCHIP_STATE_ACTIVE)
		return -EINVAL;
	*state = false;
	raw_spin_irqsave_guard g(&ioapic_lock);
	for_each_irq_pin(p, mcd->irq_2_pin) {
		struct IO_APIC_route_entry rentry = __ioapic_read_entry(p->apic, p->pin);

		// Level and remote IRR: the line is active.
		if (rentry.irr && rentry.is_level) {
			*state = true;
			break;
		}
	}
	return 0;
}

static unsigned int startup_ioapic_irq(struct irq_data *data)
{
	int irq = (int)data->irq, was_pending = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	if (irq < nr_legacy_irqs()) {
		legacy_pic->mask((unsigned int)irq);
		was_pending = legacy_pic->irq_pending((unsigned int)irq);
	}
	__unmask_ioapic((struct mp_chip_data *)data->chip_data);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return (unsigned int)was_pending;
}

static struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

static void ioapic_ir_ack_level(struct irq_data *irq_data)
{
	auto *data = (struct mp_chip_data *)irq_data->chip_data;

	apic_ack_irq(irq_data);
	eoi_ioapic_pin((int)data->entry.vector, data);
}

static struct irq_chip ioapic_ir_chip = {
	.name = "IR-IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ir_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

static void mp_irqdomain_get_attr(u32 gsi, struct mp_chip_data *data, struct irq_alloc_info *info)
{
	if (info && info->ioapic.valid) {
		data->is_level = info->ioapic.is_level;
		data->active_low = info->ioapic.active_low;
	} else if (__acpi_get_override_irq(gsi, &data->is_level, &data->active_low) < 0) {
		data->is_level = true;
		data->active_low = true;
	}
}

static void mp_preconfigure_entry(struct mp_chip_data *data)
{
	struct IO_APIC_route_entry *entry = &data->entry;

	memset(entry, 0, sizeof(*entry));
	entry->is_level = data->is_level;
	entry->active_low = data->active_low;
	// Level lines stay masked until started; the core masks an edge that fires early.
	entry->masked = data->is_level;
}

static void mp_register_handler(unsigned int irq, bool level)
{
	if (level) {
		irq_set_status_flags(irq, IRQ_LEVEL);
		__irq_set_handler(irq, handle_fasteoi_irq, 0, "fasteoi");
	} else {
		irq_clear_status_flags(irq, IRQ_LEVEL);
		__irq_set_handler(irq, handle_edge_irq, 0, "edge");
	}
}

static int mp_irqdomain_ioapic_idx(struct irq_domain *domain)
{
	return (int)(long)domain->host_data;
}

static int mp_irqdomain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
			      void *arg)
{
	auto *info = (struct irq_alloc_info *)arg;
	struct mp_chip_data *data;
	struct irq_data *irq_data;
	int ret, ioapic, pin;
	unsigned long flags;

	if (!info || nr_irqs > 1)
		return -EINVAL;
	irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -EINVAL;
	ioapic = mp_irqdomain_ioapic_idx(domain);
	pin = info->ioapic.pin;
	if (irq_find_mapping_desc(domain, (unsigned long)pin))
		return -EEXIST;

	data = (struct mp_chip_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	INIT_LIST_HEAD(&data->irq_2_pin);

	ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (ret < 0) {
		kfree(data);
		return ret;
	}
	irq_data->hwirq = (unsigned long)pin;
	irq_data->chip = domain->parent == x86_vector_domain ? &ioapic_chip : &ioapic_ir_chip;
	irq_data->chip_data = data;
	mp_irqdomain_get_attr(mp_pin_to_gsi(ioapic, pin), data, info);

	if (!add_pin_to_irq_node(data, info->ioapic.node, ioapic, pin)) {
		irq_domain_free_irqs_parent(domain, virq, nr_irqs);
		irq_data->chip_data = nullptr;
		kfree(data);
		return -ENOMEM;
	}
	mp_preconfigure_entry(data);
	mp_register_handler(virq, data->is_level);

	local_irq_save(flags);
	if (virq < (unsigned int)nr_legacy_irqs())
		legacy_pic->mask(virq);
	local_irq_restore(flags);

	if (apic_verbosity >= APIC_VERBOSE)
		pr_debug("IOAPIC[%d]: Preconfigured routing entry (%d-%d -> IRQ %d Level:%i ActiveLow:%i)\n",
			 ioapic, mpc_ioapic_id(ioapic), pin, virq, data->is_level, data->active_low);
	return 0;
}

static void mp_irqdomain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *irq_data;
	struct mp_chip_data *data;

	BUG_ON(nr_irqs != 1);
	irq_data = irq_domain_get_irq_data(domain, virq);
	if (irq_data && irq_data->chip_data) {
		data = (struct mp_chip_data *)irq_data->chip_data;
		__remove_pin_from_irq(data, mp_irqdomain_ioapic_idx(domain), (int)irq_data->hwirq);
		WARN_ON(!list_empty(&data->irq_2_pin));
		kfree(data);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static int mp_irqdomain_activate(struct irq_domain *, struct irq_data *irq_data, bool)
{
	raw_spin_irqsave_guard g(&ioapic_lock);
	ioapic_configure_entry(irq_data);
	return 0;
}

static void mp_irqdomain_deactivate(struct irq_domain *domain, struct irq_data *irq_data)
{
	ioapic_mask_entry(mp_irqdomain_ioapic_idx(domain), (int)irq_data->hwirq);
}

const struct irq_domain_ops mp_ioapic_irqdomain_ops = {
	.match = nullptr,
	.select = nullptr,
	.map = nullptr,
	.unmap = nullptr,
	.xlate = nullptr,
	.alloc = mp_irqdomain_alloc,
	.free = mp_irqdomain_free,
	.activate = mp_irqdomain_activate,
	.deactivate = mp_irqdomain_deactivate,
	.translate = nullptr,
};

static int mp_irqdomain_create(int ioapic)
{
	struct ioapic *ip = &ioapics[ioapic];
	struct ioapic_domain_cfg *cfg = &ip->irqdomain_cfg;
	struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);
	struct fwnode_handle *fn;
	struct irq_fwspec fwspec;
	struct irq_domain *parent;

	if (cfg->type == IOAPIC_DOMAIN_INVALID)
		return 0;
	fn = irq_domain_alloc_named_id_fwnode("IO-APIC", mpc_ioapic_id(ioapic));
	if (!fn)
		return -ENOMEM;

	fwspec.fwnode = fn;
	fwspec.param_count = 1;
	fwspec.param[0] = (u32)mpc_ioapic_id(ioapic);
	parent = irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_GENERIC_MSI);
	if (!parent) {
		irq_domain_free_fwnode(fn);
		return -ENODEV;
	}
	ip->irqdomain = irq_domain_create_hierarchy(parent, 0, (unsigned int)mp_ioapic_pin_count(ioapic),
						    fn, cfg->ops, (void *)(long)ioapic);
	if (!ip->irqdomain || IS_ERR(ip->irqdomain)) {
		ip->irqdomain = nullptr;
		irq_domain_free_fwnode(fn);
		return -ENOMEM;
	}
	if (cfg->type == IOAPIC_DOMAIN_LEGACY || cfg->type == IOAPIC_DOMAIN_STRICT)
		ioapic_dynirq_base = max_t(u32, ioapic_dynirq_base, gsi_cfg->gsi_end + 1);
	return 0;
}

static void ioapic_destroy_irqdomain(int idx)
{
	struct irq_domain *d = ioapics[idx].irqdomain;

	if (d) {
		struct fwnode_handle *fn = d->fwnode;

		irq_domain_remove(d);
		irq_domain_free_fwnode(fn);
		ioapics[idx].irqdomain = nullptr;
	}
}

// Pin to interrupt number.
static bool mp_check_pin_attr(int irq, struct irq_alloc_info *info)
{
	struct irq_data *irqd = irq_get_irq_data((unsigned int)irq);
	if (!irqd)
		return false;
	while (irqd && irqd->chip != &ioapic_chip && irqd->chip != &ioapic_ir_chip)
		irqd = irqd->parent_data;
	if (!irqd || !irqd->chip_data)
		return false;
	auto *data = (struct mp_chip_data *)irqd->chip_data;

	// A legacy interrupt with a single user may take new attributes (an SCI override).
	if (irq < nr_legacy_irqs() && data->count == 1) {
		if (info->ioapic.is_level != data->is_level)
			mp_register_handler((unsigned int)irq, info->ioapic.is_level);
		data->entry.is_level = data->is_level = info->ioapic.is_level;
		data->entry.active_low = data->active_low = info->ioapic.active_low;
	}
	return data->is_level == info->ioapic.is_level && data->active_low == info->ioapic.active_low;
}

static struct mp_chip_data *irq_mp_chip_data(unsigned int irq)
{
	struct irq_data *irqd = irq_get_irq_data(irq);

	while (irqd && irqd->chip != &ioapic_chip && irqd->chip != &ioapic_ir_chip)
		irqd = irqd->parent_data;
	return irqd ? (struct mp_chip_data *)irqd->chip_data : nullptr;
}

static int alloc_irq_from_domain(struct irq_domain *domain, int ioapic, u32 gsi,
				 struct irq_alloc_info *info)
{
	int type = ioapics[ioapic].irqdomain_cfg.type;
	int irq = -1;
	bool legacy = false;

	switch (type) {
	case IOAPIC_DOMAIN_LEGACY:
		// After start-up the low GSIs no longer claim their legacy numbers.
		if (!ioapic_initialized || gsi >= (u32)nr_legacy_irqs())
			irq = (int)gsi;
		legacy = mp_is_legacy_irq(irq);
		break;
	case IOAPIC_DOMAIN_STRICT:
		irq = (int)gsi;
		break;
	case IOAPIC_DOMAIN_DYNAMIC:
		break;
	default:
		WARN(1, "ioapic: unknown irqdomain type %d\n", type);
		return -1;
	}
	return __irq_domain_alloc_irqs(domain, irq, 1, info->ioapic.node, info, legacy, nullptr);
}

static int alloc_isa_irq_from_domain(struct irq_domain *domain, int irq, int ioapic, int pin,
				     struct irq_alloc_info *info)
{
	struct irq_data *irq_data = irq_get_irq_data((unsigned int)irq);
	struct mp_chip_data *data;
	int node = info->ioapic.node;

	// Another pin already carries this ISA interrupt: add this pin to it.
	if (irq_data && irq_data->parent_data) {
		if (!mp_check_pin_attr(irq, info))
			return -EBUSY;
		data = irq_mp_chip_data((unsigned int)irq);
		if (!data || !add_pin_to_irq_node(data, node, ioapic, pin))
			return -ENOMEM;
	} else {
		info->flags |= X86_IRQ_ALLOC_LEGACY;
		irq = __irq_domain_alloc_irqs(domain, irq, 1, node, info, true, nullptr);
		if (irq >= 0) {
			data = irq_mp_chip_data((unsigned int)irq);
			if (data)
				data->isa_irq = true;
		}
	}
	return irq;
}

static int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags,
			     struct irq_alloc_info *info)
{
	struct irq_domain *domain = mp_ioapic_irqdomain(ioapic);
	struct irq_alloc_info tmp;
	struct mp_chip_data *data;
	bool legacy = false;
	int irq = -1;

	if (!domain)
		return -ENOSYS;
	if (idx >= 0 && bus_not_pci(mp_irqs[idx].srcbus)) {
		irq = mp_irqs[idx].srcbusirq;
		legacy = mp_is_legacy_irq(irq);
		// The cascade never gets routed.
		if (legacy && irq == 2)
			return -EINVAL;
	}

	mutex_guard g(&ioapic_mutex);
	if (!(flags & IOAPIC_MAP_ALLOC)) {
		if (!legacy) {
			struct irq_desc *desc = irq_find_mapping_desc(domain, (unsigned long)pin);
			irq = desc ? (int)desc->irq_data.irq : -ENOENT;
		}
	} else {
		ioapic_copy_alloc_attr(&tmp, info, gsi, ioapic, pin);
		if (legacy) {
			irq = alloc_isa_irq_from_domain(domain, irq, ioapic, pin, &tmp);
		} else {
			struct irq_desc *desc = irq_find_mapping_desc(domain, (unsigned long)pin);

			if (!desc)
				irq = alloc_irq_from_domain(domain, ioapic, gsi, &tmp);
			else if (!mp_check_pin_attr((irq = (int)desc->irq_data.irq), &tmp))
				irq = -EBUSY;
		}
		if (irq >= 0) {
			data = irq_mp_chip_data((unsigned int)irq);
			if (data)
				data->count++;
		}
	}
	return irq;
}

bool mp_irq_state_save(unsigned int irq, struct mp_irq_state *state)
{
	mutex_guard g(&ioapic_mutex);
	struct mp_chip_data *data = irq_mp_chip_data(irq);
	if (!data)
		return false;
	*state = { data->entry, data->is_level, data->active_low, data->count };
	return true;
}

void mp_irq_state_restore(unsigned int irq, const struct mp_irq_state *state)
{
	mutex_guard g(&ioapic_mutex);
	struct mp_chip_data *data = irq_mp_chip_data(irq);
	if (!data)
		return;
	if (data->is_level != state->is_level)
		mp_register_handler(irq, state->is_level);
	data->entry = state->entry;
	data->is_level = state->is_level;
	data->active_low = state->active_low;
	data->count = state->count;
}

int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info)
{
	int ioapic, pin, idx;

	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -ENODEV;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	idx = find_irq_entry(ioapic, pin, mp_INT);
	if ((flags & IOAPIC_MAP_CHECK) && idx < 0)
		return -ENODEV;
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, info);
}

void mp_unmap_irq(int irq)
{
	struct irq_data *irq_data = irq_get_irq_data((unsigned int)irq);
	struct mp_chip_data *data;

	if (!irq_data || !irq_data->domain)
		return;
	data = irq_mp_chip_data((unsigned int)irq);
	if (!data || data->isa_irq)
		return;
	mutex_guard g(&ioapic_mutex);
	if (--data->count == 0)
		irq_domain_free_irqs((unsigned int)irq, 1);
}

int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
	int irq, i, best_ioapic = -1, best_idx = -1;

	if (apic_verbosity >= APIC_DEBUG)
		pr_debug("Querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if (bus_not_pci(bus)) {
		apic_printk(APIC_VERBOSE, "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	for (i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		int ioapic_idx, found = 0;

		if (bus != lbus || mp_irqs[i].irqtype != mp_INT || slot != ((mp_irqs[i].srcbusirq >> 2) & 0x1f))
			continue;
		for_each_ioapic(ioapic_idx)
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic || mp_irqs[i].dstapic == 0xff) {
				found = 1;
				break;
			}
		if (!found)
			continue;
		irq = 0;
		{
			struct irq_desc *desc = ioapics[ioapic_idx].irqdomain
				? irq_find_mapping_desc(ioapics[ioapic_idx].irqdomain, mp_irqs[i].dstirq)
				: nullptr;
			irq = desc ? (int)desc->irq_data.irq : 0;
		}
		if (irq > 0 && !IO_APIC_IRQ(irq))
			continue;
		if (pin == (mp_irqs[i].srcbusirq & 3)) {
			best_idx = i;
			best_ioapic = ioapic_idx;
			goto out;
		}
		if (best_idx < 0) {
			best_idx = i;
			best_ioapic = ioapic_idx;
		}
	}
	if (best_idx < 0)
		return -1;
out:
	return mp_map_pin_to_irq(mp_pin_to_gsi(best_ioapic, mp_irqs[best_idx].dstirq), best_idx,
				 best_ioapic, mp_irqs[best_idx].dstirq, IOAPIC_MAP_ALLOC, nullptr);
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	if (ioapic_dynirq_base)
		return ioapic_dynirq_base;
	return gsi_top ? gsi_top : from;
}

// Clearing.
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin)
{
	struct IO_APIC_route_entry entry;

	entry = ioapic_read_entry((int)apic, (int)pin);
	// SMI pins belong to the firmware.
	if (entry.delivery_mode == APIC_DELIVERY_MODE_SMI)
		return;
	if (!entry.masked) {
		entry.masked = true;
		ioapic_write_entry((int)apic, (int)pin, entry);
		entry = ioapic_read_entry((int)apic, (int)pin);
	}
	if (entry.irr) {
		// An explicit EOI clears the remote IRR only of a level entry.
		if (!entry.is_level) {
			entry.is_level = true;
			ioapic_write_entry((int)apic, (int)pin, entry);
		}
		raw_spin_irqsave_guard g(&ioapic_lock);
		__eoi_ioapic_pin((int)apic, (int)pin, (int)entry.vector);
	}
	ioapic_mask_entry((int)apic, (int)pin);
	entry = ioapic_read_entry((int)apic, (int)pin);
	if (entry.irr)
		pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id((int)apic), pin);
}

void clear_IO_APIC(void)
{
	int apic, pin;

	for_each_ioapic(apic)
		for_each_pin(apic, pin)
			clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);
}

// Save, mask and restore of every entry.
int save_ioapic_entries(void)
{
	int apic, pin, err = 0;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for_each_pin(apic, pin)
			ioapics[apic].saved_registers[pin] = ioapic_read_entry(apic, pin);
	}
	return err;
}

void mask_ioapic_entries(void)
{
	int apic, pin;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for_each_pin(apic, pin) {
			struct IO_APIC_route_entry entry = ioapics[apic].saved_registers[pin];

			if (!entry.masked) {
				entry.masked = true;
				ioapic_write_entry(apic, pin, entry);
			}
		}
	}
}

int restore_ioapic_entries(void)
{
	int apic, pin;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for_each_pin(apic, pin)
			ioapic_write_entry(apic, pin, ioapics[apic].saved_registers[pin]);
	}
	return 0;
}

// Power may have reset the identifiers: write back the recorded ones (the other bits of
// register 0 stay), then every saved entry.
void ioapic_resume(void)
{
	int ioapic_idx;

	for (ioapic_idx = nr_ioapics - 1; ioapic_idx >= 0; ioapic_idx--) {
		if (!ioapics[ioapic_idx].nr_registers)
			continue;
		raw_spin_irqsave_guard g(&ioapic_lock);
		u32 reg_00 = io_apic_read((unsigned int)ioapic_idx, 0);
		if ((int)(reg_00 >> 24) != mpc_ioapic_id(ioapic_idx)) {
			reg_00 = (reg_00 & 0x00ffffffu) | ((u32)mpc_ioapic_id(ioapic_idx) << 24);
			io_apic_write((unsigned int)ioapic_idx, 0, reg_00);
		}
	}
	restore_ioapic_entries();
}

struct syscore_ops ioapic_syscore_ops = {
	.node = {},
	.suspend = save_ioapic_entries,
	.resume = ioapic_resume,
	.shutdown = nullptr,
};

int ioapic_init_ops(void)
{
	register_syscore_ops(&ioapic_syscore_ops);
	return 0;
}
device_initcall(ioapic_init_ops);

static void alloc_ioapic_saved_registers(int idx)
{
	if (ioapics[idx].saved_registers)
		return;
	ioapics[idx].saved_registers = (struct IO_APIC_route_entry *)kcalloc(
		(size_t)ioapics[idx].nr_registers, sizeof(struct IO_APIC_route_entry), GFP_KERNEL);
	if (!ioapics[idx].saved_registers)
		pr_err("IOAPIC %d: suspend/resume impossible!\n", idx);
}

int arch_early_ioapic_init(void)
{
	int i;

	if (!nr_legacy_irqs())
		io_apic_irqs = ~0UL;
	for_each_ioapic(i)
		alloc_ioapic_saved_registers(i);
	return 0;
}

// Where the 8259 is wired: an unmasked ExtINT pin.
void enable_IO_APIC(void)
{
	int i8259_apic, i8259_pin, apic, pin;

	if (ioapic_is_disabled)
		nr_ioapics = 0;
	if (!nr_legacy_irqs() || !nr_ioapics)
		return;
	for_each_ioapic(apic) {
		for_each_pin(apic, pin) {
			struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);

			if (!entry.masked && entry.delivery_mode == APIC_DELIVERY_MODE_EXTINT) {
				ioapic_i8259.apic = apic;
				ioapic_i8259.pin = pin;
				break;
			}
		}
	}
	i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		pr_warn("ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if (ioapic_i8259.pin != -1 && i8259_pin >= 0 &&
	    (ioapic_i8259.apic != i8259_apic || ioapic_i8259.pin != i8259_pin))
		pr_warn("ExtINT in hardware and MP table differ\n");
	clear_IO_APIC();
}

static void setup_IO_APIC_irqs(void)
{
	int ioapic, pin;

	apic_printk(APIC_VERBOSE, "Init IO_APIC IRQs\n");
	for_each_ioapic(ioapic) {
		for_each_pin(ioapic, pin) {
			int idx = find_irq_entry(ioapic, pin, mp_INT);

			if (idx < 0) {
				apic_printk(APIC_VERBOSE, "apic %d pin %d not connected\n",
					    mpc_ioapic_id(ioapic), pin);
				continue;
			}
			if (mp_irqs[idx].dstirq != pin)
				pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
			// Only IO-APIC 0's pins get interrupts now; the others come from ACPI.
			mp_map_pin_to_irq(mp_pin_to_gsi(ioapic, pin), idx, ioapic, pin,
					  ioapic ? 0 : IOAPIC_MAP_ALLOC, nullptr);
		}
	}
}

static void __init ioapic_setup_legacy_leftovers(void)
{
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc || !IO_APIC_IRQ((int)irq))
			continue;
		struct irq_cfg *cfg = irqd_cfg(&desc->irq_data);
		if (cfg && cfg->vector)
			continue;
		// Legacy numbers without a pin go back to the 8259.
		if (irq < (unsigned int)nr_legacy_irqs())
			legacy_pic->make_irq(irq);
		else if (!desc->irq_data.chip || desc->irq_data.chip == &no_irq_chip)
			desc->irq_data.chip = &no_irq_chip;
	}
}

void setup_IO_APIC(void)
{
	int ioapic;

	if (ioapic_is_disabled || !nr_ioapics)
		return;
	io_apic_irqs = nr_legacy_irqs() ? ~(1UL << 2) : ~0UL;
	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	for_each_ioapic(ioapic)
		BUG_ON(mp_irqdomain_create(ioapic));

	x86_init.mpparse.setup_ioapic_ids();
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	ioapic_setup_legacy_leftovers();
	if (nr_legacy_irqs())
		check_timer();
	ioapic_initialized = 1;
}

// Back to the mode the machine booted in: the 8259 through virtual wire.
void native_restore_boot_irq_mode(void)
{
	if (ioapic_i8259.pin != -1) {
		struct IO_APIC_route_entry entry;

		memset(&entry, 0, sizeof(entry));
		entry.masked = false;
		entry.is_level = false;
		entry.active_low = false;
		entry.dest_mode_logical = false;
		entry.delivery_mode = APIC_DELIVERY_MODE_EXTINT;
		entry.destid_0_7 = boot_cpu_physical_apicid & 0xff;
		entry.virt_destid_8_14 = (boot_cpu_physical_apicid >> 8) & 0x7f;
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}
	if (boot_cpu_has(X86_FEATURE_APIC) || apic_intr_mode != APIC_PIC)
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

void restore_boot_irq_mode(void)
{
	if (!nr_legacy_irqs())
		return;
	x86_apic_ops.restore();
}

void ioapic_zap_locks(void) { ioapic_lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED(ioapic_lock); }

// Window mappings and resources.
static char ioapic_res_names[MAX_IO_APICS][16];

static void ioapic_setup_resource(int idx)
{
	struct resource *res = ioapics[idx].iomem_res;

	if (!res) {
		res = (struct resource *)kzalloc(sizeof(*res), GFP_KERNEL);
		if (!res)
			return;
		ioapics[idx].iomem_res = res;
	}
	snprintf(ioapic_res_names[idx], sizeof(ioapic_res_names[idx]), "IOAPIC %u", (unsigned int)idx);
	res->name = ioapic_res_names[idx];
	res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
	res->start = mpc_ioapic_addr(idx);
	res->end = res->start + 0x400 - 1;
}

void io_apic_init_mappings(void)
{
	int i;

	for_each_ioapic(i) {
		phys_addr_t ioapic_phys = mpc_ioapic_addr(i);

		// Without a firmware configuration there is no hardware: a zeroed page stands in.
		if (!smp_found_config) {
			void *page = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
			if (!page)
				panic("%s: Failed to allocate %lu bytes align=0x%lx\n", __func__,
				      PAGE_SIZE, PAGE_SIZE);
			ioapic_phys = __pa(page);
		}
		io_apic_set_fixmap(i, ioapic_phys);
		apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n",
			    (unsigned long)fix_to_virt(FIX_IO_APIC_BASE_0 + (unsigned int)i),
			    (unsigned long)ioapic_phys);
		ioapic_setup_resource(i);
	}
}

void ioapic_insert_resources(void)
{
	int i;

	if (!nr_ioapics)
		return;
	for_each_ioapic(i) {
		if (!ioapics[i].iomem_res) {
			pr_err("IO APIC resources couldn't be allocated.\n");
			return;
		}
		insert_resource(&iomem_resource, ioapics[i].iomem_res);
	}
}

// Registration.
static int bad_ioapic_register(int idx)
{
	u32 reg_00 = io_apic_read((unsigned int)idx, 0);
	u32 reg_01 = io_apic_read((unsigned int)idx, 1);
	u32 reg_02 = io_apic_read((unsigned int)idx, 2);

	if (reg_00 == 0xffffffffu && reg_01 == 0xffffffffu && reg_02 == 0xffffffffu) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", mpc_ioapic_addr(idx));
		return 1;
	}
	return 0;
}

static int find_free_ioapic_entry(void)
{
	for (int idx = 0; idx < (int)MAX_IO_APICS; idx++)
		if (ioapics[idx].nr_registers == 0)
			return idx;
	return (int)MAX_IO_APICS;
}

// The identifier: the asked one when free, else the one in register 0, else the lowest
// free one written into the hardware. -1 when the hardware does not take it.
static int io_apic_unique_id(int idx, u8 id)
{
	unsigned long used[256 / 64] = {};
	int i;

	for_each_ioapic(i)
		if (i != idx)
			__set_bit(mpc_ioapic_id(i), used);
	if (!test_bit(id, used))
		return id;

	u32 reg_00;
	{
		raw_spin_irqsave_guard g(&ioapic_lock);
		reg_00 = io_apic_read((unsigned int)idx, 0);
	}
	u8 new_id = (u8)(reg_00 >> 24);
	if (!test_bit(new_id, used)) {
		apic_printk(APIC_VERBOSE, "IOAPIC[%d]: Using reg apic_id %d instead of %d\n", idx,
			    new_id, id);
		return new_id;
	}
	int free_id = (int)find_first_zero_bit(used, 256);
	if (free_id >= 256)
		return -1;
	reg_00 = (reg_00 & 0x00ffffffu) | ((u32)free_id << 24);
	{
		raw_spin_irqsave_guard g(&ioapic_lock);
		io_apic_write((unsigned int)idx, 0, reg_00);
		reg_00 = io_apic_read((unsigned int)idx, 0);
	}
	// The hardware must have taken the new identifier.
	if ((int)(reg_00 >> 24) != free_id)
		return -1;
	return free_id;
}

static void ioapic_clear_slot(int idx)
{
	io_apic_clear_fixmap(idx);
	memset(&ioapics[idx], 0, sizeof(ioapics[idx]));
}

// The registry as start-up left it, set aside while a test works on a registry of its own
// (fake windows, or the machine's IO-APIC registered again as hot-plugged).
static struct ioapic ioapics_aside[MAX_IO_APICS];
static int nr_ioapics_aside;
static u32 gsi_top_aside;

void ioapic_registry_set_aside(void)
{
	memcpy(ioapics_aside, ioapics, sizeof(ioapics));
	nr_ioapics_aside = nr_ioapics;
	gsi_top_aside = gsi_top;
	for (int idx = 0; idx < (int)MAX_IO_APICS; idx++)
		if (ioapics[idx].nr_registers)
			io_apic_clear_fixmap(idx);
	memset(ioapics, 0, sizeof(ioapics));
	nr_ioapics = 0;
	gsi_top = 0;
}

void ioapic_registry_restore(void)
{
	memcpy(ioapics, ioapics_aside, sizeof(ioapics));
	nr_ioapics = nr_ioapics_aside;
	gsi_top = gsi_top_aside;
	for (int idx = 0; idx < (int)MAX_IO_APICS; idx++)
		if (ioapics[idx].nr_registers)
			io_apic_set_fixmap(idx, ioapics[idx].mp_config.apicaddr);
}

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg)
{
	bool hotplug = ioapic_initialized;
	struct mp_ioapic_gsi *gsi_cfg;
	int idx, ioapic, entries, uid;
	u32 gsi_end;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	for_each_ioapic(ioapic) {
		if (ioapics[ioapic].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, ioapic);
			return -EEXIST;
		}
	}
	idx = find_free_ioapic_entry();
	if (idx >= (int)MAX_IO_APICS) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, idx);
		return -ENOSPC;
	}

	ioapics[idx].mp_config.type = MP_IOAPIC;
	ioapics[idx].mp_config.flags = MPC_APIC_USABLE;
	ioapics[idx].mp_config.apicaddr = address;
	io_apic_set_fixmap(idx, address);
	if (bad_ioapic_register(idx)) {
		ioapic_clear_slot(idx);
		return -ENODEV;
	}
	uid = io_apic_unique_id(idx, (u8)id);
	if (uid < 0) {
		pr_warn("IOAPIC[%d]: does not take a new apic_id, skipping!\n", idx);
		ioapic_clear_slot(idx);
		return -ENODEV;
	}
	ioapics[idx].mp_config.apicid = (u8)uid;
	u32 reg_01 = io_apic_read((unsigned int)idx, 1);
	ioapics[idx].mp_config.apicver = (u8)(reg_01 & 0xff);

	entries = (int)((reg_01 >> 16) & 0xff) + 1;
	gsi_end = gsi_base + (u32)entries - 1;
	for_each_ioapic(ioapic) {
		gsi_cfg = mp_ioapic_gsi_routing(ioapic);
		if ((gsi_base <= gsi_cfg->gsi_base && gsi_end >= gsi_cfg->gsi_base) ||
		    (gsi_base >= gsi_cfg->gsi_base && gsi_base <= gsi_cfg->gsi_end)) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base,
				gsi_end, gsi_cfg->gsi_base, gsi_cfg->gsi_end);
			ioapic_clear_slot(idx);
			return -ENOSPC;
		}
	}
	gsi_cfg = mp_ioapic_gsi_routing(idx);
	gsi_cfg->gsi_base = gsi_base;
	gsi_cfg->gsi_end = gsi_end;
	ioapics[idx].irqdomain = nullptr;
	ioapics[idx].irqdomain_cfg = *cfg;

	// A hot-plugged IO-APIC gets its domain and save area at once.
	ioapics[idx].nr_registers = entries;
	if (hotplug) {
		if (mp_irqdomain_create(idx)) {
			ioapic_clear_slot(idx);
			return -ENOMEM;
		}
		alloc_ioapic_saved_registers(idx);
	}
	if (gsi_cfg->gsi_end >= gsi_top)
		gsi_top = gsi_cfg->gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;

	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
		mpc_ioapic_id(idx), ioapics[idx].mp_config.apicver, mpc_ioapic_addr(idx),
		gsi_cfg->gsi_base, gsi_cfg->gsi_end);
	return 0;
}

int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic, pin, found = 0;

	for_each_ioapic(ioapic)
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base) {
			found = 1;
			break;
		}
	if (!found) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}
	for_each_pin(ioapic, pin) {
		struct irq_domain *d = ioapics[ioapic].irqdomain;
		struct irq_desc *desc = d ? irq_find_mapping_desc(d, (unsigned long)pin) : nullptr;
		struct mp_chip_data *data = desc ? irq_mp_chip_data(desc->irq_data.irq) : nullptr;

		if (data && data->count) {
			pr_warn("pin%d on IOAPIC%d is still in use.\n", pin, ioapic);
			return -EBUSY;
		}
	}
	ioapics[ioapic].nr_registers = 0;
	ioapic_destroy_irqdomain(ioapic);
	kfree(ioapics[ioapic].saved_registers);
	if (ioapics[ioapic].iomem_res) {
		if (ioapics[ioapic].iomem_res->parent)
			release_resource(ioapics[ioapic].iomem_res);
		kfree(ioapics[ioapic].iomem_res);
	}
	ioapic_clear_slot(ioapic);

	// The highest slot and GSI follow what is left.
	nr_ioapics = 0;
	gsi_top = 0;
	for (ioapic = 0; ioapic < (int)MAX_IO_APICS; ioapic++) {
		if (!ioapics[ioapic].nr_registers)
			continue;
		nr_ioapics = ioapic + 1;
		if (ioapics[ioapic].gsi_config.gsi_end >= gsi_top)
			gsi_top = ioapics[ioapic].gsi_config.gsi_end + 1;
	}
	return 0;
}

int mp_ioapic_registered(u32 gsi_base)
{
	int ioapic;

	for_each_ioapic(ioapic)
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base)
			return 1;
	return 0;
}

void print_IO_APICs(void)
{
	int ioapic_idx;

	pr_debug("number of MP IRQ sources: %d.\n", mp_irq_entries);
	for_each_ioapic(ioapic_idx)
		pr_debug("number of IO-APIC #%d registers: %d.\n", mpc_ioapic_id(ioapic_idx),
			 ioapics[ioapic_idx].nr_registers);
	pr_info("testing the IO APIC.......................\n");
	for_each_ioapic(ioapic_idx) {
		u32 reg_00, reg_01, reg_02 = 0, reg_03 = 0;
		unsigned int ver;
		{
			raw_spin_irqsave_guard g(&ioapic_lock);
			reg_00 = io_apic_read((unsigned int)ioapic_idx, 0);
			reg_01 = io_apic_read((unsigned int)ioapic_idx, 1);
			ver = reg_01 & 0xff;
			if (ver >= 0x10)
				reg_02 = io_apic_read((unsigned int)ioapic_idx, 2);
			if (ver >= 0x20)
				reg_03 = io_apic_read((unsigned int)ioapic_idx, 3);
		}
		pr_debug("IO APIC #%d......\n", mpc_ioapic_id(ioapic_idx));
		pr_debug(".... register #00: %08X\n", reg_00);
		pr_debug(".......    : physical APIC id: %02X\n", reg_00 >> 24);
		pr_debug(".......    : Delivery Type: %X\n", (reg_00 >> 16) & 1);
		pr_debug(".......    : LTS          : %X\n", (reg_00 >> 15) & 1);
		pr_debug(".... register #01: %08X\n", reg_01);
		pr_debug(".......     : max redirection entries: %02X\n", (reg_01 >> 16) & 0xff);
		pr_debug(".......     : PRQ implemented: %X\n", (reg_01 >> 15) & 1);
		pr_debug(".......     : IO APIC version: %02X\n", reg_01 & 0xff);
		if (ver >= 0x10 && reg_02 != reg_01) {
			pr_debug(".... register #02: %08X\n", reg_02);
			pr_debug(".......     : arbitration: %02X\n", (reg_02 >> 24) & 0xf);
		}
		if (ver >= 0x20 && reg_03 != reg_02 && reg_03 != reg_01) {
			pr_debug(".... register #03: %08X\n", reg_03);
			pr_debug(".......     : Boot DT    : %X\n", reg_03 & 1);
		}
		pr_debug(".... IRQ redirection table:\n");
		pr_debug("IOAPIC %d:\n", ioapic_idx);
		int pin;
		for_each_pin(ioapic_idx, pin) {
			struct IO_APIC_route_entry e = ioapic_read_entry(ioapic_idx, pin);
			char buf[48];

			snprintf(buf, sizeof(buf), " pin%02x, %s, %s, %s, V(%02X), IRR(%1d), S(%1d)", pin,
				 e.masked ? "disabled" : "enabled ", e.is_level ? "level" : "edge ",
				 e.active_low ? "low " : "high", (unsigned int)e.vector, (int)e.irr,
				 (int)e.delivery_status);
			if (e.ir_format)
				pr_debug("%s, remapped, I(%04X),  Z(%X)\n", buf,
					 (unsigned int)(e.ir_index_15 << 15 | e.ir_index_0_14),
					 (unsigned int)e.ir_zero);
			else
				pr_debug("%s, %s, D(%02X%02X), M(%1d)\n", buf,
					 e.dest_mode_logical ? "logical " : "physic\tal",
					 (unsigned int)e.virt_destid_8_14, (unsigned int)e.destid_0_7,
					 (int)e.delivery_mode);
		}
	}
	pr_debug("IRQ to pin mappings:\n");
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct mp_chip_data *data = irq_to_desc(irq) ? irq_mp_chip_data(irq) : nullptr;
		struct irq_pin_list *entry;

		if (!data || list_empty(&data->irq_2_pin))
			continue;
		pr_debug("IRQ%d ", irq);
		for_each_irq_pin(entry, data->irq_2_pin)
			pr_cont("-> %d:%d", entry->apic, entry->pin);
		pr_cont("\n");
	}
	pr_info(".................................... done.\n");
}

} // extern "C"

extern "C" {

int disable_timer_pin_1;
int no_timer_check;

// The boot clock's tick device; the timer's path is checked only once one exists.
struct clock_event_device;
extern struct clock_event_device *global_clock_event;

static int __init disable_timer_pin_setup(char *)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin_setup);

static int __init notimercheck(char *)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", notimercheck);

// Whether ticks arrive: the real measurement, replaceable for tests that give the answers.
int (*timer_check_works)(void) = timer_irq_works;

static void delay_with_tsc(void)
{
	u64 start = rdtsc(), now;
	unsigned long end = jiffies + 4;

	// 40,000,000,000 cycles a second at most, over the tick rate: ten ticks at 4 GHz.
	do {
		cpu_relax();
		now = rdtsc();
	} while ((now - start) < 40000000000ULL / HZ && time_after_eq(end, jiffies));
}

static void delay_without_tsc(void)
{
	unsigned long end = jiffies + 4;
	int band = 1;

	do {
		__delay(((1UL << band++) * 10000000UL) / HZ);
	} while (band < 12 && time_after_eq(end, jiffies));
}

int timer_irq_works(void)
{
	unsigned long t1 = jiffies;

	if (no_timer_check)
		return 1;
	local_irq_enable();
	if (boot_cpu_has(X86_FEATURE_TSC))
		delay_with_tsc();
	else
		delay_without_tsc();
	local_irq_disable();
	// At least five ticks came in.
	return time_after(jiffies, t1 + 4);
}

// The timer as a virtual-wire interrupt through LINT0.
static void mask_lapic_irq(struct irq_data *)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
}

static void unmask_lapic_irq(struct irq_data *)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

static void ack_lapic_irq(struct irq_data *) { apic_eoi(); }

static struct irq_chip lapic_chip = {
	.name = "local-APIC",
	.irq_ack = ack_lapic_irq,
	.irq_mask = mask_lapic_irq,
	.irq_unmask = unmask_lapic_irq,
};

static void lapic_register_intr(unsigned int irq)
{
	irq_clear_status_flags(irq, IRQ_LEVEL);
	irq_set_chip_and_handler_name(irq, &lapic_chip, handle_edge_irq, "edge");
}

static u8 cmos_read(u8 reg)
{
	outb(reg, 0x70);
	return inb(0x71);
}

static void cmos_write(u8 reg, u8 val)
{
	outb(reg, 0x70);
	outb(val, 0x71);
}

// Lets the clock's periodic interrupt come through the IO-APIC as ExtINT for up to a second,
// which unlocks the ExtINT logic of some chipsets.
void unlock_ExtINT_logic(void)
{
	struct IO_APIC_route_entry entry0, entry1;
	int apic, pin, i;
	u8 save_control, save_freq_select;
	u32 apic_id;

	pin = find_isa_irq_pin(8, mp_INT);
	if (pin == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	apic = find_isa_irq_apic(8, mp_INT);
	if (apic == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	entry0 = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);

	apic_id = boot_cpu_physical_apicid;
	memset(&entry1, 0, sizeof(entry1));
	entry1.dest_mode_logical = true;
	entry1.masked = false;
	entry1.destid_0_7 = apic_id & 0xff;
	entry1.virt_destid_8_14 = (apic_id >> 8) & 0x7f;
	entry1.delivery_mode = APIC_DELIVERY_MODE_EXTINT;
	entry1.active_low = entry0.active_low;
	entry1.is_level = false;
	entry1.vector = 0;
	ioapic_write_entry(apic, pin, entry1);

	save_control = cmos_read(0x0b);
	save_freq_select = cmos_read(0x0a);
	cmos_write(0x0a, (u8)((save_freq_select & ~0x0f) | 0x6));
	cmos_write(0x0b, (u8)(save_control | 0x40));
	i = 100;
	while (i-- > 0) {
		__udelay(10000);
		if ((cmos_read(0x0c) & 0x40) == 0x40)
			i -= 10;
	}
	cmos_write(0x0b, save_control);
	cmos_write(0x0a, save_freq_select);
	clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);
	ioapic_write_entry(apic, pin, entry0);
}

static int mp_alloc_timer_irq(int ioapic, int pin)
{
	struct irq_domain *domain = mp_ioapic_irqdomain(ioapic);
	struct irq_alloc_info info;

	if (!domain)
		return -ENOSYS;
	ioapic_set_alloc_attr(&info, -1, 0, 0);
	info.devid = (u32)mpc_ioapic_id(ioapic);
	info.ioapic.pin = pin;
	mutex_guard g(&ioapic_mutex);
	return __irq_domain_alloc_irqs(domain, 0, 1, -1, &info, true, nullptr);
}

static void replace_pin_at_irq_node(struct mp_chip_data *data, int node, int oldapic, int oldpin,
				    int newapic, int newpin)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, data->irq_2_pin) {
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	}
	add_pin_to_irq_node(data, node, newapic, newpin);
}

static void timer_reroute(struct irq_data *irq_data)
{
	irq_domain_deactivate_irq(irq_data);
	irq_domain_activate_irq(irq_data, false);
}

// Tries the four ways the timer reaches the boot processor and keeps the first that ticks.
void check_timer(void)
{
	struct irq_data *irq_data = irq_get_irq_data(0);
	struct mp_chip_data *data = irq_data ? irq_mp_chip_data(0) : nullptr;
	struct irq_cfg *cfg = irq_data ? irqd_cfg(irq_data) : nullptr;
	int node = -1, apic1, pin1, apic2, pin2;
	unsigned long flags;
	bool no_pin1 = false;

	if (!global_clock_event)
		return;
	// Without an interrupt 0 below the vector domain there is nothing to route.
	if (!cfg)
		return;
	local_irq_save(flags);

	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);

	pin1 = find_isa_irq_pin(0, mp_INT);
	apic1 = find_isa_irq_apic(0, mp_INT);
	pin2 = ioapic_i8259.pin;
	apic2 = ioapic_i8259.apic;
	pr_info("..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", cfg->vector, apic1, pin1,
		apic2, pin2);

	// Only the ExtINT pin: the timer is taken there directly. Only a timer pin: the 8259
	// attempt uses it too.
	if (pin1 == -1) {
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = true;
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}

	if (pin1 != -1) {
		if (no_pin1) {
			if (mp_alloc_timer_irq(apic1, pin1) < 0)
				no_pin1 = true;
			irq_data = irq_get_irq_data(0);
			data = irq_mp_chip_data(0);
		} else {
			int idx = find_irq_entry(apic1, pin1, mp_INT);

			if (idx != -1 && irq_is_level(idx))
				unmask_ioapic_irq(irq_data);
		}
		timer_reroute(irq_data);
		if (timer_check_works()) {
			if (disable_timer_pin_1 > 0)
				clear_IO_APIC_pin(0, (unsigned int)pin1);
			goto out;
		}
		local_irq_disable();
		clear_IO_APIC_pin((unsigned int)apic1, (unsigned int)pin1);
		if (!no_pin1)
			pr_err("..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

		pr_info("...trying to set up timer (IRQ0) through the 8259A ...\n");
		pr_info("..... (found apic %d pin %d) ...\n", apic2, pin2);
		if (data)
			replace_pin_at_irq_node(data, node, apic1, pin1, apic2, pin2);
		timer_reroute(irq_data);
		legacy_pic->unmask(0);
		if (timer_check_works()) {
			pr_info("....... works.\n");
			goto out;
		}
		local_irq_disable();
		legacy_pic->mask(0);
		clear_IO_APIC_pin((unsigned int)apic2, (unsigned int)pin2);
		pr_info("....... failed.\n");
	}

	pr_info("...trying to set up timer as Virtual Wire IRQ...\n");
	lapic_register_intr(0);
	apic_write(APIC_LVT0, APIC_DM_FIXED | cfg->vector);
	legacy_pic->unmask(0);
	if (timer_check_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	local_irq_disable();
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | cfg->vector);
	pr_info("..... failed.\n");

	pr_info("...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	legacy_pic->unmask(0);
	unlock_ExtINT_logic();
	if (timer_check_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	pr_info("..... failed :\n");
	if (x2apic_enabled())
		pr_info("Perhaps problem with the pre-enabled x2apic mode\n"
			"Try booting with x2apic and interrupt-remapping disabled in the bios.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n");
out:
	local_irq_restore(flags);
}

} // extern "C"
