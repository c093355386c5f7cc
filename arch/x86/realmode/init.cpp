// The real-mode trampoline: a page-aligned area below 1 MiB reserved while only the boot
// memory allocator runs, the blob copied there and relocated to its physical address, the
// trampoline header and page table filled in, and the area's permissions. Secondary
// processors start in it; the BIOS restart leaves long mode through it.
#include <orvex/cc_platform.h>
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/head64.h>
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/realmode.h>
#include <asm/set_memory.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/x86_init.h>

extern "C" unsigned long mmu_cr4_features;

namespace {

constexpr u32 MSR_EFER = 0xc0000080;
constexpr phys_addr_t LOW_MEMORY_END = 0x100000;

unsigned long pages_of(size_t bytes) { return (bytes + PAGE_SIZE - 1) >> PAGE_SHIFT; }

template <typename T> T *at(unsigned char *copy, u32 offset)
{
	return reinterpret_cast<T *>(copy + offset);
}

} // namespace

extern "C" {

struct real_mode_header *real_mode_header;
u32 *trampoline_cr4_features;

phys_addr_t __init realmode_reserve_low(size_t size,
					phys_addr_t (*alloc)(phys_addr_t size, phys_addr_t align,
							     phys_addr_t start, phys_addr_t end),
					int (*reserve)(phys_addr_t base, phys_addr_t size))
{
	phys_addr_t mem = alloc(size, PAGE_SIZE, 0, LOW_MEMORY_END);
	if (!mem)
		pr_info("No sub-1M memory is available for the trampoline\n");
	// The firmware's areas and the trampoline's neighbours stay out of the allocators,
	// whether or not the trampoline found room.
	reserve(0, LOW_MEMORY_END);
	return mem;
}

void __init reserve_real_mode(void)
{
	size_t size = real_mode_size_needed();
	if (real_mode_header || !size)
		return;
	WARN_ON(slab_is_available());
	phys_addr_t mem = realmode_reserve_low(size, memblock_phys_alloc_range, memblock_reserve);
	if (mem)
		real_mode_header = static_cast<struct real_mode_header *>(__va(mem));
}

void realmode_relocate(unsigned char *copy, phys_addr_t phys, const u32 *relocs)
{
	u16 seg = (u16)(phys >> 4);
	u32 count = *relocs++;
	while (count--)
		*at<u16>(copy, *relocs++) = seg;
	count = *relocs++;
	while (count--)
		*at<u32>(copy, *relocs++) += (u32)phys;
}

void __init setup_real_mode(void)
{
	size_t size = real_mode_size_needed();
	unsigned char *base = reinterpret_cast<unsigned char *>(real_mode_header);
	phys_addr_t phys = __pa(base);

	// Processors that start in real mode read the area unencrypted.
	if (cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT))
		set_memory_decrypted((unsigned long)base, (int)pages_of(size));

	memcpy(base, real_mode_blob, size);
	realmode_relocate(base, phys, reinterpret_cast<const u32 *>(real_mode_relocs));

	auto *th = static_cast<struct trampoline_header *>(__va(real_mode_header->trampoline_header));
	th->start = (u64)secondary_startup_64;
	// Long mode becomes active when paging is turned on; the processor sets that bit.
	th->efer = rdmsrq(MSR_EFER) & ~EFER_LMA;
	th->cr4 = (u32)mmu_cr4_features;
	th->flags = 0;
	th->lock = 0;
	trampoline_cr4_features = &th->cr4;
	trampoline_lock = &th->lock;

	// Low memory mapped at its own address, and the kernel's half of the address space.
	auto *pgd = static_cast<pgd_t *>(__va(real_mode_header->trampoline_pgd));
	const pgd_t *kernel = reinterpret_cast<const pgd_t *>(init_top_pgt);
	pgd[0] = trampoline_pgd_entry;
	for (unsigned long i = pgd_index(page_offset_base); i < PTRS_PER_PGD; i++)
		pgd[i] = kernel[i];

	if (cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT))
		th->flags |= TH_FLAGS_SME_ACTIVE;
	// A guest with encrypted register state cannot take the processor check's early
	// exceptions: its processors skip it.
	if (cc_platform_has(CC_ATTR_GUEST_STATE_ENCRYPT))
		th->start = (u64)secondary_startup_64_no_verify;
}

void __init init_real_mode(void)
{
	if (!real_mode_header)
		panic("Real mode trampoline was not allocated");
	setup_real_mode();

	unsigned long base = (unsigned long)real_mode_header;
	unsigned long ro_end = ((unsigned long)__va(real_mode_header->ro_end) + PAGE_SIZE - 1) &
			       PAGE_MASK;
	unsigned long text = (unsigned long)__va(real_mode_header->text_start);
	set_memory_nx(base, (int)pages_of(real_mode_size_needed()));
	set_memory_ro(base, (int)((ro_end - base) >> PAGE_SHIFT));
	set_memory_x(text, (int)((ro_end - text) >> PAGE_SHIFT));
}

void load_trampoline_pgtable(void)
{
	// Real mode cannot be entered with process-context ids on.
	if (boot_cpu_has(X86_FEATURE_PCID))
		cr4_clear_bits_irqsoff(X86_CR4_PCIDE);
	native_write_cr3(real_mode_header->trampoline_pgd);
	// Nothing but the trampoline's table may map memory from here, global pages included.
	__flush_tlb_all();
}

int __init do_init_real_mode(void)
{
	x86_platform.realmode_init();
	return 0;
}

} // extern "C"

early_initcall(do_init_real_mode);
