// The x2APIC: its MSR register interface, the physical and the cluster drivers with the
// cluster bookkeeping, and the policy that turns the interface on or off.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/x86_init.h>
#include <acpi/acpixf.h>
#include <acpi/actbl.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/panic.h>
#include <orvex/jiffies.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/start_kernel.h>


extern "C" {

int x2apic_state;
int x2apic_phys;
u32 x2apic_max_apicid = 0xffffffffu;
bool virt_ext_dest_id;
u32 *x86_cpu_to_logical_apicid;

static u64 native_msr_read(u32 msr) { return rdmsrq(msr); }
static void native_msr_write(u32 msr, u64 val) { wrmsrq(msr, val); }

struct apic_msr_ops x2apic_msr = {
	.read = native_msr_read,
	.write = native_msr_write,
};

// Registers that are absent or read-only in x2APIC mode: the destination format reads as
// flat, and writes to the ID, version, logical destination and format are dropped.
u32 native_apic_msr_read(u32 reg)
{
	if (reg == APIC_DFR)
		return 0xffffffffu;
	return (u32)x2apic_msr.read(APIC_BASE_MSR + (reg >> 4));
}

void native_apic_msr_write(u32 reg, u32 v)
{
	if (reg == APIC_DFR || reg == APIC_ID || reg == APIC_LDR || reg == APIC_LVR)
		return;
	x2apic_msr.write(APIC_BASE_MSR + (reg >> 4), v);
}

void native_apic_msr_eoi(void) { x2apic_msr.write(APIC_BASE_MSR + (APIC_EOI >> 4), APIC_EOI_ACK); }

u64 native_x2apic_icr_read(void) { return x2apic_msr.read(APIC_BASE_MSR + (APIC_ICR >> 4)); }

void native_x2apic_icr_write(u32 low, u32 id)
{
	x2apic_msr.write(APIC_BASE_MSR + (APIC_ICR >> 4), (u64)id << 32 | low);
}

// The ICR MSR write is not ordered with earlier memory writes.
static inline void weak_wrmsr_fence(void) { asm volatile("mfence; lfence" ::: "memory"); }

void __x2apic_send_IPI_dest(unsigned int apicid, int vector, unsigned int dest)
{
	u32 low = (u32)vector == APIC_DM_NMI_VECTOR ? dest | APIC_DM_NMI : dest | (u32)vector;

	native_x2apic_icr_write(low, apicid);
}

static void __x2apic_send_IPI_shorthand(int vector, u32 which)
{
	u32 low = (u32)vector == APIC_DM_NMI_VECTOR ? which | APIC_DM_NMI : which | (u32)vector;

	native_x2apic_icr_write(low, 0);
}

static void x2apic_send_IPI(int cpu, int vector)
{
	weak_wrmsr_fence();
	__x2apic_send_IPI_dest(early_per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
}

static void __x2apic_phys_send_IPI_mask(const struct cpumask *mask, int vector, bool skip_self)
{
	unsigned long flags;
	unsigned int cpu, self;

	weak_wrmsr_fence();
	local_irq_save(flags);
	self = smp_processor_id();
	for_each_cpu(cpu, mask) {
		if (skip_self && cpu == self)
			continue;
		__x2apic_send_IPI_dest(early_per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

static void x2apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	__x2apic_phys_send_IPI_mask(mask, vector, false);
}

static void x2apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	__x2apic_phys_send_IPI_mask(mask, vector, true);
}

static void x2apic_send_IPI_allbutself(int vector)
{
	weak_wrmsr_fence();
	__x2apic_send_IPI_shorthand(vector, APIC_DEST_ALLBUT);
}

static void x2apic_send_IPI_all(int vector)
{
	weak_wrmsr_fence();
	__x2apic_send_IPI_shorthand(vector, APIC_DEST_ALLINC);
}

static void x2apic_send_IPI_self(int vector) { native_apic_msr_write(APIC_SELF_IPI, (u32)vector); }

static u32 x2apic_get_apic_id(u32 id) { return id; }

// The x2APIC interface is on in hardware (bit 10 of the APIC base, read with fault protection).
bool x2apic_enabled(void)
{
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return false;
	if (rdmsrq_safe(MSR_IA32_APICBASE, &msr))
		return false;
	return msr & X2APIC_ENABLE;
}

// Firmware from FADT revision 3 on can demand physical destination mode (flag bit 19).
bool x2apic_fadt_phys(void)
{
	if (acpi_gbl_FADT.header.revision > 2 && (acpi_gbl_FADT.flags & ACPI_FADT_APIC_PHYSICAL)) {
		pr_debug("System requires x2apic physical mode\n");
		return true;
	}
	return false;
}

static int x2apic_phys_acpi_madt_oem_check(char *, char *)
{
	if (!x2apic_enabled())
		return 0;
	return x2apic_phys || x2apic_fadt_phys();
}

static int x2apic_phys_probe(void)
{
	if (!x2apic_mode)
		return 0;
	if (x2apic_phys || x2apic_fadt_phys())
		return 1;
	return apic == &apic_x2apic_phys;
}

struct apic apic_x2apic_phys = {
	.eoi = native_apic_msr_eoi,
	.native_eoi = native_apic_msr_eoi,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,
	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_mask_allbutself,
	.send_IPI_allbutself = x2apic_send_IPI_allbutself,
	.send_IPI_all = x2apic_send_IPI_all,
	.send_IPI_self = x2apic_send_IPI_self,
	.disable_esr = 0,
	.dest_mode_logical = 0,
	.x2apic_set_max_apicid = 1,
	.nmi_to_offline_cpu = 1,
	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.max_apic_id = 0xffffffffu,
	.probe = x2apic_phys_probe,
	.acpi_madt_oem_check = x2apic_phys_acpi_madt_oem_check,
	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = x2apic_get_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "physical x2apic",
};

// Cluster mode: a logical ID is cluster << 16 | 1 << position, with cluster = ID >> 4.
DEFINE_PER_CPU(struct cpumask *, cluster_masks);
DEFINE_PER_CPU(struct cpumask, ipi_mask);

static void x2apic_send_IPI_cluster(int cpu, int vector)
{
	weak_wrmsr_fence();
	__x2apic_send_IPI_dest(x86_cpu_to_logical_apicid[cpu], vector, APIC_DEST_LOGICAL);
}

static void __x2apic_send_IPI_mask(const struct cpumask *mask, int vector, bool skip_self)
{
	unsigned long flags;
	unsigned int cpu, clustercpu;

	weak_wrmsr_fence();
	local_irq_save(flags);
	struct cpumask *tmpmsk = this_cpu_ptr(&ipi_mask);
	cpumask_copy(tmpmsk, mask);
	if (skip_self)
		cpumask_clear_cpu(smp_processor_id(), tmpmsk);

	for_each_cpu(cpu, tmpmsk) {
		struct cpumask *cmsk = per_cpu(cluster_masks, cpu);
		u32 dest = 0;

		for_each_cpu_and(clustercpu, tmpmsk, cmsk)
			dest |= x86_cpu_to_logical_apicid[clustercpu];
		if (!dest)
			continue;
		__x2apic_send_IPI_dest(dest, vector, APIC_DEST_LOGICAL);
		cpumask_andnot(tmpmsk, tmpmsk, cmsk);
	}
	local_irq_restore(flags);
}

static void x2apic_send_IPI_cluster_mask(const struct cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, false);
}

static void x2apic_send_IPI_cluster_mask_allbutself(const struct cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, true);
}

static u32 x2apic_calc_apicid(unsigned int cpu) { return x86_cpu_to_logical_apicid[cpu]; }

void init_x2apic_ldr(void)
{
	struct cpumask *cmsk = this_cpu_read(cluster_masks);

	BUG_ON(!cmsk);
	cpumask_set_cpu(smp_processor_id(), cmsk);
}

static int alloc_clustermask(unsigned int cpu, u32 cluster, int node)
{
	struct cpumask *cmsk = nullptr;
	unsigned int cpu_i;

	(void)node;
	if (per_cpu(cluster_masks, cpu))
		return 0;

	// A hot-plugged processor joins the mask its present siblings already share.
	if (system_state > SYSTEM_FREEING_INITMEM) {
		for_each_possible_cpu(cpu_i) {
			u32 apicid = apic->cpu_present_to_apicid((int)cpu_i);

			if (apicid == BAD_APICID || cpu_i == cpu || (apicid >> 4) != cluster)
				continue;
			cmsk = per_cpu(cluster_masks, cpu_i);
			if (cmsk)
				break;
		}
		if (cmsk) {
			per_cpu(cluster_masks, cpu) = cmsk;
			return 0;
		}
	}

	cmsk = (struct cpumask *)kzalloc(sizeof(*cmsk), GFP_KERNEL);
	if (!cmsk)
		return -ENOMEM;
	per_cpu(cluster_masks, cpu) = cmsk;

	// Siblings present at boot get the same mask.
	for_each_present_cpu(cpu_i) {
		u32 apicid = apic->cpu_present_to_apicid((int)cpu_i);

		if (apicid == BAD_APICID || cpu_i == cpu || (apicid >> 4) != cluster)
			continue;
		if (WARN_ON_ONCE(per_cpu(cluster_masks, cpu_i) == cmsk))
			continue;
		BUG_ON(per_cpu(cluster_masks, cpu_i));
		per_cpu(cluster_masks, cpu_i) = cmsk;
	}
	return 0;
}

int x2apic_prepare_cpu(unsigned int cpu)
{
	u32 phys_apicid = apic->cpu_present_to_apicid((int)cpu);
	u32 cluster = phys_apicid >> 4;
	u32 logical_apicid = (cluster << 16) | (1U << (phys_apicid & 0xf));

	x86_cpu_to_logical_apicid[cpu] = logical_apicid;
	if (alloc_clustermask(cpu, cluster, -1) < 0)
		return -ENOMEM;
	cpumask_clear(&per_cpu(ipi_mask, cpu));
	return 0;
}

int x2apic_dead_cpu(unsigned int cpu)
{
	struct cpumask *cmsk = per_cpu(cluster_masks, cpu);

	if (cmsk)
		cpumask_clear_cpu(cpu, cmsk);
	return 0;
}

int x2apic_cluster_probe(void)
{
	unsigned int slots = nr_cpu_ids > 16 ? nr_cpu_ids : 16;

	if (!x2apic_mode)
		return 0;
	x86_cpu_to_logical_apicid = (u32 *)kcalloc(slots, sizeof(u32), GFP_KERNEL);
	if (!x86_cpu_to_logical_apicid)
		return 0;
	if (cpuhp_setup_state(CPUHP_X2APIC_PREPARE, "x86/x2apic:prepare", x2apic_prepare_cpu,
			      x2apic_dead_cpu) < 0) {
		pr_err("Failed to register X2APIC_PREPARE\n");
		kfree(x86_cpu_to_logical_apicid);
		x86_cpu_to_logical_apicid = nullptr;
		return 0;
	}
	init_x2apic_ldr();
	return 1;
}

static int x2apic_cluster_acpi_madt_oem_check(char *, char *) { return x2apic_enabled(); }

struct apic apic_x2apic_cluster = {
	.eoi = native_apic_msr_eoi,
	.native_eoi = native_apic_msr_eoi,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,
	.send_IPI = x2apic_send_IPI_cluster,
	.send_IPI_mask = x2apic_send_IPI_cluster_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_cluster_mask_allbutself,
	.send_IPI_allbutself = x2apic_send_IPI_allbutself,
	.send_IPI_all = x2apic_send_IPI_all,
	.send_IPI_self = x2apic_send_IPI_self,
	.disable_esr = 0,
	.dest_mode_logical = 1,
	.x2apic_set_max_apicid = 1,
	.nmi_to_offline_cpu = 1,
	.calc_dest_apicid = x2apic_calc_apicid,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.max_apic_id = 0xffffffffu,
	.probe = x2apic_cluster_probe,
	.acpi_madt_oem_check = x2apic_cluster_acpi_madt_oem_check,
	.init_apic_ldr = init_x2apic_ldr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = x2apic_get_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "cluster x2apic",
};

// Enabling and disabling at the hardware level.
bool x2apic_hw_locked(void)
{
	u64 xapic_disable;

	if (!(x86_read_arch_cap_msr() & (1ULL << 21)))
		return false;
	if (rdmsrq_safe(MSR_IA32_XAPIC_DISABLE_STATUS, &xapic_disable))
		return false;
	return xapic_disable & 1;
}

void __x2apic_disable(void)
{
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	msr = rdmsrq(MSR_IA32_APICBASE);
	if (!(msr & X2APIC_ENABLE))
		return;
	// The architecture wants the APIC disabled on the way back from x2APIC to xAPIC.
	wrmsrq(MSR_IA32_APICBASE, msr & ~(u64)(X2APIC_ENABLE | APIC_BASE_ENABLE));
	wrmsrq(MSR_IA32_APICBASE, msr & ~(u64)X2APIC_ENABLE);
	pr_info_once("x2apic disabled\n");
}

void __x2apic_enable(void)
{
	u64 msr = rdmsrq(MSR_IA32_APICBASE);

	if (msr & X2APIC_ENABLE)
		return;
	wrmsrq(MSR_IA32_APICBASE, msr | X2APIC_ENABLE);
	pr_info_once("x2apic enabled\n");
}

void apic_read_boot_cpu_id(bool x2apic)
{
	u32 apic_id, apic_version;

	if (x2apic) {
		apic_id = (u32)rdmsrq(APIC_BASE_MSR + (APIC_ID >> 4));
		apic_version = (u32)rdmsrq(APIC_BASE_MSR + (APIC_LVR >> 4));
	} else {
		apic_id = apic->get_apic_id(apic_read(APIC_ID));
		apic_version = apic_read(APIC_LVR);
	}
	boot_cpu_physical_apicid = apic_id;
	boot_cpu_apic_version = (u8)apic_version;
	topology_register_boot_apic(apic_id);
}

void check_x2apic(void)
{
	if (x2apic_enabled()) {
		pr_info("x2apic: enabled by BIOS, switching to x2apic ops\n");
		x2apic_mode = 1;
		x2apic_state = x2apic_hw_locked() ? X2APIC_ON_LOCKED : X2APIC_ON;
		apic_read_boot_cpu_id(true);
	} else if (!boot_cpu_has(X86_FEATURE_X2APIC)) {
		x2apic_state = X2APIC_DISABLED;
	}
}

void x2apic_setup(void)
{
	if (x2apic_state == X2APIC_ON_LOCKED) {
		__x2apic_enable();
		return;
	}
	if (x2apic_hw_locked()) {
		pr_warn("x2apic lock mismatch between BSP and AP.\n");
		return;
	}
	if (x2apic_state == X2APIC_ON)
		__x2apic_enable();
	else if (boot_cpu_has(X86_FEATURE_APIC))
		__x2apic_disable();
}

static void x2apic_disable(void)
{
	u32 x2apic_id;

	if (x2apic_state < X2APIC_ON)
		return;
	x2apic_id = (u32)rdmsrq(APIC_BASE_MSR + (APIC_ID >> 4));
	if (x2apic_id >= 255)
		panic("Cannot disable x2apic, id: %08x\n", x2apic_id);
	if (x2apic_hw_locked()) {
		pr_warn("Cannot disable locked x2apic, id: %08x\n", x2apic_id);
		return;
	}
	__x2apic_disable();
	x2apic_mode = 0;
	x2apic_state = X2APIC_DISABLED;
	apic_set_fixmap(false);
}

static void try_to_enable_x2apic(void)
{
	// No interrupt remapping here: the x2APIC is usable only when the hypervisor says so.
	if (!x86_init.hyper.x2apic_available()) {
		pr_info("x2apic: IRQ remapping doesn't support X2APIC mode\n");
		x2apic_disable();
		return;
	}
	u32 apic_limit = 255;
	if (x86_init.hyper.msi_ext_dest_id()) {
		virt_ext_dest_id = true;
		apic_limit = 32767;
	}
	x2apic_set_max_apicid(apic_limit);
	// Without remapping every processor must be addressed physically.
	x2apic_phys = 1;
	if (x2apic_state == X2APIC_OFF) {
		x2apic_mode = 1;
		x2apic_state = X2APIC_ON;
		__x2apic_enable();
	}
}

void enable_IR_x2apic(void)
{
	unsigned long flags;
	int ret;

	if (ioapic_is_disabled) {
		pr_info("Not enabling interrupt remapping due to skipped IO-APIC setup\n");
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return;
	ret = save_ioapic_entries();
	if (ret) {
		pr_info("Saving IO-APIC state failed: %d\n", ret);
		return;
	}
	local_irq_save(flags);
	legacy_pic->mask_all();
	mask_ioapic_entries();
	if (x2apic_state != X2APIC_DISABLED)
		try_to_enable_x2apic();
	restore_ioapic_entries();
	legacy_pic->restore_mask();
	local_irq_restore(flags);
}

static int __init setup_nox2apic(char *)
{
	if (x2apic_enabled()) {
		u32 apicid = (u32)rdmsrq(APIC_BASE_MSR + (APIC_ID >> 4));

		if (apicid >= 255) {
			pr_warn("Apicid: %08x, cannot enforce nox2apic\n", apicid);
			return 0;
		}
		if (x2apic_hw_locked()) {
			pr_warn("APIC locked in x2apic mode, can't disable\n");
			return 0;
		}
		pr_warn("x2apic already enabled.\n");
		__x2apic_disable();
	}
	setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = 0;
	return 0;
}
early_param("nox2apic", setup_nox2apic);

static int __init set_x2apic_phys_mode(char *)
{
	x2apic_phys = 1;
	return 0;
}
early_param("x2apic_phys", set_x2apic_phys_mode);

} // extern "C"
