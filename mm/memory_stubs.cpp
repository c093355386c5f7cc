// Stubs standing in for the fault core and the mapping lookup until user address spaces
// exist: no address space has a mapping, so every lookup finds none and the page-fault
// handler reports a bad area.
#include <orvex/mm_fault.h>

extern "C" {

struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *, unsigned long) { return nullptr; }
// Finds no mapping, and so returns with the lock not held.
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *, unsigned long, struct pt_regs *)
{
	return nullptr;
}
void vma_end_read(struct vm_area_struct *) {}
void mmap_read_unlock(struct mm_struct *) {}
vm_fault_t handle_mm_fault(struct vm_area_struct *, unsigned long, unsigned int, struct pt_regs *)
{
	return VM_FAULT_SIGSEGV;
}
// No mapping to name.
void print_vma_addr(const char *, unsigned long) {}

} // extern "C"
