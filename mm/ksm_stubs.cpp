// Stub standing in until same-page merging is built: no mapping is ever registered for it,
// and a process cannot ask for its memory to be merged.
#include <orvex/errno.h>
#include <orvex/mm_struct.h>

struct vm_area_struct;

extern "C" {

void ksm_add_vma(struct vm_area_struct *) {}
int ksm_enable_merge_any(struct mm_struct *) { return -EINVAL; }
// Nothing is merged: nothing to undo.
int ksm_disable_merge_any(struct mm_struct *) { return 0; }

// The memory merging saves an address space, in bytes: the pages it shares less the
// reverse-map items that track them.
long ksm_process_profit(struct mm_struct *mm)
{
	return (long)(((unsigned long)atomic_long_read(&mm->ksm_zero_pages) + mm->ksm_merging_pages) *
		      4096) -
	       (long)(mm->ksm_rmap_items * 64);
}

} // extern "C"
