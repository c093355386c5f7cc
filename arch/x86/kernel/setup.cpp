// Architecture set-up: turns the copied boot-parameter block and the firmware tables into the
// system's view of the machine, in a fixed order, and runs the early parameters.
#include <orvex/config.h>
#include <orvex/early_ioremap.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/types.h>
#include <testing/ktest/ktest.h>
#include <asm/bios.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/head64.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/setup_data.h>
#include <orvex/random.h>
#include <asm/special_insns.h>
#include <asm/x86_init.h>

// Services of the other subsystems, in the order set-up calls them. Until a subsystem is built
// its entries are stubs (the *_stubs.cpp files beside its code); each declaration moves to the
// subsystem's own header when the real code replaces the stub. The platform hooks of x86_init
// and x86_platform are called through their default functions until the platform tables
// exist.
__BEGIN_DECLS
// Steps of this set-up that wait for the processor records, EFI, the resource tree and the
// VGA console (stubs in setup_stubs.cpp).
void detect_efi_boot(void);
void set_iomem_resource_end(void);
void fill_kernel_resources(void);
void insert_kernel_resources(void);
void register_vga_screen(void);
void parse_efi_setup(u64 phys_addr, u32 data_len);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
// Data of the root mount and the initial archive, set up here from the boot parameters.
extern dev_t ROOT_DEV;
extern int root_mountflags;
extern unsigned long initrd_start, initrd_end;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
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
int mtrr_trim_uncached_memory(unsigned long end_pfn);
void kernel_randomize_memory(void);
void early_alloc_pgt_buf(void);
void cleanup_highmap(void);
void mem_encrypt_setup_arch(void);
void init_mem_mapping(void);
unsigned long get_max_mapped(void);
void initmem_init(void);
// Boot memory and the memory model.
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);
bool movable_node_is_enabled(void);
extern void *high_memory;
// EFI and the firmware tables.
bool efi_enabled(int feature);
void efi_memblock_x86_reserve_range(void);
void efi_init(void);
void efi_find_mirror(void);
void efi_esrt_init(void);
void efi_reserve_boot_services(void);
void efi_apply_memmap_quirks(void);
int acpi_mps_check(void);
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
void e820__memblock_alloc_reserved_mpc_new(void);
// Platform quirks, BIOS areas and legacy settings.
void vsmp_init(void);
void early_platform_quirks(void);
void early_quirks(void);
void io_delay_init(void);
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
void therm_lvt_init(void);
__END_DECLS

// Temporary: the constants below come from the headers of their subsystems once those exist.
constexpr int EFI_BOOT = 0;
constexpr unsigned long PIT_TICK_RATE = 1193182;

// The architecture's working copy of the command line, returned to start_kernel.
static char command_line[COMMAND_LINE_SIZE] __initdata;

// Copies kept from the boot-parameter block.
struct edid_info {
	unsigned char dummy[128];
};

extern "C" {

struct screen_info screen_info;
struct edid_info edid_info;
unsigned long saved_video_mode;
unsigned int bootloader_type;
unsigned int bootloader_version;
// CR4 as set up on the boot processor, copied by the others.
unsigned long mmu_cr4_features;

// The early-allocation area at the end of the image: [_brk_start, _brk_end) has been handed
// out; _brk_start becomes 0 when set-up closes it.
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;

void *__init extend_brk(size_t size, size_t align)
{
	if (!_brk_start)
		panic("extend_brk: the early-allocation area is closed\n");
	if (!align || (align & (align - 1)))
		panic("extend_brk: alignment %zu is not a power of two\n", align);

	unsigned long start = ALIGN(_brk_end, (unsigned long)align);
	if (start < _brk_end || size > (unsigned long)__brk_limit - start)
		panic("extend_brk: %zu bytes exhaust the early-allocation area\n", size);
	_brk_end = start + size;
	memset((void *)start, 0, size);
	return (void *)start;
}

bool arch_cpu_is_hotpluggable(int cpu)
{
	return cpu > 0;
}

} // extern "C"

namespace {

constexpr u32 X86_CR4_PCIDE = 1U << 17;
constexpr int MS_RDONLY = 1;
constexpr u8 EFI_SECUREBOOT_MODE_DISABLED = 2;
constexpr u8 EFI_SECUREBOOT_MODE_ENABLED = 3;

// The processor's no-execute feature, read from CPUID until the processor records exist.
bool cpu_has_nx(void)
{
	u32 eax = 0x80000000, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	if (eax < 0x80000001)
		return false;
	eax = 0x80000001;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	return edx & (1U << 20);
}

u64 __init get_ramdisk_image(void)
{
	u64 ramdisk_image = boot_params.hdr.ramdisk_image;
	ramdisk_image |= (u64)boot_params.ext_ramdisk_image << 32;
	if (ramdisk_image == 0)
		ramdisk_image = phys_initrd_start;
	return ramdisk_image;
}

u64 __init get_ramdisk_size(void)
{
	u64 ramdisk_size = boot_params.hdr.ramdisk_size;
	ramdisk_size |= (u64)boot_params.ext_ramdisk_size << 32;
	if (ramdisk_size == 0)
		ramdisk_size = phys_initrd_size;
	return ramdisk_size;
}

void __init early_reserve_initrd(void)
{
	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_size = get_ramdisk_size();
	u64 ramdisk_end = ALIGN(ramdisk_image + ramdisk_size, PAGE_SIZE);

	// Only a loader that declares itself can have loaded an archive.
	if (!boot_params.hdr.type_of_loader || !ramdisk_image || !ramdisk_size)
		return;
	memblock_reserve(ramdisk_image, ramdisk_end - ramdisk_image);
}

// Every setup_data node (and the payload an indirect node names) stays reserved.
void __init memblock_x86_reserve_range_setup_data(void)
{
	// Returns false, ending the walk, when an indirect node cannot be read.
	auto reserve = [](const struct setup_data_node *node, void *) {
		memblock_reserve(node->pa, node->node_len);
		if (node->type != (u32)SETUP_INDIRECT)
			return true;
		struct setup_indirect indirect;
		if (!setup_data_read_indirect("setup", node, &indirect))
			return false;
		if (indirect.type != (u32)SETUP_INDIRECT)
			memblock_reserve(indirect.addr, indirect.len);
		return true;
	};
	setup_data_walk("setup", reserve, nullptr);
}

// Pages that Sandy Bridge integrated graphics cannot use; the firmware does not always say.
void __init trim_snb_memory(void)
{
	static const u16 snb_ids[] = { 0x0102, 0x0112, 0x0122, 0x0106, 0x0116, 0x0126, 0x010a };
	static const u64 bad_pages[] = { 0x20050000, 0x20110000, 0x20130000, 0x20138000,
					 0x40004000 };

	// Type-1 configuration access always works this early on the machines supported.
	if (read_pci_config_16(0, 2, 0, 0) != 0x8086)
		return;
	u16 device = read_pci_config_16(0, 2, 0, 2);
	bool match = false;
	for (u16 id : snb_ids)
		match |= device == id;
	if (!match)
		return;

	pr_debug("reserving inaccessible SNB gfx pages\n");
	for (u64 page : bad_pages)
		if (memblock_reserve(page, PAGE_SIZE))
			pr_warn("failed to reserve 0x%08lx\n", (unsigned long)page);
}

void __init add_early_ima_buffer(u64 phys_addr)
{
	struct ima_setup_data {
		u64 addr;
		u64 size;
	} __packed;

	auto *data = (struct ima_setup_data *)early_memremap(phys_addr + sizeof(struct setup_data),
							     sizeof(struct ima_setup_data));
	if (!data) {
		pr_warn("setup: failed to memremap ima_setup_data entry\n");
		return;
	}
	if (data->size)
		memblock_reserve(data->addr, data->size);
	early_memunmap(data, sizeof(*data));
}

void __init relocate_initrd(u64 ramdisk_image, u64 ramdisk_size)
{
	u64 area_size = ALIGN(ramdisk_size, PAGE_SIZE);
	u64 relocated = memblock_phys_alloc_range(area_size, PAGE_SIZE, 0, get_max_mapped());
	if (!relocated)
		panic("Cannot find place for new RAMDISK of size %lld\n", (long long)ramdisk_size);

	initrd_start = (unsigned long)__va(relocated);
	initrd_end = initrd_start + ramdisk_size;
	pr_info("Allocated new RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)relocated,
		(unsigned long long)(relocated + ramdisk_size - 1));

	copy_from_early_mem((void *)initrd_start, ramdisk_image, ramdisk_size);

	pr_info("Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
		(unsigned long long)ramdisk_image,
		(unsigned long long)(ramdisk_image + ramdisk_size - 1),
		(unsigned long long)relocated, (unsigned long long)(relocated + ramdisk_size - 1));
}

} // namespace

extern "C" {

void __init copy_boot_params_settings(void)
{
	u16 root_dev = boot_params.hdr.root_dev;
	ROOT_DEV = ((dev_t)(root_dev >> 8) << 20) | (root_dev & 0xff);
	screen_info = boot_params.screen_info;
	memcpy(&edid_info, boot_params.edid_info, sizeof(edid_info));
	saved_video_mode = boot_params.hdr.vid_mode;

	bootloader_type = boot_params.hdr.type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (boot_params.hdr.ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= (unsigned int)boot_params.hdr.ext_loader_ver << 4;
}

void __init early_reserve_memory(void)
{
	// The image up to the early-allocation area, which is reserved when set-up closes it.
	memblock_reserve(__pa_symbol(_text),
			 (unsigned long)__brk_base - (unsigned long)_text);
	// The first 64 KiB: firmware data and the real-mode interrupt table live there.
	memblock_reserve(0, 0x10000);
	early_reserve_initrd();
	memblock_x86_reserve_range_setup_data();
	reserve_bios_regions();
	trim_snb_memory();
}

void __init parse_setup_data(void)
{
	auto parse = [](const struct setup_data_node *node, void *) {
		switch (node->type) {
		case SETUP_E820_EXT:
			e820__memory_setup_extended(node->pa, node->node_len);
			break;
		case SETUP_EFI:
			parse_efi_setup(node->pa, node->node_len);
			break;
		case SETUP_IMA:
			add_early_ima_buffer(node->pa);
			break;
		case SETUP_RNG_SEED: {
			auto *data = (struct setup_data *)early_memremap(node->pa, node->node_len);
			if (!data) {
				pr_warn("setup: failed to memremap setup_data entry\n");
				break;
			}
			add_bootloader_randomness(data->data, data->len);
			// The seed must not be read a second time.
			memset(data->data, 0, data->len);
			asm volatile("" : : "r"(data->data) : "memory");
			data->len = 0;
			early_memunmap(data, node->node_len);
			break;
		}
		default:
			break;
		}
		return true;
	};
	setup_data_walk("setup", parse, nullptr);
}

void __init apply_root_flags(void)
{
	if (!boot_params.hdr.root_flags)
		root_mountflags &= ~MS_RDONLY;
}

void __init x86_configure_nx(void)
{
	if (cpu_has_nx())
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

void __init x86_report_nx(void)
{
	if (!cpu_has_nx())
		printk(KERN_NOTICE "Notice: NX (Execute Disable) protection missing in CPU!\n");
	else
		pr_info("NX (Execute Disable) protection: active\n");
}

// The image must be RAM in the map, whatever the firmware said.
void __init e820_add_kernel_range(void)
{
	u64 start = __pa_symbol(_text);
	u64 size = __pa_symbol(_end) - start;

	if (e820__mapped_all(start, start + size, E820_TYPE_RAM))
		return;
	pr_warn(".text .data .bss are not marked as E820_TYPE_RAM!\n");
	e820__range_remove(start, size, E820_TYPE_RAM, false);
	e820__range_add(start, size, E820_TYPE_RAM);
}

// The first page and the legacy ROM and video area are never RAM for the kernel.
void __init trim_bios_range(void)
{
	e820__range_update(0, PAGE_SIZE, E820_TYPE_RAM, E820_TYPE_RESERVED);
	e820__range_remove(BIOS_BEGIN, BIOS_END - BIOS_BEGIN, E820_TYPE_RAM, true);
	e820__update_table(e820_table);
}

void __init reserve_brk(void)
{
	if (_brk_end > _brk_start)
		memblock_reserve(__pa_symbol((void *)_brk_start), _brk_end - _brk_start);
	// No more allocations from the area.
	_brk_start = 0;
}

void __init record_mmu_cr4_features(void)
{
	mmu_cr4_features = native_read_cr4() & ~(unsigned long)X86_CR4_PCIDE;
}

void __init report_secure_boot_state(void)
{
	if (boot_params.secure_boot == EFI_SECUREBOOT_MODE_DISABLED)
		pr_info("Secure boot disabled\n");
	else if (boot_params.secure_boot == EFI_SECUREBOOT_MODE_ENABLED)
		pr_info("Secure boot enabled\n");
	else
		pr_info("Secure boot could not be determined\n");
}

void __init reserve_initrd(void)
{
	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_size = get_ramdisk_size();
	u64 ramdisk_end = ALIGN(ramdisk_image + ramdisk_size, PAGE_SIZE);

	if (!boot_params.hdr.type_of_loader || !ramdisk_image || !ramdisk_size)
		return;

	initrd_start = 0;
	pr_info("RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)ramdisk_image,
		(unsigned long long)(ramdisk_end - 1));

	if (pfn_range_is_mapped(PFN_DOWN(ramdisk_image), PFN_DOWN(ramdisk_end))) {
		initrd_start = (unsigned long)__va(ramdisk_image);
		initrd_end = initrd_start + ramdisk_size;
		return;
	}

	relocate_initrd(ramdisk_image, ramdisk_size);
	memblock_phys_free(ramdisk_image, ramdisk_end - ramdisk_image);
}

} // extern "C"

namespace {

// The boot processor's physical-address width until its identification refines it.
void __init setup_boot_cpu_phys_bits()
{
	boot_cpu_data.x86_phys_bits = 46;
}

// The image runs at its link address; only its physical placement may vary.
constexpr unsigned long KERNEL_LINK_ADDRESS = 0xffffffff81000000UL;
constexpr unsigned long KERNEL_WINDOW_START = 0xffffffff80000000UL;
constexpr unsigned long KERNEL_WINDOW_END = 0xffffffffbfffffffUL;

int dump_kernel_offset_cb(struct notifier_block *, unsigned long, void *)
{
	return dump_kernel_offset();
}

constinit struct notifier_block kernel_offset_notifier = {
	.notifier_call = dump_kernel_offset_cb,
	.next = nullptr,
	.priority = 0,
};

} // namespace

// Said on a panic, so that addresses in the report can be matched with the image.
extern "C" int dump_kernel_offset(void)
{
	if (boot_params.hdr.loadflags & KASLR_FLAG)
		pr_emerg("Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n", 0UL,
			 KERNEL_LINK_ADDRESS, KERNEL_WINDOW_START, KERNEL_WINDOW_END);
	else
		pr_emerg("Kernel Offset: disabled\n");
	return 0;
}

extern "C" int __init register_kernel_offset_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
	return 0;
}
device_initcall(register_kernel_offset_dumper);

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
	x86_init.oem.arch_setup();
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

	x86_init.resources.dmi_setup();
	init_hypervisor_platform();
	tsc_early_init();
	x86_init.resources.probe_roms();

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

	x86_init.mpparse.find_mptable();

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
	x86_platform.realmode_reserve();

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
	x86_init.mpparse.early_parse_smp_cfg();

	initmem_init();
	x86_init.paging.pagetable_init();
	map_vsyscall();
	early_quirks();
	topology_apply_cmdline_limits_early();

	acpi_boot_init();
	x86_init.mpparse.parse_smp_cfg();
	init_apic_mappings();
	topology_init_possible_cpus();
	io_apic_init_mappings();

	x86_init.hyper.guest_late_init();

	e820__reserve_resources();
	e820__register_nosave_regions(max_pfn);
	x86_init.resources.reserve_resources();
	e820__setup_pci_gap();

	register_vga_screen();

	x86_init.oem.banner();
	x86_init.timers.wallclock_init();
	therm_lvt_init();
	register_refined_jiffies(PIT_TICK_RATE);

	if (efi_enabled(EFI_BOOT))
		efi_apply_memmap_quirks();
}
