// Per-processor set-up: descriptor tables, system-call registers, CR0 and CR4 pinning.
#pragma once
#include <orvex/types.h>
#include <asm/desc.h>

struct task_struct;

// The type argument of native_write_gdt_entry for a code or data descriptor.
constexpr int DESC_DATA_TYPE = 0x10;

__BEGIN_DECLS
struct desc_struct *get_cpu_gdt_rw(int cpu);
struct desc_struct *get_cpu_gdt_ro(int cpu);
void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type);
void load_direct_gdt(int cpu);
void load_fixmap_gdt(int cpu);
void switch_gdt_and_percpu_base(int cpu);
void cpu_init_replace_early_idt(void);
void syscall_init(void);
void cet_disable(void);
void cpu_init_exception_handling(bool boot_cpu);
void cpu_init(void);

// System-call entry points whose addresses go into LSTAR, CSTAR and SYSENTER_EIP.
void entry_SYSCALL_64(void);
void entry_SYSCALL_compat(void);
void entry_SYSENTER_compat(void);
// The end of the 32-bit fast system-call entry's text.
extern char __end_entry_SYSENTER_compat[];
void entry_SYSCALL32_ignore(void);
// Whether 32-bit system calls are served.
extern bool __ia32_enabled;
void x2apic_setup(void);
__END_DECLS

static inline bool ia32_enabled(void) { return __ia32_enabled; }
