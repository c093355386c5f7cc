// Stub standing in until same-page merging is built: no mapping is ever registered for it.
struct vm_area_struct;

extern "C" void ksm_add_vma(struct vm_area_struct *) {}
