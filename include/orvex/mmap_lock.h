// The address-space lock (mmap_lock) and the per-mapping locks it hands out. Releasing the
// write lock ends every mapping's write mark at once by moving mm_lock_seq on.
#pragma once
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/rwsem.h>

__BEGIN_DECLS
void vma_cache_init(void);
void mmap_read_lock(struct mm_struct *mm);
bool mmap_read_trylock(struct mm_struct *mm);
int mmap_read_lock_killable(struct mm_struct *mm);
void mmap_write_lock(struct mm_struct *mm);
int mmap_write_lock_killable(struct mm_struct *mm);
void mmap_write_unlock(struct mm_struct *mm);
void mmap_write_downgrade(struct mm_struct *mm);
void vma_start_write(struct vm_area_struct *vma);

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
void vm_area_free(struct vm_area_struct *vma);
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr);
// Links a mapping into its address space (and its file's tree): 0, -ENOMEM on an overlap
// or a failed allocation. The caller holds mmap_lock for writing.
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
int expand_stack_locked(struct vm_area_struct *vma, unsigned long address);
__END_DECLS
