// Reaching another address space: taking a task's address space with the debugger-attach
// check, copying to and from its memory, and the locked lookup of a raw frame mapping.
#pragma once
#include <asm/pgtable.h>
#include <orvex/compiler.h>
#include <orvex/spinlock.h>

struct task_struct;
struct mm_struct;
struct vm_area_struct;

// A locked lookup of the frame behind one address of an "io" or "pfnmap" mapping.
struct follow_pfnmap_args {
	// In.
	struct vm_area_struct *vma;
	unsigned long address;
	// Out, valid between a successful follow_pfnmap_start and its follow_pfnmap_end.
	spinlock_t *lock;
	pte_t *ptep; // the entry when it is at the last level, else NULL
	unsigned long pfn;
	pgprot_t pgprot;
	bool writable;
	bool special;
};

__BEGIN_DECLS
// The task's address space with a user reference, NULL when it has none, or an error
// pointer: -EACCES when the caller may not access it in mode, -EINTR on a fatal signal.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);

// The bytes transferred between buf and [addr, addr + len) of the address space (FOLL_WRITE
// in gup_flags writes into it); 0 when nothing could be reached.
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
		      unsigned int gup_flags);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len,
		     unsigned int gup_flags);
int __access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len,
		       unsigned int gup_flags);

// The access operation of raw frame mappings: len or -EINVAL, -ENOMEM.
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
			int write);

// 0 with args->lock held, or -EINVAL; follow_pfnmap_end drops the lock.
int follow_pfnmap_start(struct follow_pfnmap_args *args);
void follow_pfnmap_end(struct follow_pfnmap_args *args);
__END_DECLS
