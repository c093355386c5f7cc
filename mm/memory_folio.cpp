// Zeroing and copying whole folios for user mappings, and filling a folio from user memory.
// A large folio is processed from its far end towards the page the fault touched, so that
// page's cache lines are the last written and still hot when the task touches them again;
// a folio larger than the biggest buddy block is processed front to back.
#include <asm/page.h>
#include <asm/page_64.h>
#include <asm/uaccess_64.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>
#include "mm/memory_internal.h"

namespace {

int clear_subpage(unsigned long, int idx, void *arg)
{
	clear_page((char *)folio_address((struct folio *)arg) + (unsigned long)idx * PAGE_SIZE);
	return 0;
}

struct copy_subpage_arg {
	struct folio *dst, *src;
};

int copy_subpage(unsigned long, int idx, void *arg)
{
	auto *c = (copy_subpage_arg *)arg;
	unsigned long off = (unsigned long)idx * PAGE_SIZE;
	if (copy_mc_to_kernel((char *)folio_address(c->dst) + off, (char *)folio_address(c->src) + off, PAGE_SIZE))
		return -EHWPOISON;
	return 0;
}

} // namespace

extern "C" {

int process_huge_page(unsigned long addr_hint, unsigned int nr_pages,
		      int (*process_subpage)(unsigned long addr, int idx, void *arg), void *arg)
{
	unsigned long addr = ALIGN_DOWN(addr_hint, (unsigned long)nr_pages * PAGE_SIZE);
	int n = (int)((addr_hint - addr) >> PAGE_SHIFT), nr = (int)nr_pages;
	int base, l, ret;

	if (2 * n <= nr) {
		// The target is in the first half: the far end first.
		base = 0;
		l = n;
		for (int i = nr - 1; i >= 2 * n; i--) {
			cond_resched();
			ret = process_subpage(addr + (unsigned long)i * PAGE_SIZE, i, arg);
			if (ret)
				return ret;
		}
	} else {
		base = nr - 2 * (nr - n);
		l = nr - n;
		for (int i = 0; i < base; i++) {
			cond_resched();
			ret = process_subpage(addr + (unsigned long)i * PAGE_SIZE, i, arg);
			if (ret)
				return ret;
		}
	}
	// The two sides close in on the target, which comes last.
	for (int i = 0; i < l; i++) {
		int left = base + i, right = base + 2 * l - 1 - i;
		cond_resched();
		ret = process_subpage(addr + (unsigned long)left * PAGE_SIZE, left, arg);
		if (ret)
			return ret;
		cond_resched();
		ret = process_subpage(addr + (unsigned long)right * PAGE_SIZE, right, arg);
		if (ret)
			return ret;
	}
	return 0;
}

void folio_zero_user(struct folio *folio, unsigned long addr_hint)
{
	unsigned int nr = (unsigned int)folio_nr_pages(folio);
	if (nr > (unsigned int)MAX_ORDER_NR_PAGES) {
		for (unsigned int i = 0; i < nr; i++) {
			cond_resched();
			clear_page((char *)folio_address(folio) + (unsigned long)i * PAGE_SIZE);
		}
		return;
	}
	process_huge_page(addr_hint, nr, clear_subpage, folio);
}

int copy_user_large_folio(struct folio *dst, struct folio *src, unsigned long addr_hint,
			  struct vm_area_struct *vma)
{
	(void)vma;
	unsigned int nr = (unsigned int)folio_nr_pages(dst);
	copy_subpage_arg arg = { dst, src };
	if (nr > (unsigned int)MAX_ORDER_NR_PAGES) {
		for (unsigned int i = 0; i < nr; i++) {
			cond_resched();
			if (copy_subpage(0, (int)i, &arg))
				return -EHWPOISON;
		}
		return 0;
	}
	return process_huge_page(addr_hint, nr, copy_subpage, &arg);
}

// One folio's worth of bytes from user memory, page by page, up to the first short copy:
// the bytes not copied.
long copy_folio_from_user(struct folio *dst_folio, const void *usr_src,
			  bool allow_pagefault)
{
	unsigned long nr = (unsigned long)folio_nr_pages(dst_folio);
	long ret_val = (long)(nr * PAGE_SIZE);
	for (unsigned long i = 0; i < nr; i++) {
		void *kaddr = (char *)folio_address(dst_folio) + i * PAGE_SIZE;
		if (!allow_pagefault)
			pagefault_disable();
		unsigned long rc = copy_from_user(kaddr, (const char *)usr_src + i * PAGE_SIZE,
						  PAGE_SIZE);
		if (!allow_pagefault)
			pagefault_enable();
		ret_val -= (long)(PAGE_SIZE - rc);
		if (rc)
			break;
		cond_resched();
	}
	return ret_val;
}

} // extern "C"
