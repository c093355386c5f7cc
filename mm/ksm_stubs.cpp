// Stub standing in until same-page merging is built: no mapping is ever registered for it,
// and a process cannot ask for its memory to be merged.
#include <orvex/errno.h>

struct mm_struct;
struct vm_area_struct;

extern "C" {

void ksm_add_vma(struct vm_area_struct *) {}
int ksm_enable_merge_any(struct mm_struct *) { return -EINVAL; }
// Nothing is merged: nothing to undo.
int ksm_disable_merge_any(struct mm_struct *) { return 0; }

} // extern "C"
