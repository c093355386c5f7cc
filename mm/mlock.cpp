// Locking memory: mlock, munlock and mlockall mark mappings locked, count their pages
// against the locked-memory limit and keep their pages off the reclaimable lists. Each
// folio that a locked mapping maps is moved to the unevictable list and counted there once
// per lock; the moves are batched per processor. The locked-memory accounting of shared
// memory segments lives here too.
#define pr_fmt(fmt) "mlock: " fmt
#include "mm/vma.h"
#include "mm/memory_internal.h"
#include <asm/pgalloc.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/user.h>
#include <orvex/spinlock.h>
#include <orvex/swap.h>
#include <orvex/syscalls.h>
#include <orvex/vmstat.h>

extern "C" atomic_t lru_disable_count;

namespace {

constexpr int CAP_IPC_LOCK = 14;
constexpr unsigned int MLOCK_ONFAULT = 0x1;
constexpr int MCL_CURRENT = 0x1, MCL_FUTURE = 0x2, MCL_ONFAULT = 0x4;

// The request each batch entry carries in the low bits of its folio pointer.
constexpr unsigned long LRU_FOLIO = 0x1; // lock a folio that is or was on an LRU list
constexpr unsigned long NEW_FOLIO = 0x2; // lock a new folio not yet on one
constexpr unsigned long REQUEST_MASK = LRU_FOLIO | NEW_FOLIO;

struct mlock_fbatch {
	struct folio_batch fbatch;
};
DEFINE_PER_CPU(struct mlock_fbatch, mlock_fbatch);

spinlock_t shmlock_user_lock = __SPIN_LOCK_UNLOCKED(shmlock_user_lock);

// An unevictable folio is on no list: its link's second word counts the locks on it.
unsigned long mlock_count(struct folio *folio) { return (unsigned long)folio->lru.prev; }
void set_mlock_count(struct folio *folio, unsigned long count)
{
	folio->lru.prev = (struct list_head *)count;
}

bool folio_evictable(struct folio *folio)
{
	return !mapping_unevictable(folio_mapping(folio)) && !folio_test_mlocked(folio);
}

// The lruvec of folio locked with interrupts off, keeping the one already held when it is the
// same.
struct lruvec *relock(struct folio *folio, struct lruvec *locked) __no_lock_analysis
{
	struct lruvec *lruvec = folio_lruvec(folio);
	if (locked == lruvec)
		return locked;
	if (locked)
		spin_unlock_irq(&locked->lru_lock);
	spin_lock_irq(&lruvec->lru_lock);
	return lruvec;
}

struct lruvec *__mlock_folio(struct folio *folio, struct lruvec *lruvec)
{
	// Off the LRU: whoever isolated it puts it back where it belongs.
	if (!folio_test_clear_lru(folio))
		return lruvec;
	lruvec = relock(folio, lruvec);
	long nr = folio_nr_pages(folio);
	if (folio_evictable(folio)) {
		if (folio_test_unevictable(folio)) {
			lruvec_del_folio(lruvec, folio);
			folio_clear_unevictable(folio);
			lruvec_add_folio(lruvec, folio);
			__count_vm_events(UNEVICTABLE_PGRESCUED, nr);
		}
	} else if (folio_test_unevictable(folio)) {
		if (folio_test_mlocked(folio))
			set_mlock_count(folio, mlock_count(folio) + 1);
	} else {
		lruvec_del_folio(lruvec, folio);
		folio_clear_active(folio);
		folio_set_unevictable(folio);
		set_mlock_count(folio, folio_test_mlocked(folio) ? 1 : 0);
		lruvec_add_folio(lruvec, folio);
		__count_vm_events(UNEVICTABLE_PGCULLED, nr);
	}
	folio_set_lru(folio);
	return lruvec;
}

struct lruvec *__mlock_new_folio(struct folio *folio, struct lruvec *lruvec)
{
	lruvec = relock(folio, lruvec);
	if (!folio_evictable(folio)) {
		folio_set_unevictable(folio);
		set_mlock_count(folio, folio_test_mlocked(folio) ? 1 : 0);
		__count_vm_events(UNEVICTABLE_PGCULLED, folio_nr_pages(folio));
	}
	lruvec_add_folio(lruvec, folio);
	folio_set_lru(folio);
	return lruvec;
}

struct lruvec *__munlock_folio(struct folio *folio, struct lruvec *lruvec)
{
	long nr = folio_nr_pages(folio);
	bool isolated = folio_test_clear_lru(folio);
	if (isolated) {
		lruvec = relock(folio, lruvec);
		if (folio_test_unevictable(folio)) {
			unsigned long count = mlock_count(folio);
			if (count)
				set_mlock_count(folio, --count);
			// Other locked mappings still map it.
			if (count) {
				folio_set_lru(folio);
				return lruvec;
			}
		}
	}
	if (test_and_clear_bit(PG_mlocked, &folio->flags)) {
		__mod_zone_page_state(folio_zone(folio), NR_MLOCK, -nr);
		if (isolated || !folio_test_unevictable(folio))
			__count_vm_events(UNEVICTABLE_PGMUNLOCKED, nr);
		else
			__count_vm_events(UNEVICTABLE_PGSTRANDED, nr);
	}
	if (isolated) {
		if (folio_test_unevictable(folio) && folio_evictable(folio)) {
			lruvec_del_folio(lruvec, folio);
			folio_clear_unevictable(folio);
			lruvec_add_folio(lruvec, folio);
			__count_vm_events(UNEVICTABLE_PGRESCUED, nr);
		}
		folio_set_lru(folio);
	}
	return lruvec;
}

// Applies the queued transitions in order, one lruvec lock kept across folios of the same
// lruvec; then the batch's references go.
void mlock_folio_batch(struct folio_batch *fbatch) __no_lock_analysis
{
	struct lruvec *lruvec = nullptr;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		unsigned long v = (unsigned long)fbatch->folios[i];
		struct folio *folio = (struct folio *)(v & ~REQUEST_MASK);
		fbatch->folios[i] = folio;
		if (v & LRU_FOLIO)
			lruvec = __mlock_folio(folio, lruvec);
		else if (v & NEW_FOLIO)
			lruvec = __mlock_new_folio(folio, lruvec);
		else
			lruvec = __munlock_folio(folio, lruvec);
	}
	if (lruvec)
		spin_unlock_irq(&lruvec->lru_lock);
	folios_put(fbatch);
}

// Queues folio with its request on this processor's batch, applying it when full, for a
// large folio, or while LRU caching is off.
void mlock_queue(struct folio *folio, unsigned long request)
{
	unsigned long flags;
	local_irq_save(flags);
	struct folio_batch *fbatch = &this_cpu_ptr(&mlock_fbatch)->fbatch;
	folio_get(folio);
	if (!folio_batch_add(fbatch, (struct folio *)((unsigned long)folio | request)) ||
	    folio_test_large(folio) || atomic_read(&lru_disable_count))
		mlock_folio_batch(fbatch);
	local_irq_restore(flags);
}

void mlock_account(struct folio *folio)
{
	long nr = folio_nr_pages(folio);
	mod_zone_page_state(folio_zone(folio), NR_MLOCK, nr);
	count_vm_events(UNEVICTABLE_PGMLOCKED, nr);
}

} // namespace

extern "C" {

void mlock_folio(struct folio *folio)
{
	if (!test_and_set_bit(PG_mlocked, &folio->flags))
		mlock_account(folio);
	mlock_queue(folio, LRU_FOLIO);
}

void mlock_new_folio(struct folio *folio)
{
	set_bit(PG_mlocked, &folio->flags);
	mlock_account(folio);
	mlock_queue(folio, NEW_FOLIO);
}

void munlock_folio(struct folio *folio) { mlock_queue(folio, 0); }

void mlock_drain_local(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct folio_batch *fbatch = &this_cpu_ptr(&mlock_fbatch)->fbatch;
	if (folio_batch_count(fbatch))
		mlock_folio_batch(fbatch);
	local_irq_restore(flags);
}

void mlock_drain_remote(int cpu)
{
	WARN_ON_ONCE(cpu_online((unsigned int)cpu));
	struct folio_batch *fbatch = &per_cpu_ptr(&mlock_fbatch, (unsigned int)cpu)->fbatch;
	if (folio_batch_count(fbatch))
		mlock_folio_batch(fbatch);
}

bool need_mlock_drain(int cpu)
{
	return folio_batch_count(&per_cpu_ptr(&mlock_fbatch, (unsigned int)cpu)->fbatch) != 0;
}

// A new anonymous folio goes to the LRU, or straight to the unevictable list in a locked
// mapping.
void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
		mlock_new_folio(folio);
	else
		folio_add_lru(folio);
}

// A small folio mapped into or out of a locked mapping gains or loses that lock.
void mlock_vma_folio(struct folio *folio, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED && !folio_test_large(folio))
		mlock_folio(folio);
}

void munlock_vma_folio(struct folio *folio, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED && !folio_test_large(folio))
		munlock_folio(folio);
}

bool can_do_mlock(void)
{
	return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}

} // extern "C"

namespace {

// Locks or unlocks the folios already mapped in [start, end) of vma, by its VM_LOCKED.
void mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
	__no_lock_analysis
{
	bool locking = vma->vm_flags & VM_LOCKED;
	struct mm_struct *mm = vma->vm_mm;
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = pmd_addr_end(addr, end);
		pgd_t *pgd = pgd_offset(mm, addr);
		if (!pgd_present(*pgd)) {
			addr = next;
			continue;
		}
		pud_t *pud = pud_offset((p4d_t *)pgd, addr);
		if (!pud_present(*pud) || pud_leaf(*pud)) {
			addr = next;
			continue;
		}
		pmd_t *pmd = pmd_offset(pud, addr);
		if (!pmd_present(pmdp_get(pmd)) || pmd_leaf(pmdp_get(pmd))) {
			addr = next;
			continue;
		}
		spinlock_t *ptl;
		pte_t *start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
		if (!start_pte) {
			addr = next;
			continue;
		}
		pte_t *pte = start_pte;
		for (; addr < next; addr += PAGE_SIZE, pte++) {
			pte_t e = ptep_get(pte);
			if (!pte_present(e))
				continue;
			struct folio *folio = vm_normal_folio(vma, addr, e);
			if (!folio || page_zonenum(&folio->page) == ZONE_DEVICE)
				continue;
			if (!locking)
				munlock_folio(folio);
			else if (!folio_test_large(folio))
				mlock_folio(folio); // a partly mapped large folio is never locked
		}
		pte_unmap_unlock(start_pte, ptl);
		cond_resched();
	}
}

int mlock_fixup(struct vma_iterator *vmi, struct vm_area_struct *vma,
		struct vm_area_struct **prev, unsigned long start, unsigned long end,
		unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;

	// Mappings that are never locked, silently.
	if (newflags == oldflags || (oldflags & (VM_SPECIAL | VM_HUGETLB | VM_DROPPABLE))) {
		*prev = vma;
		return 0;
	}
	struct vm_area_struct *nvma = vma_modify_flags(vmi, *prev, vma, start, end, newflags);
	if (IS_ERR(nvma))
		return (int)PTR_ERR(nvma);
	vma = nvma;
	long nr_pages = (long)((end - start) >> PAGE_SHIFT);
	if (!(newflags & VM_LOCKED))
		nr_pages = -nr_pages;
	else if (oldflags & VM_LOCKED)
		nr_pages = 0;
	mm->locked_vm += nr_pages;

	if ((oldflags & VM_LOCKED) && (newflags & VM_LOCKED)) {
		// Only lock-on-fault changes: the folios are locked already.
		vma_start_write(vma);
		WRITE_ONCE(vma->vm_flags, newflags);
	} else {
		// While the walk runs the lookups leave the mapping alone.
		unsigned long walkflags = (newflags & VM_LOCKED) ? newflags | VM_IO : newflags;
		vma_start_write(vma);
		WRITE_ONCE(vma->vm_flags, walkflags);
		lru_add_drain();
		WRITE_ONCE(vma->vm_flags, newflags); // the walk acts by VM_LOCKED alone
		mlock_vma_pages_range(vma, start, end);
		lru_add_drain();
	}
	*prev = vma;
	return 0;
}

int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
{
	struct mm_struct *mm = get_current()->mm;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	struct vm_area_struct *prev =
		start > vma->vm_start ? vma
				      : (struct vm_area_struct *)mt_prev(&mm->mm_mt, vma->vm_start, 0);
	unsigned long nstart = start, tmp = vma->vm_start;
	int error = 0;
	while (vma && vma->vm_start < end) {
		if (vma->vm_start != tmp)
			return -ENOMEM; // a hole
		unsigned long newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | flags;
		tmp = vma->vm_end < end ? vma->vm_end : end;
		VMA_ITERATOR(vmi, mm, nstart);
		error = mlock_fixup(&vmi, vma, &prev, nstart, tmp, newflags);
		if (error)
			return error;
		tmp = prev->vm_end;
		nstart = tmp;
		vma = find_vma(mm, nstart);
	}
	return tmp < end ? -ENOMEM : 0;
}

// Pages of [start, start + len) already in locked mappings.
unsigned long count_mm_mlocked_page_nr(struct mm_struct *mm, unsigned long start, size_t len)
{
	unsigned long end = start + len < start ? ULONG_MAX : start + len, count = 0;
	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end;
	     vma = find_vma(mm, vma->vm_end)) {
		if (!(vma->vm_flags & VM_LOCKED))
			continue;
		unsigned long s = vma->vm_start > start ? vma->vm_start : start;
		unsigned long e = vma->vm_end < end ? vma->vm_end : end;
		count += e - s;
	}
	return count >> PAGE_SHIFT;
}

long do_mlock(unsigned long start, size_t len, unsigned long flags) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	if (!can_do_mlock())
		return -EPERM;
	len = PAGE_ALIGN(len + (offset_in_page(start)));
	start &= PAGE_MASK;
	unsigned long limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	unsigned long locked = len >> PAGE_SHIFT;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	locked += mm->locked_vm;
	if (locked > limit && !capable(CAP_IPC_LOCK))
		locked -= count_mm_mlocked_page_nr(mm, start, len);
	int error = -ENOMEM;
	if (locked <= limit || capable(CAP_IPC_LOCK))
		error = apply_vma_lock_flags(start, len, flags);
	mmap_write_unlock(mm);
	if (error)
		return error;
	error = __mm_populate(start, len, 0);
	if (error == -EFAULT)
		return -ENOMEM;
	if (error == -ENOMEM)
		return -EAGAIN;
	return error;
}

int apply_mlockall_flags(int flags)
{
	struct mm_struct *mm = get_current()->mm;
	unsigned long to_add = 0;

	mm->def_flags &= ~VM_LOCKED_MASK;
	if (flags & MCL_FUTURE) {
		mm->def_flags |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			mm->def_flags |= VM_LOCKONFAULT;
		if (!(flags & MCL_CURRENT))
			return 0;
	}
	if (flags & MCL_CURRENT) {
		to_add |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			to_add |= VM_LOCKONFAULT;
	}
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = find_vma(mm, 0); vma; vma = find_vma(mm, prev->vm_end)) {
		unsigned long newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | to_add;
		VMA_ITERATOR(vmi, mm, vma->vm_start);
		// A mapping that cannot change is left as it is.
		if (mlock_fixup(&vmi, vma, &prev, vma->vm_start, vma->vm_end, newflags))
			prev = vma;
		cond_resched();
	}
	return 0;
}

} // namespace

extern "C" {

int user_shm_lock(size_t size, struct ucounts *ucounts)
{
	unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK);
	long lock_pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	int allowed = 0;

	if (lock_limit != RLIM_INFINITY)
		lock_limit >>= PAGE_SHIFT;
	spin_lock(&shmlock_user_lock);
	long memlock = inc_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, lock_pages);
	if ((memlock == LONG_MAX || (unsigned long)memlock > lock_limit) && !capable(CAP_IPC_LOCK)) {
		dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, lock_pages);
		goto out;
	}
	if (!get_ucounts(ucounts)) {
		dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, lock_pages);
		goto out;
	}
	allowed = 1;
out:
	spin_unlock(&shmlock_user_lock);
	return allowed;
}

void user_shm_unlock(size_t size, struct ucounts *ucounts)
{
	spin_lock(&shmlock_user_lock);
	dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
	spin_unlock(&shmlock_user_lock);
	put_ucounts(ucounts);
}

} // extern "C"

SYSCALL_DEFINE2(mlock, unsigned long, start, size_t, len) { return do_mlock(start, len, VM_LOCKED); }

SYSCALL_DEFINE3(mlock2, unsigned long, start, size_t, len, int, flags)
{
	if (flags & ~(int)MLOCK_ONFAULT)
		return -EINVAL;
	unsigned long vm_flags = VM_LOCKED;
	if (flags & MLOCK_ONFAULT)
		vm_flags |= VM_LOCKONFAULT;
	return do_mlock(start, len, vm_flags);
}

SYSCALL_DEFINE2(munlock, unsigned long, start, size_t, len) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	len = PAGE_ALIGN(len + (offset_in_page(start)));
	start &= PAGE_MASK;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = apply_vma_lock_flags(start, len, 0);
	mmap_write_unlock(mm);
	return ret;
}

SYSCALL_DEFINE1(mlockall, int, flags) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK);
	if (lock_limit != RLIM_INFINITY)
		lock_limit >>= PAGE_SHIFT;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = -ENOMEM;
	if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
		ret = apply_mlockall_flags(flags);
	mmap_write_unlock(mm);
	if (!ret && (flags & MCL_CURRENT))
		__mm_populate(0, TASK_SIZE_MAX, 1);
	return ret;
}

SYSCALL_DEFINE0(munlockall) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = apply_mlockall_flags(0);
	mmap_write_unlock(mm);
	return ret;
}
