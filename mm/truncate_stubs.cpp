// Stubs standing in until page-cache truncation and fault-around are built: a truncated folio
// simply leaves the cache, a partly truncated one has the range zeroed, and a fault maps only
// its own page.
#include <orvex/mm_fault.h>
#include <orvex/pagemap.h>
#include <orvex/libfs.h>

extern "C" {

int truncate_inode_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio->mapping != mapping)
		return -EIO;
	filemap_remove_folio(folio);
	return 0;
}

bool truncate_inode_partial_folio(struct folio *folio, loff_t start, loff_t end)
{
	loff_t pos = folio_pos(folio);
	size_t size = folio_size(folio);
	size_t from = start > pos ? (size_t)(start - pos) : 0;
	size_t to = (end == -1 || end >= pos + (loff_t)size - 1) ? size : (size_t)(end - pos + 1);

	if (!from && to == size) {
		truncate_inode_folio(folio->mapping, folio);
		return true;
	}
	zero_user_segments(&folio->page, (unsigned int)from, (unsigned int)to, 0, 0);
	return true;
}

vm_fault_t filemap_map_pages(struct vm_fault *, unsigned long, unsigned long) { return 0; }

} // extern "C"
