// A process's mappings from its own calls: mmap validated and placed, the free-range searches,
// munmap, the heap (brk), stack growth with its guard gap, the old remap_file_pages call,
// special mappings, the address space's accounting against its limits, and the memory
// reserves kept back from overcommit.
#define pr_fmt(fmt) "mmap: " fmt
#include "mm/vma.h"
#include "mm/memory_internal.h"
#include <asm/compat.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/memory_hotplug.h>
#include <orvex/mmap_lock.h>
#include <orvex/moduleparam.h>
#include <orvex/notifier.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/vmstat.h>
#include <uapi/mman.h>

__BEGIN_DECLS
// Subsystems reached through their stubs until they are built.
void ksm_add_vma(struct vm_area_struct *vma);
void khugepaged_enter_vma(struct vm_area_struct *vma, unsigned long vm_flags);
void perf_event_mmap(struct vm_area_struct *vma);
int shmem_zero_setup(struct vm_area_struct *vma);
struct hstate *hstate_sizelog(int page_size_log);
bool can_do_mlock(void);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *locked);
bool file_path_noexec(const struct file *file);
extern int sysctl_overcommit_memory;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;

int sysctl_max_map_count = 65530;
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;
bool ignore_rlimit_data;
__END_DECLS

core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

namespace {

constexpr int OVERCOMMIT_NEVER = 2;
// Every mmap flag that predates validation: all the flags but MAP_DROPPABLE, MAP_SYNC and
// MAP_FIXED_NOREPLACE, with the 2 MiB and 1 GiB huge-page size encodings.
constexpr unsigned long LEGACY_MAP_MASK = MAP_SHARED | MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS |
					  MAP_32BIT | MAP_ABOVE4G | MAP_GROWSDOWN |
					  MAP_DENYWRITE | MAP_EXECUTABLE | MAP_LOCKED |
					  MAP_NORESERVE | MAP_POPULATE | MAP_NONBLOCK | MAP_STACK |
					  MAP_HUGETLB | (0x1fUL << MAP_HUGE_SHIFT);
static_assert(LEGACY_MAP_MASK == 0x7c07f9f3);
constexpr loff_t MAX_LFS_FILESIZE = 0x7fffffffffffffffLL;
constexpr int CAP_IPC_LOCK = 14;

struct mm_struct *current_mm(void) { return get_current()->mm; }

bool is_err_addr(unsigned long addr) { return IS_ERR_VALUE(addr); }

int cmdline_parse_stack_guard_gap(char *p)
{
	char *endptr;
	unsigned long val = simple_strtoul(p, &endptr, 10);
	if (!*endptr)
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

int max_map_count_min;
constinit const struct ctl_table mmap_sysctl_table[] = {
	{ "max_map_count", &sysctl_max_map_count, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	  &max_map_count_min, nullptr },
};


// ---- The file's reach ----

unsigned long file_mmap_size_max(struct file *file, struct inode *inode)
{
	if (S_ISREG(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISSOCK(inode->i_mode))
		return MAX_LFS_FILESIZE;
	if (file->f_op->fop_flags & FOP_UNSIGNED_OFFSET)
		return 0;
	return ULONG_MAX;
}

bool file_mmap_ok(struct file *file, struct inode *inode, unsigned long pgoff, unsigned long len)
{
	unsigned long maxsize = file_mmap_size_max(file, inode);
	if (maxsize && len > maxsize)
		return false;
	maxsize -= len;
	return pgoff <= maxsize >> PAGE_SHIFT;
}

// A private writable mapping commits memory: its pages may all be copied.
bool accountable_mapping(struct file *, unsigned long vm_flags)
{
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

bool vma_is_accessible(const struct vm_area_struct *vma)
{
	return vma->vm_flags & VM_ACCESS_FLAGS;
}

struct vm_area_struct *vma_before(struct mm_struct *mm, unsigned long addr)
{
	return (struct vm_area_struct *)mt_prev(&mm->mm_mt, addr, 0);
}

void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }

// ---- Mapping creation ----

// Puts the gathered mappings back while their pages are intact; once cleared, only the hole
// is left.
void vms_abort_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	if (!vms->nr_pages)
		return;
	if (vms->clear_ptes) {
		reattach_vmas(mas_detach);
		return;
	}
	struct mm_struct *mm = vms->vma->vm_mm;
	while (mtree_store_range(&mm->mm_mt, vms->start, vms->end - 1, nullptr, GFP_KERNEL))
		cond_resched();
	vms_complete_munmap_vmas(vms, mas_detach);
}

unsigned long __mmap_region(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, unsigned long pgoff, struct list_head *uf)
{
	struct mm_struct *mm = current_mm();
	unsigned long pglen = len >> PAGE_SHIFT, end = addr + len, charged = 0;
	struct vma_munmap_struct vms;
	struct maple_tree mt_detach;
	mt_init(&mt_detach);
	MA_STATE(mas_detach, &mt_detach, 0, 0);
	VMA_ITERATOR(vmi, mm, addr);
	struct vma_merge_struct vmg = vmg_new_range(mm, &vmi, addr, end, vm_flags, pgoff, file);
	struct vm_area_struct *vma;
	int error;

	vma = find_vma_intersection(mm, addr, end);
	init_vma_munmap(&vms, &vmi, vma, addr, end, uf, false);
	if (vma) {
		error = vms_gather_munmap_vmas(&vms, &mas_detach);
		if (error)
			return (unsigned long)error;
		vmg.next = vms.next;
		vmg.prev = vms.prev;
	} else {
		vmg.next = find_vma(mm, addr);
		vmg.prev = vma_before(mm, addr);
	}

	if (!may_expand_vm(mm, vm_flags, pglen - vms.nr_pages)) {
		error = -ENOMEM;
		goto abort_munmap;
	}
	if (accountable_mapping(file, vm_flags)) {
		charged = pglen - vms.nr_accounted;
		if (charged) {
			error = security_vm_enough_memory_mm(mm, (long)charged);
			if (error)
				goto abort_munmap;
		}
		// The removed mappings' charge passes to the new one.
		vms.nr_accounted = 0;
		vm_flags |= VM_ACCOUNT;
		vmg.flags = vm_flags;
	}

	vms_clean_up_area(&vms, &mas_detach);
	vma = vma_merge_new_range(&vmg);
	if (vma)
		goto expanded;

	vma = vm_area_alloc(mm);
	if (!vma) {
		error = -ENOMEM;
		goto unacct_error;
	}
	vma->vm_start = addr;
	vma->vm_end = end;
	vma->vm_pgoff = pgoff;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);

	if (file) {
		vma->vm_file = get_file(file);
		error = file->f_op->mmap(file, vma);
		if (error)
			goto unmap_and_free_file_vma;
		WARN_ON(addr != vma->vm_start);
		// A driver that changed the flags may now match the neighbour.
		if (vm_flags != vma->vm_flags && vmg.prev) {
			vmg.flags = vma->vm_flags;
			struct vm_area_struct *merge = vma_merge_new_range(&vmg);
			if (merge) {
				fput(vma->vm_file);
				vm_area_free(vma);
				vma = merge;
				vm_flags = vma->vm_flags;
				goto file_expanded;
			}
		}
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VM_SHARED) {
		error = shmem_zero_setup(vma);
		if (error)
			goto free_vma;
	}

	error = vma_link(mm, vma);
	if (error) {
		if (vma->vm_file)
			goto close_and_free_vma;
		goto free_vma;
	}
	khugepaged_enter_vma(vma, vma->vm_flags);
file_expanded:
	ksm_add_vma(vma);
expanded:
	perf_event_mmap(vma);
	if (vms.vma)
		vms_complete_munmap_vmas(&vms, &mas_detach);
	vm_stat_account(mm, vm_flags, (long)pglen);
	if (vm_flags & VM_LOCKED) {
		bool dax = vma->vm_file && (file_inode(vma->vm_file)->i_flags & S_DAX);
		if ((vm_flags & VM_SPECIAL) || dax || (vm_flags & VM_HUGETLB))
			vma->vm_flags &= ~VM_LOCKED_MASK;
		else
			mm->locked_vm += pglen;
	}
	vma_set_page_prot(vma);
	return addr;

close_and_free_vma:
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
unmap_and_free_file_vma:
	vma->vm_ops = &vma_dummy_vm_ops;
	fput(vma->vm_file);
	vma->vm_file = nullptr;
	unmap_region(&vmi.mas, vma, vmg.prev, vmg.next);
free_vma:
	vm_area_free(vma);
unacct_error:
	if (charged)
		vm_unacct_memory((long)charged);
abort_munmap:
	vms_abort_munmap_vmas(&vms, &mas_detach);
	return (unsigned long)error;
}

// Growth of a stack by grow pages to size bytes, within the limits.
int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!may_expand_vm(mm, vma->vm_flags, grow))
		return -ENOMEM;
	if (size > rlimit(RLIMIT_STACK))
		return -ENOMEM;
	if (!mlock_future_ok(mm, vma->vm_flags, grow << PAGE_SHIFT))
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)grow))
		return -ENOMEM;
	return 0;
}

int check_data_rlimit(unsigned long rlim, unsigned long new_brk, unsigned long start,
		      unsigned long end_data, unsigned long start_data)
{
	if (rlim < RLIM_INFINITY && (new_brk - start) + (end_data - start_data) > rlim)
		return -ENOSPC;
	return 0;
}

// ---- Special mappings ----

void special_mapping_close(struct vm_area_struct *vma)
{
	const struct vm_special_mapping *sm = (const struct vm_special_mapping *)vma->vm_private_data;
	if (sm->close)
		sm->close(sm, vma);
}

const char *special_mapping_name(struct vm_area_struct *vma)
{
	return ((const struct vm_special_mapping *)vma->vm_private_data)->name;
}

int special_mapping_mremap(struct vm_area_struct *new_vma)
{
	const struct vm_special_mapping *sm =
		(const struct vm_special_mapping *)new_vma->vm_private_data;
	if (WARN_ON_ONCE(get_current()->mm != new_vma->vm_mm))
		return -EFAULT;
	return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

// Special mappings cannot be split: a partial unmap or protection change fails.
int special_mapping_split(struct vm_area_struct *, unsigned long) { return -EINVAL; }

vm_fault_t special_mapping_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	const struct vm_special_mapping *sm = (const struct vm_special_mapping *)vma->vm_private_data;
	if (sm->fault)
		return sm->fault(sm, vmf->vma, vmf);
	struct page **pages = sm->pages;
	for (unsigned long pgoff = vmf->pgoff; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		get_page(*pages);
		vmf->page = *pages;
		return 0;
	}
	return VM_FAULT_SIGBUS;
}

constinit const struct vm_operations_struct special_mapping_vmops = {
	nullptr,		// open
	special_mapping_close,	// close
	special_mapping_split,	// may_split
	special_mapping_mremap, // mremap
	nullptr,		// mprotect
	special_mapping_fault,	// fault
	nullptr,		// huge_fault
	nullptr,		// map_pages
	nullptr,		// pagesize
	nullptr,		// page_mkwrite
	nullptr,		// pfn_mkwrite
	nullptr,		// access
	special_mapping_name,	// name
	nullptr,		// find_special_page
};

// ---- Reserves ----

unsigned long free_kbytes(void)
{
	long free = (long)global_zone_page_state(NR_FREE_PAGES);
	return free < 0 ? 0 : (unsigned long)free << (PAGE_SHIFT - 10);
}

int reserve_mem_notifier(struct notifier_block *, unsigned long action, void *)
{
	unsigned long tmp, free;
	switch (action) {
	case MEM_ONLINE:
		tmp = sysctl_user_reserve_kbytes;
		if (tmp > 0 && tmp < (1UL << 17))
			sysctl_user_reserve_kbytes = min(free_kbytes() / 32, 1UL << 17);
		tmp = sysctl_admin_reserve_kbytes;
		if (tmp > 0 && tmp < (1UL << 13))
			sysctl_admin_reserve_kbytes = min(free_kbytes() / 32, 1UL << 13);
		break;
	case MEM_OFFLINE:
		free = free_kbytes();
		if (sysctl_user_reserve_kbytes > free) {
			sysctl_user_reserve_kbytes = min(free / 32, 1UL << 17);
			pr_info("vm.user_reserve_kbytes reset to %lu\n", sysctl_user_reserve_kbytes);
		}
		if (sysctl_admin_reserve_kbytes > free) {
			sysctl_admin_reserve_kbytes = min(free / 32, 1UL << 13);
			pr_info("vm.admin_reserve_kbytes reset to %lu\n", sysctl_admin_reserve_kbytes);
		}
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block reserve_mem_nb = { reserve_mem_notifier, nullptr, 0 };

} // namespace

extern "C" {

int __init mmap_sysctl_init(void)
{
	register_sysctl_init("vm", mmap_sysctl_table);
	return 0;
}
subsys_initcall(mmap_sysctl_init);

int __init init_user_reserve(void)
{
	sysctl_user_reserve_kbytes = min(free_kbytes() / 32, 1UL << 17);
	return 0;
}
subsys_initcall(init_user_reserve);

int __init init_admin_reserve(void)
{
	sysctl_admin_reserve_kbytes = min(free_kbytes() / 32, 1UL << 13);
	return 0;
}
subsys_initcall(init_admin_reserve);

int __init init_reserve_notifier(void)
{
	if (register_memory_notifier(&reserve_mem_nb))
		pr_err("Failed registering memory add/remove notifier for admin reserve\n");
	return 0;
}
subsys_initcall(init_reserve_notifier);

// ---- Accounting ----

void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages)
{
	WRITE_ONCE(mm->total_vm, READ_ONCE(mm->total_vm) + npages);
	if (is_exec_mapping(flags))
		mm->exec_vm += npages;
	else if (is_stack_mapping(flags))
		mm->stack_vm += npages;
	else if (is_data_mapping(flags))
		mm->data_vm += npages;
}

bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages)
{
	if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if (is_data_mapping(flags) && mm->data_vm + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
		// A zero soft limit with room under the hard one lets the mapping through.
		if (rlimit(RLIMIT_DATA) == 0 &&
		    mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
			return true;
		struct task_struct *tsk = get_current();
		pr_warn_once("%s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n",
			     tsk->comm, tsk->pid, (mm->data_vm + npages) << PAGE_SHIFT,
			     rlimit(RLIMIT_DATA),
			     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
		return ignore_rlimit_data;
	}
	return true;
}

bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes)
{
	if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
		return true;
	return mm->locked_vm + (bytes >> PAGE_SHIFT) <= rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
}

bool vma_needs_dirty_tracking(struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
		return true;
	if (vma->vm_flags & VM_PFNMAP)
		return false;
	return vma->vm_file && mapping_can_writeback(vma->vm_file->f_mapping);
}

bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
		return true;
	// A driver that chose its own protection keeps it.
	pgprot_t own = vm_get_page_prot(vma->vm_flags);
	if ((pgprot_val(vm_page_prot) & ~_PAGE_CACHE_MASK) != (pgprot_val(own) & ~_PAGE_CACHE_MASK))
		return false;
	return vma_needs_dirty_tracking(vma);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	pteval_t cache = pgprot_val(vma->vm_page_prot) & _PAGE_CACHE_MASK;
	pgprot_t prot = __pgprot((pgprot_val(vm_get_page_prot(vm_flags)) & ~_PAGE_CACHE_MASK) | cache);
	if (vma_wants_writenotify(vma, prot)) {
		vm_flags &= ~VM_SHARED;
		prot = __pgprot((pgprot_val(vm_get_page_prot(vm_flags)) & ~_PAGE_CACHE_MASK) | cache);
	}
	WRITE_ONCE(vma->vm_page_prot.pgprot, prot.pgprot);
}

// ---- Lookup ----

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start,
					     unsigned long end)
{
	unsigned long index = start;
	if (start >= end)
		return nullptr;
	return (struct vm_area_struct *)mt_find(&mm->mm_mt, &index, end - 1);
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	*pprev = vma_before(mm, vma ? vma->vm_start : ULONG_MAX);
	return vma;
}

// ---- Searches ----

unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current_mm();
	unsigned long length = info->length + info->align_mask + info->start_gap;
	if (length < info->length)
		return -ENOMEM;
	unsigned long low = max(info->low_limit, mmap_min_addr);
	unsigned long high = info->high_limit;
	bool topdown = info->flags & VM_UNMAPPED_AREA_TOPDOWN;

	for (;;) {
		MA_STATE(mas, &mm->mm_mt, 0, 0);
		if (low >= high)
			return -ENOMEM;
		int err = topdown ? mas_empty_area_rev(&mas, low, high - 1, length)
				  : mas_empty_area(&mas, low, high - 1, length);
		if (err)
			return -ENOMEM;
		unsigned long gap, gap_end;
		if (topdown) {
			gap_end = mas.last + 1;
			gap = gap_end - info->length;
			gap -= (gap - info->align_offset) & info->align_mask;
		} else {
			gap = mas.index + info->start_gap;
			gap += (info->align_offset - gap) & info->align_mask;
			gap_end = gap + length;
		}
		// The guard gap counts on the side of a stack that grows down into this hole.
		struct vm_area_struct *next = find_vma(mm, mas.index);
		if (next && (next->vm_flags & VM_GROWSDOWN)) {
			unsigned long guard = vm_start_gap(next);
			if (topdown ? guard < gap_end : guard < gap + length - 1) {
				if (topdown)
					high = guard;
				else
					low = next->vm_end;
				continue;
			}
			return gap;
		}
		struct vm_area_struct *prev = vma_before(mm, mas.index);
		if (prev && prev->vm_end > gap) {
			if (topdown)
				high = prev->vm_start;
			else
				low = prev->vm_end;
			continue;
		}
		return gap;
	}
}

unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *file,
					   unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags,
					   unsigned long vm_flags)
{
	if (mm_flag(mm, MMF_TOPDOWN))
		return arch_get_unmapped_area_topdown(file, addr, len, pgoff, flags, vm_flags);
	return arch_get_unmapped_area(file, addr, len, pgoff, flags, vm_flags);
}

unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr,
				   unsigned long len, unsigned long pgoff, unsigned long flags)
{
	return mm_get_unmapped_area_vmflags(mm, file, addr, len, pgoff, flags, 0);
}

unsigned long thp_get_unmapped_area_vmflags(struct file *file, unsigned long addr,
					    unsigned long len, unsigned long pgoff,
					    unsigned long flags, unsigned long vm_flags)
{
	constexpr long size = PMD_SIZE;
	struct mm_struct *mm = current_mm();
	long off = (long)(pgoff << PAGE_SHIFT);
	long off_end = off + (long)len;
	long off_align = (off + size - 1) & ~(size - 1);

	if (in_compat_syscall() || off_end <= off_align || off_end - off_align < size)
		goto plain;
	{
		unsigned long len_pad = len + size;
		if (len_pad < len || (long)(off + len_pad) < off)
			goto plain;
		unsigned long ret = mm_get_unmapped_area_vmflags(mm, file, addr, len_pad,
								 (unsigned long)off >> PAGE_SHIFT,
								 flags, vm_flags);
		if (is_err_addr(ret))
			goto plain;
		if (ret == addr)
			return addr;
		unsigned long off_sub = ((unsigned long)off - ret) & (size - 1);
		if (mm_flag(mm, MMF_TOPDOWN) && !off_sub)
			return ret + size;
		ret += off_sub;
		if (ret)
			return ret;
	}
plain:
	return mm_get_unmapped_area_vmflags(mm, file, addr, len, pgoff, flags, vm_flags);
}

unsigned long thp_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				    unsigned long pgoff, unsigned long flags)
{
	return thp_get_unmapped_area_vmflags(file, addr, len, pgoff, flags, 0);
}

unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				  unsigned long pgoff, unsigned long flags, unsigned long vm_flags)
{
	unsigned long task_size = current_task_size();
	unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long,
				  unsigned long) = nullptr;

	if (len > task_size)
		return -ENOMEM;
	// An anonymous shared mapping becomes a shared-memory file, which places like any
	// mapping while it has no huge pages.
	bool anon_shared = !file && (flags & MAP_SHARED);
	if (file)
		get_area = file->f_op->get_unmapped_area;
	else
		pgoff = 0;
	if (get_area)
		addr = get_area(file, addr, len, pgoff, flags);
	else if (!anon_shared && !addr && !(len & (PMD_SIZE - 1)))
		addr = thp_get_unmapped_area_vmflags(file, addr, len, pgoff, flags, vm_flags);
	else
		addr = mm_get_unmapped_area_vmflags(current_mm(), file, addr, len, pgoff, flags,
						    vm_flags);
	if (is_err_addr(addr))
		return addr;
	if (addr > task_size - len)
		return -ENOMEM;
	if (offset_in_page(addr))
		return -EINVAL;
	int error = security_mmap_addr(addr);
	return error ? (unsigned long)error : addr;
}

// ---- Creating mappings ----

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  unsigned long vm_flags, unsigned long pgoff, struct list_head *uf)
{
	if (mm_flag(current_mm(), MMF_HAS_MDWE) &&
	    (vm_flags & (VM_WRITE | VM_EXEC)) == (VM_WRITE | VM_EXEC))
		return -EACCES;
	return __mmap_region(file, addr, len, vm_flags, pgoff, uf);
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flags, unsigned long vm_flags,
		      unsigned long pgoff, unsigned long *populate, struct list_head *uf)
{
	struct mm_struct *mm = current_mm();

	*populate = 0;
	if (!len)
		return -EINVAL;
	if ((prot & PROT_READ) && (get_current()->personality & READ_IMPLIES_EXEC))
		if (!(file && file_path_noexec(file)))
			prot |= PROT_EXEC;
	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	if (!len)
		return -ENOMEM;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return -EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	vm_flags |= (prot & VM_ACCESS_FLAGS) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	if (flags & MAP_GROWSDOWN)
		vm_flags |= VM_GROWSDOWN;
	if (flags & MAP_LOCKED)
		vm_flags |= VM_LOCKED;
	if (flags & MAP_SYNC)
		vm_flags |= VM_SYNC;
	if (flags & MAP_STACK)
		vm_flags |= VM_NOHUGEPAGE;

	addr = __get_unmapped_area(file, addr, len, pgoff, flags, vm_flags);
	if (offset_in_page(addr))
		return addr;
	if ((flags & MAP_FIXED_NOREPLACE) && find_vma_intersection(mm, addr, addr + len))
		return -EEXIST;
	if ((flags & MAP_LOCKED) && !can_do_mlock())
		return -EPERM;
	if (!mlock_future_ok(mm, vm_flags, len))
		return -EAGAIN;

	if (file) {
		struct inode *inode = file_inode(file);
		if (!file_mmap_ok(file, inode, pgoff, len))
			return -EOVERFLOW;
		// No file here declares synchronous faults, so MAP_SYNC is never accepted.
		unsigned long flags_mask = LEGACY_MAP_MASK;
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			flags &= LEGACY_MAP_MASK;
			[[fallthrough]];
		case MAP_SHARED_VALIDATE:
			if (flags & ~flags_mask)
				return -EOPNOTSUPP;
			if (prot & PROT_WRITE) {
				if (!(file->f_mode & FMODE_WRITE))
					return -EACCES;
				if (file->f_mapping->host &&
				    (file->f_mapping->host->i_flags & S_SWAPFILE))
					return -ETXTBSY;
			}
			if ((inode->i_flags & S_APPEND) && (file->f_mode & FMODE_WRITE))
				return -EACCES;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			// A read-only file can never be written through the mapping.
			if (!(file->f_mode & FMODE_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(file->f_mode & FMODE_READ))
				return -EACCES;
			if (file_path_noexec(file)) {
				if (vm_flags & VM_EXEC)
					return -EPERM;
				vm_flags &= ~VM_MAYEXEC;
			}
			if (!file->f_op->mmap)
				return -ENODEV;
			if (vm_flags & VM_GROWSDOWN)
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if (vm_flags & VM_GROWSDOWN)
				return -EINVAL;
			pgoff = 0;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			break;
		case MAP_DROPPABLE:
			if ((flags & (MAP_LOCKED | MAP_HUGETLB)) || (vm_flags & VM_GROWSDOWN))
				return -EINVAL;
			vm_flags |= VM_DROPPABLE | VM_WIPEONFORK | VM_DONTDUMP | VM_NORESERVE;
			[[fallthrough]];
		case MAP_PRIVATE:
			// Anonymous memory is placed as if mapped from its own address, so
			// neighbours can merge.
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return -EINVAL;
		}
	}
	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;

	addr = mmap_region(file, addr, len, vm_flags, pgoff, uf);
	if (!is_err_addr(addr) &&
	    ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flag, unsigned long pgoff)
	__no_lock_analysis
{
	struct mm_struct *mm = current_mm();
	unsigned long populate;
	long ret = security_mmap_file(file, prot, flag);
	if (ret)
		return (unsigned long)ret;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	unsigned long addr_ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate, nullptr);
	mmap_write_unlock(mm);
	if (populate)
		mm_populate(addr_ret, populate);
	return addr_ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flag, unsigned long offset)
{
	if (offset + PAGE_ALIGN(len) < offset)
		return -EINVAL;
	if (offset_in_page(offset))
		return -EINVAL;
	return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	struct file *file = nullptr;
	unsigned long retval;

	if (!(flags & MAP_ANONYMOUS)) {
		file = fget((unsigned int)fd);
		if (!file)
			return -EBADF;
		// No file here is a huge-page file.
		if (flags & MAP_HUGETLB) {
			retval = -EINVAL;
			goto out_fput;
		}
	} else if (flags & MAP_HUGETLB) {
		if (!hstate_sizelog((int)((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK)))
			return -EINVAL;
		return -ENOMEM;
	}
	retval = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
out_fput:
	if (file)
		fput(file);
	return retval;
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	unsigned long charged = vma_pages(vma);

	if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)charged))
		return -ENOMEM;
	if (vma_is_anonymous(vma)) {
		WARN_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	vma->vm_mm = mm;
	if (!pgprot_val(vma->vm_page_prot))
		vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	if (vma_link(mm, vma)) {
		if (vma->vm_flags & VM_ACCOUNT)
			vm_unacct_memory((long)charged);
		return -ENOMEM;
	}
	return 0;
}

// ---- Removal ----

int do_vmi_align_munmap(struct vma_iterator *vmi, struct vm_area_struct *vma,
			struct mm_struct *mm, unsigned long start, unsigned long end,
			struct list_head *uf, bool unlock)
{
	struct maple_tree mt_detach;
	mt_init(&mt_detach);
	MA_STATE(mas_detach, &mt_detach, 0, 0);
	struct vma_munmap_struct vms;

	init_vma_munmap(&vms, vmi, vma, start, end, uf, unlock);
	int error = vms_gather_munmap_vmas(&vms, &mas_detach);
	if (error)
		return error;
	if (mtree_store_range(&mm->mm_mt, start, end - 1, nullptr, GFP_KERNEL)) {
		reattach_vmas(&mas_detach);
		return -ENOMEM;
	}
	vms_complete_munmap_vmas(&vms, &mas_detach);
	return 0;
}

int do_vmi_munmap(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long start,
		  size_t len, struct list_head *uf, bool unlock) __no_lock_analysis
{
	unsigned long task_size = current_task_size();
	if (offset_in_page(start) || start > task_size || len > task_size - start)
		return -EINVAL;
	unsigned long end = start + PAGE_ALIGN(len);
	if (end == start)
		return -EINVAL;
	struct vm_area_struct *vma = find_vma_intersection(mm, start, end);
	if (!vma) {
		if (unlock)
			mmap_write_unlock(mm);
		return 0;
	}
	return do_vmi_align_munmap(vmi, vma, mm, start, end, uf, unlock);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf)
{
	VMA_ITERATOR(vmi, mm, start);
	return do_vmi_munmap(&vmi, mm, start, len, uf, false);
}

int __vm_munmap(unsigned long start, size_t len, bool unlock) __no_lock_analysis
{
	struct mm_struct *mm = current_mm();
	VMA_ITERATOR(vmi, mm, start);
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = do_vmi_munmap(&vmi, mm, start, len, nullptr, unlock);
	if (ret || !unlock)
		mmap_write_unlock(mm);
	return ret;
}

int vm_munmap(unsigned long start, size_t len) { return __vm_munmap(start, len, false); }

// ---- The heap ----

int check_brk_limits(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current_mm();
	unsigned long mapped_addr = __get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED, 0);
	if (is_err_addr(mapped_addr))
		return (int)(long)mapped_addr;
	return mlock_future_ok(mm, mm->def_flags, len) ? 0 : -EAGAIN;
}

int do_brk_flags(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
		 unsigned long len, unsigned long flags)
{
	struct mm_struct *mm = current_mm();
	unsigned long pages = len >> PAGE_SHIFT;

	flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT |
		 mm->def_flags;
	if (get_current()->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	if (!may_expand_vm(mm, flags, pages))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)pages))
		return -ENOMEM;

	if (vma && vma->vm_end == addr) {
		struct vma_merge_struct vmg =
			vmg_new_range(mm, vmi, addr, addr + len, flags, addr >> PAGE_SHIFT, nullptr);
		vmg.prev = vma;
		vmg.merge_flags = VMG_FLAG_JUST_EXPAND;
		if (vma_merge_new_range(&vmg))
			goto out;
		if (vmg_nomem(&vmg))
			goto unacct_fail;
	}
	vma = vm_area_alloc(mm);
	if (!vma)
		goto unacct_fail;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_pgoff = addr >> PAGE_SHIFT;
	vma->vm_flags = flags;
	vma->vm_page_prot = vm_get_page_prot(flags);
	if (vma_link(mm, vma)) {
		vm_area_free(vma);
		goto unacct_fail;
	}
	ksm_add_vma(vma);
out:
	perf_event_mmap(vma);
	mm->total_vm += pages;
	mm->data_vm += pages;
	if (flags & VM_LOCKED)
		mm->locked_vm += pages;
	return 0;
unacct_fail:
	vm_unacct_memory((long)pages);
	return -ENOMEM;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
	__no_lock_analysis
{
	struct mm_struct *mm = current_mm();
	unsigned long len = PAGE_ALIGN(request);
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	if (flags & ~VM_EXEC)
		return -EINVAL;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = check_brk_limits(addr, len);
	if (!ret) {
		VMA_ITERATOR(vmi, mm, addr);
		ret = do_vmi_munmap(&vmi, mm, addr, len, nullptr, false);
		if (!ret)
			ret = do_brk_flags(&vmi, vma_before(mm, addr), addr, len, flags);
	}
	bool populate = mm->def_flags & VM_LOCKED;
	mmap_write_unlock(mm);
	if (!ret && populate)
		mm_populate(addr, len);
	return ret;
}

// ---- Stack growth ----

int expand_downwards(struct vm_area_struct *vma, unsigned long address) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	int error = 0;

	if (!(vma->vm_flags & VM_GROWSDOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	// Keep the guard gap to an accessible mapping below; a mapping no access reaches
	// (a guard set up with PROT_NONE) may sit right under the stack.
	struct vm_area_struct *prev = vma_before(mm, vma->vm_start);
	if (prev) {
		if (address < prev->vm_end)
			return -ENOMEM;
		if (!(prev->vm_flags & VM_GROWSDOWN) && vma_is_accessible(prev) &&
		    address - prev->vm_end < stack_guard_gap)
			return -ENOMEM;
	}
	if (anon_vma_prepare(vma))
		return -ENOMEM;
	vma_start_write(vma);
	anon_vma_lock_write(vma->anon_vma);
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		error = -ENOMEM;
		if (grow <= vma->vm_pgoff) {
			error = acct_stack_growth(vma, size, grow);
			if (!error &&
			    mtree_store_range(&mm->mm_mt, address, vma->vm_end - 1, vma, GFP_KERNEL)) {
				vm_unacct_memory((long)grow);
				error = -ENOMEM;
			}
			if (!error) {
				// Stacks of other threads may grow under the same read lock.
				spin_lock(&mm->page_table_lock);
				if (vma->vm_flags & VM_LOCKED)
					mm->locked_vm += grow;
				vm_stat_account(mm, vma->vm_flags, (long)grow);
				anon_vma_interval_tree_pre_update_vma(vma);
				vma->vm_start = address;
				vma->vm_pgoff -= grow;
				anon_vma_interval_tree_post_update_vma(vma);
				spin_unlock(&mm->page_table_lock);
				perf_event_mmap(vma);
			}
		}
	}
	anon_vma_unlock_write(vma->anon_vma);
	return error;
}

int expand_stack_locked(struct vm_area_struct *vma, unsigned long address)
{
	return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	unsigned long start = vma->vm_start;
	if (expand_downwards(vma, addr))
		return nullptr;
	if (vma->vm_flags & VM_LOCKED)
		populate_vma_page_range(vma, addr, start, nullptr);
	return vma;
}

struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr) __no_lock_analysis
{
	struct vm_area_struct *vma, *prev;

	mmap_read_unlock(mm);
	if (mmap_write_lock_killable(mm))
		return nullptr;
	vma = find_vma_prev(mm, addr, &prev);
	if (vma && vma->vm_start <= addr)
		goto success;
	if (vma && !expand_downwards(vma, addr))
		goto success;
	mmap_write_unlock(mm);
	return nullptr;
success:
	mmap_write_downgrade(mm);
	return vma;
}

// ---- Special mappings ----

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm)
{
	return vma->vm_private_data == sm && vma->vm_ops == &special_mapping_vmops;
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
						unsigned long len, unsigned long vm_flags,
						const struct vm_special_mapping *mapping)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_pgoff = 0;
	vma->vm_flags = (vm_flags | mm->def_flags | VM_DONTEXPAND) & ~VM_LOCKED_MASK;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = &special_mapping_vmops;
	vma->vm_private_data = (void *)mapping;
	int ret = insert_vm_struct(mm, vma);
	if (ret) {
		vm_area_free(vma);
		return (struct vm_area_struct *)ERR_PTR(ret);
	}
	vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
	perf_event_mmap(vma);
	return vma;
}

} // extern "C"

// ---- System calls ----

SYSCALL_DEFINE6(mmap_pgoff, unsigned long, addr, unsigned long, len, unsigned long, prot,
		unsigned long, flags, unsigned long, fd, unsigned long, pgoff)
{
	return (long)ksys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

SYSCALL_DEFINE2(munmap, unsigned long, addr, size_t, len) { return __vm_munmap(addr, len, true); }

SYSCALL_DEFINE1(brk, unsigned long, brk) __no_lock_analysis
{
	struct mm_struct *mm = current_mm();
	struct vm_area_struct *brkvma, *next;
	unsigned long newbrk, oldbrk, origbrk;
	bool populate = false;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	origbrk = mm->brk;
	if (brk < mm->start_brk)
		goto out;
	if (check_data_rlimit(rlimit(RLIMIT_DATA), brk, mm->start_brk, mm->end_data,
			      mm->start_data))
		goto out;
	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->brk);
	if (oldbrk == newbrk) {
		mm->brk = brk;
		goto success;
	}
	if (brk <= mm->brk) {
		VMA_ITERATOR(vmi, mm, newbrk);
		brkvma = find_vma_intersection(mm, newbrk, oldbrk);
		if (!brkvma || brkvma->vm_start >= oldbrk)
			goto out;
		mm->brk = brk;
		if (do_vmi_align_munmap(&vmi, brkvma, mm, newbrk, oldbrk, nullptr, true))
			goto out;
		return (long)brk;
	}
	if (check_brk_limits(oldbrk, newbrk - oldbrk))
		goto out;
	// The heap keeps a page and the guard gap below the next mapping's claim.
	next = find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE + stack_guard_gap);
	if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
		goto out;
	brkvma = vma_before(mm, oldbrk);
	if (brkvma && brkvma->vm_end <= mm->start_brk)
		brkvma = nullptr;
	{
		VMA_ITERATOR(vmi, mm, oldbrk);
		if (do_brk_flags(&vmi, brkvma, oldbrk, newbrk - oldbrk, 0) < 0)
			goto out;
	}
	mm->brk = brk;
	populate = mm->def_flags & VM_LOCKED;
success:
	mmap_write_unlock(mm);
	if (populate)
		mm_populate(oldbrk, newbrk - oldbrk);
	return (long)brk;
out:
	mm->brk = origbrk;
	mmap_write_unlock(mm);
	return (long)origbrk;
}

SYSCALL_DEFINE5(remap_file_pages, unsigned long, start, unsigned long, size, unsigned long,
		prot, unsigned long, pgoff, unsigned long, flags) __no_lock_analysis
{
	struct mm_struct *mm = current_mm();
	struct vm_area_struct *vma;
	unsigned long populate = 0, ret = -EINVAL;
	struct file *file;
	struct task_struct *tsk = get_current();

	pr_warn_once("%s (%d) uses deprecated remap_file_pages() syscall. See Documentation/mm/remap_file_pages.rst.\n",
		     tsk->comm, tsk->pid);
	if (prot)
		return ret;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return ret;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff)
		return ret;

	if (mmap_read_lock_killable(mm))
		return -EINTR;
	vma = vma_lookup(mm, start);
	if (!vma || !(vma->vm_flags & VM_SHARED)) {
		mmap_read_unlock(mm);
		return -EINVAL;
	}
	prot |= vma->vm_flags & VM_READ ? PROT_READ : 0;
	prot |= vma->vm_flags & VM_WRITE ? PROT_WRITE : 0;
	prot |= vma->vm_flags & VM_EXEC ? PROT_EXEC : 0;
	flags &= MAP_NONBLOCK;
	flags |= MAP_SHARED | MAP_FIXED | MAP_POPULATE;
	if (vma->vm_flags & VM_LOCKED)
		flags |= MAP_LOCKED;
	unsigned long vm_flags = vma->vm_flags;
	file = get_file(vma->vm_file);
	mmap_read_unlock(mm);

	ret = (unsigned long)(long)security_mmap_file(file, prot, flags);
	if (ret)
		goto out_fput;
	ret = -EINVAL;
	if (mmap_write_lock_killable(mm)) {
		ret = -EINTR;
		goto out_fput;
	}
	vma = vma_lookup(mm, start);
	if (!vma || vma->vm_flags != vm_flags || vma->vm_file != file)
		goto out_unlock;
	// The range may run over following mappings of the same file and flags, without holes.
	if (start + size > vma->vm_end) {
		struct vm_area_struct *prev = vma, *next;
		for (next = find_vma(mm, prev->vm_end); next && next->vm_start < start + size;
		     next = find_vma(mm, prev->vm_end)) {
			if (next->vm_start != prev->vm_end || next->vm_file != file ||
			    next->vm_flags != vm_flags)
				goto out_unlock;
			prev = next;
			if (prev->vm_end >= start + size)
				break;
		}
		if (prev->vm_end < start + size)
			goto out_unlock;
	}
	ret = do_mmap(file, start, size, prot, flags, 0, pgoff, &populate, nullptr);
out_unlock:
	mmap_write_unlock(mm);
out_fput:
	fput(file);
	if (populate)
		mm_populate(ret, populate);
	if (!is_err_addr(ret))
		ret = 0;
	return (long)ret;
}
