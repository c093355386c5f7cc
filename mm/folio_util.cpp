// Folios as a whole: copying and comparing their pages, the address space or anonymous
// mapping they belong to, and the description of an arbitrary address for diagnostics.
#include "slab.h"

#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/page-flags.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/page.h>

extern "C" {

void folio_copy(struct folio *dst, struct folio *src)
{
	long nr = folio_nr_pages(src);

	for (long i = 0; i < nr; i++) {
		memcpy(page_address(folio_page(dst, (unsigned long)i)),
		       page_address(folio_page(src, (unsigned long)i)), PAGE_SIZE);
		__cond_resched();
	}
}

// No copy here can meet an uncorrectable memory error and live to report it (machine-check
// recovery is not built), so the copy always completes.
int folio_mc_copy(struct folio *dst, struct folio *src)
{
	folio_copy(dst, src);
	return 0;
}

int memcmp_pages(struct page *page1, struct page *page2)
{
	return memcmp(page_address(page1), page_address(page2), PAGE_SIZE);
}

// Swap is not built: no folio sits in the swap cache.
struct address_space *folio_mapping(struct folio *folio)
{
	if (folio_test_slab(folio))
		return nullptr;
	unsigned long mapping = (unsigned long)folio->mapping;
	if (mapping & PAGE_MAPPING_FLAGS)
		return nullptr;
	return (struct address_space *)mapping;
}

struct anon_vma *folio_anon_vma(const struct folio *folio)
{
	unsigned long mapping = (unsigned long)folio->mapping;
	if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		return nullptr;
	return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

// Virtually mapped memory is not built: an address is slab memory, other direct-map memory,
// or no memory at all.
void mem_dump_obj(void *object)
{
	const char *type;

	if (kmem_dump_obj(object))
		return;
	if (virt_addr_valid(object))
		type = "non-slab/vmalloc memory";
	else if (object == nullptr)
		type = "NULL pointer";
	else if (object == ZERO_SIZE_PTR)
		type = "zero-size pointer";
	else
		type = "non-paged memory";
	pr_cont(" %s\n", type);
}

} // extern "C"
