// The 64-bit mmap entry and where a mapping goes when the caller leaves the address open:
// bottom-up from the legacy base, or top-down below the mmap base, with requests for the
// first 2 GiB placed between 1 GiB and 2 GiB, and the optional alignment of file mappings.
#include <asm/compat.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <uapi/mman.h>
#include "arch/x86/kernel/cpu/amd.h"

extern "C" unsigned long randomize_page(unsigned long start, unsigned long range);

namespace {

constexpr unsigned long SZ_1G = 1UL << 30;
constexpr unsigned long SZ_2G = 2UL << 30;
constexpr unsigned long SZ_4G = 4UL << 30;
constexpr unsigned long SZ_32M = 32UL << 20;

unsigned long get_align_bits(struct file *file) { return va_align.bits & get_align_mask(file); }

// The area a bottom-up search covers.
void find_start_end(unsigned long addr, unsigned long flags, unsigned long *begin,
		    unsigned long *end)
{
	if (!in_compat_syscall() && (flags & MAP_32BIT)) {
		*begin = SZ_1G;
		*end = SZ_2G;
		if (get_current()->flags & PF_RANDOMIZE)
			*begin = randomize_page(*begin, SZ_32M);
		return;
	}
	*begin = get_mmap_base(1);
	*end = in_compat_syscall() ? task_size_32bit() : task_size_64bit(addr > DEFAULT_MAP_WINDOW);
}

// Nothing claims [addr, addr + len), a stack's guard gap included.
bool hint_free(unsigned long addr, unsigned long len)
{
	struct vm_area_struct *vma = find_vma(get_current()->mm, addr);
	return !vma || addr + len <= vm_start_gap(vma);
}

void set_file_alignment(struct vm_unmapped_area_info *info, struct file *file)
{
	if (file) {
		info->align_mask = get_align_mask(file);
		info->align_offset += get_align_bits(file);
	}
}

int __init control_va_addr_alignment(char *str)
{
	if (va_align.flags < 0 || !*str)
		return 1;
	if (!strcmp(str, "32"))
		va_align.flags = ALIGN_VA_32;
	else if (!strcmp(str, "64"))
		va_align.flags = ALIGN_VA_64;
	else if (!strcmp(str, "off"))
		va_align.flags = 0;
	else if (!strcmp(str, "on"))
		va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
	else
		pr_warn("invalid option value: 'align_va_addr=%s'\n", str);
	return 1;
}
__setup("align_va_addr=", control_va_addr_alignment);

} // namespace

extern "C" {

unsigned long get_align_mask(struct file *)
{
	if (va_align.flags < 0)
		return 0;
	if (!(va_align.flags & (test_tsk_thread_flag(get_current(), TIF_ADDR32) ? ALIGN_VA_32 : ALIGN_VA_64)))
		return 0;
	if (!(get_current()->flags & PF_RANDOMIZE))
		return 0;
	return va_align.mask;
}

unsigned long arch_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags, unsigned long)
{
	struct vm_unmapped_area_info info = {};
	unsigned long begin, end;

	if (flags & MAP_FIXED)
		return addr;
	find_start_end(addr, flags, &begin, &end);
	if (len > end)
		return -ENOMEM;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (end - len >= addr && hint_free(addr, len))
			return addr;
	}
	info.length = len;
	info.low_limit = begin;
	info.high_limit = end;
	info.align_offset = pgoff << PAGE_SHIFT;
	set_file_alignment(&info, file);
	return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *file, unsigned long addr0,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags, unsigned long)
{
	struct vm_unmapped_area_info info = {};
	unsigned long addr = addr0;

	if (len > current_task_size())
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	// The first 2 GiB are searched bottom-up.
	if (!in_compat_syscall() && (flags & MAP_32BIT))
		goto bottomup;
	if (addr) {
		addr &= PAGE_MASK;
		if (mmap_address_hint_valid(addr, len) && hint_free(addr, len))
			return addr;
	}
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = (!in_compat_syscall() && (flags & MAP_ABOVE4G)) ? SZ_4G : PAGE_SIZE;
	info.high_limit = get_mmap_base(0);
	info.align_offset = pgoff << PAGE_SHIFT;
	set_file_alignment(&info, file);
	addr = vm_unmapped_area(&info);
	if (!(addr & ~PAGE_MASK))
		return addr;
bottomup:
	return arch_get_unmapped_area(file, addr0, len, pgoff, flags, 0);
}

} // extern "C"

SYSCALL_DEFINE6(mmap, unsigned long, addr, unsigned long, len, unsigned long, prot,
		unsigned long, flags, unsigned long, fd, unsigned long, off)
{
	if (off & ~PAGE_MASK)
		return -EINVAL;
	return (long)ksys_mmap_pgoff(addr, len, prot, flags, fd, off >> PAGE_SHIFT);
}
