// Whole-page zeroing and copying.
#pragma once
#include <orvex/types.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>

__BEGIN_DECLS
// Three ways to zero one 4 KiB page: register stores, REP STOSQ and REP STOSB.
void clear_page_orig(void *page);
void clear_page_rep(void *page);
void clear_page_erms(void *page);
// Copies one 4 KiB page; the pages must not overlap.
void copy_page(void *to, void *from);
void copy_page_regs(void *to, void *from);
__END_DECLS

// Zeroes one 4 KiB page: each call site is patched at boot to call the form the processor
// does best (REP STOSQ with fast strings, REP STOSB with enhanced ones).
static inline void clear_page(void *page)
{
	asm volatile(ALTERNATIVE_2("call clear_page_orig", "call clear_page_rep", X86_FEATURE_REP_GOOD,
				   "call clear_page_erms", X86_FEATURE_ERMS)
		     : "+D"(page)
		     :
		     : "memory", "rax", "rcx", "cc");
}
