// Stubs standing in for the steps of architecture set-up that are not built yet: the
// boot-parameter copies, the kernel's memory resources, the early-allocation area, the
// initial-archive location and the per-CPU areas. Each does nothing; architecture set-up
// replaces them with the real steps.
#include <orvex/types.h>
#include <asm/head64.h>

extern "C" {

// The early-allocation area is still untouched: nothing has been handed out of it.
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;

void setup_boot_cpu_phys_bits(void) {}
void copy_boot_params_settings(void) {}
void detect_efi_boot(void) {}
void early_reserve_memory(void) {}
void set_iomem_resource_end(void) {}
void parse_setup_data(void) {}
void apply_root_flags(void) {}
void fill_kernel_resources(void) {}
void x86_configure_nx(void) {}
void x86_report_nx(void) {}
void insert_kernel_resources(void) {}
void e820_add_kernel_range(void) {}
void trim_bios_range(void) {}
void reserve_brk(void) {}
void record_mmu_cr4_features(void) {}
void report_secure_boot_state(void) {}
void reserve_initrd(void) {}
void reserve_standard_io_resources(void) {}
void register_vga_screen(void) {}
void setup_per_cpu_areas(void) {}

// Defaults of the platform operation tables; they do nothing by definition and move to the
// tables' own file when those exist.
void x86_init_noop(void) {}
void x86_wallclock_init(void) {}

} // extern "C"
