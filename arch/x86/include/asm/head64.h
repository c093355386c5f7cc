// The 64-bit start-up: early page tables and the objects the entry code shares with C++.
#pragma once
#include <orvex/types.h>
#include <asm/ptrace.h>

constexpr int EARLY_DYNAMIC_PAGE_TABLES = 64;
constexpr int PTRS_PER_TABLE = 512;
constexpr int PGDIR_SHIFT = 39;
constexpr int PUD_SHIFT = 30;
constexpr int PMD_SHIFT = 21;
constexpr unsigned long PMD_SIZE = 1UL << PMD_SHIFT;
constexpr unsigned long PMD_MASK = ~(PMD_SIZE - 1);
constexpr u64 _PAGE_PRESENT = 1ULL << 0;
constexpr u64 _PAGE_NX = 1ULL << 63;
constexpr u64 _KERNPG_TABLE_NOENC = 0x63;
constexpr u64 __PAGE_KERNEL_LARGE_EXEC = 0xe3;
// Physical-address bits of a page-table entry (bits 12 to 51).
constexpr u64 PTE_PFN_MASK = ((1ULL << 52) - 1) & ~0xfffULL;

enum x86_trap {
	X86_TRAP_DE = 0,
	X86_TRAP_DB = 1,
	X86_TRAP_NMI = 2,
	X86_TRAP_BP = 3,
	X86_TRAP_OF = 4,
	X86_TRAP_BR = 5,
	X86_TRAP_UD = 6,
	X86_TRAP_NM = 7,
	X86_TRAP_DF = 8,
	X86_TRAP_OLD_MF = 9,
	X86_TRAP_TS = 10,
	X86_TRAP_NP = 11,
	X86_TRAP_SS = 12,
	X86_TRAP_GP = 13,
	X86_TRAP_PF = 14,
	X86_TRAP_SPURIOUS = 15,
	X86_TRAP_MF = 16,
	X86_TRAP_AC = 17,
	X86_TRAP_MC = 18,
	X86_TRAP_XF = 19,
	X86_TRAP_VE = 20,
	X86_TRAP_CP = 21,
	X86_TRAP_VC = 29,
	X86_TRAP_IRET = 32,
};

__BEGIN_DECLS
typedef u64 pgdval_early_t;

extern u64 early_top_pgt[PTRS_PER_TABLE];
extern u64 early_dynamic_pgts[EARLY_DYNAMIC_PAGE_TABLES][PTRS_PER_TABLE];
// The kernel's top-level table; its second page is the user-mode copy of isolation.
extern u64 init_top_pgt[2 * PTRS_PER_TABLE];
extern u64 level3_kernel_pgt[PTRS_PER_TABLE];
extern u64 level2_kernel_pgt[PTRS_PER_TABLE];
extern u64 level2_fixmap_pgt[PTRS_PER_TABLE];
extern u64 level1_fixmap_pgt[2 * PTRS_PER_TABLE];
extern unsigned int next_early_pgt;
extern u64 early_pmd_flags;
extern unsigned long phys_base;
extern unsigned long page_offset_base;
extern u64 __supported_pte_mask;
extern unsigned int early_recursion_flag;
extern u32 smpboot_control;
extern void (*initial_code)(void *);
extern bool (*initial_vc_handler)(struct pt_regs *regs, unsigned long error_code);
extern u32 *trampoline_lock;
extern unsigned long __per_cpu_offset[];

extern char _text[], _stext[], _etext[], _end[], _edata[], _sdata[];
extern char __bss_start[], __bss_stop[], __brk_base[], __brk_limit[];
extern char __init_begin[], __init_end[], __start_rodata[], __end_rodata[];
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
extern const unsigned char early_idt_handler_array[32][9];

void startup_64(void);
void secondary_startup_64(void);
void secondary_startup_64_no_verify(void);
void soft_restart_cpu(void);
u64 __startup_64(unsigned long physaddr, struct boot_params *bp);
void startup_64_setup_gdt_idt(void);
void startup_64_load_idt(void *handler);
void early_setup_idt(void);
int verify_cpu(void);
unsigned long sev_verify_cbit(unsigned long cr3);
[[noreturn]] void x86_64_start_kernel(char *real_mode_data);
[[noreturn]] void x86_64_start_reservations(char *real_mode_data);
void copy_bootdata(char *real_mode_data);
void sanitize_boot_params(struct boot_params *bp);
void clear_bss(void);
void reset_early_page_tables(void);
void do_early_exception(struct pt_regs *regs, int trapnr);
bool __early_make_pgtable(unsigned long address, u64 pmd);
void early_fixup_exception(struct pt_regs *regs, int trapnr);
void vc_no_ghcb(void);
void vc_boot_ghcb(void);
__END_DECLS

static inline void *__va(unsigned long phys) { return (void *)(phys + page_offset_base); }
static inline unsigned long __pa_symbol(const void *x)
{
	return (unsigned long)x - 0xffffffff80000000UL + phys_base;
}

// Address of a kernel object computed relative to the instruction pointer: correct both
// before and after the switch to the linked addresses.
#define RIP_REL_REF(sym)                                                          \
	(*({                                                                      \
		__typeof__(&(sym)) __rip_p;                                       \
		asm("leaq %c1(%%rip), %0" : "=r"(__rip_p) : "i"(&(sym)));         \
		__rip_p;                                                          \
	}))
