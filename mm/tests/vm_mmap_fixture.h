// A fresh address space, laid out as a new program's, that the test task takes as its own
// while the mapping calls run; its mappings read back through the VMA iterator; and a
// hand-made file that mmap can map.
#pragma once
#include "mm/tests/vm_file_fixture.h"
#include "mm/vma.h"
#include <asm/mmu_context.h>
#include <orvex/file.h>
#include <orvex/rcupdate_wait.h>
#include <orvex/sched/signal.h>
#include <uapi/mman.h>

// File-local like the test file it maps: each test file has its own faulting file.
namespace {

struct mmap_env {
	struct mm_struct *mm = nullptr;
	struct mm_struct *saved_mm = nullptr, *saved_active = nullptr;
	unsigned int saved_flags = 0, saved_personality = 0;
	struct rlimit saved_rlim[RLIM_NLIMITS];

	// Takes a new address space with an 8 MiB stack limit, top-down unless legacy.
	bool create(bool legacy = false) __no_lock_analysis
	{
		struct task_struct *tsk = get_current();
		saved_flags = tsk->flags;
		saved_personality = tsk->personality;
		memcpy(saved_rlim, tsk->signal->rlim, sizeof(saved_rlim));
		tsk->flags &= ~PF_RANDOMIZE;
		if (legacy)
			tsk->personality |= ADDR_COMPAT_LAYOUT;
		mm = mm_alloc();
		if (!mm)
			return false;
		struct rlimit stack = { 8UL << 20, RLIM_INFINITY };
		arch_pick_mmap_layout(mm, &stack);
		tsk->personality = saved_personality;
		saved_mm = tsk->mm;
		saved_active = tsk->active_mm;
		unsigned long flags;
		local_irq_save(flags);
		tsk->mm = mm;
		tsk->active_mm = mm;
		switch_mm_irqs_off(saved_active, mm, tsk);
		local_irq_restore(flags);
		return true;
	}

	unsigned long map(unsigned long addr, unsigned long len, unsigned long prot,
			  unsigned long flags, struct file *file = nullptr, unsigned long pgoff = 0)
	{
		return vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	}
	unsigned long anon(unsigned long addr, unsigned long pages,
			   unsigned long prot = PROT_READ | PROT_WRITE, unsigned long extra = 0)
	{
		return map(addr, pages * PAGE_SIZE, prot, MAP_PRIVATE | MAP_ANONYMOUS | extra);
	}
	int unmap(unsigned long addr, unsigned long len) { return vm_munmap(addr, len); }

	// The mappings in address order, read through the iterator.
	unsigned int vmas(struct vm_area_struct **out = nullptr, unsigned int max = 0)
	{
		unsigned int n = 0;
		struct vm_area_struct *vma;
		mmap_read_lock(mm);
		VMA_ITERATOR(vmi, mm, 0);
		for_each_vma(vmi, vma) {
			if (out && n < max)
				out[n] = vma;
			n++;
		}
		mmap_read_unlock(mm);
		return n;
	}
	struct vm_area_struct *at(unsigned long addr)
	{
		mmap_read_lock(mm);
		struct vm_area_struct *vma = vma_lookup(mm, addr);
		mmap_read_unlock(mm);
		return vma;
	}

	void destroy() __no_lock_analysis
	{
		if (!mm)
			return;
		struct task_struct *tsk = get_current();
		unsigned long flags;
		local_irq_save(flags);
		switch_mm_irqs_off(mm, saved_active, tsk);
		tsk->mm = saved_mm;
		tsk->active_mm = saved_active;
		local_irq_restore(flags);
		tsk->flags = saved_flags;
		tsk->personality = saved_personality;
		memcpy(tsk->signal->rlim, saved_rlim, sizeof(saved_rlim));
		mmput(mm);
		mm = nullptr;
	}
	~mmap_env() { destroy(); }
};

// A file open for the given modes over the test page cache, mapped with the test fault
// operation.
struct mmap_file {
	test_mapping cache;
	struct file file;
	struct file_operations fops;

	static int mmap_op(struct file *, struct vm_area_struct *vma)
	{
		vma->vm_ops = &vm_file_ops;
		return 0;
	}

	explicit mmap_file(fmode_t mode)
	{
		memset(&file, 0, sizeof(file));
		memset(&fops, 0, sizeof(fops));
		fops.mmap = mmap_op;
		atomic_long_set(&file.f_count, 1);
		file.f_mode = mode;
		file.f_op = &fops;
		file.f_mapping = &cache.mapping;
		file.f_inode = cache.host();
		cache.host()->i_size = 64 * PAGE_SIZE;
		vm_file = &cache;
	}
	long refs() { return atomic_long_read(&file.f_count); }
};

} // namespace

// Free pages with every processor's lists drained and pending frees of mapping records done.
inline long settled_free_pages(void)
{
	rcu_barrier();
	lru_add_drain_all();
	drain_all_pages(nullptr);
	return (long)global_zone_page_state(NR_FREE_PAGES);
}
