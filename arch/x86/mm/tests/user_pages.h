// A hand-built piece of user address space for tests that touch user memory before there
// are processes: page tables under one top-level slot of the running page table (and of its
// user copy when page-table isolation is on), with pages mapped one by one, so that a test
// can leave holes where accesses must fault. The slot must be empty; the tables and pages
// are freed again by destroy().
#pragma once
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <orvex/err.h>
#include <orvex/gfp.h>
#include <orvex/kthread.h>
#include <orvex/mm.h>
#include <orvex/string.h>

struct user_pages {
	// The top 512 GiB of the user half: its last page ends at USER_PTR_MAX.
	static constexpr unsigned long SLOT_BASE = 0x7f8000000000UL;
	static constexpr unsigned int MAX_PAGES = 16;

	pgd_t *pgd = nullptr; // the slot in the running table
	unsigned long tables[3] = {}; // pud, pmd and pte table, all of one 2 MiB range
	unsigned long range = 0;      // the 2 MiB range the pte table covers
	unsigned long pages[MAX_PAGES] = {};
	unsigned long addrs[MAX_PAGES] = {};
	unsigned int npages = 0;

	static pgd_t *user_copy(pgd_t *p) { return (pgd_t *)((unsigned long)p | PAGE_SIZE); }

	// Tables for the 2 MiB range holding addr (inside the slot).
	bool create(unsigned long addr)
	{
		pgd_t *base = (pgd_t *)__va(__native_read_cr3() & PAGE_MASK);
		pgd = base + pgd_index(SLOT_BASE);
		if (!pgd_none(*pgd) || addr < SLOT_BASE)
			return false;
		for (auto &t : tables) {
			t = get_zeroed_page(GFP_KERNEL);
			if (!t) {
				destroy();
				return false;
			}
		}
		range = addr & ~((2UL << 20) - 1);
		pud_t *pud = (pud_t *)tables[0] + pud_index(addr);
		pmd_t *pmd = (pmd_t *)tables[1] + pmd_index(addr);
		set_pmd(pmd, __pmd(__pa(tables[2]) | _PAGE_TABLE_NOENC));
		set_pud(pud, __pud(__pa(tables[1]) | _PAGE_TABLE_NOENC));
		pgd_t entry = __pgd(__pa(tables[0]) | _PAGE_TABLE_NOENC);
		set_pgd(pgd, entry);
		if (boot_cpu_has(X86_FEATURE_PTI))
			set_pgd(user_copy(pgd), entry);
		return true;
	}

	// Maps a fresh zeroed page at addr (in the range), writable, executable when asked.
	void *map(unsigned long addr, bool exec = false)
	{
		if ((addr & ~((2UL << 20) - 1)) != range || npages == MAX_PAGES)
			return nullptr;
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return nullptr;
		pteval_t prot = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY;
		if (!exec)
			prot |= _PAGE_NX & __supported_pte_mask;
		pte_t *pte = (pte_t *)tables[2] + pte_index(addr);
		set_pte(pte, __pte(__pa(page) | prot));
		pages[npages] = page;
		addrs[npages++] = addr & PAGE_MASK;
		return (void *)page;
	}

	// The kernel view of the page mapped at addr.
	char *kernel_view(unsigned long addr) const
	{
		for (unsigned int i = 0; i < npages; i++)
			if (addrs[i] == (addr & PAGE_MASK))
				return (char *)pages[i] + (addr & ~PAGE_MASK);
		return nullptr;
	}

	void destroy()
	{
		if (pgd && tables[0]) {
			pgd_clear(pgd);
			if (boot_cpu_has(X86_FEATURE_PTI))
				pgd_clear(user_copy(pgd));
		}
		__flush_tlb_all();
		for (unsigned int i = 0; i < npages; i++)
			free_page(pages[i]);
		for (auto &t : tables)
			if (t)
				free_page(t);
		*this = user_pages();
	}
};

// Starts a kernel thread that touches these pages, on the calling task's processor. A
// kernel thread borrows the address space last run on its processor, and only the table the
// pages were built in holds their slot: another processor may still be on the table of a
// process some earlier test forked, where the pages are missing.
static inline struct task_struct *user_pages_kthread(int (*fn)(void *), void *data,
						      const char *name)
{
	struct task_struct *p = kthread_create(fn, data, "%s", name);
	if (!IS_ERR(p)) {
		kthread_bind(p, raw_smp_processor_id());
		wake_up_process(p);
	}
	return p;
}
