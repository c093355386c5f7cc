// Merging, splitting and removing mappings: what the address space holds afterwards, read
// back through the VMA iterator, with its counters.
#include "mm/tests/vm_mmap_fixture.h"
#include <orvex/uaccess.h>

KTEST_SUITE(vm_vma, KTEST_LATE);

namespace {

constexpr unsigned long X = 0x40000000UL;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
// Flags of a private anonymous read-write mapping made with MAP_NORESERVE.
constexpr unsigned long ANON_NORESERVE =
	VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_NORESERVE;

bool is_err(unsigned long addr) { return IS_ERR_VALUE(addr); }

unsigned long fixed(mmap_env &env, unsigned long addr, unsigned long pages,
		    unsigned long prot = RW, unsigned long extra = 0)
{
	return env.anon(addr, pages, prot, MAP_FIXED | extra);
}

vm_fault_t touch(mmap_env &env, unsigned long addr, unsigned int flags) __no_lock_analysis
{
	mmap_read_lock(env.mm);
	struct vm_area_struct *vma = vma_lookup(env.mm, addr);
	if (!vma) {
		mmap_read_unlock(env.mm);
		return VM_FAULT_SIGSEGV;
	}
	vm_fault_t ret = handle_mm_fault(vma, addr, flags, nullptr);
	if (!(ret & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
		mmap_read_unlock(env.mm);
	return ret;
}

} // namespace

// A new anonymous range beside one with the same flags grows it, after or before; between
// two the three become one.
KTEST(vm_vma, anonymous_merges)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	KTEST_ASSERT_EQ(t, fixed(env, X, 4), X);
	KTEST_ASSERT_EQ(t, fixed(env, X + 4 * PAGE_SIZE, 4), X + 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.vmas(), 1u);
	KTEST_ASSERT_EQ(t, fixed(env, X - 4 * PAGE_SIZE, 4), X - 4 * PAGE_SIZE);
	struct vm_area_struct *v[4];
	KTEST_ASSERT_EQ(t, env.vmas(v, 4), 1u);
	KTEST_EXPECT_EQ(t, v[0]->vm_start, X - 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, v[0]->vm_end, X + 8 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, v[0]->vm_pgoff, (X - 4 * PAGE_SIZE) >> PAGE_SHIFT);

	// A faulted mapping keeps its anon_vma for the merged range.
	constexpr unsigned long Y = X + 64 * PAGE_SIZE;
	KTEST_ASSERT_EQ(t, fixed(env, Y, 2), Y);
	KTEST_EXPECT_EQ(t, touch(env, Y, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_EQ(t, fixed(env, Y + 4 * PAGE_SIZE, 2), Y + 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.mm->map_count, 3);
	KTEST_ASSERT_EQ(t, fixed(env, Y + 2 * PAGE_SIZE, 2), Y + 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.mm->map_count, 2);
	struct vm_area_struct *y = env.at(Y + 5 * PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, y != nullptr);
	KTEST_EXPECT_EQ(t, y->vm_start, Y);
	KTEST_EXPECT_EQ(t, y->vm_end, Y + 6 * PAGE_SIZE);
	KTEST_EXPECT_TRUE(t, y->anon_vma != nullptr);
	// A later fault in the grown part uses the same anon_vma.
	KTEST_EXPECT_EQ(t, touch(env, Y + 5 * PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
	KTEST_EXPECT_EQ(t, env.at(Y + 5 * PAGE_SIZE), y);

	// Different protections stay apart.
	KTEST_ASSERT_EQ(t, fixed(env, Y + 6 * PAGE_SIZE, 1, PROT_READ), Y + 6 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.mm->map_count, 3);
}

// A mapping with any special flag never merges.
KTEST(vm_vma, special_flags_never_merge)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	static const unsigned long flags[] = { 0, VM_IO, VM_PFNMAP, VM_MIXEDMAP, VM_DONTEXPAND };
	unsigned long at = X;
	for (unsigned long extra : flags) {
		struct vm_area_struct *prev = vm_area_alloc(env.mm);
		KTEST_ASSERT_TRUE(t, prev != nullptr);
		prev->vm_start = at;
		prev->vm_end = at + PAGE_SIZE;
		prev->vm_flags = ANON_NORESERVE | extra;
		mmap_write_lock(env.mm);
		KTEST_ASSERT_EQ(t, insert_vm_struct(env.mm, prev), 0);
		VMA_ITERATOR(vmi, env.mm, at + PAGE_SIZE);
		struct vma_merge_struct vmg =
			vmg_new_range(env.mm, &vmi, at + PAGE_SIZE, at + 2 * PAGE_SIZE,
				      ANON_NORESERVE | extra, (at + PAGE_SIZE) >> PAGE_SHIFT, nullptr);
		vmg.prev = prev;
		struct vm_area_struct *merged = vma_merge_new_range(&vmg);
		mmap_write_unlock(env.mm);
		if ((merged != nullptr) != (extra == 0))
			ktest_fail(t, __FILE__, __LINE__, "flags %lx: merged %d", extra,
				   merged != nullptr);
		at += 16 * PAGE_SIZE;
	}
}

// A new anonymous range does not join a neighbour whose anon_vma chain came from a parent,
// and joins one whose chain is its own.
KTEST(vm_vma, inherited_chain_not_merged)
{
	test_mm parent;
	KTEST_ASSERT_TRUE(t, parent.create());
	struct vm_area_struct *pv = parent.add(test_mm::BASE, 4, ANON_NORESERVE);
	KTEST_ASSERT_TRUE(t, pv != nullptr);
	KTEST_ASSERT_EQ(t, parent.fault(test_mm::BASE, FAULT_FLAG_WRITE), 0u);

	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	struct vm_area_struct *child = vm_area_alloc(env.mm);
	KTEST_ASSERT_TRUE(t, child != nullptr);
	child->vm_start = X;
	child->vm_end = X + 4 * PAGE_SIZE;
	child->vm_flags = ANON_NORESERVE;
	child->vm_pgoff = X >> PAGE_SHIFT;
	child->vm_page_prot = vm_get_page_prot(ANON_NORESERVE);
	KTEST_ASSERT_EQ(t, anon_vma_fork(child, pv), 0);
	mmap_write_lock(env.mm);
	KTEST_ASSERT_EQ(t, vma_link(env.mm, child), 0);
	vm_stat_account(env.mm, child->vm_flags, 4);
	mmap_write_unlock(env.mm);
	KTEST_EXPECT_FALSE(t, list_is_singular(&child->anon_vma_chain));

	KTEST_ASSERT_EQ(t, fixed(env, X + 4 * PAGE_SIZE, 4, RW, MAP_NORESERVE), X + 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.vmas(), 2u);
	// The same beside a mapping with its own anon_vma merges.
	constexpr unsigned long Y = X + 64 * PAGE_SIZE;
	KTEST_ASSERT_EQ(t, fixed(env, Y, 2, RW, MAP_NORESERVE), Y);
	KTEST_EXPECT_EQ(t, touch(env, Y, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_EQ(t, fixed(env, Y + 2 * PAGE_SIZE, 2, RW, MAP_NORESERVE), Y + 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.vmas(), 3u);
	env.destroy();
	parent.destroy();
}

// Splitting a file mapping: the upper part's offset moves on by the lower part's pages, and
// each part holds the file.
KTEST(vm_vma, split_file_mapping)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	mmap_file f(FMODE_READ);
	unsigned long r = env.map(0, 8 * PAGE_SIZE, PROT_READ, MAP_PRIVATE, &f.file, 2);
	KTEST_ASSERT_TRUE(t, !(is_err(r)));
	KTEST_EXPECT_EQ(t, f.refs(), 2L);
	struct vm_area_struct *vma = env.at(r);
	mmap_write_lock(env.mm);
	VMA_ITERATOR(vmi, env.mm, r);
	KTEST_EXPECT_EQ(t, __split_vma(&vmi, vma, r + 3 * PAGE_SIZE, 1), 0);
	mmap_write_unlock(env.mm);
	struct vm_area_struct *v[2];
	KTEST_ASSERT_EQ(t, env.vmas(v, 2), 2u);
	KTEST_EXPECT_EQ(t, v[0]->vm_end, r + 3 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, v[0]->vm_pgoff, 2UL);
	KTEST_EXPECT_EQ(t, v[1]->vm_pgoff, 5UL);
	KTEST_EXPECT_EQ(t, f.refs(), 3L);
	KTEST_EXPECT_EQ(t, env.mm->map_count, 2);
	// Both parts are in the file's tree, by their own ranges.
	unsigned int in_tree = 0;
	down_read(&f.cache.mapping.i_mmap_rwsem);
	for (struct vm_area_struct *i = vma_interval_tree_iter_first(&f.cache.mapping.i_mmap, 0, ~0UL);
	     i; i = vma_interval_tree_iter_next(i, 0, ~0UL))
		in_tree++;
	up_read(&f.cache.mapping.i_mmap_rwsem);
	KTEST_EXPECT_EQ(t, in_tree, 2u);
	// A fault in the upper part reads file page 5 plus its distance.
	KTEST_EXPECT_EQ(t, touch(env, r + 4 * PAGE_SIZE, 0), 0u);
	struct vm_area_struct *upper = env.at(r + 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, upper->vm_pgoff + 1, 6UL);
	env.destroy();
	KTEST_EXPECT_EQ(t, f.refs(), 1L);
}

// The munmap table.
KTEST(vm_vma, munmap_table)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	KTEST_ASSERT_EQ(t, fixed(env, X, 8), X);
	KTEST_EXPECT_EQ(t, env.unmap(X + 1, PAGE_SIZE), -EINVAL);
	KTEST_EXPECT_EQ(t, env.unmap(X, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, env.unmap(X + 64 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, env.unmap(TASK_SIZE_64, PAGE_SIZE), -EINVAL);
	KTEST_EXPECT_EQ(t, env.vmas(), 1u);
	// The middle leaves two.
	KTEST_EXPECT_EQ(t, env.unmap(X + 3 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	struct vm_area_struct *v[3];
	KTEST_ASSERT_EQ(t, env.vmas(v, 3), 2u);
	KTEST_EXPECT_EQ(t, v[0]->vm_end, X + 3 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, v[1]->vm_start, X + 5 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, v[1]->vm_pgoff, (X + 5 * PAGE_SIZE) >> PAGE_SHIFT);

	// At the map-count limit a hole in the middle is refused, the ends are not.
	int saved = sysctl_max_map_count;
	sysctl_max_map_count = env.mm->map_count;
	KTEST_EXPECT_EQ(t, env.unmap(X + PAGE_SIZE, PAGE_SIZE), -ENOMEM);
	KTEST_EXPECT_EQ(t, env.vmas(), 2u);
	KTEST_EXPECT_EQ(t, env.unmap(X, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, env.unmap(X + 7 * PAGE_SIZE, PAGE_SIZE), 0);
	sysctl_max_map_count = saved;
	KTEST_ASSERT_EQ(t, env.vmas(v, 3), 2u);
	KTEST_EXPECT_EQ(t, v[0]->vm_start, X + PAGE_SIZE);
	KTEST_EXPECT_EQ(t, v[1]->vm_end, X + 7 * PAGE_SIZE);
	// One call over a hole and both mappings.
	KTEST_EXPECT_EQ(t, env.unmap(X, 8 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, env.vmas(), 0u);
	KTEST_EXPECT_EQ(t, env.mm->map_count, 0);
}

// After an unmap the counters drop by exactly the pages removed, by class.
KTEST(vm_vma, counters_after_munmap)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	KTEST_ASSERT_EQ(t, fixed(env, X, 8), X);
	KTEST_ASSERT_EQ(t, fixed(env, X + 16 * PAGE_SIZE, 4, PROT_READ | PROT_EXEC),
			X + 16 * PAGE_SIZE);
	KTEST_ASSERT_EQ(t, fixed(env, X + 32 * PAGE_SIZE, 4, RW, MAP_GROWSDOWN), X + 32 * PAGE_SIZE);
	KTEST_ASSERT_EQ(t, fixed(env, X + 48 * PAGE_SIZE, 2, PROT_READ), X + 48 * PAGE_SIZE);
	struct mm_struct *mm = env.mm;
	KTEST_EXPECT_EQ(t, mm->total_vm, 18UL);
	KTEST_EXPECT_EQ(t, mm->data_vm, 8UL);
	KTEST_EXPECT_EQ(t, mm->exec_vm, 4UL);
	KTEST_EXPECT_EQ(t, mm->stack_vm, 4UL);
	unsigned long hiwater = mm->hiwater_vm;
	// 2 exec pages, then 3 data pages, the rest of the exec pages, the stack and 1 other
	// page in one call.
	KTEST_EXPECT_EQ(t, env.unmap(X + 16 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, mm->total_vm, 16UL);
	KTEST_EXPECT_EQ(t, mm->exec_vm, 2UL);
	KTEST_EXPECT_EQ(t, env.unmap(X + 5 * PAGE_SIZE, 44 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, mm->total_vm, 16UL - 3 - 2 - 4 - 1);
	KTEST_EXPECT_EQ(t, mm->data_vm, 5UL);
	KTEST_EXPECT_EQ(t, mm->exec_vm, 0UL);
	KTEST_EXPECT_EQ(t, mm->stack_vm, 0UL);
	KTEST_EXPECT_GE(t, mm->hiwater_vm, hiwater);
	KTEST_EXPECT_EQ(t, mm->hiwater_vm, 18UL);
}

// A special mapping cannot be cut, and a fault past its last page gets SIGBUS.
KTEST(vm_vma, special_mapping)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	struct page *pages[3] = { alloc_page(GFP_KERNEL | __GFP_ZERO), alloc_page(GFP_KERNEL | __GFP_ZERO),
				  nullptr };
	KTEST_ASSERT_TRUE(t, pages[0] && pages[1]);
	static const struct vm_special_mapping sm = { "[ktest]", nullptr, nullptr, nullptr, nullptr };
	struct vm_special_mapping with_pages = sm;
	with_pages.pages = pages;
	mmap_write_lock(env.mm);
	struct vm_area_struct *vma =
		_install_special_mapping(env.mm, X, 3 * PAGE_SIZE, VM_READ | VM_MAYREAD, &with_pages);
	mmap_write_unlock(env.mm);
	KTEST_ASSERT_TRUE(t, !(IS_ERR(vma)));
	KTEST_EXPECT_TRUE(t, vma_is_special_mapping(vma, &with_pages));
	KTEST_EXPECT_TRUE(t, vma->vm_flags & VM_DONTEXPAND);
	KTEST_EXPECT_EQ(t, vma->vm_ops->name(vma), "[ktest]");
	KTEST_EXPECT_EQ(t, env.unmap(X + PAGE_SIZE, PAGE_SIZE), -EINVAL);
	KTEST_EXPECT_EQ(t, env.vmas(), 1u);
	KTEST_EXPECT_EQ(t, touch(env, X + 2 * PAGE_SIZE, 0) & VM_FAULT_SIGBUS, (unsigned)VM_FAULT_SIGBUS);
	KTEST_EXPECT_EQ(t, env.unmap(X, 3 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, env.vmas(), 0u);
	__free_page(pages[0]);
	__free_page(pages[1]);
}

// Changing the flags of a part of a mapping: the tail joins a matching neighbour, the middle
// is cut out, unless the map count is at its limit.
KTEST(vm_vma, modify_flags)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	KTEST_ASSERT_EQ(t, fixed(env, X, 8), X);
	KTEST_ASSERT_EQ(t, fixed(env, X + 8 * PAGE_SIZE, 4, PROT_READ), X + 8 * PAGE_SIZE);
	struct vm_area_struct *a = env.at(X), *b = env.at(X + 8 * PAGE_SIZE);
	mmap_write_lock(env.mm);
	VMA_ITERATOR(vmi, env.mm, X + 6 * PAGE_SIZE);
	struct vm_area_struct *r =
		vma_modify_flags(&vmi, nullptr, a, X + 6 * PAGE_SIZE, X + 8 * PAGE_SIZE, b->vm_flags);
	mmap_write_unlock(env.mm);
	KTEST_EXPECT_EQ(t, r, b);
	KTEST_EXPECT_EQ(t, b->vm_start, X + 6 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, b->vm_pgoff, (X + 6 * PAGE_SIZE) >> PAGE_SHIFT);
	KTEST_EXPECT_EQ(t, a->vm_end, X + 6 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.vmas(), 2u);

	int saved = sysctl_max_map_count;
	sysctl_max_map_count = env.mm->map_count;
	mmap_write_lock(env.mm);
	vma_iter_set(&vmi, X + 2 * PAGE_SIZE);
	r = vma_modify_flags(&vmi, nullptr, a, X + 2 * PAGE_SIZE, X + 3 * PAGE_SIZE,
			     a->vm_flags & ~VM_WRITE);
	mmap_write_unlock(env.mm);
	KTEST_EXPECT_EQ(t, PTR_ERR(r), (long)-ENOMEM);
	KTEST_EXPECT_EQ(t, env.vmas(), 2u);
	sysctl_max_map_count = saved;
	mmap_write_lock(env.mm);
	vma_iter_set(&vmi, X + 2 * PAGE_SIZE);
	r = vma_modify_flags(&vmi, nullptr, a, X + 2 * PAGE_SIZE, X + 3 * PAGE_SIZE,
			     a->vm_flags & ~VM_WRITE);
	KTEST_ASSERT_TRUE(t, !(IS_ERR(r)));
	r->vm_flags &= ~VM_WRITE;
	mmap_write_unlock(env.mm);
	KTEST_EXPECT_EQ(t, r->vm_start, X + 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, r->vm_end, X + 3 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.vmas(), 4u);
	KTEST_EXPECT_EQ(t, env.mm->map_count, 4);
}

// A copy of a never-faulted anonymous mapping beside a compatible one merges into it.
KTEST(vm_vma, copy_vma_merges)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	KTEST_ASSERT_EQ(t, fixed(env, X, 4), X);
	KTEST_ASSERT_EQ(t, fixed(env, X + 64 * PAGE_SIZE, 2), X + 64 * PAGE_SIZE);
	struct vm_area_struct *src = env.at(X + 64 * PAGE_SIZE), *dst = env.at(X);
	bool need_rmap_locks = true;
	mmap_write_lock(env.mm);
	struct vm_area_struct *copy =
		copy_vma(&src, X + 4 * PAGE_SIZE, 2 * PAGE_SIZE, src->vm_pgoff, &need_rmap_locks);
	mmap_write_unlock(env.mm);
	KTEST_EXPECT_EQ(t, copy, dst);
	KTEST_EXPECT_EQ(t, dst->vm_end, X + 6 * PAGE_SIZE);
	// The copy lies before the source in the reverse-mapping order.
	KTEST_EXPECT_TRUE(t, need_rmap_locks);
	KTEST_EXPECT_EQ(t, env.vmas(), 2u);
	// Over an existing mapping there is no copy.
	mmap_write_lock(env.mm);
	copy = copy_vma(&src, X, PAGE_SIZE, src->vm_pgoff, &need_rmap_locks);
	mmap_write_unlock(env.mm);
	KTEST_EXPECT_TRUE(t, copy == nullptr);
}

// Taking every reverse-mapping lock gives up at a pending signal, holding nothing.
KTEST(vm_vma, take_all_locks)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	mmap_file f(FMODE_READ);
	KTEST_ASSERT_TRUE(t, !(is_err(env.map(0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE, &f.file))));
	KTEST_ASSERT_EQ(t, fixed(env, X, 2), X);
	KTEST_EXPECT_EQ(t, touch(env, X, FAULT_FLAG_WRITE), 0u);
	struct anon_vma *av = env.at(X)->anon_vma;
	mmap_write_lock(env.mm);
	KTEST_EXPECT_EQ(t, mm_take_all_locks(env.mm), 0);
	KTEST_EXPECT_TRUE(t, f.cache.mapping.flags & (1UL << AS_MM_ALL_LOCKS));
	KTEST_EXPECT_FALSE(t, down_write_trylock(&av->root->rwsem));
	mm_drop_all_locks(env.mm);
	KTEST_EXPECT_FALSE(t, f.cache.mapping.flags & (1UL << AS_MM_ALL_LOCKS));

	struct task_struct *tsk = get_current();
	set_tsk_thread_flag(tsk, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, mm_take_all_locks(env.mm), -EINTR);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	KTEST_EXPECT_FALSE(t, f.cache.mapping.flags & (1UL << AS_MM_ALL_LOCKS));
	bool free = down_write_trylock(&av->root->rwsem);
	KTEST_EXPECT_TRUE(t, free);
	if (free)
		up_write(&av->root->rwsem);
	mmap_write_unlock(env.mm);
}

// Exec's first stack moves down with its contents, by more than its size, into its own
// range, or across a 1 GiB boundary: the VMA then covers only the new range, the old one is
// empty and the page tables left behind are freed. A mapping between the new start and the
// stack stops the move with nothing changed.
KTEST(vm_vma, relocate_stack_down) __no_lock_analysis
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long TOP = 0x7ffffffff000UL, PAGES = 4;
	static const unsigned long shifts[] = { 64 * PAGE_SIZE, 2 * PAGE_SIZE, 3UL << 30 };
	unsigned long end = TOP;
	for (unsigned long shift : shifts) {
		unsigned long start = end - PAGES * PAGE_SIZE;
		if (end == TOP)
			KTEST_ASSERT_EQ(t, fixed(env, start, PAGES, RW, MAP_GROWSDOWN), start);
		for (unsigned long i = 0; i < PAGES; i++) {
			char c = (char)('a' + i + shift / PAGE_SIZE % 16);
			KTEST_ASSERT_EQ(t, copy_to_user(user_ptr<void>(start + i * PAGE_SIZE + 7), &c, 1), 0UL);
		}
		long tables = atomic_long_read(&env.mm->pgtables_bytes);
		mmap_write_lock(env.mm);
		struct vm_area_struct *vma = vma_lookup(env.mm, start);
		int ret = vma ? relocate_vma_down(vma, shift) : -ENOENT;
		mmap_write_unlock(env.mm);
		KTEST_ASSERT_EQ(t, ret, 0);
		// As many tables at the new place as were at the old.
		KTEST_EXPECT_EQ(t, atomic_long_read(&env.mm->pgtables_bytes), tables);
		end -= shift;
		KTEST_EXPECT_EQ(t, vma->vm_start, end - PAGES * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, vma->vm_end, end);
		KTEST_EXPECT_EQ(t, env.vmas(), 1u);
		KTEST_EXPECT_TRUE(t, env.at(end) == nullptr);
		for (unsigned long i = 0; i < PAGES; i++) {
			char c = 0;
			KTEST_EXPECT_EQ(t, copy_from_user(&c, user_ptr<const void>(end - (PAGES - i) * PAGE_SIZE + 7), 1),
					0UL);
			KTEST_EXPECT_EQ(t, c, (char)('a' + i + shift / PAGE_SIZE % 16));
		}
	}
	unsigned long start = end - PAGES * PAGE_SIZE;
	KTEST_ASSERT_EQ(t, fixed(env, start - 8 * PAGE_SIZE, 1), start - 8 * PAGE_SIZE);
	mmap_write_lock(env.mm);
	struct vm_area_struct *vma = vma_lookup(env.mm, start);
	int ret = relocate_vma_down(vma, 16 * PAGE_SIZE);
	mmap_write_unlock(env.mm);
	KTEST_EXPECT_EQ(t, ret, -EFAULT);
	KTEST_EXPECT_EQ(t, vma->vm_start, start);
	KTEST_EXPECT_EQ(t, vma->vm_end, end);
}

// A stack that crosses a 2 MiB boundary, moved by a whole number of 2 MiB: the walk starts
// at the boundary below it so that whole tables move, and the move still counts as exactly
// the stack's length (exec refused such a move with -ENOMEM, one random stack offset in 512).
KTEST(vm_vma, relocate_stack_down_by_whole_tables) __no_lock_analysis
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long BOUNDARY = 0x7fffffe00000UL, PAGES = 4, SHIFT = 4UL << 20;
	const unsigned long start = BOUNDARY - 2 * PAGE_SIZE;
	KTEST_ASSERT_EQ(t, fixed(env, start, PAGES, RW, MAP_GROWSDOWN), start);
	for (unsigned long i = 0; i < PAGES; i++) {
		char c = (char)('p' + i);
		KTEST_ASSERT_EQ(t, copy_to_user(user_ptr<void>(start + i * PAGE_SIZE + 9), &c, 1), 0UL);
	}
	mmap_write_lock(env.mm);
	struct vm_area_struct *vma = vma_lookup(env.mm, start);
	int ret = vma ? relocate_vma_down(vma, SHIFT) : -ENOENT;
	mmap_write_unlock(env.mm);
	KTEST_ASSERT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, vma->vm_start, start - SHIFT);
	KTEST_EXPECT_EQ(t, vma->vm_end, start - SHIFT + PAGES * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.vmas(), 1u);
	for (unsigned long i = 0; i < PAGES; i++) {
		char c = 0;
		KTEST_EXPECT_EQ(t, copy_from_user(&c, user_ptr<const void>(start - SHIFT + i * PAGE_SIZE + 9), 1),
				0UL);
		KTEST_EXPECT_EQ(t, c, (char)('p' + i));
	}
}
