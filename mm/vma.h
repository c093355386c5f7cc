// Changing the set of mappings of an address space: the merge request and its drivers, the
// split, the bracket around a change of bounds, and the three phases of an unmap.
#pragma once
#include <orvex/mman.h>

struct anon_vma;
struct address_space;

enum vma_merge_flags {
	VMG_FLAG_DEFAULT = 0,
	VMG_FLAG_JUST_EXPAND = 1, // only prev may grow; the iterator stays where it is
};

enum vma_merge_state {
	VMA_MERGE_START = 0,
	VMA_MERGE_ERROR_NOMEM = 1,
	VMA_MERGE_NOMERGE = 2,
	VMA_MERGE_SUCCESS = 3,
};

// One merge attempt, on the caller's stack.
struct vma_merge_struct {
	struct mm_struct *mm;
	struct vma_iterator *vmi;
	unsigned long pgoff;
	struct vm_area_struct *prev;
	struct vm_area_struct *next;
	struct vm_area_struct *vma;
	unsigned long start;
	unsigned long end;
	unsigned long flags;
	struct file *file;
	struct anon_vma *anon_vma;
	void *policy;    // carried, never compared
	void *anon_name; // carried, never compared
	enum vma_merge_flags merge_flags;
	enum vma_merge_state state;
	bool give_up_on_oom : 1;
};

// A new range [start, end) in the gap the iterator points at.
static inline struct vma_merge_struct vmg_new_range(struct mm_struct *mm,
						    struct vma_iterator *vmi,
						    unsigned long start, unsigned long end,
						    unsigned long flags, unsigned long pgoff,
						    struct file *file)
{
	struct vma_merge_struct vmg = {};
	vmg.mm = mm;
	vmg.vmi = vmi;
	vmg.start = start;
	vmg.end = end;
	vmg.flags = flags;
	vmg.pgoff = pgoff;
	vmg.file = file;
	return vmg;
}

// [start, end) of an existing mapping.
static inline struct vma_merge_struct vmg_from_vma(struct vma_iterator *vmi,
						   struct vm_area_struct *prev,
						   struct vm_area_struct *vma,
						   unsigned long start, unsigned long end)
{
	struct vma_merge_struct vmg = {};
	vmg.mm = vma->vm_mm;
	vmg.vmi = vmi;
	vmg.prev = prev;
	vmg.vma = vma;
	vmg.start = start;
	vmg.end = end;
	vmg.flags = vma->vm_flags;
	vmg.pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	vmg.file = vma->vm_file;
	vmg.anon_vma = vma->anon_vma;
	return vmg;
}

static inline bool vmg_nomem(const struct vma_merge_struct *vmg)
{
	return vmg->state == VMA_MERGE_ERROR_NOMEM;
}

// The bracket around a change of mapping bounds.
struct vma_prepare {
	struct vm_area_struct *vma;
	struct vm_area_struct *adj_next;
	struct file *file;
	struct address_space *mapping;
	struct anon_vma *anon_vma;
	struct vm_area_struct *insert;
	struct vm_area_struct *remove;
	struct vm_area_struct *remove2;
};

// File mappings unlinked together under one lock of their file.
struct unlink_vma_file_batch {
	int count;
	struct vm_area_struct *vmas[8];
};

// One unmap of [start, end): what was gathered and what it held.
struct vma_munmap_struct {
	struct vma_iterator *vmi;
	struct vm_area_struct *vma;
	struct vm_area_struct *prev;
	struct vm_area_struct *next;
	struct list_head *uf;
	unsigned long start;
	unsigned long end;
	unsigned long unmap_start;
	unsigned long unmap_end;
	int vma_count;
	bool unlock;
	bool clear_ptes;
	unsigned long nr_pages;
	unsigned long locked_vm;
	unsigned long nr_accounted;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long data_vm;
};

__BEGIN_DECLS
// Mapping records.
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void remove_vma(struct vm_area_struct *vma, bool unreachable);
int vma_link(struct mm_struct *mm, struct vm_area_struct *vma);
void vma_link_file(struct vm_area_struct *vma);
void unlink_file_vma(struct vm_area_struct *vma);
void unlink_file_vma_batch_init(struct unlink_vma_file_batch *vb);
void unlink_file_vma_batch_add(struct unlink_vma_file_batch *vb, struct vm_area_struct *vma);
void unlink_file_vma_batch_final(struct unlink_vma_file_batch *vb);
extern const struct vm_operations_struct vma_dummy_vm_ops;

// Splits and merges.
int __split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
		int new_below);
bool can_vma_merge_after(struct vma_merge_struct *vmg);
bool can_vma_merge_right(struct vma_merge_struct *vmg, bool can_merge_left);
int commit_merge(struct vma_merge_struct *vmg, struct vm_area_struct *adjust,
		 struct vm_area_struct *remove, struct vm_area_struct *remove2, long adj_start,
		 bool expanded);
struct vm_area_struct *vma_merge_new_range(struct vma_merge_struct *vmg);
int vma_expand(struct vma_merge_struct *vmg);
int vma_shrink(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start,
	       unsigned long end, unsigned long pgoff);
struct vm_area_struct *vma_modify_flags(struct vma_iterator *vmi, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start,
					unsigned long end, unsigned long new_flags);
struct vm_area_struct *vma_modify_flags_name(struct vma_iterator *vmi,
					     struct vm_area_struct *prev,
					     struct vm_area_struct *vma, unsigned long start,
					     unsigned long end, unsigned long new_flags,
					     void *new_name);
struct vm_area_struct *vma_modify_policy(struct vma_iterator *vmi, struct vm_area_struct *prev,
					 struct vm_area_struct *vma, unsigned long start,
					 unsigned long end, void *new_pol);
struct vm_area_struct *vma_modify_flags_uffd(struct vma_iterator *vmi,
					     struct vm_area_struct *prev,
					     struct vm_area_struct *vma, unsigned long start,
					     unsigned long end, unsigned long new_flags,
					     void *new_ctx, bool give_up_on_oom);
struct vm_area_struct *vma_merge_extend(struct vma_iterator *vmi, struct vm_area_struct *vma,
					unsigned long delta);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
				unsigned long len, unsigned long pgoff, bool *need_rmap_locks);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
				   struct vm_area_struct *b);
void init_multi_vma_prep(struct vma_prepare *vp, struct vm_area_struct *vma,
			 struct vm_area_struct *adj_next, struct vm_area_struct *remove,
			 struct vm_area_struct *remove2);
void vma_prepare(struct vma_prepare *vp);
void vma_complete(struct vma_prepare *vp, struct vma_iterator *vmi, struct mm_struct *mm);
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma);
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);

// The phases of an unmap.
void init_vma_munmap(struct vma_munmap_struct *vms, struct vma_iterator *vmi,
		     struct vm_area_struct *vma, unsigned long start, unsigned long end,
		     struct list_head *uf, bool unlock);
int vms_gather_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void vms_clean_up_area(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void vms_complete_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void reattach_vmas(struct ma_state *mas_detach);
void unmap_region(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  struct vm_area_struct *next);
__END_DECLS
