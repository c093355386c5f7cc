// Port I/O on x86.
#pragma once
#include <orvex/types.h>

static __always_inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
static __always_inline void outw(u16 v, u16 port) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
static __always_inline void outl(u32 v, u16 port) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }
static __always_inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static __always_inline u16 inw(u16 port)
{
	u16 v;
	asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static __always_inline u32 inl(u16 port)
{
	u32 v;
	asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// Device memory: registers and firmware tables reached through a mapping of their own.
#define __iomem

static __always_inline u8 readb(const volatile void __iomem *addr)
{
	return *(const volatile u8 *)addr;
}
static __always_inline u16 readw(const volatile void __iomem *addr)
{
	return *(const volatile u16 *)addr;
}
static __always_inline u32 readl(const volatile void __iomem *addr)
{
	return *(const volatile u32 *)addr;
}
static __always_inline u64 readq(const volatile void __iomem *addr)
{
	return *(const volatile u64 *)addr;
}
static __always_inline void writeb(u8 v, volatile void __iomem *addr) { *(volatile u8 *)addr = v; }
static __always_inline void writew(u16 v, volatile void __iomem *addr) { *(volatile u16 *)addr = v; }
static __always_inline void writel(u32 v, volatile void __iomem *addr) { *(volatile u32 *)addr = v; }
static __always_inline void writeq(u64 v, volatile void __iomem *addr) { *(volatile u64 *)addr = v; }

__BEGIN_DECLS
void __iomem *ioremap(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_uc(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_prot(resource_size_t phys_addr, size_t size, unsigned long prot_val);
void iounmap(volatile void __iomem *addr);
__END_DECLS
