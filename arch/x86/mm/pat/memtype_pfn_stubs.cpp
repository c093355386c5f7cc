// Stubs standing in for the memory-type tracking of user frame mappings until it is built:
// every frame keeps the mapping's own protection, and no frame is refused.
#include <orvex/mm_insert.h>

extern "C" {

int track_pfn_remap(struct vm_area_struct *, pgprot_t *, unsigned long, unsigned long,
		    unsigned long)
{
	return 0;
}
void track_pfn_insert(struct vm_area_struct *, pgprot_t *, pfn_t) {}
void untrack_pfn(struct vm_area_struct *, unsigned long, unsigned long, bool) {}
int track_pfn_copy(struct vm_area_struct *, struct vm_area_struct *, unsigned long *pfn)
{
	*pfn = 0;
	return 0;
}
void untrack_pfn_copy(struct vm_area_struct *, unsigned long) {}

} // extern "C"
