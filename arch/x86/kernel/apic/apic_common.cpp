// The APIC driver: the one installed table of operations through which every register
// access, end of interrupt and IPI goes, the static calls that make those operations cost a
// direct call, the choice of a driver at MADT time and late, and the two memory-mapped
// drivers (physical flat and the no-op driver of a machine without APIC).
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/printk.h>
#include <orvex/panic.h>
#include <orvex/jiffies.h>
#include <orvex/smp.h>
#include <orvex/static_call.h>

extern "C" {

// Memory-mapped register access. Before the page is mapped, reads give 0 and writes are
// dropped, so that nothing early can fault on an unmapped page.
u32 native_apic_mem_read(u32 reg)
{
	if (!apic_mmio_base)
		return 0;
	return *(volatile u32 *)((char *)apic_mmio_base + reg);
}

void native_apic_mem_write(u32 reg, u32 v)
{
	if (apic_mmio_base)
		*(volatile u32 *)((char *)apic_mmio_base + reg) = v;
}

void native_apic_mem_eoi(void) { native_apic_mem_write(APIC_EOI, APIC_EOI_ACK); }

void apic_mem_wait_icr_idle(void)
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

// Bounded wait for an NMI, whose target may be wedged with interrupts off: up to 1,000
// reads 100 us apart; APIC_ICR_BUSY when the ICR never cleared (the caller sends anyway).
u32 apic_mem_wait_icr_idle_timeout(void)
{
	for (int cnt = 0; cnt < 1000; cnt++) {
		if (!(native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY))
			return 0;
		this_cpu_inc(irq_stat.icr_read_retry_count);
		__udelay(100);
	}
	return APIC_ICR_BUSY;
}

u64 native_apic_icr_read(void)
{
	u32 icr1 = native_apic_mem_read(APIC_ICR);
	u32 icr2 = native_apic_mem_read(APIC_ICR2);

	return (u64)icr2 << 32 | icr1;
}

void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags;

	local_irq_save(flags);
	native_apic_mem_write(APIC_ICR2, id << 24);
	native_apic_mem_write(APIC_ICR, low);
	local_irq_restore(flags);
}

// xAPIC IPIs; vector 2 goes as an NMI, whose ICR wait is bounded.
static u32 xapic_icr_low(int vector, u32 dest)
{
	return (u32)vector == APIC_DM_NMI_VECTOR ? dest | APIC_DM_NMI : dest | (u32)vector;
}

static void xapic_wait_icr(int vector)
{
	if ((u32)vector == APIC_DM_NMI_VECTOR)
		apic_mem_wait_icr_idle_timeout();
	else
		apic_mem_wait_icr_idle();
}

void __default_send_IPI_dest_field(unsigned int dest, int vector, unsigned int dest_mode)
{
	xapic_wait_icr(vector);
	native_apic_mem_write(APIC_ICR2, dest << 24);
	native_apic_mem_write(APIC_ICR, xapic_icr_low(vector, dest_mode));
}

static void xapic_send_shortcut(u32 shortcut, int vector)
{
	xapic_wait_icr(vector);
	native_apic_mem_write(APIC_ICR, xapic_icr_low(vector, shortcut | APIC_DEST_PHYSICAL));
}

void default_send_IPI_single_phys(int cpu, int vector)
{
	unsigned long flags;

	local_irq_save(flags);
	__default_send_IPI_dest_field(early_per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

void default_send_IPI_single(int cpu, int vector)
{
	__apic_send_IPI_mask(cpumask_of((unsigned int)cpu), vector);
}

static void xapic_send_mask(const struct cpumask *mask, int vector, bool skip_self)
{
	unsigned long flags;
	unsigned int cpu, self = smp_processor_id();

	local_irq_save(flags);
	for_each_cpu(cpu, mask) {
		if (skip_self && cpu == self)
			continue;
		__default_send_IPI_dest_field(early_per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
	xapic_send_mask(mask, vector, false);
}

void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
	xapic_send_mask(mask, vector, true);
}

void default_send_IPI_allbutself(int vector) { xapic_send_shortcut(APIC_DEST_ALLBUT, vector); }
void default_send_IPI_all(int vector) { xapic_send_shortcut(APIC_DEST_ALLINC, vector); }
void default_send_IPI_self(int vector) { xapic_send_shortcut(APIC_DEST_SELF, vector); }

u32 default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids && cpu_present(mps_cpu))
		return early_per_cpu(x86_cpu_to_apicid, mps_cpu);
	return BAD_APICID;
}

u32 apic_default_calc_apicid(unsigned int cpu) { return early_per_cpu(x86_cpu_to_apicid, cpu); }
u32 apic_flat_calc_apicid(unsigned int cpu) { return 1U << cpu; }

void default_init_apic_ldr(void)
{
	apic_write(APIC_DFR, 0xffffffffu);
	apic_write(APIC_LDR, (1U << smp_processor_id()) << 24);
}

static u32 flat_get_apic_id(u32 x) { return x >> 24; }
static int physflat_probe(void) { return 1; }
static int physflat_acpi_madt_oem_check(char *, char *) { return 1; }

struct apic apic_physflat = {
	.eoi = native_apic_mem_eoi,
	.native_eoi = native_apic_mem_eoi,
	.write = native_apic_mem_write,
	.read = native_apic_mem_read,
	.wait_icr_idle = apic_mem_wait_icr_idle,
	.safe_wait_icr_idle = apic_mem_wait_icr_idle_timeout,
	.send_IPI = default_send_IPI_single_phys,
	.send_IPI_mask = default_send_IPI_mask_sequence_phys,
	.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_phys,
	.send_IPI_allbutself = default_send_IPI_allbutself,
	.send_IPI_all = default_send_IPI_all,
	.send_IPI_self = default_send_IPI_self,
	.disable_esr = 0,
	.dest_mode_logical = 0,
	.x2apic_set_max_apicid = 0,
	.nmi_to_offline_cpu = 1,
	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.max_apic_id = 0xfe,
	.probe = physflat_probe,
	.acpi_madt_oem_check = physflat_acpi_madt_oem_check,
	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = flat_get_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "physical flat",
};

// The no-op driver: for a machine without a usable APIC. Register access through it is a
// misuse when the processor has an APIC that is not disabled.
static bool noop_misused(void) { return boot_cpu_has(X86_FEATURE_APIC) && !apic_is_disabled; }
static void noop_send_IPI(int, int) {}
static void noop_send_IPI_mask(const struct cpumask *, int) {}
static void noop_send_IPI_vector(int) {}
static void noop_apic_eoi(void) {}
static void noop_apic_write(u32, u32) { WARN_ON_ONCE(noop_misused()); }
static u32 noop_apic_read(u32)
{
	WARN_ON_ONCE(noop_misused());
	return 0;
}
static u64 noop_apic_icr_read(void) { return 0; }
static void noop_apic_icr_write(u32, u32) {}
static u32 noop_get_apic_id(u32) { return 0; }
static int noop_wakeup_secondary_cpu(u32, unsigned long) { return -1; }

struct apic apic_noop = {
	.eoi = noop_apic_eoi,
	.native_eoi = nullptr,
	.write = noop_apic_write,
	.read = noop_apic_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,
	.send_IPI = noop_send_IPI,
	.send_IPI_mask = noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask,
	.send_IPI_allbutself = noop_send_IPI_vector,
	.send_IPI_all = noop_send_IPI_vector,
	.send_IPI_self = noop_send_IPI_vector,
	.disable_esr = 0,
	.dest_mode_logical = 1,
	.x2apic_set_max_apicid = 0,
	.nmi_to_offline_cpu = 0,
	.calc_dest_apicid = apic_flat_calc_apicid,
	.icr_read = noop_apic_icr_read,
	.icr_write = noop_apic_icr_write,
	.max_apic_id = 0xfe,
	.probe = nullptr,
	.acpi_madt_oem_check = nullptr,
	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = noop_get_apic_id,
	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "noop",
};

struct apic *apic = &apic_physflat;
struct apic_override __x86_apic_override;

// The drivers in the order they are asked.
static struct apic *const apic_drivers[] = {
	&apic_x2apic_phys,
	&apic_x2apic_cluster,
	&apic_physflat,
};

} // extern "C"

DEFINE_STATIC_CALL(apic_call_eoi, native_apic_mem_eoi);
DEFINE_STATIC_CALL(apic_call_native_eoi, native_apic_mem_eoi);
DEFINE_STATIC_CALL(apic_call_write, native_apic_mem_write);
DEFINE_STATIC_CALL(apic_call_read, native_apic_mem_read);
DEFINE_STATIC_CALL(apic_call_send_IPI, default_send_IPI_single_phys);
DEFINE_STATIC_CALL(apic_call_send_IPI_mask, default_send_IPI_mask_sequence_phys);
DEFINE_STATIC_CALL(apic_call_send_IPI_mask_allbutself, default_send_IPI_mask_allbutself_phys);
DEFINE_STATIC_CALL(apic_call_send_IPI_allbutself, default_send_IPI_allbutself);
DEFINE_STATIC_CALL(apic_call_send_IPI_all, default_send_IPI_all);
DEFINE_STATIC_CALL(apic_call_send_IPI_self, default_send_IPI_self);
DEFINE_STATIC_CALL(apic_call_icr_read, native_apic_icr_read);
DEFINE_STATIC_CALL(apic_call_icr_write, native_apic_icr_write);
DEFINE_STATIC_CALL(apic_call_wait_icr_idle, apic_mem_wait_icr_idle);
DEFINE_STATIC_CALL_NULL(apic_call_wakeup_secondary_cpu, int(u32, unsigned long));
DEFINE_STATIC_CALL_NULL(apic_call_wakeup_secondary_cpu_64, int(u32, unsigned long));

// Before the static-call sites are collected only the key and the trampoline change; the
// sites are patched to the key's target when the table is built.
static void apic_retarget(struct static_call_key *key, void *tramp, void *func)
{
	if (static_call_initialized) {
		__static_call_update(key, tramp, func);
		return;
	}
	if (key->func == func)
		return;
	key->func = func;
	arch_static_call_transform(nullptr, tramp, func, false);
}

#define apic_update_callback(_cb)                                                          \
	apic_retarget(&STATIC_CALL_KEY(apic_call_##_cb), (void *)&STATIC_CALL_TRAMP(apic_call_##_cb), \
		      (void *)(decltype(&STATIC_CALL_TRAMP(apic_call_##_cb)))apic->_cb)

static void update_static_calls(void)
{
	apic_update_callback(eoi);
	apic_update_callback(native_eoi);
	apic_update_callback(write);
	apic_update_callback(read);
	apic_update_callback(send_IPI);
	apic_update_callback(send_IPI_mask);
	apic_update_callback(send_IPI_mask_allbutself);
	apic_update_callback(send_IPI_allbutself);
	apic_update_callback(send_IPI_all);
	apic_update_callback(send_IPI_self);
	apic_update_callback(icr_read);
	apic_update_callback(icr_write);
	apic_update_callback(wait_icr_idle);
	apic_update_callback(wakeup_secondary_cpu);
	apic_update_callback(wakeup_secondary_cpu_64);
}

#define apic_apply_override(_cb)                                                           \
	do {                                                                               \
		if (__x86_apic_override._cb)                                               \
			apic->_cb = __x86_apic_override._cb;                               \
	} while (0)

extern "C" {

u32 apic_read(u32 reg) { return static_call(apic_call_read)(reg); }
void apic_write(u32 reg, u32 val) { static_call(apic_call_write)(reg, val); }
void apic_eoi(void) { static_call(apic_call_eoi)(); }
u64 apic_icr_read(void) { return static_call(apic_call_icr_read)(); }
void apic_icr_write(u32 low, u32 high) { static_call(apic_call_icr_write)(low, high); }
void apic_wait_icr_idle(void) { static_call_cond(apic_call_wait_icr_idle)(); }
void apic_send_IPI_self(int vector) { static_call(apic_call_send_IPI_self)(vector); }
void __apic_send_IPI(int cpu, int vector) { static_call(apic_call_send_IPI)(cpu, vector); }
void __apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	static_call(apic_call_send_IPI_mask)(mask, vector);
}
void __apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	static_call(apic_call_send_IPI_mask_allbutself)(mask, vector);
}
void __apic_send_IPI_allbutself(int vector) { static_call(apic_call_send_IPI_allbutself)(vector); }
void __apic_send_IPI_all(int vector) { static_call(apic_call_send_IPI_all)(vector); }

void apic_send_self_ipi(unsigned int vector)
{
	apic_send_IPI_self((int)vector);
	apic_wait_icr_idle();
}

void apic_setup_apic_calls(void)
{
	// Paravirtual layers may replace eoi; the driver's own stays reachable.
	if (!apic->native_eoi)
		apic->native_eoi = apic->eoi;
	update_static_calls();
	pr_info("APIC: Static calls initialized\n");
}

void apic_install_driver(struct apic *driver)
{
	if (apic == driver)
		return;
	apic = driver;
	if (apic->x2apic_set_max_apicid)
		apic->max_apic_id = x2apic_max_apicid;
	if (!apic->native_eoi)
		apic->native_eoi = apic->eoi;

	apic_apply_override(eoi);
	apic_apply_override(native_eoi);
	apic_apply_override(write);
	apic_apply_override(read);
	apic_apply_override(send_IPI);
	apic_apply_override(send_IPI_mask);
	apic_apply_override(send_IPI_mask_allbutself);
	apic_apply_override(send_IPI_allbutself);
	apic_apply_override(send_IPI_all);
	apic_apply_override(send_IPI_self);
	apic_apply_override(icr_read);
	apic_apply_override(icr_write);
	apic_apply_override(wakeup_secondary_cpu);
	apic_apply_override(wakeup_secondary_cpu_64);

	update_static_calls();
	pr_info("APIC: Switched APIC routing to: %s\n", driver->name);
}

int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (struct apic *drv : apic_drivers) {
		if (drv->acpi_madt_oem_check && drv->acpi_madt_oem_check(oem_id, oem_table_id)) {
			apic_install_driver(drv);
			return 1;
		}
	}
	return 0;
}

void x86_64_probe_apic(void)
{
	enable_IR_x2apic();
	for (struct apic *drv : apic_drivers) {
		if (drv->probe && drv->probe()) {
			apic_install_driver(drv);
			break;
		}
	}
}

void x2apic_set_max_apicid(u32 apicid)
{
	x2apic_max_apicid = apicid;
	if (apic->x2apic_set_max_apicid)
		apic->max_apic_id = apicid;
}

} // extern "C"
