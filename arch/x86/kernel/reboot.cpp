// Restart, halt and power-off on x86 PCs and virtual machines: the operations table the
// generic shutdown paths go through, the clean-up of interrupt controllers and other
// processors, the restart methods tried in a fixed fallback order until one works, the
// machines that need a particular method, and the NMI shootdown of the other processors.
#define pr_fmt(fmt) "reboot: " fmt
#include <asm/realmode.h>
#include <asm/reboot.h>
#include <asm/desc.h>
#include <asm/head64.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/smp.h>
#include <asm/x86_init.h>
#include <asm/special_insns.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>

// Services of other subsystems used here. Temporary declarations until their headers have
// them; the stubs stand in until the subsystems are built.
enum dmi_field {
	DMI_NONE,
	DMI_BIOS_VERSION,
	DMI_SYS_VENDOR,
	DMI_PRODUCT_NAME,
	DMI_BOARD_VENDOR,
	DMI_BOARD_NAME,
};

struct dmi_strmatch {
	unsigned char slot : 7;
	unsigned char exact_match : 1;
	const char *substr;
};

struct dmi_system_id {
	int (*callback)(const struct dmi_system_id *);
	const char *ident;
	struct dmi_strmatch matches[4];
	void *driver_data;
};

__BEGIN_DECLS
int dmi_check_system(const struct dmi_system_id *list);
void acpi_reboot(void);
void efi_reboot(enum reboot_mode reboot_mode, const char *data);
bool efi_reboot_required(void);
bool efi_runtime_disabled(void);
void clear_IO_APIC(void);
void restore_boot_irq_mode(void);
void lapic_shutdown(void);
void hpet_disable(void);
void stop_other_cpus(void);
[[noreturn]] void stop_this_cpu(void *dummy);
void apic_send_IPI_allbutself(unsigned int vector);
void __udelay(unsigned long usecs);
__END_DECLS

constexpr unsigned int NMI_VECTOR = 0x02;

bool port_cf9_safe = false;
int crashing_cpu = -1;

struct machine_ops machine_ops = {
	native_machine_restart,
	native_machine_halt,
	native_machine_power_off,
	native_machine_shutdown,
	nullptr,
	native_machine_emergency_restart,
};

namespace {

// An emergency restart runs without the orderly shutdown before it.
bool reboot_emergency;

nmi_shootdown_cb shootdown_callback;
int waiting_for_crash_ipi;
bool crash_ipi_issued;

void udelay(unsigned long usecs)
{
	__udelay(usecs);
}

void mdelay(unsigned long ms)
{
	while (ms--)
		__udelay(1000);
}

// Waits until the keyboard controller's input buffer is empty.
void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(0x64) & 0x02) == 0)
			break;
		udelay(2);
	}
}

void __machine_emergency_restart(bool emergency)
{
	reboot_emergency = emergency;
	machine_ops.emergency_restart();
}

// The quirk rows' callbacks: each selects its method unless it is the current one.
int set_method(const struct dmi_system_id *d, enum reboot_type type, const char *name,
	       const char *plural)
{
	if (reboot_type != type) {
		reboot_type = type;
		pr_info("%s series board detected. Selecting %s-method for reboot%s.\n", d->ident,
			name, plural);
	}
	return 0;
}

int set_acpi_reboot(const struct dmi_system_id *d)
{
	return set_method(d, BOOT_ACPI, "ACPI", "s");
}

int set_bios_reboot(const struct dmi_system_id *d)
{
	return set_method(d, BOOT_BIOS, "BIOS", "s");
}

int set_kbd_reboot(const struct dmi_system_id *d)
{
	return set_method(d, BOOT_KBD, "KBD", "");
}

int set_pci_reboot(const struct dmi_system_id *d)
{
	return set_method(d, BOOT_CF9_FORCE, "PCI", "s");
}

int set_efi_reboot(const struct dmi_system_id *d)
{
	if (reboot_type != BOOT_EFI && !efi_runtime_disabled()) {
		reboot_type = BOOT_EFI;
		pr_info("%s series board detected. Selecting EFI-method for reboot.\n", d->ident);
	}
	return 0;
}

#define MATCH(field, text) { field, 0, text }
#define ROW1(cb, id, v) { cb, id, { MATCH(DMI_SYS_VENDOR, v) }, nullptr }
#define ROW(cb, id, v, p) { cb, id, { MATCH(DMI_SYS_VENDOR, v), MATCH(DMI_PRODUCT_NAME, p) }, nullptr }
#define ROW_BOARD(cb, id, v, b) \
	{ cb, id, { MATCH(DMI_BOARD_VENDOR, v), MATCH(DMI_BOARD_NAME, b) }, nullptr }
#define ROW3(cb, id, v, p, b) \
	{ cb, id, { MATCH(DMI_SYS_VENDOR, v), MATCH(DMI_PRODUCT_NAME, p), MATCH(DMI_BOARD_NAME, b) }, nullptr }
#define ROW_BIOS(cb, id, v, p, bios) \
	{ cb, id, { MATCH(DMI_SYS_VENDOR, v), MATCH(DMI_PRODUCT_NAME, p), MATCH(DMI_BIOS_VERSION, bios) }, nullptr }

// Machines whose firmware needs a particular restart method. Every matching row is
// applied in table order, so the last match decides.
const struct dmi_system_id reboot_dmi_table[] = {
	ROW(set_kbd_reboot, "Acer Aspire One A110", "Acer", "AOA110"),
	ROW(set_efi_reboot, "Acer TravelMate X514-51T", "Acer", "TravelMate X514-51T"),
	ROW(set_pci_reboot, "Apple MacBook5", "Apple Inc.", "MacBook5"),
	ROW(set_pci_reboot, "Apple MacBook6,1", "Apple Inc.", "MacBook6,1"),
	ROW(set_pci_reboot, "Apple MacBookPro5", "Apple Inc.", "MacBookPro5"),
	ROW(set_pci_reboot, "Apple Macmini3,1", "Apple Inc.", "Macmini3,1"),
	ROW(set_pci_reboot, "Apple iMac9,1", "Apple Inc.", "iMac9,1"),
	ROW(set_pci_reboot, "Apple iMac10,1", "Apple Inc.", "iMac10,1"),
	ROW_BOARD(set_pci_reboot, "ASRock Q1900DC-ITX", "ASRock", "Q1900DC-ITX"),
	ROW_BOARD(set_bios_reboot, "ASUS P4S800", "ASUSTeK Computer INC.", "P4S800"),
	ROW(set_acpi_reboot, "ASUS EeeBook X205TA", "ASUSTeK COMPUTER INC.", "X205TA"),
	ROW(set_acpi_reboot, "ASUS EeeBook X205TAW", "ASUSTeK COMPUTER INC.", "X205TAW"),
	ROW(set_pci_reboot, "Certec BPC600", "Certec", "BPC600"),
	ROW(set_bios_reboot, "Dell DXP061", "Dell Inc.", "Dell DXP061"),
	ROW(set_bios_reboot, "Dell E520", "Dell Inc.", "Dell DM061"),
	ROW(set_pci_reboot, "Dell Latitude E5410", "Dell Inc.", "Latitude E5410"),
	ROW(set_pci_reboot, "Dell Latitude E5420", "Dell Inc.", "Latitude E5420"),
	ROW(set_pci_reboot, "Dell Latitude E6320", "Dell Inc.", "Latitude E6320"),
	ROW(set_pci_reboot, "Dell Latitude E6420", "Dell Inc.", "Latitude E6420"),
	ROW3(set_bios_reboot, "Dell OptiPlex 330", "Dell Inc.", "OptiPlex 330", "0KP561"),
	ROW3(set_bios_reboot, "Dell OptiPlex 360", "Dell Inc.", "OptiPlex 360", "0T656F"),
	ROW(set_bios_reboot, "Dell OptiPlex 745", "Dell Inc.", "OptiPlex 745"),
	ROW3(set_bios_reboot, "Dell OptiPlex 745", "Dell Inc.", "OptiPlex 745", "0MM599"),
	ROW3(set_bios_reboot, "Dell OptiPlex 745", "Dell Inc.", "OptiPlex 745", "0KW626"),
	ROW3(set_bios_reboot, "Dell OptiPlex 760", "Dell Inc.", "OptiPlex 760", "0G919G"),
	ROW_BIOS(set_pci_reboot, "Dell OptiPlex 990 BIOS A0x", "Dell Inc.", "OptiPlex 990", "A0"),
	ROW(set_bios_reboot, "Dell PowerEdge 300", "Dell Computer Corporation", "PowerEdge 300/"),
	ROW(set_bios_reboot, "Dell PowerEdge 1300", "Dell Computer Corporation", "PowerEdge 1300/"),
	ROW(set_bios_reboot, "Dell PowerEdge 2400", "Dell Computer Corporation", "PowerEdge 2400"),
	ROW(set_pci_reboot, "Dell PowerEdge C6100", "Dell", "C6100"),
	ROW(set_pci_reboot, "Dell Precision M6600", "Dell Inc.", "Precision M6600"),
	ROW(set_bios_reboot, "Dell Precision T5400", "Dell Inc.", "Precision WorkStation T5400"),
	ROW(set_bios_reboot, "Dell Precision T7400", "Dell Inc.", "Precision WorkStation T7400"),
	ROW(set_bios_reboot, "Dell XPS710", "Dell Inc.", "Dell XPS710"),
	ROW(set_acpi_reboot, "Dell OptiPlex 7450 AIO", "Dell Inc.", "OptiPlex 7450 AIO"),
	ROW(set_bios_reboot, "HP Compaq Laptop", "Hewlett-Packard", "HP Compaq"),
	ROW(set_pci_reboot, "Zotac ZBOX CI327 nano", "NA", "ZBOX-CI327NANO-GS-01"),
	ROW(set_bios_reboot, "Sony VGN-Z540N", "Sony Corporation", "VGN-Z540N"),
	{},
};

// Runs on every NMI once a shootdown was issued.
int crash_nmi_callback(unsigned int, struct pt_regs *regs)
{
	int cpu = raw_smp_processor_id();

	// The processor that shot the others down goes on.
	if (cpu == crashing_cpu)
		return NMI_HANDLED;
	local_irq_disable();

	if (shootdown_callback)
		shootdown_callback(cpu, regs);

	__atomic_fetch_sub(&waiting_for_crash_ipi, 1, __ATOMIC_SEQ_CST);

	// The platform's way of parking a processor, when it has one; else halt for good.
	if (smp_ops.stop_this_cpu) {
		smp_ops.stop_this_cpu();
		BUG();
	}
	native_halt();
	for (;;)
		cpu_relax();
}

} // namespace

extern "C" {

void mach_reboot_fixups(void) {}

void machine_restart(char *cmd)
{
	machine_ops.restart(cmd);
}

void machine_halt(void)
{
	machine_ops.halt();
}

void machine_power_off(void)
{
	machine_ops.power_off();
}

void machine_shutdown(void)
{
	machine_ops.shutdown();
}

void machine_emergency_restart(void)
{
	__machine_emergency_restart(true);
}

// Everything but this processor stops: interrupt controllers back to what the firmware
// left, other processors parked, timers and the IOMMU off.
void native_machine_shutdown(void)
{
	clear_IO_APIC();
	local_irq_disable();
	stop_other_cpus();
	lapic_shutdown();
	restore_boot_irq_mode();
	hpet_disable();
	x86_platform.iommu_shutdown();
}

void native_machine_restart(char *cmd)
{
	(void)cmd;
	pr_notice("machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	__machine_emergency_restart(false);
}

void native_machine_halt(void)
{
	machine_shutdown();
	stop_this_cpu(nullptr);
}

void native_machine_power_off(void)
{
	if (kernel_can_power_off()) {
		if (!reboot_force)
			machine_shutdown();
		do_kernel_power_off();
	}
	// Still running: no way to power off. The caller halts or ends the task.
}

// Tries the methods in turn, forever: from ACPI the order is ACPI, keyboard controller,
// ACPI again, keyboard controller, EFI, BIOS; from the PCI register it is PCI, triple
// fault, keyboard controller, EFI, BIOS.
void native_machine_emergency_restart(void)
{
	bool acpi_retried = false;
	enum reboot_type orig_reboot_type = reboot_type;

	// The firmware's warm-boot flag in the BIOS data area.
	*(volatile u16 *)__va(0x472) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

	for (;;) {
		switch (reboot_type) {
		case BOOT_ACPI:
			acpi_reboot();
			reboot_type = BOOT_KBD;
			break;

		case BOOT_KBD:
			mach_reboot_fixups();
			for (int i = 0; i < 10; i++) {
				kb_wait();
				udelay(50);
				outb(0xfe, 0x64); // pulse the reset line
				udelay(50);
			}
			if (!acpi_retried && orig_reboot_type == BOOT_ACPI) {
				acpi_retried = true;
				reboot_type = BOOT_ACPI;
			} else {
				reboot_type = BOOT_EFI;
			}
			break;

		case BOOT_EFI:
			efi_reboot(reboot_mode, nullptr);
			reboot_type = BOOT_BIOS;
			break;

		case BOOT_BIOS:
			machine_real_restart(MRR_BIOS);

		case BOOT_CF9_FORCE:
			port_cf9_safe = true;
			[[fallthrough]];

		case BOOT_CF9_SAFE:
			if (port_cf9_safe) {
				u8 reboot_code = reboot_mode == REBOOT_WARM ? 0x06 : 0x0e;
				u8 cf9 = inb(0xcf9) & ~reboot_code;

				outb(cf9 | 2, 0xcf9); // request a hard reset
				udelay(50);
				outb(cf9 | reboot_code, 0xcf9); // and do it
				udelay(50);
			}
			reboot_type = BOOT_TRIPLE;
			break;

		case BOOT_TRIPLE:
			// With no descriptor table, the breakpoint escalates to a triple fault.
			idt_invalidate();
			asm volatile("int3");
			reboot_type = BOOT_KBD;
			break;

		default:
			reboot_type = BOOT_KBD;
			break;
		}
	}
}

// The firmware's own restart: CMOS shutdown status 0 asks the BIOS for a full reboot, then
// the real-mode trampoline's reset code leaves long mode and runs with the type.
void machine_real_restart(unsigned int type)
{
	local_irq_disable();

	// Register 0x0f, selected as 0x8f to keep NMIs masked. Nothing else uses the CMOS
	// clock yet, so there is no clock lock to take.
	outb(0x8f, 0x70);
	outb(0x00, 0x71);

	// Without a trampoline (no low memory was found) a triple fault still resets.
	if (!real_mode_header) {
		idt_invalidate();
		for (;;)
			asm volatile("int3");
	}

	load_trampoline_pgtable();
	// The entry is 32-bit code at its physical address, which the trampoline's table maps
	// as it is; the far jump to the kernel's own 32-bit code selector gets there.
	struct __attribute__((packed)) {
		u32 offset;
		u16 selector;
	} entry = { real_mode_header->machine_real_restart_asm,
		    (u16)real_mode_header->machine_real_restart_seg };
	asm volatile("ljmpl *%0" : : "m"(entry), "a"(type), "D"(type) : "memory");
	__builtin_unreachable();
}

void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
	unsigned long msecs;

	local_irq_disable();

	// Registering the handler a second time would corrupt the NMI handler list.
	if (WARN_ONCE(crash_ipi_issued, "nmi_shootdown_cpus: shootdown issued twice\n"))
		return;

	crashing_cpu = raw_smp_processor_id();
	shootdown_callback = callback;
	__atomic_store_n(&waiting_for_crash_ipi, (int)num_online_cpus() - 1, __ATOMIC_SEQ_CST);

	set_emergency_nmi_handler(NMI_LOCAL, crash_nmi_callback);
	// The handler must be in place before any processor can see the NMI.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	apic_send_IPI_allbutself(NMI_VECTOR);
	__atomic_store_n(&crash_ipi_issued, true, __ATOMIC_SEQ_CST);

	// Up to one second for the others to stop; the handler stays installed.
	msecs = 1000;
	while (__atomic_load_n(&waiting_for_crash_ipi, __ATOMIC_SEQ_CST) > 0 && msecs) {
		mdelay(1);
		msecs--;
	}
}

void run_crash_ipi_callback(struct pt_regs *regs)
{
	if (__atomic_load_n(&crash_ipi_issued, __ATOMIC_SEQ_CST))
		crash_nmi_callback(0, regs);
}

// A processor that lost the race to panic waits here, so that the panicking one can still
// collect its state through the shootdown.
void nmi_panic_self_stop(struct pt_regs *regs)
{
	for (;;) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}
}

// Boot-time choice of the method: only while no user setting was made.
int __init reboot_init(void)
{
	int rv;

	if (!reboot_default)
		return 0;

	rv = dmi_check_system(reboot_dmi_table);
	if (!rv && efi_reboot_required() && !efi_runtime_disabled())
		reboot_type = BOOT_EFI;
	return 0;
}

} // extern "C"

core_initcall(reboot_init);
