// Stub standing in until the huge-page collapser is built: transparent huge pages are
// "never", so no mapping is queued for a scan.
struct vm_area_struct;

extern "C" void khugepaged_enter_vma(struct vm_area_struct *, unsigned long) {}
