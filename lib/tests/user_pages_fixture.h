// Test fixture: a few user pages mapped by hand into the page tables in use, with one page
// left unmapped as a hole, for the tests of code that reads and writes user memory. There is
// no address space behind them: a fault anywhere in the range is a bad area and goes to the
// exception fix-up. Test code reaches the pages through their direct-map alias only.
#pragma once
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/string.h>
#include "kernel/tests/init_mm_fixture.h"

struct user_test_pages {
	// A user address whose top-level slot no test address space uses.
	static constexpr unsigned long BASE = 0x100000000000UL;
	static constexpr unsigned int MAX_PAGES = 16;
	static constexpr unsigned long TABLE = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;
	static constexpr unsigned long DATA = TABLE | _PAGE_DIRTY | _PAGE_NX;

	unsigned int npages = 0;
	unsigned int hole = ~0U;
	struct page *pages[MAX_PAGES] = {};
	unsigned long *tables[3] = {}; // the levels below the top one
	unsigned long *top_slot = nullptr;

	// Maps npages pages at BASE, zero-filled, leaving page number hole (if below npages)
	// unmapped.
	bool create(unsigned int n, unsigned int hole_page)
	{
		npages = n;
		hole = hole_page;
		// A borrowed address space's tables would be this task's alone.
		use_init_mm_tables();
		unsigned long *top = (unsigned long *)__va(__native_read_cr3() & 0x000ffffffffff000UL);
		top_slot = &top[(BASE >> 39) & 511];
		if (*top_slot)
			return false; // somebody's user mapping: leave it alone
		for (unsigned long *&tbl : tables)
			if (!(tbl = (unsigned long *)get_zeroed_page(GFP_KERNEL)))
				return fail();
		for (unsigned int k = 0; k < n; k++)
			if (k != hole && !(pages[k] = alloc_page(GFP_KERNEL | __GFP_ZERO)))
				return fail();
		tables[0][(BASE >> 30) & 511] = __pa(tables[1]) | TABLE;
		tables[1][(BASE >> 21) & 511] = __pa(tables[2]) | TABLE;
		for (unsigned int k = 0; k < n; k++)
			if (pages[k])
				tables[2][((BASE >> 12) & 511) + k] = page_to_phys(pages[k]) | DATA;
		WRITE_ONCE(*top_slot, __pa(tables[0]) | TABLE);
		return true;
	}

	~user_test_pages() { destroy(); }

	void destroy()
	{
		if (top_slot && tables[0] && *top_slot == (__pa(tables[0]) | TABLE)) {
			WRITE_ONCE(*top_slot, 0UL);
			flush_tlb_all();
		}
		top_slot = nullptr;
		fail();
	}

	// The user address of byte off.
	void *uaddr(unsigned long off) const { return (void *)(BASE + off); }
	// The kernel alias of byte off (never in the hole).
	u8 *kaddr(unsigned long off) const
	{
		return (u8 *)page_address(pages[off / PAGE_SIZE]) + off % PAGE_SIZE;
	}
	unsigned long hole_start() const { return (unsigned long)hole * PAGE_SIZE; }

private:
	bool fail()
	{
		for (struct page *&p : pages)
			if (p) {
				__free_page(p);
				p = nullptr;
			}
		for (unsigned long *&tbl : tables)
			if (tbl) {
				free_page((unsigned long)tbl);
				tbl = nullptr;
			}
		return false;
	}
};
