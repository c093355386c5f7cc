// Type-1 PCI configuration access through ports 0xcf8/0xcfc.
#include <asm/pci-direct.h>
#include <asm/io.h>

static void select(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | (offset & 0xfc),
	     0xcf8);
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inb(0xcfc + (offset & 3));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inw(0xcfc + (offset & 2));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	select(bus, slot, func, offset);
	outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	select(bus, slot, func, offset);
	outb(val, 0xcfc + (offset & 3));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	select(bus, slot, func, offset);
	outw(val, 0xcfc + (offset & 2));
}
