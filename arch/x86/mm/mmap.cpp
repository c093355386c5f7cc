// Where the mappings of a new address space begin: the top-down base below the stack's room
// and the bottom-up base at a third of the address space, each moved by a random offset, for
// 64-bit and for 32-bit system calls; the check of a mapping hint against the 47-bit window;
// the physical ranges the memory device may reach; and whether a non-present entry may name
// a frame on a processor with the L1 terminal fault erratum.
#include <asm/compat.h>
#include <asm/switch_to.h>
#include <asm/cpufeature.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <orvex/cred.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sysctl.h>
#include <uapi/mman.h>

extern "C" {

extern void *high_memory;
int mmap_rnd_bits = 28;
int mmap_rnd_compat_bits = 8;
int sysctl_legacy_va_layout;

} // extern "C"

namespace {

constexpr unsigned long SIZE_128M = 128UL << 20;
constexpr unsigned long STACK_RND_64 = 0x3fffff000UL;
constexpr unsigned long STACK_RND_32 = 0x7ff000UL;

int mmap_rnd_bits_min = 28, mmap_rnd_bits_max = 32;
int mmap_rnd_compat_bits_min = 8, mmap_rnd_compat_bits_max = 16;

bool randomizing(void) { return get_current()->flags & PF_RANDOMIZE; }

// A random page-aligned offset of the given number of bits.
unsigned long arch_rnd(unsigned int bits)
{
	if (!randomizing())
		return 0;
	return (get_random_long() & ((1UL << bits) - 1)) << PAGE_SHIFT;
}

bool mmap_is_legacy(void)
{
	if (get_current()->personality & ADDR_COMPAT_LAYOUT)
		return true;
	return sysctl_legacy_va_layout;
}

// Room kept above the mapping area for the stack's random offset.
unsigned long stack_maxrandom_size(unsigned long task_size)
{
	if (!randomizing())
		return 0;
	return task_size == TASK_SIZE_64 ? STACK_RND_64 : STACK_RND_32;
}

// The top-down base: below the stack's limit, its random room and the guard gap.
unsigned long mmap_base(unsigned long rnd, unsigned long task_size,
			const struct rlimit *rlim_stack)
{
	unsigned long gap = rlim_stack->rlim_cur;
	unsigned long pad = stack_maxrandom_size(task_size) + stack_guard_gap;

	// An unlimited stack would wrap.
	if (gap + pad > gap)
		gap += pad;
	unsigned long gap_max = task_size / 6 * 5;
	if (gap < SIZE_128M)
		gap = SIZE_128M;
	else if (gap > gap_max)
		gap = gap_max;
	return PAGE_ALIGN(task_size - gap - rnd);
}

void arch_pick_mmap_base(unsigned long *legacy_base, unsigned long *base, unsigned long rnd,
			 unsigned long task_size, const struct rlimit *rlim_stack)
{
	*legacy_base = PAGE_ALIGN(task_size / 3) + rnd;
	if (mmap_is_legacy())
		*base = *legacy_base;
	else
		*base = mmap_base(rnd, task_size, rlim_stack);
}

#define ENTRY(name, var, lo, hi) \
	{ name, var, sizeof(int), 0644, proc_dointvec_minmax, nullptr, lo, hi }
constinit const struct ctl_table mmap_layout_table[] = {
	ENTRY("mmap_rnd_bits", &mmap_rnd_bits, &mmap_rnd_bits_min, &mmap_rnd_bits_max),
	ENTRY("mmap_rnd_compat_bits", &mmap_rnd_compat_bits, &mmap_rnd_compat_bits_min,
	      &mmap_rnd_compat_bits_max),
	ENTRY("legacy_va_layout", &sysctl_legacy_va_layout, SYSCTL_ZERO, nullptr),
};
#undef ENTRY

} // namespace

extern "C" int __init mmap_layout_sysctl_init(void)
{
	register_sysctl_init("vm", mmap_layout_table);
	return 0;
}
subsys_initcall(mmap_layout_sysctl_init);

extern "C" {

unsigned long task_size_32bit(void)
{
	return (get_current()->personality & ADDR_LIMIT_3GB) ? TASK_SIZE_32_3GB : TASK_SIZE_32;
}

unsigned long task_size_64bit(int) { return TASK_SIZE_64; }

unsigned long current_task_size(void)
{
	return test_tsk_thread_flag(get_current(), TIF_ADDR32) ? task_size_32bit() : TASK_SIZE_64;
}

unsigned long arch_mmap_rnd(void)
{
	return arch_rnd(test_tsk_thread_flag(get_current(), TIF_ADDR32) ? mmap_rnd_compat_bits : mmap_rnd_bits);
}

void arch_pick_mmap_layout(struct mm_struct *mm, const struct rlimit *rlim_stack)
{
	if (mmap_is_legacy())
		__atomic_fetch_and(&mm->flags, ~(1UL << MMF_TOPDOWN), __ATOMIC_RELAXED);
	else
		__atomic_fetch_or(&mm->flags, 1UL << MMF_TOPDOWN, __ATOMIC_RELAXED);
	arch_pick_mmap_base(&mm->mmap_legacy_base, &mm->mmap_base, arch_rnd(mmap_rnd_bits),
			    task_size_64bit(0), rlim_stack);
	arch_pick_mmap_base(&mm->mmap_compat_legacy_base, &mm->mmap_compat_base,
			    arch_rnd(mmap_rnd_compat_bits), task_size_32bit(), rlim_stack);
}

unsigned long get_mmap_base(int is_legacy)
{
	struct mm_struct *mm = get_current()->mm;
	if (in_compat_syscall())
		return is_legacy ? mm->mmap_compat_legacy_base : mm->mmap_compat_base;
	return is_legacy ? mm->mmap_legacy_base : mm->mmap_base;
}

const char *arch_vma_name(struct vm_area_struct *) { return nullptr; }

// The range must fit below the task's top and must not straddle the 47-bit window.
bool mmap_address_hint_valid(unsigned long addr, unsigned long len)
{
	if (current_task_size() - len < addr)
		return false;
	return (addr > DEFAULT_MAP_WINDOW) == (addr + len > DEFAULT_MAP_WINDOW);
}

int valid_phys_addr_range(phys_addr_t addr, size_t count)
{
	return addr + count - 1 <= __pa((unsigned long)high_memory - 1);
}

int valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
	unsigned int phys_bits = boot_cpu_data.x86_phys_bits;
	return !(((pfn << PAGE_SHIFT) + size - 1) >> phys_bits);
}

// A non-present entry still holds its frame number, which the erratum lets the processor
// read speculatively: an unprivileged task may not name a frame above the cache's reach.
bool pfn_modify_allowed(unsigned long pfn, pgprot_t prot)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return true;
	if (!__pte_needs_invert(pgprot_val(prot)))
		return true;
	if (pfn_valid(pfn))
		return true;
	unsigned long limit = 1UL << (boot_cpu_data.x86_cache_bits - 1 - PAGE_SHIFT);
	return pfn < limit || capable(CAP_SYS_ADMIN);
}

// Where a new program's stack ends: the top less a random page-aligned offset within the
// stack's random room.
unsigned long randomize_stack_top(unsigned long stack_top)
{
	if (!randomizing())
		return PAGE_ALIGN(stack_top);
	unsigned long random_variable = get_random_long() & stack_maxrandom_size(current_task_size());
	random_variable &= PAGE_MASK;
	return PAGE_ALIGN(stack_top) - random_variable;
}

// A stack pointer lowered by a random amount below 8 KiB unless randomisation is off, then
// aligned down to 16 bytes.
unsigned long arch_align_stack(unsigned long sp)
{
	if (!(get_current()->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= get_random_u32_below(8192);
	return sp & ~0xfUL;
}

// The start of a new program's heap: a random page in the 32 MiB above the break.
unsigned long arch_randomize_brk(struct mm_struct *mm)
{
	unsigned long range = 0x02000000;
	unsigned long start = mm->brk;
	unsigned long end = start + range;
	if (end < start)
		return start;
	unsigned long pages = range >> PAGE_SHIFT;
	return PAGE_ALIGN(start + ((get_random_long() % pages) << PAGE_SHIFT));
}

} // extern "C"
