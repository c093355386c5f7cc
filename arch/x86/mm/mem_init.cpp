// The x86-64 steps of memory start-up around the page allocator: the memory model and the
// zone limits before it exists, the hand-over of boot memory and the vmalloc area's upper
// tables when it takes over, the trimming of the kernel-image mapping, the compatibility
// switch for 32-bit programs, the address space for patching kernel text and the layout of
// executable allocations.
#include <asm/bootparam.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <orvex/bug.h>
#include <orvex/execmem.h>
#include <orvex/vmalloc.h>
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/string.h>

extern "C" {

void sparse_init(void);
struct mm_struct *mm_alloc(void);
unsigned long kaslr_get_random_long(const char *purpose);
u16 get_random_u16(void);
extern unsigned long _brk_end;
extern unsigned long vmalloc_base;

// Personality bits forced on 32-bit programs; read-implies-exec unless "noexec32=on".
constexpr int READ_IMPLIES_EXEC = 0x0400000;
unsigned int force_personality32;

struct mm_struct *poking_mm;
unsigned long poking_addr;
void register_page_bootmem_info_node(struct pglist_data *pgdat);

void zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};

	// DMA32 ends at 4 GiB at most; Movable and Device start empty.
	max_zone_pfns[ZONE_DMA32] = min(max_low_pfn, 0x100000UL);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init(max_zone_pfns);
}

void paging_init(void)
{
	sparse_init();
	zone_sizes_init();
}

// All boot memory belongs to node 0.
void initmem_init(void)
{
	memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
}

} // extern "C"

namespace {

constexpr unsigned long VMALLOC_SIZE = 32UL << 40;

// Every top-level entry of the vmalloc area gets its upper table now, so that no process's
// top-level table, copied from the kernel's, can ever miss one.
void preallocate_vmalloc_pages(void)
{
	unsigned long start = vmalloc_base, end = vmalloc_base + VMALLOC_SIZE - 1;

	for (unsigned long addr = start; addr <= end; addr = ALIGN(addr + 1, PGDIR_SIZE)) {
		pgd_t *pgd = pgd_offset_k(addr);
		p4d_t *p4d = p4d_offset(pgd, addr);
		// The fourth level is folded: only the upper level can be missing.
		if (!pud_alloc(&init_mm, p4d, addr))
			panic("Failed to pre-allocate %s pages for vmalloc area\n", "pud");
		if (ALIGN(addr + 1, PGDIR_SIZE) < addr)
			break;
	}
}

} // namespace

extern "C" {

void mem_init(void)
{
	// No IOMMU or bounce buffer reserves early memory yet.
	memblock_free_all();
	after_bootmem = 1;
	// The hypervisor's after-boot-memory hook is empty here. The pages of the boot memory
	// map are tagged for a later hot-remove.
	register_page_bootmem_info_node(NODE_DATA(0));
	preallocate_vmalloc_pages();
}

// Clears the kernel-image mapping's 2 MiB entries outside [_text, end of the boot heap].
void cleanup_highmap(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	unsigned long vaddr_end = __START_KERNEL_map + KERNEL_IMAGE_SIZE;
	unsigned long end = round_up(_brk_end, PMD_SIZE) - 1;
	pmd_t *pmd = (pmd_t *)level2_kernel_pgt;

	if (max_pfn_mapped)
		vaddr_end = __START_KERNEL_map + (max_pfn_mapped << PAGE_SHIFT);

	for (; vaddr + PMD_SIZE - 1 < vaddr_end; pmd++, vaddr += PMD_SIZE) {
		if (pmd_none(*pmd))
			continue;
		if (vaddr < (unsigned long)_text || vaddr > end)
			set_pmd(pmd, __pmd(0));
	}
}

int nonx32_setup(char *str)
{
	if (str && !strcmp(str, "on"))
		force_personality32 &= ~READ_IMPLIES_EXEC;
	else if (str && !strcmp(str, "off"))
		force_personality32 |= READ_IMPLIES_EXEC;
	return 1;
}
__setup("noexec32=", nonx32_setup);

void poking_init(void)
{
	spinlock_t *ptl;

	poking_mm = mm_alloc();
	BUG_ON(!poking_mm);

	// A random page between the default unmapped base of a 64-bit task and three pages
	// below the top of user space.
	constexpr unsigned long base = 0x2aaaaaaab000UL;
	constexpr unsigned long limit = 0x7fffffffc000UL;
	poking_addr = base + (kaslr_get_random_long("Poking") & PAGE_MASK) % (limit - base);
	// Both pages a patch may touch share one last-level table.
	if (((poking_addr + PAGE_SIZE) & ~PMD_MASK) == 0)
		poking_addr += PAGE_SIZE;

	// The tables exist from now on; patching finds them in place.
	pte_t *ptep = __get_locked_pte(poking_mm, poking_addr, &ptl);
	BUG_ON(!ptep);
	pte_unmap_unlock(ptep, ptl);
}

struct execmem_info *execmem_arch_setup(void)
{
	static struct execmem_info execmem_info;
	unsigned long offset = 0;

	// With a randomised layout, 1 to 1024 pages above the area's start.
	if (boot_params.hdr.loadflags & KASLR_FLAG)
		offset = ((unsigned long)(get_random_u16() >> 6) + 1) * PAGE_SIZE;

	execmem_info = {};
	struct execmem_range &r = execmem_info.ranges[EXECMEM_DEFAULT];
	r.start = MODULES_VADDR + offset;
	r.end = MODULES_END;
	r.pgprot = PAGE_KERNEL;
	r.alignment = PAGE_SIZE;
	r.flags = EXECMEM_KASAN_SHADOW;
	return &execmem_info;
}

} // extern "C"
