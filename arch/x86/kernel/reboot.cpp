// Restarting the machine. What exists so far: the keyboard-controller pulse, the PCI
// reset register and a triple fault, tried in that order; the firmware and ACPI methods
// and the boot-option choices come with the reboot code.
#include <orvex/reboot.h>
#include <asm/desc.h>
#include <asm/io.h>

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(0x64) & 0x02) == 0)
			break;
		outb(0, 0x80);
	}
}

void machine_emergency_restart(void)
{
	for (int i = 0; i < 10; i++) {
		kb_wait();
		outb(0xfe, 0x64); // pulse the reset line
		for (int d = 0; d < 5000; d++)
			outb(0, 0x80);
	}
	// Reset through the PCI reset control register: soft reset, then hard.
	outb(0x02, 0xcf9);
	for (int d = 0; d < 5000; d++)
		outb(0, 0x80);
	outb(0x06, 0xcf9);
	for (int d = 0; d < 5000; d++)
		outb(0, 0x80);
	// A triple fault always works.
	idt_invalidate();
	asm volatile("int3");
	for (;;)
		asm volatile("cli; hlt");
}

void emergency_restart(void)
{
	machine_emergency_restart();
}
