// 64-bit start-up in C++: the first page tables, the early page-fault path that maps the
// direct map on demand, the private copy of the boot-parameter block and command line,
// and the hand-over to start_kernel.
#include <asm/head64.h>
#include <asm/bootparam.h>
#include <asm/coco.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/processor-flags.h>
#include <asm/setup.h>
#include <orvex/config.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
extern "C" [[noreturn]] void start_kernel(void);

// Everything below is written before clear_bss runs, so none of it may live in .bss.
#define __head_data __attribute__((section(".data")))

__head_data unsigned long phys_base = 0;
__head_data unsigned int next_early_pgt = 0;
__head_data u64 early_pmd_flags = __PAGE_KERNEL_LARGE_EXEC & ~_PAGE_NX;
__head_data unsigned long page_offset_base = __PAGE_OFFSET_BASE_L4;
__head_data u64 __supported_pte_mask = ~_PAGE_NX;
__head_data unsigned int early_recursion_flag = 0;
__head_data u32 smpboot_control = 0;
__head_data u32 *trampoline_lock = nullptr;
__head_data void (*initial_code)(void *) = (void (*)(void *))x86_64_start_kernel;
__head_data bool (*initial_vc_handler)(struct pt_regs *, unsigned long) = handle_vc_boot_ghcb;

struct boot_params boot_params __aligned(4096);
__initdata char boot_command_line[COMMAND_LINE_SIZE];

extern "C" struct gate_struct bringup_idt_table[NUM_EXCEPTION_VECTORS];
extern "C" char gdt_page[];

// Descriptor-table loads on the boot processor before the switch to linked addresses.
static __always_inline void load_gdt_idt(bool gdt, void *base, u16 limit)
{
	struct desc_ptr d = { limit, (unsigned long)base };
	if (gdt)
		asm volatile("lgdt %0" ::"m"(d));
	else
		asm volatile("lidt %0" ::"m"(d));
}

static __always_inline void set_bringup_gate(struct gate_struct *table, void *handler)
{
	pack_gate(&table[X86_TRAP_VC], GATE_INTERRUPT, (unsigned long)handler, 0, 0, __KERNEL_CS);
}

void __head startup_64_load_idt(void *handler)
{
	struct gate_struct *idt = RIP_REL_REF(bringup_idt_table);
	if (handler)
		set_bringup_gate(idt, handler);
	load_gdt_idt(false, idt, NUM_EXCEPTION_VECTORS * sizeof(struct gate_struct) - 1);
}

void __head startup_64_setup_gdt_idt(void)
{
	// The load-time per-CPU area holds the boot GDT; per-CPU symbols are offsets into it.
	char *gdt = RIP_REL_REF(__per_cpu_load) + (unsigned long)gdt_page;
	load_gdt_idt(true, gdt, GDT_ENTRIES * 8 - 1);
	asm volatile("movl %0, %%ds; movl %0, %%ss; movl %0, %%es" ::"r"(__KERNEL_DS) : "memory");
	startup_64_load_idt((void *)&RIP_REL_REF(vc_no_ghcb));
}

void early_setup_idt(void)
{
	early_setup_ghcb();
	startup_64_load_idt((void *)vc_boot_ghcb);
}

unsigned long __head sev_verify_cbit(unsigned long cr3)
{
	if (!RIP_REL_REF(sme_me_mask) || !RIP_REL_REF(sev_status))
		return cr3;

	// Store a random value, look at it through the new tables: with the encryption bit
	// misplaced it reads back differently.
	// This check runs identity-mapped, before anything is pinned, and calls nothing that
	// lives outside its section: it writes the register itself.
	unsigned long cr4 = native_read_cr4();
	asm volatile("mov %0, %%cr4" ::"r"(cr4 & ~X86_CR4_PGE) : "memory");
	u64 r;
	bool ok;
	do {
		asm volatile("rdrand %0; setc %1" : "=r"(r), "=qm"(ok));
	} while (!ok);
	RIP_REL_REF(sev_check_data) = r;
	unsigned long old = __native_read_cr3();
	native_write_cr3(cr3);
	u64 seen = RIP_REL_REF(sev_check_data);
	native_write_cr3(old);
	asm volatile("mov %0, %%cr4" ::"r"(cr4) : "memory");
	if (seen != r) {
		asm volatile("movq $0xfffffffffffff000, %%rsp\n1: hlt\n jmp 1b" ::: "memory");
		unreachable();
	}
	return cr3;
}

u64 __head __startup_64(unsigned long physaddr, struct boot_params *bp)
{
	unsigned long load_delta = physaddr - ((unsigned long)_text - __START_KERNEL_map);

	// No console exists yet: an unusable load address can only stop here.
	if (physaddr >> MAX_PHYSMEM_BITS)
		for (;;)
			;
	if (load_delta & ~PMD_MASK)
		for (;;)
			;
	RIP_REL_REF(phys_base) = load_delta;

	u64 mask = RIP_REL_REF(sme_me_mask);
	load_delta += mask;

	u64 *pgd = RIP_REL_REF(early_top_pgt);
	pgd[PTRS_PER_TABLE - 1] += load_delta;
	u64 *l3 = RIP_REL_REF(level3_kernel_pgt);
	l3[PTRS_PER_TABLE - 2] += load_delta;
	l3[PTRS_PER_TABLE - 1] += load_delta;
	u64 *fix = RIP_REL_REF(level2_fixmap_pgt);
	fix[506] += load_delta;
	fix[507] += load_delta;

	// Identity mapping of the image from the first two pool pages.
	RIP_REL_REF(next_early_pgt) = 2;
	u64 *pud = RIP_REL_REF(early_dynamic_pgts)[0];
	u64 *pmd = RIP_REL_REF(early_dynamic_pgts)[1];
	u64 pgtable_flags = _KERNPG_TABLE_NOENC + mask;

	unsigned long i = physaddr >> PGDIR_SHIFT;
	pgd[i + 0] = (u64)pud + pgtable_flags;
	pgd[i + 1] = (u64)pud + pgtable_flags;
	i = physaddr >> PUD_SHIFT;
	pud[(i + 0) % PTRS_PER_TABLE] = (u64)pmd + pgtable_flags;
	pud[(i + 1) % PTRS_PER_TABLE] = (u64)pmd + pgtable_flags;

	u64 pmd_entry = (__PAGE_KERNEL_LARGE_EXEC & RIP_REL_REF(__supported_pte_mask)) + mask + physaddr;
	unsigned long n = DIV_ROUND_UP((unsigned long)_end - (unsigned long)_text, PMD_SIZE);
	for (i = 0; i < n; i++) {
		unsigned long idx = ((physaddr >> PMD_SHIFT) + i) % PTRS_PER_TABLE;
		pmd[idx] = pmd_entry + i * PMD_SIZE;
	}

	// The kernel window maps exactly the image, shifted by the load offset.
	u64 *l2 = RIP_REL_REF(level2_kernel_pgt);
	unsigned long first = ((unsigned long)_text >> PMD_SHIFT) % PTRS_PER_TABLE;
	unsigned long last = ((unsigned long)_end >> PMD_SHIFT) % PTRS_PER_TABLE;
	for (i = 0; i < first; i++)
		l2[i] &= ~_PAGE_PRESENT;
	for (; i <= last; i++)
		if (l2[i] & _PAGE_PRESENT)
			l2[i] += load_delta;
	for (; i < PTRS_PER_TABLE; i++)
		l2[i] &= ~_PAGE_PRESENT;

	sme_encrypt_kernel(bp);
	return sme_postprocess_startup(bp, l2);
}

void reset_early_page_tables(void)
{
	memset(early_top_pgt, 0, sizeof(early_top_pgt[0]) * (PTRS_PER_TABLE - 1));
	next_early_pgt = 0;
	native_write_cr3(__pa_symbol(early_top_pgt) + sme_me_mask);
}

// Take the next pool page, zeroed, or start over when the pool is used up.
static u64 *early_alloc_pgt(void)
{
	if (next_early_pgt >= EARLY_DYNAMIC_PAGE_TABLES)
		return nullptr;
	u64 *p = early_dynamic_pgts[next_early_pgt++];
	memset(p, 0, PAGE_SIZE);
	return p;
}

bool __early_make_pgtable(unsigned long address, u64 pmd)
{
	unsigned long physaddr = address - page_offset_base;
	if (physaddr >> MAX_PHYSMEM_BITS)
		return false;
	if ((__native_read_cr3() & PTE_PFN_MASK & ~sme_me_mask) != __pa_symbol(early_top_pgt))
		return false;

	for (;;) {
		u64 *pgd_p = &early_top_pgt[(address >> PGDIR_SHIFT) % PTRS_PER_TABLE];
		u64 *pud_p;
		// Tables are reached through the kernel window, never through the direct map.
		if (*pgd_p) {
			pud_p = (u64 *)((*pgd_p & PTE_PFN_MASK) + __START_KERNEL_map - phys_base);
		} else {
			pud_p = early_alloc_pgt();
			if (!pud_p) {
				reset_early_page_tables();
				continue;
			}
			*pgd_p = __pa_symbol(pud_p) + _KERNPG_TABLE_NOENC + sme_me_mask;
		}
		pud_p += (address >> PUD_SHIFT) % PTRS_PER_TABLE;

		u64 *pmd_p;
		if (*pud_p) {
			pmd_p = (u64 *)((*pud_p & PTE_PFN_MASK) + __START_KERNEL_map - phys_base);
		} else {
			pmd_p = early_alloc_pgt();
			if (!pmd_p) {
				reset_early_page_tables();
				continue;
			}
			*pud_p = __pa_symbol(pmd_p) + _KERNPG_TABLE_NOENC + sme_me_mask;
		}
		pmd_p[(address >> PMD_SHIFT) % PTRS_PER_TABLE] = pmd;
		return true;
	}
}

void do_early_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_PF) {
		unsigned long addr = native_read_cr2();
		u64 pmd = ((addr - page_offset_base) & PMD_MASK) + early_pmd_flags;
		if (__early_make_pgtable(addr, pmd))
			return;
	}
	if (trapnr == X86_TRAP_VC && handle_vc_boot_ghcb(regs, regs->orig_ax))
		return;
	if (trapnr == X86_TRAP_VE && tdx_early_handle_ve(regs))
		return;
	early_fixup_exception(regs, trapnr);
}

void clear_bss(void)
{
	memset(__bss_start, 0, (unsigned long)__bss_stop - (unsigned long)__bss_start);
	memset(__brk_base, 0, (unsigned long)__brk_limit - (unsigned long)__brk_base);
}

// Fields kept when a loader left stale bytes behind (a non-zero sentinel).
struct boot_params_field {
	unsigned int offset, len;
};
#define BOOT_PARAM_PRESERVE(f) { __builtin_offsetof(struct boot_params, f), sizeof_field(struct boot_params, f) }
static const struct boot_params_field boot_param_preserve[] __initconst = {
	BOOT_PARAM_PRESERVE(screen_info),
	BOOT_PARAM_PRESERVE(apm_bios_info),
	BOOT_PARAM_PRESERVE(tboot_addr),
	BOOT_PARAM_PRESERVE(ist_info),
	BOOT_PARAM_PRESERVE(hd0_info),
	BOOT_PARAM_PRESERVE(hd1_info),
	BOOT_PARAM_PRESERVE(sys_desc_table),
	BOOT_PARAM_PRESERVE(olpc_ofw_header),
	BOOT_PARAM_PRESERVE(efi_info),
	BOOT_PARAM_PRESERVE(alt_mem_k),
	BOOT_PARAM_PRESERVE(scratch),
	BOOT_PARAM_PRESERVE(e820_entries),
	BOOT_PARAM_PRESERVE(eddbuf_entries),
	BOOT_PARAM_PRESERVE(edd_mbr_sig_buf_entries),
	BOOT_PARAM_PRESERVE(edd_mbr_sig_buffer),
	BOOT_PARAM_PRESERVE(secure_boot),
	BOOT_PARAM_PRESERVE(hdr),
	BOOT_PARAM_PRESERVE(e820_table),
	BOOT_PARAM_PRESERVE(eddbuf),
	BOOT_PARAM_PRESERVE(cc_blob_address),
};

void sanitize_boot_params(struct boot_params *bp)
{
	if (!bp->sentinel)
		return;
	static struct boot_params scratch __initdata;
	memset(&scratch, 0, sizeof(scratch));
	for (const auto &f : boot_param_preserve)
		memcpy((char *)&scratch + f.offset, (char *)bp + f.offset, f.len);
	memcpy(bp, &scratch, sizeof(*bp));
}

void copy_bootdata(char *real_mode_data)
{
	sme_map_bootdata(real_mode_data);
	memcpy(&boot_params, real_mode_data, sizeof(boot_params));
	sanitize_boot_params(&boot_params);
	unsigned long cmd = boot_params.hdr.cmd_line_ptr | ((u64)boot_params.ext_cmd_line_ptr << 32);
	if (cmd) {
		memcpy(boot_command_line, __va(cmd), COMMAND_LINE_SIZE);
		// A loader line that fills the whole buffer is cut to 2047 characters, so that
		// every reader of the buffer finds its terminator.
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
	sme_unmap_bootdata(real_mode_data);
}

void x86_64_start_kernel(char *real_mode_data)
{
	cr4_init_shadow();
	reset_early_page_tables();
	clear_bss();
	memset(init_top_pgt, 0, PAGE_SIZE);
	sme_early_init();

	unsigned long cr4 = native_read_cr4();
	native_write_cr4(cr4 ^ X86_CR4_PGE);
	native_write_cr4(cr4);

	idt_setup_early_handler();
	tdx_early_init();
	copy_bootdata((char *)__va((unsigned long)real_mode_data));
	load_ucode_bsp();
	init_top_pgt[PTRS_PER_TABLE - 1] = early_top_pgt[PTRS_PER_TABLE - 1];
	x86_64_start_reservations(real_mode_data);
}

void x86_64_start_reservations(char *real_mode_data)
{
	if (!boot_params.hdr.version)
		copy_bootdata((char *)__va((unsigned long)real_mode_data));
	x86_early_init_platform_quirks();
	start_kernel();
}
