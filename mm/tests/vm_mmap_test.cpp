// The layout of a new address space, mmap's checks and placement, the free-range searches,
// the heap and stack growth, each read back through the address space's mappings.
#include "mm/tests/vm_mmap_fixture.h"
#include "mm/memory_internal.h"
#include "lib/tests/log_watch.h"
#include <orvex/security.h>
#include <orvex/syscalls.h>

KTEST_SUITE(vm_mmap, KTEST_LATE);

extern "C" long __do_sys_brk(unsigned long brk);
extern "C" long __do_sys_remap_file_pages(unsigned long start, unsigned long size,
					  unsigned long prot, unsigned long pgoff,
					  unsigned long flags);

namespace {

constexpr unsigned long MiB = 1UL << 20;
constexpr unsigned long GiB = 1UL << 30;

bool is_err(unsigned long addr) { return IS_ERR_VALUE(addr); }

} // namespace

// Bases of a layout without randomisation, for the stack limits and layouts that decide them.
KTEST(vm_mmap, layout_bases)
{
	static const struct {
		unsigned long stack;
		bool legacy;
		unsigned long base;
	} cases[] = {
		{ 8 * MiB, false, 0x7ffff7fff000UL },	     // the 128 MiB minimum gap
		{ 1 * GiB, false, 0x7fffbfeff000UL },	     // the limit plus the guard gap
		{ RLIM_INFINITY, false, PAGE_ALIGN(TASK_SIZE_64 - TASK_SIZE_64 / 6 * 5) },
		{ 8 * MiB, true, 0x2aaaaaaab000UL },	     // the legacy base
	};
	struct task_struct *tsk = get_current();
	unsigned int flags = tsk->flags, personality = tsk->personality;
	for (const auto &c : cases) {
		struct mm_struct *mm = mm_alloc();
		KTEST_ASSERT_TRUE(t, mm != nullptr);
		tsk->flags &= ~PF_RANDOMIZE;
		if (c.legacy)
			tsk->personality |= ADDR_COMPAT_LAYOUT;
		struct rlimit stack = { c.stack, RLIM_INFINITY };
		arch_pick_mmap_layout(mm, &stack);
		tsk->personality = personality;
		tsk->flags = flags;
		if (mm->mmap_base != c.base || mm_flag(mm, MMF_TOPDOWN) == c.legacy ||
		    mm->mmap_legacy_base != 0x2aaaaaaab000UL)
			ktest_fail(t, __FILE__, __LINE__,
				   "stack %lx legacy %d: base %lx legacy base %lx topdown %d",
				   c.stack, c.legacy, mm->mmap_base, mm->mmap_legacy_base,
				   mm_flag(mm, MMF_TOPDOWN));
		mmput(mm);
	}
}

// With randomisation two address spaces get different page-aligned bases below the fixed one,
// within the 28 bits of pages the offset may take.
KTEST(vm_mmap, layout_randomised)
{
	extern int randomize_va_space;
	struct task_struct *tsk = get_current();
	unsigned int flags = tsk->flags;
	unsigned long base[2];
	for (unsigned long &b : base) {
		struct mm_struct *mm = mm_alloc();
		KTEST_ASSERT_TRUE(t, mm != nullptr);
		// The program loader randomises unless "norandmaps" turned it off.
		if (randomize_va_space)
			tsk->flags |= PF_RANDOMIZE;
		struct rlimit stack = { 8 * MiB, RLIM_INFINITY };
		arch_pick_mmap_layout(mm, &stack);
		tsk->flags = flags;
		b = mm->mmap_base;
		mmput(mm);
	}
	constexpr unsigned long fixed = 0x7ffff7fff000UL;
	if (!randomize_va_space) {
		KTEST_EXPECT_EQ(t, base[0], fixed);
		KTEST_EXPECT_EQ(t, base[1], fixed);
		return;
	}
	KTEST_EXPECT_NE(t, base[0], base[1]);
	for (unsigned long b : base) {
		KTEST_EXPECT_EQ(t, b & ~PAGE_MASK, 0UL);
		KTEST_EXPECT_TRUE(t, b <= fixed - 0x3fffff000UL);
		KTEST_EXPECT_TRUE(t, b >= fixed - 0x3fffff000UL - (1UL << (28 + PAGE_SHIFT)));
	}
}

KTEST(vm_mmap, hints)
{
	KTEST_EXPECT_TRUE(t, mmap_address_hint_valid(0x10000, PAGE_SIZE));
	KTEST_EXPECT_TRUE(t, mmap_address_hint_valid(TASK_SIZE_64 - PAGE_SIZE, PAGE_SIZE));
	KTEST_EXPECT_FALSE(t, mmap_address_hint_valid(TASK_SIZE_64 - PAGE_SIZE, 2 * PAGE_SIZE));
	KTEST_EXPECT_FALSE(t, mmap_address_hint_valid(PAGE_SIZE, TASK_SIZE_64));

	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	// A hint below the lowest allowed address is raised to it; a free hint is honoured.
	KTEST_EXPECT_EQ(t, env.anon(0x1000, 1), mmap_min_addr);
	KTEST_EXPECT_EQ(t, env.anon(0x40000000, 1), 0x40000000UL);
	// An occupied hint falls back to the search, below the mmap base.
	unsigned long again = env.anon(0x40000000, 1);
	KTEST_EXPECT_TRUE(t, again != 0x40000000UL && again < env.mm->mmap_base);
}

// The mmap table: each row a call and what it gives.
KTEST(vm_mmap, mmap_table)
{
	mmap_file rw(FMODE_READ | FMODE_WRITE), ro(FMODE_READ);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long FIX = 0x50000000UL;
	constexpr unsigned long P = MAP_PRIVATE | MAP_ANONYMOUS;
	constexpr unsigned long UNKNOWN = 0x400000; // no flag has this bit
	static const struct {
		const char *what;
		unsigned long addr, len, prot, flags;
		int file; // 0 none, 1 read-write, 2 read-only
		unsigned long pgoff;
		long expect; // an errno, or 1 for a mapping
	} cases[] = {
		{ "length 0", 0, 0, PROT_READ, P, 0, 0, -EINVAL },
		{ "length past 2^64", 0, ~0UL - 10, PROT_READ, P, 0, 0, -ENOMEM },
		{ "length 1", 0, 1, PROT_READ, P, 0, 0, 1 },
		{ "file offset 2 pages", 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, 1, 2, 1 },
		{ "unknown bit, shared", 0, PAGE_SIZE, PROT_READ, MAP_SHARED | UNKNOWN, 1, 0, 1 },
		{ "unknown bit, validated", 0, PAGE_SIZE, PROT_READ, MAP_SHARED_VALIDATE | UNKNOWN, 1,
		  0, -EOPNOTSUPP },
		{ "shared write, read-only file", 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 2,
		  0, -EACCES },
		{ "shared read, read-only file", 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 2, 0, 1 },
		{ "shared grows down", 0, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN,
		  0, 0, -EINVAL },
		{ "file grows down", 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, 1, 0, -EINVAL },
		{ "bad type", 0, PAGE_SIZE, PROT_READ, MAP_ANONYMOUS | 0x4, 0, 0, -EINVAL },
		{ "offset wraps", 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE, 1, ~0UL, -EOVERFLOW },
		{ "fixed", FIX, 2 * PAGE_SIZE, PROT_READ, P | MAP_FIXED, 0, 0, 1 },
		{ "noreplace over it", FIX + PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
		  P | MAP_FIXED_NOREPLACE, 0, 0, -EEXIST },
		{ "noreplace free", FIX + 0x100000, PAGE_SIZE, PROT_READ, P | MAP_FIXED_NOREPLACE, 0, 0,
		  1 },
	};
	for (const auto &c : cases) {
		struct file *f = c.file == 1 ? &rw.file : c.file == 2 ? &ro.file : nullptr;
		unsigned int before = env.vmas();
		unsigned long r = env.map(c.addr, c.len, c.prot, c.flags, f, c.pgoff);
		bool ok = c.expect == 1 ? !is_err(r) : r == (unsigned long)c.expect;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: got %ld", c.what, (long)r);
		if (c.expect != 1 && env.vmas() != before)
			ktest_fail(t, __FILE__, __LINE__, "%s: mappings changed", c.what);
		if (c.expect == 1 && !is_err(r)) {
			struct vm_area_struct *vma = env.at(r);
			if (!vma || vma->vm_pgoff != (f ? c.pgoff : r >> PAGE_SHIFT) ||
			    (c.addr && (c.flags & MAP_FIXED) && r != c.addr))
				ktest_fail(t, __FILE__, __LINE__, "%s: mapping at %lx wrong", c.what, r);
		}
	}
	// The read-only shared mapping may never become writable.
	unsigned long r = env.map(0, PAGE_SIZE, PROT_READ, MAP_SHARED, &ro.file);
	struct vm_area_struct *vma = env.at(r);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	KTEST_EXPECT_EQ(t, vma->vm_flags & (VM_MAYWRITE | VM_SHARED | VM_MAYSHARE), VM_MAYSHARE);
	// The protection of a failed MAP_FIXED_NOREPLACE left the old mapping alone.
	vma = env.at(FIX + PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	KTEST_EXPECT_EQ(t, vma->vm_flags & VM_WRITE, 0UL);
	KTEST_EXPECT_EQ(t, vma->vm_start, FIX);
	env.destroy();
	// Every file reference the mappings took went with them.
	KTEST_EXPECT_EQ(t, rw.refs(), 1L);
	KTEST_EXPECT_EQ(t, ro.refs(), 1L);
}

// Requests for the first 2 GiB land between 1 GiB and 2 GiB even when searching top-down.
KTEST(vm_mmap, map_32bit)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	for (int i = 0; i < 4; i++) {
		unsigned long r = env.anon(0, 16, PROT_READ, MAP_32BIT);
		KTEST_EXPECT_TRUE(t, r >= GiB && r + 16 * PAGE_SIZE <= 2 * GiB);
	}
	unsigned long top = env.anon(0, 1);
	KTEST_EXPECT_TRUE(t, top > 2 * GiB && top < env.mm->mmap_base);
	// Without randomisation the first top-down mapping ends at the base.
	KTEST_EXPECT_EQ(t, top, env.mm->mmap_base - PAGE_SIZE);
}

// One mapping more than max_map_count is still made; beyond that mmap refuses.
KTEST(vm_mmap, map_count_limit)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	int saved = sysctl_max_map_count;
	sysctl_max_map_count = 8;
	// Alternate protections so that neighbours do not merge.
	unsigned long last = 0;
	for (int i = 0; env.mm->map_count < 8; i++)
		last = env.anon(0, 1, i & 1 ? PROT_READ : PROT_READ | PROT_WRITE);
	KTEST_EXPECT_FALSE(t, is_err(last));
	KTEST_EXPECT_EQ(t, env.mm->map_count, 8);
	unsigned long r = env.anon(0, 1, PROT_READ | PROT_EXEC);
	KTEST_EXPECT_FALSE(t, is_err(r));
	KTEST_EXPECT_EQ(t, env.mm->map_count, 9);
	KTEST_EXPECT_EQ(t, env.anon(0, 1, PROT_NONE), (unsigned long)-ENOMEM);
	sysctl_max_map_count = saved;
}

// A data mapping past the data limit is refused with one warning per boot, unless the
// limit is to be ignored.
KTEST(vm_mmap, data_limit)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	struct rlimit *data = &get_current()->signal->rlim[RLIMIT_DATA];
	data->rlim_cur = 4 * PAGE_SIZE;
	log_watch w;
	KTEST_EXPECT_FALSE(t, is_err(env.anon(0, 4)));
	KTEST_EXPECT_EQ(t, env.anon(0, 1), (unsigned long)-ENOMEM);
	KTEST_EXPECT_EQ(t, env.anon(0, 1), (unsigned long)-ENOMEM);
	// A read-only mapping is not data.
	KTEST_EXPECT_FALSE(t, is_err(env.anon(0, 1, PROT_READ)));
	ignore_rlimit_data = true;
	KTEST_EXPECT_FALSE(t, is_err(env.anon(0, 1)));
	ignore_rlimit_data = false;
	// A zero soft limit with room under the hard one lets it through silently.
	data->rlim_cur = 0;
	data->rlim_max = 64 * PAGE_SIZE;
	KTEST_EXPECT_FALSE(t, is_err(env.anon(0, 1)));
	// Printed once per boot: this is the first refusal.
	KTEST_EXPECT_EQ(t, w.count("VmData 20480 exceed data ulimit 16384. Update limits or use boot option ignore_rlimit_data."), 1);
}

// The searches keep the guard gap below a stack; the aligned search keeps the file offset's
// place within 2 MiB.
KTEST(vm_mmap, searches)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long STACK = 0x60000000UL;
	KTEST_ASSERT_EQ(t, env.anon(STACK, 4, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_GROWSDOWN),
			STACK);
	constexpr unsigned long LOW = STACK - 16 * MiB;
	KTEST_ASSERT_EQ(t, env.anon(LOW, 1, PROT_READ, MAP_FIXED), LOW);
	unsigned long len = 2 * PAGE_SIZE;
	for (unsigned long topdown = 0; topdown <= 1; topdown++) {
		struct vm_unmapped_area_info info = {};
		info.flags = topdown;
		info.length = len;
		info.low_limit = LOW + PAGE_SIZE;
		info.high_limit = STACK + 4 * PAGE_SIZE;
		mmap_read_lock(env.mm);
		unsigned long r = vm_unmapped_area(&info);
		mmap_read_unlock(env.mm);
		KTEST_EXPECT_FALSE(t, is_err(r));
		KTEST_EXPECT_TRUE(t, r + len <= STACK - stack_guard_gap);
		if (topdown)
			KTEST_EXPECT_EQ(t, r, STACK - stack_guard_gap - len);
		else
			KTEST_EXPECT_EQ(t, r, LOW + PAGE_SIZE);
	}
	// A hole that fits only by eating into the guard is skipped.
	{
		struct vm_unmapped_area_info info = {};
		info.length = len;
		info.low_limit = STACK - stack_guard_gap + PAGE_SIZE;
		info.high_limit = STACK + 4 * PAGE_SIZE;
		mmap_read_lock(env.mm);
		unsigned long r = vm_unmapped_area(&info);
		mmap_read_unlock(env.mm);
		KTEST_EXPECT_EQ(t, r, (unsigned long)-ENOMEM);
	}
	for (unsigned long topdown = 0; topdown <= 1; topdown++) {
		constexpr unsigned long offset = 0x123000;
		struct vm_unmapped_area_info info = {};
		info.flags = topdown;
		info.length = 4 * PAGE_SIZE;
		info.low_limit = PAGE_SIZE;
		info.high_limit = env.mm->mmap_base;
		info.align_mask = PMD_SIZE - 1;
		info.align_offset = offset;
		mmap_read_lock(env.mm);
		unsigned long r = vm_unmapped_area(&info);
		mmap_read_unlock(env.mm);
		KTEST_EXPECT_EQ(t, r & (PMD_SIZE - 1), offset);
	}
	// A free hint just below the stack is refused when the guard gap would not fit.
	unsigned long r = env.anon(STACK - PAGE_SIZE, 1, PROT_READ);
	KTEST_EXPECT_NE(t, r, STACK - PAGE_SIZE);
}

// brk: below the start keeps the break, within a page only stores it, growth keeps the
// guard gap to a stack, and a shrink gives its pages back.
KTEST(vm_mmap, brk)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long HEAP = 0x20000000UL;
	env.mm->start_brk = env.mm->brk = HEAP;
	KTEST_EXPECT_EQ(t, __do_sys_brk(HEAP - PAGE_SIZE), (long)HEAP);
	KTEST_EXPECT_EQ(t, __do_sys_brk(HEAP + 100), (long)(HEAP + 100));
	KTEST_EXPECT_EQ(t, env.vmas(), 1u);
	KTEST_EXPECT_EQ(t, __do_sys_brk(HEAP + 200), (long)(HEAP + 200));
	KTEST_EXPECT_EQ(t, env.mm->brk, HEAP + 200);
	KTEST_EXPECT_EQ(t, env.vmas(), 1u);
	// Growth extends the one heap mapping.
	KTEST_EXPECT_EQ(t, __do_sys_brk(HEAP + 64 * PAGE_SIZE), (long)(HEAP + 64 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, env.vmas(), 1u);
	struct vm_area_struct *heap = env.at(HEAP);
	KTEST_ASSERT_TRUE(t, heap != nullptr);
	KTEST_EXPECT_EQ(t, heap->vm_end, HEAP + 64 * PAGE_SIZE);
	// Touch every page, then shrink: the pages come back.
	for (unsigned long a = HEAP; a < HEAP + 64 * PAGE_SIZE; a += PAGE_SIZE) {
		mmap_read_lock(env.mm);
		vm_fault_t ret = handle_mm_fault(env.at(a), a, FAULT_FLAG_WRITE, nullptr);
		if (!(ret & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
			mmap_read_unlock(env.mm);
	}
	// Counted on the process itself: the free-page total also moves with what the other
	// processors allocate meanwhile.
	long used = get_mm_counter(env.mm, MM_ANONPAGES);
	KTEST_EXPECT_EQ(t, __do_sys_brk(HEAP + PAGE_SIZE), (long)(HEAP + PAGE_SIZE));
	long freed = used - get_mm_counter(env.mm, MM_ANONPAGES);
	// 63 pages go.
	KTEST_EXPECT_EQ(t, freed, 63L);
	KTEST_EXPECT_EQ(t, env.at(HEAP)->vm_end, HEAP + PAGE_SIZE);
	// A stack above: growth into its guard gap fails and keeps the break.
	constexpr unsigned long STACK = HEAP + 4 * MiB;
	KTEST_ASSERT_EQ(t, env.anon(STACK, 4, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_GROWSDOWN),
			STACK);
	unsigned long too_far = STACK - stack_guard_gap;
	KTEST_EXPECT_EQ(t, __do_sys_brk(too_far), (long)(HEAP + PAGE_SIZE));
	KTEST_EXPECT_EQ(t, env.mm->brk, HEAP + PAGE_SIZE);
	unsigned long fits = STACK - stack_guard_gap - PAGE_SIZE;
	KTEST_EXPECT_EQ(t, __do_sys_brk(fits), (long)fits);
	// The loader's form: only VM_EXEC may be asked for.
	KTEST_EXPECT_EQ(t, vm_brk_flags(0x70000000UL, PAGE_SIZE, VM_READ), -EINVAL);
	KTEST_EXPECT_EQ(t, vm_brk_flags(0x70000000UL, 0, VM_READ), 0);
	KTEST_EXPECT_EQ(t, vm_brk_flags(0x70000000UL, PAGE_SIZE, VM_EXEC), 0);
	KTEST_ASSERT_TRUE(t, env.at(0x70000000UL) != nullptr);
	KTEST_EXPECT_TRUE(t, env.at(0x70000000UL)->vm_flags & VM_EXEC);
}

// A stack grows within its limit and keeps the guard gap to an accessible mapping below;
// a mapping no access reaches may sit right under it.
KTEST(vm_mmap, stack_growth)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long STACK = 0x60000000UL;
	KTEST_ASSERT_EQ(t, env.anon(STACK, 4, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_GROWSDOWN),
			STACK);
	struct vm_area_struct *stack = env.at(STACK);
	unsigned long stack_vm = env.mm->stack_vm;
	mmap_write_lock(env.mm);
	KTEST_EXPECT_EQ(t, expand_downwards(stack, STACK - 16 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, stack->vm_start, STACK - 16 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, env.mm->stack_vm, stack_vm + 16);
	KTEST_EXPECT_EQ(t, find_vma(env.mm, STACK - 16 * PAGE_SIZE), stack);
	// Past RLIMIT_STACK (8 MiB).
	KTEST_EXPECT_EQ(t, expand_downwards(stack, STACK + 4 * PAGE_SIZE - 9 * MiB), -ENOMEM);
	mmap_write_unlock(env.mm);

	// An accessible mapping 2 MiB below: growth stops a guard gap short of it.
	unsigned long below = STACK - 2 * MiB;
	KTEST_ASSERT_EQ(t, env.anon(below, 1, PROT_READ, MAP_FIXED), below);
	mmap_write_lock(env.mm);
	KTEST_EXPECT_EQ(t, expand_downwards(stack, below + PAGE_SIZE + stack_guard_gap - PAGE_SIZE),
			-ENOMEM);
	KTEST_EXPECT_EQ(t, expand_downwards(stack, below + PAGE_SIZE + stack_guard_gap), 0);
	mmap_write_unlock(env.mm);
	// The same with a PROT_NONE mapping below: no gap needed.
	KTEST_EXPECT_EQ(t, env.unmap(below, PAGE_SIZE), 0);
	unsigned long start = env.at(STACK)->vm_start;
	KTEST_ASSERT_EQ(t, env.anon(start - 2 * PAGE_SIZE, 1, PROT_NONE, MAP_FIXED),
			start - 2 * PAGE_SIZE);
	mmap_write_lock(env.mm);
	KTEST_EXPECT_EQ(t, expand_downwards(stack, start - PAGE_SIZE), 0);
	// Never over the mapping itself.
	KTEST_EXPECT_EQ(t, expand_downwards(stack, start - 2 * PAGE_SIZE), -ENOMEM);
	KTEST_EXPECT_EQ(t, stack->vm_start, start - PAGE_SIZE);
	KTEST_EXPECT_TRUE(t, vma_lookup(env.mm, start - 2 * PAGE_SIZE) != stack);
	mmap_write_unlock(env.mm);
}

// remap_file_pages logs its deprecation once, then remaps within a shared file mapping.
KTEST(vm_mmap, remap_file_pages)
{
	mmap_file f(FMODE_READ | FMODE_WRITE);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	log_watch w;
	unsigned long r = env.map(0, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED, &f.file);
	KTEST_ASSERT_TRUE(t, !(is_err(r)));
	KTEST_EXPECT_EQ(t, __do_sys_remap_file_pages(r, PAGE_SIZE, PROT_READ, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_remap_file_pages(r + PAGE_SIZE, PAGE_SIZE, 0, 9, 0), 0);
	KTEST_EXPECT_EQ(t, env.at(r + PAGE_SIZE)->vm_pgoff, 9UL);
	KTEST_EXPECT_EQ(t, __do_sys_remap_file_pages(r, PAGE_SIZE, 0, 3, 0), 0);
	KTEST_EXPECT_EQ(t, w.count("uses deprecated remap_file_pages() syscall. See Documentation/mm/remap_file_pages.rst."), 1);
	// Outside any shared mapping.
	unsigned long a = env.anon(0, 1);
	KTEST_EXPECT_EQ(t, __do_sys_remap_file_pages(a, PAGE_SIZE, 0, 0, 0), -EINVAL);
}

// After each suite of calls and after 1,000 map and unmap rounds nothing stays behind.
KTEST(vm_mmap, no_leaks)
{
	long base = settled_free_pages();
	{
		mmap_env env;
		KTEST_ASSERT_TRUE(t, env.create());
		for (int i = 0; i < 1000; i++) {
			unsigned long r = env.anon(0, 3);
			if (is_err(r)) {
				ktest_fail(t, __FILE__, __LINE__, "round %d: %ld", i, (long)r);
				break;
			}
			// Touch the middle page so that page tables and a page come and go.
			mmap_read_lock(env.mm);
			vm_fault_t ret = handle_mm_fault(env.at(r), r + PAGE_SIZE, FAULT_FLAG_WRITE,
							 nullptr);
			if (!(ret & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
				mmap_read_unlock(env.mm);
			// Unmap the middle first so that a split and a second removal run too.
			if (env.unmap(r + PAGE_SIZE, PAGE_SIZE) || env.unmap(r, 3 * PAGE_SIZE)) {
				ktest_fail(t, __FILE__, __LINE__, "round %d: munmap failed", i);
				break;
			}
		}
		KTEST_EXPECT_EQ(t, env.vmas(), 0u);
		KTEST_EXPECT_EQ(t, env.mm->map_count, 0);
		KTEST_EXPECT_EQ(t, env.mm->total_vm, 0UL);
		KTEST_EXPECT_EQ(t, env.mm->data_vm, 0UL);
		KTEST_EXPECT_EQ(t, atomic_long_read(&env.mm->pgtables_bytes), 0L);
		KTEST_EXPECT_EQ(t, get_mm_counter(env.mm, MM_ANONPAGES), 0L);
	}
	// The other processors' work moves the count a little (more with four of them); a
	// leak of a page or a mapping record per round would move it by a thousand or by
	// hundreds.
	long now = settled_free_pages();
	KTEST_EXPECT_LE(t, base - now, 160L);
}
