// Architecture set-up: turns the copied boot-parameter block and the firmware tables into the
// system's view of the machine, in a fixed order, and runs the early parameters.
#include <orvex/config.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/types.h>
#include <testing/ktest/ktest.h>
#include <asm/head64.h>
#include <asm/setup.h>

// Services of the other subsystems, in the order set-up calls them. Until a subsystem is built
// its entries are stubs (the *_stubs.cpp files beside its code); each declaration moves to the
// subsystem's own header when the real code replaces the stub. The platform hooks of x86_init
// and x86_platform are called through their default functions until the platform tables
// exist.
__BEGIN_DECLS
// Steps of this set-up that wait for the boot-parameter, E820 and resource code.
void setup_boot_cpu_phys_bits(void);
void copy_boot_params_settings(void);
void detect_efi_boot(void);
void early_reserve_memory(void);
void set_iomem_resource_end(void);
void parse_setup_data(void);
void apply_root_flags(void);
void fill_kernel_resources(void);
void x86_configure_nx(void);
void x86_report_nx(void);
void insert_kernel_resources(void);
void e820_add_kernel_range(void);
void trim_bios_range(void);
void reserve_brk(void);
void record_mmu_cr4_features(void);
void report_secure_boot_state(void);
void reserve_initrd(void);
void reserve_standard_io_resources(void);
void register_vga_screen(void);
void x86_init_noop(void);
void x86_wallclock_init(void);
extern unsigned long _brk_end;
extern bool apic_is_disabled;
// Descriptor table, processor identification and features.
void idt_setup_early_traps(void);
void early_cpu_init(void);
void init_hypervisor_platform(void);
void cache_bp_init(void);
void setup_clear_cpu_cap(unsigned int bit);
void cpu_init_replace_early_idt(void);
void topology_apply_cmdline_limits_early(void);
void topology_init_possible_cpus(void);
// Static keys and static calls.
void jump_label_init(void);
int static_call_init(void);
// x86 memory management.
void early_ioremap_init(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
void kernel_randomize_memory(void);
void early_alloc_pgt_buf(void);
void cleanup_highmap(void);
void mem_encrypt_setup_arch(void);
void init_mem_mapping(void);
unsigned long get_max_mapped(void);
void initmem_init(void);
void paging_init(void);
// Boot memory and the memory model.
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);
bool movable_node_is_enabled(void);
void memblock_set_bottom_up(bool enable);
void memblock_set_current_limit(phys_addr_t limit);
extern unsigned long max_pfn, max_low_pfn, max_possible_pfn;
extern void *high_memory;
// E820 memory map.
void e820__memory_setup(void);
void e820__reserve_setup_data(void);
void e820__finish_early_params(void);
unsigned long e820__end_of_ram_pfn(void);
unsigned long e820__end_of_low_ram_pfn(void);
void e820__memblock_setup(void);
void e820__reserve_resources(void);
void e820__register_nosave_regions(unsigned long limit_pfn);
void e820__setup_pci_gap(void);
// EFI and the firmware tables.
bool efi_enabled(int feature);
void efi_memblock_x86_reserve_range(void);
void efi_init(void);
void efi_find_mirror(void);
void efi_esrt_init(void);
void efi_reserve_boot_services(void);
void efi_apply_memmap_quirks(void);
void dmi_setup(void);
int acpi_mps_check(void);
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
void mpparse_find_mptable(void);
void e820__memblock_alloc_reserved_mpc_new(void);
void mpparse_parse_early_smp_config(void);
void mpparse_parse_smp_config(void);
// Platform quirks, BIOS areas and legacy settings.
void vsmp_init(void);
void early_platform_quirks(void);
void early_quirks(void);
void io_delay_init(void);
void probe_roms(void);
void setup_bios_corruption_check(void);
void reserve_real_mode(void);
// Local APIC and IO-APIC.
void apic_setup_apic_calls(void);
void check_x2apic(void);
void init_apic_mappings(void);
void io_apic_init_mappings(void);
// Time, the log, the vsyscall page and the thermal interrupt.
void tsc_early_init(void);
int register_refined_jiffies(long clock_tick_rate);
void setup_log_buf(int early);
void map_vsyscall(void);
void default_banner(void);
void therm_lvt_init(void);
__END_DECLS

// Temporary: the constants below come from the headers of their subsystems once those exist.
constexpr int EFI_BOOT = 0;
constexpr unsigned int X86_FEATURE_APIC = 9;
constexpr unsigned long ISA_END_ADDRESS = 0x100000;
constexpr unsigned long PIT_TICK_RATE = 1193182;

// The architecture's working copy of the command line, returned to start_kernel.
static char command_line[COMMAND_LINE_SIZE] __initdata;

extern "C" void __init setup_arch(char **cmdline_p)
{
	pr_info("Command line: %s\n", boot_command_line);
	setup_boot_cpu_phys_bits();

	strscpy(command_line, boot_command_line);
	*cmdline_p = command_line;

	idt_setup_early_traps();
	early_cpu_init();
	jump_label_init();
	static_call_init();
	early_ioremap_init();

	copy_boot_params_settings();
	detect_efi_boot();
	x86_init_noop(); // x86_init.oem.arch_setup
	early_reserve_memory();
	set_iomem_resource_end();

	e820__memory_setup();
	parse_setup_data();

	apply_root_flags();

	setup_initial_init_mm(_text, _etext, _edata, (void *)_brk_end);
	fill_kernel_resources();

	x86_configure_nx();

	parse_early_param();
	ktest_run_stage(KTEST_BOOT);

	if (efi_enabled(EFI_BOOT))
		efi_memblock_x86_reserve_range();
	if (movable_node_is_enabled())
		memblock_set_bottom_up(true);

	x86_report_nx();

	apic_setup_apic_calls();
	if (acpi_mps_check()) {
		apic_is_disabled = true;
		setup_clear_cpu_cap(X86_FEATURE_APIC);
	}

	e820__reserve_setup_data();
	e820__finish_early_params();

	if (efi_enabled(EFI_BOOT))
		efi_init();

	dmi_setup(); // x86_init.resources.dmi_setup
	init_hypervisor_platform();
	tsc_early_init();
	probe_roms(); // x86_init.resources.probe_roms

	insert_kernel_resources();
	e820_add_kernel_range();
	trim_bios_range();

	max_pfn = e820__end_of_ram_pfn();
	cache_bp_init();
	if (mtrr_trim_uncached_memory(max_pfn))
		max_pfn = e820__end_of_ram_pfn();
	max_possible_pfn = max_pfn;

	kernel_randomize_memory();
	check_x2apic();

	if (max_pfn > (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn = e820__end_of_low_ram_pfn();
	else
		max_low_pfn = max_pfn;
	high_memory = __va(max_pfn << PAGE_SHIFT);

	mpparse_find_mptable(); // x86_init.mpparse.find_mptable

	early_alloc_pgt_buf();
	reserve_brk();
	cleanup_highmap();

	memblock_set_current_limit(ISA_END_ADDRESS);
	e820__memblock_setup();

	mem_encrypt_setup_arch();
	efi_find_mirror();
	efi_esrt_init();
	efi_reserve_boot_services();
	e820__memblock_alloc_reserved_mpc_new();
	setup_bios_corruption_check();
	reserve_real_mode(); // x86_platform.realmode_reserve

	init_mem_mapping();
	cpu_init_replace_early_idt();
	record_mmu_cr4_features();
	memblock_set_current_limit(get_max_mapped());

	setup_log_buf(1);

	if (efi_enabled(EFI_BOOT))
		report_secure_boot_state();

	reserve_initrd();

	acpi_boot_table_init();
	vsmp_init();
	early_platform_quirks();
	io_delay_init();
	early_acpi_boot_init();
	mpparse_parse_early_smp_config(); // x86_init.mpparse.early_parse_smp_cfg

	initmem_init();
	paging_init(); // x86_init.paging.pagetable_init
	map_vsyscall();
	early_quirks();
	topology_apply_cmdline_limits_early();

	acpi_boot_init();
	mpparse_parse_smp_config(); // x86_init.mpparse.parse_smp_cfg
	init_apic_mappings();
	topology_init_possible_cpus();
	io_apic_init_mappings();

	x86_init_noop(); // x86_init.hyper.guest_late_init

	e820__reserve_resources();
	e820__register_nosave_regions(max_pfn);
	reserve_standard_io_resources(); // x86_init.resources.reserve_resources
	e820__setup_pci_gap();

	register_vga_screen();

	default_banner(); // x86_init.oem.banner
	x86_wallclock_init(); // x86_init.timers.wallclock_init
	therm_lvt_init();
	register_refined_jiffies(PIT_TICK_RATE);

	if (efi_enabled(EFI_BOOT))
		efi_apply_memmap_quirks();
}
