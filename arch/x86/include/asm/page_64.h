// Whole-page zeroing and copying.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
// Three ways to zero one 4 KiB page: register stores, REP STOSQ and REP STOSB.
void clear_page_orig(void *page);
void clear_page_rep(void *page);
void clear_page_erms(void *page);
// Copies one 4 KiB page; the pages must not overlap.
void copy_page(void *to, void *from);
void copy_page_regs(void *to, void *from);
__END_DECLS

// Zeroes one 4 KiB page with the register form.
static inline void clear_page(void *page)
{
	clear_page_orig(page);
}
