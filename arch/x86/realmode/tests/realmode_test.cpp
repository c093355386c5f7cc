// The real-mode trampoline: the low-memory reservation with a scripted allocator, the
// relocation of a copy of the blob at a chosen base, and the copy the boot set up (its
// header, trampoline header, page table and page permissions).
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/head64.h>
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/realmode.h>
#include <asm/set_memory.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"

extern "C" unsigned long mmu_cr4_features;

KTEST_SUITE(realmode, KTEST_LATE);

namespace {

constexpr u32 MSR_EFER = 0xc0000080;

// The allocator and reservation the reservation step is handed: what they were asked, and
// what the allocator answers.
struct low_memory {
	static inline phys_addr_t answer, size, align, start, end;
	static inline int reserves;
	static inline phys_addr_t reserved_base, reserved_size;

	static phys_addr_t alloc(phys_addr_t sz, phys_addr_t al, phys_addr_t s, phys_addr_t e)
	{
		size = sz, align = al, start = s, end = e;
		return answer;
	}
	static int reserve(phys_addr_t base, phys_addr_t sz)
	{
		reserves++;
		reserved_base = base, reserved_size = sz;
		return 0;
	}
};

const u32 *relocs() { return reinterpret_cast<const u32 *>(real_mode_relocs); }

} // namespace

// Found or not, the area is asked for 4 KiB-aligned below 1 MiB and the whole first MiB is
// kept from the allocators; only a failure says so.
KTEST(realmode, reservation_keeps_the_first_mib)
{
	const struct {
		phys_addr_t answer;
		bool message;
	} cases[] = { { 0x98000, false }, { 0, true } };
	for (const auto &c : cases) {
		low_memory::answer = c.answer;
		low_memory::reserves = 0;
		log_watch log;
		phys_addr_t got = realmode_reserve_low(0x6000, low_memory::alloc, low_memory::reserve);
		KTEST_EXPECT_EQ(t, got, c.answer);
		KTEST_EXPECT_EQ(t, low_memory::size, (phys_addr_t)0x6000);
		KTEST_EXPECT_EQ(t, low_memory::align, (phys_addr_t)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, low_memory::start, (phys_addr_t)0);
		KTEST_EXPECT_EQ(t, low_memory::end, (phys_addr_t)0x100000);
		KTEST_EXPECT_EQ(t, low_memory::reserves, 1);
		KTEST_EXPECT_EQ(t, low_memory::reserved_base, (phys_addr_t)0);
		KTEST_EXPECT_EQ(t, low_memory::reserved_size, (phys_addr_t)0x100000);
		KTEST_EXPECT_EQ(t, log.count("No sub-1M memory is available for the trampoline") == 1,
				c.message);
	}
}

// A copy relocated to a base: the header's eight addresses move by the base, the restart
// selector does not, every segment site holds base >> 4 and every linear site moved.
KTEST(realmode, relocation_of_a_copy)
{
	size_t size = real_mode_size_needed();
	KTEST_ASSERT_EQ(t, size, (size_t)0x6000);
	auto *copy = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, copy != nullptr);
	memcpy(copy, real_mode_blob, size);
	const phys_addr_t base = 0x9a000;
	realmode_relocate(copy, base, relocs());

	const auto *img = reinterpret_cast<const struct real_mode_header *>(real_mode_blob);
	const auto *hdr = reinterpret_cast<const struct real_mode_header *>(copy);
	const u32 want[] = { 0x1000, 0x135e, 0x1000, 0x4000, 0x1050, 0x1300, 0x3000, 0x12a0 };
	const u32 *img_fields = &img->text_start, *fields = &hdr->text_start;
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++) {
		KTEST_EXPECT_EQ(t, img_fields[i], want[i]);
		KTEST_EXPECT_EQ(t, fields[i], want[i] + (u32)base);
	}
	KTEST_EXPECT_EQ(t, hdr->machine_real_restart_seg, 8U);

	const u32 *r = relocs();
	u32 nseg = *r++;
	KTEST_EXPECT_EQ(t, nseg, 3U);
	for (u32 i = 0; i < nseg; i++, r++) {
		u16 v;
		memcpy(&v, copy + *r, sizeof(v));
		KTEST_EXPECT_EQ(t, v, (u16)(base >> 4));
	}
	u32 nlin = *r++;
	KTEST_EXPECT_GE(t, nlin, 8U);
	for (u32 i = 0; i < nlin; i++, r++) {
		u32 before, after;
		memcpy(&before, real_mode_blob + *r, sizeof(before));
		memcpy(&after, copy + *r, sizeof(after));
		KTEST_EXPECT_EQ(t, after, before + (u32)base);
	}
	kfree(copy);
}

// The copy the boot made: below 1 MiB, its header filled in for starting processors, its
// page table mapping low memory and the kernel, its code the only executable part.
KTEST(realmode, boot_copy)
{
	KTEST_ASSERT_TRUE(t, real_mode_header != nullptr);
	phys_addr_t phys = __pa(real_mode_header);
	KTEST_EXPECT_EQ(t, phys & (PAGE_SIZE - 1), (phys_addr_t)0);
	KTEST_EXPECT_LE(t, phys + real_mode_size_needed(), (phys_addr_t)0x100000);
	KTEST_EXPECT_EQ(t, real_mode_header->trampoline_start, (u32)phys + 0x1000);
	KTEST_EXPECT_EQ(t, real_mode_header->machine_real_restart_seg, 8U);

	auto *th = static_cast<struct trampoline_header *>(__va(real_mode_header->trampoline_header));
	KTEST_EXPECT_EQ(t, th->start, (u64)secondary_startup_64);
	KTEST_EXPECT_EQ(t, th->efer & EFER_LMA, 0ULL);
	KTEST_EXPECT_EQ(t, th->efer, rdmsrq(MSR_EFER) & ~EFER_LMA);
	KTEST_EXPECT_EQ(t, th->cr4, (u32)mmu_cr4_features);
	KTEST_EXPECT_TRUE(t, trampoline_cr4_features == &th->cr4);
	KTEST_EXPECT_TRUE(t, trampoline_lock == &th->lock);

	const auto *pgd = static_cast<const pgd_t *>(__va(real_mode_header->trampoline_pgd));
	const auto *kernel = reinterpret_cast<const pgd_t *>(init_top_pgt);
	KTEST_EXPECT_EQ(t, pgd_val(pgd[0]), pgd_val(trampoline_pgd_entry));
	for (unsigned long i = pgd_index(page_offset_base); i < PTRS_PER_PGD; i++)
		KTEST_EXPECT_EQ(t, pgd_val(pgd[i]), pgd_val(kernel[i]));
	for (unsigned long i = 1; i < pgd_index(page_offset_base); i++)
		KTEST_EXPECT_EQ(t, pgd_val(pgd[i]), 0UL);

	// Header page read-only, code page read-only and executable, the rest writable data.
	const struct {
		unsigned long offset;
		bool rw, nx;
	} pages[] = { { 0x0000, false, true }, { 0x1000, false, false }, { 0x2000, true, true },
		      { 0x3000, true, true }, { 0x5000, true, true } };
	for (const auto &p : pages) {
		unsigned int level;
		pte_t *pte = lookup_address((unsigned long)real_mode_header + p.offset, &level);
		KTEST_ASSERT_TRUE(t, pte != nullptr);
		KTEST_EXPECT_EQ(t, !!(pte_val(*pte) & _PAGE_RW), p.rw);
		KTEST_EXPECT_EQ(t, !!(pte_val(*pte) & _PAGE_NX), p.nx);
	}
}
