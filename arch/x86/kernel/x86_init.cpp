// The platform operation tables with their native defaults, and the no-op helpers that fill
// the empty slots. A platform detector overrides slots before the step that uses them.
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/memtype.h>
#include <asm/apic_timer.h>
#include <asm/mc146818rtc.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <orvex/init.h>

extern "C" {

// Defaults that live with their own subsystems.
void probe_roms(void);
void reserve_standard_io_resources(void);
const char *e820__memory_setup_default(void);
void dmi_setup(void);
void mpparse_find_mptable(void);
void mpparse_parse_early_smp_config(void);
void mpparse_parse_smp_config(void);
void default_banner(void);
void paging_init(void);
void x86_wallclock_init(void);
void reserve_real_mode(void);
void init_real_mode(void);

void x86_init_noop(void) {}
void x86_init_uint_noop(unsigned int) {}
bool bool_x86_init_noop(void) { return false; }
void x86_op_int_noop(int) {}
int iommu_init_noop(void) { return 0; }
void iommu_shutdown_noop(void) {}
void default_nmi_init(void) {}
bool is_private_mmio_noop(u64) { return false; }

namespace {
int enc_status_change_prepare_noop(unsigned long, int, bool) { return 0; }
int enc_status_change_finish_noop(unsigned long, int, bool) { return 0; }
bool enc_tlb_flush_required_noop(bool) { return false; }
bool enc_cache_flush_required_noop(void) { return false; }
void enc_kexec_noop(void) {}
} // namespace

unsigned char default_get_nmi_reason(void)
{
	return inb(NMI_REASON_PORT);
}

struct x86_init_ops x86_init __initdata = {
	.irqs = {
		.pre_vector_init = init_ISA_irqs,
		.intr_init = native_init_IRQ,
		.intr_mode_select = apic_intr_mode_select,
		.intr_mode_init = apic_intr_mode_init,
		.create_pci_msi_domain = native_create_pci_msi_domain,
	},
	.resources = {
		.probe_roms = probe_roms,
		.reserve_resources = reserve_standard_io_resources,
		.memory_setup = e820__memory_setup_default,
		.dmi_setup = dmi_setup,
	},
	.mpparse = {
		.setup_ioapic_ids = x86_init_noop,
		.find_mptable = mpparse_find_mptable,
		.early_parse_smp_cfg = mpparse_parse_early_smp_config,
		.parse_smp_cfg = mpparse_parse_smp_config,
	},
	.oem = {
		.arch_setup = x86_init_noop,
		.banner = default_banner,
	},
	.paging = {
		.pagetable_init = paging_init,
	},
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_wallclock_init,
	},
	.iommu = {
		.iommu_init = iommu_init_noop,
	},
	.hyper = {
		.init_platform = x86_init_noop,
		.guest_late_init = x86_init_noop,
		.x2apic_available = bool_x86_init_noop,
		.msi_ext_dest_id = bool_x86_init_noop,
		.init_mem_mapping = x86_init_noop,
		.init_after_bootmem = x86_init_noop,
	},
	.acpi = {
		.set_root_pointer = x86_default_set_root_pointer,
		.get_root_pointer = x86_default_get_root_pointer,
		.reduced_hw_early_init = acpi_generic_reduced_hw_init,
	},
};

struct x86_cpuinit_ops x86_cpuinit = {
	.setup_percpu_clockev = setup_secondary_APIC_clock,
	.early_percpu_clock_init = x86_init_noop,
	.fixup_cpu_id = nullptr,
	.parallel_bringup = true,
};

struct x86_platform_ops x86_platform __ro_after_init = {
	.iommu_shutdown = iommu_shutdown_noop,
	.is_untracked_pat_range = is_ISA_range,
	.nmi_init = default_nmi_init,
	.get_nmi_reason = default_get_nmi_reason,
	.apic_post_init = nullptr,
	.legacy = {},
	.set_legacy_features = nullptr,
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_cmos_time,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
	.realmode_reserve = reserve_real_mode,
	.realmode_init = init_real_mode,
	.hyper = {
		.pin_vcpu = x86_op_int_noop,
		.is_private_mmio = is_private_mmio_noop,
	},
	.guest = {
		.enc_status_change_prepare = enc_status_change_prepare_noop,
		.enc_status_change_finish = enc_status_change_finish_noop,
		.enc_tlb_flush_required = enc_tlb_flush_required_noop,
		.enc_cache_flush_required = enc_cache_flush_required_noop,
		.enc_kexec_begin = enc_kexec_noop,
		.enc_kexec_finish = enc_kexec_noop,
	},
};

} // extern "C"
