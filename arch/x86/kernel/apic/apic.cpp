// The local APIC: mapping its register page, choosing the interrupt delivery mode, the
// per-processor set-up, the error and spurious handlers, clearing and disabling, and the
// boot parameters. Registers are reached through the memory-mapped interface.
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/fixmap.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include <asm/tsc.h>
#include <asm/irqdomain.h>
#include <orvex/bitmap.h>
#include <orvex/dmi.h>
#include <orvex/smp.h>
#include <asm/x86_init.h>
#include <orvex/entry_common.h>
#include <orvex/errno.h>
#include <orvex/hardirq.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern "C" {

bool apic_is_disabled;
int apic_verbosity;
int apic_extnmi = APIC_EXTNMI_BSP;
int pic_mode;
int smp_found_config;
int acpi_lapic;
int x2apic_mode;
void *apic_mmio_base;
phys_addr_t mp_lapic_addr;
u32 boot_cpu_physical_apicid = 0xffffffffu;
u8 boot_cpu_apic_version;
enum apic_intr_mode_id apic_intr_mode;

atomic_t eilvt_offsets[APIC_EILVT_NR_MAX];

static bool apic_accessible(void) { return x2apic_mode || apic_mmio_base; }

int lapic_get_maxlvt(void) { return (int)((apic_read(APIC_LVR) >> 16) & 0xff); }


void apic_set_fixmap(bool read_apic)
{
	native_set_fixmap(FIX_APIC_BASE, mp_lapic_addr, __PAGE_KERNEL | _PAGE_CACHE_UC_BITS);
	apic_mmio_base = (void *)fix_to_virt(FIX_APIC_BASE);
	if (apic_verbosity)
		pr_info("Mapped APIC to %16lx (%16lx)\n", (unsigned long)apic_mmio_base,
			(unsigned long)mp_lapic_addr);
	if (read_apic)
		apic_read_boot_cpu_id(false);
}

void register_lapic_address(phys_addr_t address)
{
	if (mp_lapic_addr)
		WARN_ON_ONCE(mp_lapic_addr != address);
	mp_lapic_addr = address;
	if (!x2apic_mode)
		apic_set_fixmap(true);
}

void init_apic_mappings(void)
{
	if (x2apic_mode || smp_found_config)
		return;
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		pr_info("APIC: disable apic facility\n");
		return;
	}
	register_lapic_address(APIC_DEFAULT_PHYS_BASE);
}

void clear_local_APIC(void)
{
	if (!apic_accessible())
		return;
	int maxlvt = lapic_get_maxlvt();

	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED);
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
	apic_write(APIC_LVT1, apic_read(APIC_LVT1) | APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_read(APIC_LVTPC) | APIC_LVT_MASKED);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) | APIC_LVT_MASKED);

	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
}

void apic_soft_disable(void)
{
	clear_local_APIC();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
}

void disable_local_APIC(void)
{
	if (!apic_accessible())
		return;
	apic_soft_disable();
}

void lapic_shutdown(void)
{
	unsigned long flags;

	if (!boot_cpu_has(X86_FEATURE_APIC) && (!smp_found_config || apic_is_disabled))
		return;
	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

void init_bsp_APIC(void)
{
	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
		return;
	clear_local_APIC();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) | APIC_SPIV_APIC_ENABLED |
				      APIC_SPIV_FOCUS_DISABLED | SPURIOUS_APIC_VECTOR);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	apic_write(APIC_LVT1, apic_extnmi == APIC_EXTNMI_NONE ? APIC_DM_NMI | APIC_LVT_MASKED
							      : APIC_DM_NMI);
}

// Acknowledges what a previous kernel left in service and waits for stale requests to go.
static void apic_pending_intr_clear(void)
{
	u32 irr[8], isr[8];

	for (int round = 0; round < 512; round++) {
		bool in_service = false, requested = false;

		for (int i = 7; i >= 0; i--) {
			irr[i] = apic_read(APIC_IRR + i * 0x10);
			isr[i] = apic_read(APIC_ISR + i * 0x10);
			requested |= irr[i] != 0;
			in_service |= isr[i] != 0;
		}
		if (in_service) {
			for (int i = 0; i < 8; i++)
				for (u32 bits = isr[i]; bits; bits &= bits - 1)
					apic_eoi();
			continue;
		}
		if (!requested)
			return;
	}
	pr_warn("APIC: Stale IRR: %256pb ISR: %256pb\n", (unsigned long *)irr,
		(unsigned long *)isr);
}

void setup_local_APIC(void)
{
	int cpu = smp_processor_id();
	u32 value;

	if (apic_is_disabled) {
		disable_ioapic_support();
		return;
	}
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
	if (apic->init_apic_ldr)
		apic->init_apic_ldr();

	value = apic_read(APIC_TASKPRI);
	apic_write(APIC_TASKPRI, (value & ~APIC_TPRI_MASK) | 0x10);

	apic_pending_intr_clear();

	apic_write(APIC_SPIV, apic_read(APIC_SPIV) | APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR);

	// Only the boot processor takes the 8259's ExtINT while it matters.
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value || ioapic_is_disabled)) {
		value = APIC_DM_EXTINT;
		if (apic_verbosity)
			pr_info("Enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		if (apic_verbosity)
			pr_info("Masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	if ((!cpu && apic_extnmi != APIC_EXTNMI_NONE) || apic_extnmi == APIC_EXTNMI_ALL)
		value = APIC_DM_NMI;
	else
		value = APIC_DM_NMI | APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);
}

void lapic_setup_esr(void)
{
	int maxlvt = lapic_get_maxlvt();
	u32 oldvalue, value;

	if (apic->disable_esr) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	oldvalue = apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	value = apic_read(APIC_ESR);
	if (value != oldvalue && apic_verbosity)
		pr_info("ESR value before enabling vector: 0x%08x  after: 0x%08x\n", oldvalue, value);
}

void apic_intr_mode_select(void)
{
	if (apic_is_disabled) {
		pr_info("APIC disabled via kernel command line\n");
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		apic_is_disabled = true;
		pr_info("APIC disabled by BIOS\n");
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (!smp_found_config) {
		disable_ioapic_support();
		if (!acpi_lapic) {
			pr_info("APIC: ACPI MADT or MP tables are not detected\n");
			apic_intr_mode = APIC_VIRTUAL_WIRE_NO_CONFIG;
		} else {
			apic_intr_mode = APIC_VIRTUAL_WIRE;
		}
		return;
	}
	apic_intr_mode = APIC_SYMMETRIC_IO;
}

void apic_intr_mode_init(void)
{
	// Indexed by the mode.
	static const char *const mode_text[] = {
		"APIC: Keep in PIC mode(8259)",
		"APIC: Switch to virtual wire mode setup",
		"APIC: Switch to virtual wire mode setup with no configuration",
		"APIC: Switch to symmetric I/O mode setup",
		"APIC: Switch to symmetric I/O mode setup in no SMP routine",
	};
	static_assert(APIC_SYMMETRIC_IO_NO_ROUTING == 4);

	pr_info("%s\n", mode_text[apic_intr_mode]);
	if (apic_intr_mode == APIC_PIC)
		return;
	x86_64_probe_apic();
	if (x86_platform.apic_post_init)
		x86_platform.apic_post_init();
	if (apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
	{
		bitmap_zero(topo_reg->phys_cpu_present_map, MAX_LOCAL_APIC);
		__set_bit(boot_cpu_physical_apicid, topo_reg->phys_cpu_present_map);
	}
	setup_local_APIC();
	enable_IO_APIC();
	lapic_setup_esr();
	setup_IO_APIC();
	lapic_update_legacy_vectors();
}

void apic_ap_setup(void)
{
	setup_local_APIC();
	lapic_setup_esr();
}

// Extended LVT entries are shared by every processor: each offset belongs to one vector.
static bool eilvt_entry_is_changeable(u32 old, u32 nw)
{
	return (old & APIC_EILVT_MASKED) || nw == APIC_EILVT_MASKED || (nw & ~APIC_EILVT_MASKED) == old;
}

static u32 reserve_eilvt_offset(unsigned int offset, u32 nw)
{
	u32 rsvd, vector;

	if (offset >= APIC_EILVT_NR_MAX)
		return ~0u;
	rsvd = (u32)atomic_read(&eilvt_offsets[offset]);
	do {
		vector = rsvd & ~APIC_EILVT_MASKED;
		if (vector && !eilvt_entry_is_changeable(vector, nw))
			return rsvd;
	} while (!atomic_try_cmpxchg(&eilvt_offsets[offset], (int *)&rsvd, (int)nw));

	rsvd = nw & ~APIC_EILVT_MASKED;
	if (rsvd && rsvd != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, rsvd);
	return nw;
}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	u32 reg = APIC_EILVTn(offset);
	u32 nw = (u32)mask << 16 | (u32)msg_type << 8 | vector;
	u32 old, reserved;

	old = offset < APIC_EILVT_NR_MAX ? apic_read(reg) : 0;
	reserved = reserve_eilvt_offset(offset, nw);
	if (reserved != nw) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), (unsigned long)reg, offset, nw, reserved);
		return -EINVAL;
	}
	if (!eilvt_entry_is_changeable(old, nw)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), (unsigned long)reg, offset, nw, old);
		return -EBUSY;
	}
	apic_write(reg, nw);
	return 0;
}

void disconnect_bsp_APIC(int virt_wire_setup)
{
	u32 value;

	// Enabled, with the spurious vector 0x0f the legacy world expects.
	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | 0xf;
	apic_write(APIC_SPIV, value);

	if (!virt_wire_setup) {
		// The 8259 reaches the processor through LINT0 again.
		value = apic_read(APIC_LVT0);
		value &= 0xfffe08ffu;
		value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING | APIC_DM_EXTINT;
		apic_write(APIC_LVT0, value);
	} else {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	}
	value = apic_read(APIC_LVT1);
	value &= 0xfffe08ffu;
	value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING | APIC_DM_NMI;
	apic_write(APIC_LVT1, value);
}

void sync_Arb_IDs(void)
{
	// Modern APICs and those of AMD and Hygon arbitrate without it.
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON ||
	    (boot_cpu_apic_version & 0xff) >= 0x14)
		return;
	apic_wait_icr_idle();
	if (apic_verbosity >= APIC_DEBUG)
		pr_debug("Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg, bool dmar)
{
	memset(msg, 0, sizeof(*msg));
	msg->address_lo = 0xfeeu << 20 | (cfg->dest_apicid & 0xff) << 12 |
			  (apic->dest_mode_logical ? 1u << 2 : 0);
	msg->data = cfg->vector & 0xff;

	// A remapping unit's own message carries the upper destination bits in address high.
	if (dmar)
		msg->address_hi = cfg->dest_apicid & 0xffffff00u;
	else if (virt_ext_dest_id && cfg->dest_apicid < 0x8000)
		msg->address_lo |= ((cfg->dest_apicid >> 8) & 0x7f) << 5;
	else
		WARN_ON_ONCE(cfg->dest_apicid > 0xff);
}

u32 x86_msi_msg_get_destid(struct msi_msg *msg, bool extid)
{
	u32 dest = (msg->address_lo >> 12) & 0xff;

	if (extid)
		dest |= msg->address_hi & 0xffffff00u;
	return dest;
}

static const char *const error_bit_names[] = {
	"Send CS error",       "Receive CS error",	"Send accept error",
	"Receive accept error", "Redirectable IPI",	"Send illegal vector",
	"Received illegal vector", "Illegal register address",
};

// The continuation text for the set bits of an error status, " : name" each.
size_t apic_error_text(u32 esr, char *buf, size_t size)
{
	size_t len = 0;

	if (size)
		buf[0] = '\0';
	for (unsigned int i = 0; i < 8; i++) {
		if (!(esr & (1U << i)))
			continue;
		int n = snprintf(buf + len, size > len ? size - len : 0, " : %s", error_bit_names[i]);
		len += (size_t)n;
	}
	return len;
}

void __sysvec_error_interrupt(struct pt_regs *)
{
	u32 v;

	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	v = apic_read(APIC_ESR);
	apic_eoi();
	atomic_inc(&irq_err_count);
	if (apic_verbosity >= APIC_DEBUG) {
		char text[256];

		apic_error_text(v & 0xff, text, sizeof(text));
		pr_debug("APIC error on CPU%d: %02x%s\n", smp_processor_id(), v, text);
	}
}

void handle_spurious_interrupt(u8 vector)
{
	int cpu = smp_processor_id();

	this_cpu_inc(irq_stat.irq_spurious_count);
	if (vector == SPURIOUS_APIC_VECTOR) {
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n", cpu);
		return;
	}
	u32 v = apic_read(APIC_ISR + ((vector & ~0x1fu) >> 1));
	if (v & (1U << (vector & 0x1f))) {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", vector, cpu);
		apic_eoi();
	} else {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", vector, cpu);
	}
}

void __sysvec_spurious_apic_interrupt(struct pt_regs *)
{
	handle_spurious_interrupt(SPURIOUS_APIC_VECTOR);
}

void __spurious_interrupt(struct pt_regs *, u8 vector) { handle_spurious_interrupt(vector); }

void sysvec_error_interrupt(struct pt_regs *regs) { sysvec_run(regs, __sysvec_error_interrupt); }
void sysvec_spurious_apic_interrupt(struct pt_regs *regs)
{
	sysvec_run(regs, __sysvec_spurious_apic_interrupt);
}

void spurious_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);

	irq_enter_rcu();
	__spurious_interrupt(regs, (u8)error_code);
	irq_exit_rcu();
	irqentry_exit(regs, state);
}

// The register page in the I/O-memory tree, once it is mapped.
static struct resource lapic_resource = {
	.start = 0,
	.end = 0,
	.name = "Local APIC",
	.flags = IORESOURCE_MEM,
	.desc = 0,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

// Multi-chassis machines whose chassis run unsynchronised clocks, known by their DMI
// strings; asked by the time-stamp counter code.
static bool multi_checked, multi;

static int set_multi(const struct dmi_system_id *d)
{
	if (multi)
		return 0;
	pr_info("APIC: %s detected, Multi Chassis\n", d->ident);
	multi = true;
	return 0;
}

static const struct dmi_system_id multi_dmi_table[] = {
	{
		.callback = set_multi,
		.ident = "IBM System Summit2",
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, "Summit2") },
		.driver_data = nullptr,
	},
	{},
};

bool apic_is_clustered_box(void)
{
	if (!multi_checked) {
		dmi_check_system(multi_dmi_table);
		multi_checked = true;
	}
	return multi;
}

int __init lapic_insert_resource(void)
{
	if (!apic_mmio_base)
		return -1;
	lapic_resource.start = mp_lapic_addr;
	lapic_resource.end = mp_lapic_addr + PAGE_SIZE - 1;
	insert_resource(&iomem_resource, &lapic_resource);
	return 0;
}
late_initcall(lapic_insert_resource);

static int __init apic_set_verbosity(char *arg)
{
	if (!arg) {
		ioapic_is_disabled = false;
		return 0;
	}
	if (strcmp("debug", arg) == 0) {
		apic_verbosity = APIC_DEBUG;
	} else if (strcmp("verbose", arg) == 0) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_extnmi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strncmp("all", arg, 3)) {
		apic_extnmi = APIC_EXTNMI_ALL;
	} else if (!strncmp("none", arg, 4)) {
		apic_extnmi = APIC_EXTNMI_NONE;
	} else if (!strncmp("bsp", arg, 3)) {
		apic_extnmi = APIC_EXTNMI_BSP;
	} else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", apic_set_extnmi);

static int __init setup_disableapic(char *)
{
	apic_is_disabled = true;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("disableapic", setup_disableapic);
__setup_param("nolapic", setup_nolapic, setup_disableapic, 1);

static int __init parse_lapic(char *arg)
{
	if (arg && !strncmp(arg, "notscdeadline", 13))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

// The local APIC timer with the power-management timer: the TSC is not to be trusted, as
// with "notsc".
static int __init apic_set_pmtimer(char *)
{
	mark_tsc_unstable("boot parameter notsc");
	return 1;
}
__setup("apicpmtimer", apic_set_pmtimer);

} // extern "C"
