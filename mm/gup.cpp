// Looking up, faulting in and pinning the pages behind user addresses: the walk of the
// mappings and page tables under the address-space lock (with the fault core behind it and
// the lock possibly dropped during a fault), its front ends for the current and for another
// address space, the lock-free walk of the current process's tables with its fall-back, the
// reference and pin counting of folios and their release, and the helpers that only fault a
// range in.
#define pr_fmt(fmt) "gup: " fmt
#include <asm/pgalloc.h>
#include <asm/stacktrace.h>
#include <asm/irqflags.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/seqlock.h>
#include <orvex/swap.h>
#include <orvex/uaccess.h>
#include <orvex/vmstat.h>
#include "mm/internal.h"
#include "mm/memory_internal.h"
#include <orvex/slab.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/shmem_fs.h>

namespace {

// Flags that only the front ends add.
constexpr unsigned int INTERNAL_GUP_FLAGS = FOLL_TOUCH | FOLL_TRIED | FOLL_REMOTE | FOLL_PIN |
					    FOLL_FAST_ONLY | FOLL_UNLOCKABLE |
					    FOLL_MADV_POPULATE;
static_assert(INTERNAL_GUP_FLAGS == 0x7f0000);

// What the lock-free walk accepts.
constexpr unsigned int FOLL_FAST_FLAGS = FOLL_WRITE | FOLL_GET | FOLL_FORCE | FOLL_NOFAULT |
					 FOLL_LONGTERM | FOLL_PCI_P2PDMA |
					 FOLL_HONOR_NUMA_FAULT | FOLL_PIN | FOLL_FAST_ONLY;

// A stack is never grown by a lookup; an address this close below one draws a warning.
constexpr unsigned long GUP_STACK_WARN_GAP = 65536;
constexpr unsigned long GUP_STACK_WARN_INTERVAL = 900000; // jiffies: an hour at 250 Hz

struct follow_page_context {
	unsigned int page_mask; // further base pages the last lookup covers
};

bool is_zero_folio(const struct folio *folio) { return is_zero_pfn(folio_pfn(folio)); }

void mm_set_has_pinned_flag(struct mm_struct *mm)
{
	if (!test_bit(MMF_HAS_PINNED, &mm->flags))
		set_bit(MMF_HAS_PINNED, &mm->flags);
}

void pin_stat(struct folio *folio, enum node_stat_item item, int refs)
{
	mod_node_page_state(page_pgdat(&folio->page), item, refs);
}

// refs more references unless the count already reached zero.
bool folio_ref_try_add(struct folio *folio, int refs)
{
	int old = __atomic_load_n(&folio->_refcount.counter, __ATOMIC_RELAXED);
	do {
		if (!old)
			return false;
	} while (!__atomic_compare_exchange_n(&folio->_refcount.counter, &old, old + refs, true,
					      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
	return true;
}

// The folio of a page seen without any lock, with refs references taken, or NULL when it
// was being freed. A split meanwhile moves the page to another folio: try that one.
struct folio *try_get_folio(struct page *page, int refs)
{
	for (;;) {
		struct folio *folio = page_folio(page);
		if (WARN_ON_ONCE(folio_ref_count(folio) < 0))
			return nullptr;
		if (!folio_ref_try_add(folio, refs))
			return nullptr;
		if (likely(page_folio(page) == folio))
			return folio;
		folio_put_refs(folio, refs);
	}
}

bool folio_is_longterm_pinnable(struct folio *folio)
{
	if (is_zero_folio(folio))
		return true;
	return page_zonenum(&folio->page) != ZONE_MOVABLE &&
	       page_zonenum(&folio->page) != ZONE_DEVICE;
}

// A read-only pin of a page another process may still write through copy-on-write would
// not see that process's later writes: such a page is unshared first.
bool gup_must_unshare(struct vm_area_struct *vma, unsigned int flags, struct page *page)
{
	if ((flags & (FOLL_PIN | FOLL_WRITE)) != FOLL_PIN)
		return false;
	struct folio *folio = page_folio(page);
	if (!folio_test_anon(folio)) {
		if (!(flags & FOLL_LONGTERM))
			return false;
		return !vma || is_cow_mapping(vma->vm_flags);
	}
	return !PageAnonExclusive(page);
}

// Whether a write may go through an entry that is not writable: only a forced write into a
// private copy this mapping owns alone.
bool can_follow_write_pte(pte_t pte, struct page *page, struct vm_area_struct *vma,
			  unsigned int flags)
{
	if (pte_write(pte))
		return true;
	if (!(flags & FOLL_FORCE))
		return false;
	if (vma->vm_flags & (VM_MAYSHARE | VM_SHARED))
		return false;
	if (!(vma->vm_flags & VM_MAYWRITE) || (vma->vm_flags & VM_WRITE))
		return false;
	return page && folio_test_anon(page_folio(page)) && PageAnonExclusive(page);
}

// The walk met a missing table: fault the page in, except for a core dump of memory that
// could only read as zeroes, which leaves a hole instead.
struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags)
{
	if ((flags & FOLL_DUMP) && (vma_is_anonymous(vma) || !vma->vm_ops->fault))
		return (struct page *)ERR_PTR(-EFAULT);
	return nullptr;
}

struct page *follow_page_pte(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			     unsigned int flags) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;

	if (WARN_ON_ONCE((flags & (FOLL_PIN | FOLL_GET)) == (FOLL_PIN | FOLL_GET)))
		return (struct page *)ERR_PTR(-EINVAL);
	pte_t *ptep = __pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!ptep)
		return no_page_table(vma, flags);
	pte_t pte = ptep_get(ptep);
	struct page *page;
	if (!pte_present(pte)) {
		pte_unmap_unlock(ptep, ptl);
		return pte_none(pte) ? no_page_table(vma, flags) : nullptr;
	}
	page = vm_normal_page(vma, address, pte);
	if ((flags & FOLL_WRITE) && !can_follow_write_pte(pte, page, vma, flags)) {
		page = nullptr;
		goto out;
	}
	if (!page) {
		if (flags & FOLL_DUMP) {
			page = (struct page *)ERR_PTR(-EFAULT);
			goto out;
		}
		if (is_zero_pfn(pte_pfn(pte))) {
			page = pfn_to_page(pte_pfn(pte));
		} else {
			// A frame without a page descriptor: valid, but nothing to hand out.
			if (flags & FOLL_TOUCH) {
				pte_t young = pte_mkyoung(pte);
				if (flags & FOLL_WRITE)
					young = pte_mkdirty(young);
				set_pte(ptep, young);
			}
			page = (struct page *)ERR_PTR(-EEXIST);
			goto out;
		}
	}
	if (!pte_write(pte) && gup_must_unshare(vma, flags, page)) {
		page = (struct page *)ERR_PTR(-EMLINK);
		goto out;
	}
	{
		struct folio *folio = page_folio(page);
		int ret = try_grab_folio(folio, 1, flags);
		if (unlikely(ret)) {
			page = (struct page *)ERR_PTR(ret);
			goto out;
		}
		if ((flags & FOLL_TOUCH) && !is_zero_folio(folio)) {
			if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !folio_test_dirty(folio))
				folio_mark_dirty(folio);
			folio_mark_accessed(folio);
		}
	}
out:
	pte_unmap_unlock(ptep, ptl);
	return page;
}

// The page at address, NULL when it must be faulted in, or an error pointer: -EMLINK asks
// for an unsharing fault, -EEXIST marks a mapped frame without a page descriptor.
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address,
			      unsigned int flags, struct follow_page_context *ctx)
{
	struct mm_struct *mm = vma->vm_mm;
	ctx->page_mask = 0;
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || !pgd_present(*pgd))
		return no_page_table(vma, flags);
	pud_t *pud = pud_offset((p4d_t *)pgd, address);
	pud_t pudval = __pud(READ_ONCE(pud->pud));
	// Huge leaves are never made in user mappings here.
	if (pud_none(pudval) || !pud_present(pudval) || pud_leaf(pudval))
		return no_page_table(vma, flags);
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t pmdval = pmdp_get(pmd);
	if (pmd_none(pmdval) || !pmd_present(pmdval) || pmd_leaf(pmdval))
		return no_page_table(vma, flags);
	return follow_page_pte(vma, address, pmd, flags);
}

int check_vma_flags(struct vm_area_struct *vma, unsigned long gup_flags)
{
	unsigned long vm_flags = vma->vm_flags;

	if (vm_flags & (VM_IO | VM_PFNMAP))
		return -EFAULT;
	if ((gup_flags & FOLL_ANON) && !vma_is_anonymous(vma))
		return -EFAULT;
	if (gup_flags & FOLL_WRITE) {
		// A long-lived pin would write behind the file's dirty tracking.
		if ((gup_flags & (FOLL_PIN | FOLL_LONGTERM)) == (FOLL_PIN | FOLL_LONGTERM) &&
		    vma->vm_file && vma_needs_dirty_tracking(vma))
			return -EFAULT;
		if (!(vm_flags & VM_WRITE)) {
			if (!(gup_flags & FOLL_FORCE))
				return -EFAULT;
			if (!is_cow_mapping(vm_flags))
				return -EFAULT;
		}
	} else if (!(vm_flags & VM_READ)) {
		if (!(gup_flags & FOLL_FORCE) || !(vm_flags & VM_MAYREAD))
			return -EFAULT;
	}
	return 0;
}

// The mapping holding addr; a lookup never grows a stack.
struct vm_area_struct *gup_vma_lookup(struct mm_struct *mm, unsigned long addr)
{
	static unsigned long next_warn;
	static bool warned;

	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN) || vma->vm_start - addr >= GUP_STACK_WARN_GAP)
		return nullptr;
	if (!warned || time_after(jiffies, next_warn)) {
		warned = true;
		next_warn = jiffies + GUP_STACK_WARN_INTERVAL;
		struct task_struct *tsk = get_current();
		pr_warn("GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", tsk->comm,
			tsk->pid, vma->vm_start, vma->vm_end, addr);
		dump_stack();
	}
	return nullptr;
}

int vm_fault_to_errno(vm_fault_t ret, unsigned int foll_flags)
{
	if (ret & VM_FAULT_OOM)
		return -ENOMEM;
	if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
		return (foll_flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
	if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
		return -EFAULT;
	return 0;
}

// Faults one page in for the walk: 0 to look again, -EBUSY or -EAGAIN when the lock was
// dropped or the fault would have had to wait, else the error.
int faultin_page(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
		 bool unshare, int *locked)
{
	unsigned int fault_flags = 0;

	if (flags & FOLL_NOFAULT)
		return -EFAULT;
	if (flags & FOLL_WRITE)
		fault_flags |= FAULT_FLAG_WRITE;
	if (flags & FOLL_REMOTE)
		fault_flags |= FAULT_FLAG_REMOTE;
	if (flags & FOLL_UNLOCKABLE) {
		fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
		if (flags & FOLL_INTERRUPTIBLE)
			fault_flags |= FAULT_FLAG_INTERRUPTIBLE;
	}
	if (flags & FOLL_NOWAIT)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
	if (flags & FOLL_TRIED)
		fault_flags |= FAULT_FLAG_TRIED;
	if (unshare)
		fault_flags |= FAULT_FLAG_UNSHARE;

	vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
	if (ret & VM_FAULT_COMPLETED) {
		WARN_ON_ONCE(fault_flags & FAULT_FLAG_RETRY_NOWAIT);
		*locked = 0;
		return -EAGAIN;
	}
	if (ret & VM_FAULT_ERROR) {
		int err = vm_fault_to_errno(ret, flags);
		BUG_ON(!err);
		return err;
	}
	if (ret & VM_FAULT_RETRY) {
		if (!(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
			*locked = 0;
		return -EBUSY;
	}
	return 0;
}

bool gup_signal_pending(struct task_struct *tsk, unsigned int flags)
{
	if (!signal_pending(tsk))
		return false;
	return (flags & FOLL_INTERRUPTIBLE) || __fatal_signal_pending(tsk);
}

// The walk with the lock of mm held for reading (*locked 1). A fault may drop it: *locked
// then reads 0 and the walk ends with what it did.
long __get_user_pages(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
		      unsigned int gup_flags, struct page **pages, int *locked)
{
	long ret = 0, i = 0;
	struct vm_area_struct *vma = nullptr;
	struct follow_page_context ctx = {};

	if (!nr_pages)
		return 0;
	do {
		struct page *page;
		unsigned long page_increm;

		if (!vma || start >= vma->vm_end) {
			if (gup_flags & FOLL_MADV_POPULATE) {
				vma = vma_lookup(mm, start);
				if (!vma) {
					ret = -ENOMEM;
					goto out;
				}
				if (check_vma_flags(vma, gup_flags)) {
					ret = -EINVAL;
					goto out;
				}
			} else {
				// There is no gate area above the user range on this machine.
				vma = gup_vma_lookup(mm, start);
				if (!vma) {
					ret = -EFAULT;
					goto out;
				}
				ret = check_vma_flags(vma, gup_flags);
				if (ret)
					goto out;
			}
		}
retry:
		if (fatal_signal_pending(get_current())) {
			ret = -EINTR;
			goto out;
		}
		cond_resched();
		page = follow_page_mask(vma, start, gup_flags, &ctx);
		if (!page || PTR_ERR(page) == -EMLINK) {
			ret = faultin_page(vma, start, gup_flags, PTR_ERR(page) == -EMLINK, locked);
			switch (ret) {
			case 0:
				goto retry;
			case -EBUSY:
			case -EAGAIN:
				ret = 0;
				[[fallthrough]];
			case -EFAULT:
			case -ENOMEM:
			case -EHWPOISON:
				goto out;
			}
			BUG();
		} else if (PTR_ERR(page) == -EEXIST) {
			// A mapped frame without a page: fine when no pages are asked for.
			if (pages) {
				ret = PTR_ERR(page);
				goto out;
			}
		} else if (IS_ERR(page)) {
			ret = PTR_ERR(page);
			goto out;
		}
		page_increm = 1 + (~(start >> PAGE_SHIFT) & ctx.page_mask);
		if (page_increm > nr_pages)
			page_increm = nr_pages;
		if (pages && !IS_ERR(page)) {
			if (page_increm > 1) {
				struct folio *folio = page_folio(page);
				if (try_grab_folio(folio, (int)page_increm - 1, gup_flags)) {
					gup_put_folio(folio, 1, gup_flags);
					ret = -EFAULT;
					goto out;
				}
			}
			for (unsigned long j = 0; j < page_increm; j++)
				pages[i + j] = page + j;
		}
		i += page_increm;
		start += page_increm * PAGE_SIZE;
		nr_pages -= page_increm;
	} while (nr_pages);
out:
	return i ? i : ret;
}

// The walk over a range, absorbing the drops of the lock in faults: the page a fault stopped
// at is retried alone with the lock taken again. *locked 0 on entry: the lock is taken and
// released here.
long __get_user_pages_locked(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			     struct page **pages, int *locked, unsigned int flags)
	__no_lock_analysis
{
	long ret, pages_done = 0;
	bool must_unlock = false;

	if (!nr_pages)
		return 0;
	if (!*locked) {
		if (mmap_read_lock_killable(mm))
			return -EAGAIN;
		must_unlock = true;
		*locked = 1;
	}
	if (flags & FOLL_PIN)
		mm_set_has_pinned_flag(mm);
	if (pages && !(flags & FOLL_PIN))
		flags |= FOLL_GET;

	for (;;) {
		ret = __get_user_pages(mm, start, nr_pages, flags, pages, locked);
		if (!(flags & FOLL_UNLOCKABLE)) {
			pages_done = ret;
			break;
		}
		if (*locked) {
			if (ret > 0)
				pages_done += ret;
			else if (!pages_done)
				pages_done = ret;
			break;
		}
		// The lock went in a fault: what was done before it stays done.
		BUG_ON(ret < 0 || (unsigned long)ret >= nr_pages);
		nr_pages -= (unsigned long)ret;
		pages_done += ret;
		if (pages)
			pages += ret;
		start += (unsigned long)ret << PAGE_SHIFT;
		must_unlock = true;
retry:
		if (gup_signal_pending(get_current(), flags)) {
			if (!pages_done)
				pages_done = -EINTR;
			break;
		}
		ret = mmap_read_lock_killable(mm);
		if (ret) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		*locked = 1;
		ret = __get_user_pages(mm, start, 1, flags | FOLL_TRIED, pages, locked);
		if (!*locked)
			goto retry;
		if (ret != 1) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		nr_pages--;
		pages_done++;
		if (!nr_pages)
			break;
		if (pages)
			pages++;
		start += PAGE_SIZE;
	}
	if (must_unlock && *locked) {
		mmap_read_unlock(mm);
		*locked = 0;
	}
	// A walk that ends with nothing done and no error would leave its caller looping.
	if (WARN_ON_ONCE(pages_done == 0 && !(flags & FOLL_NOWAIT)))
		return -EFAULT;
	return pages_done;
}

// The distinct folios of the first nr pinned pages that may not stay pinned for long.
long count_longterm_unpinnable(struct page **pages, long nr)
{
	long count = 0;
	struct folio *prev = nullptr;
	for (long i = 0; i < nr; i++) {
		struct folio *folio = page_folio(pages[i]);
		if (folio == prev)
			continue;
		prev = folio;
		if (!folio_is_longterm_pinnable(folio))
			count++;
	}
	return count;
}

// Moves the anonymous page mapped at address out of the movable zone: the entry is taken
// down, the bytes copied into a page allocated elsewhere and the entry put back pointing at
// it with the same protection bits. 0 when the page moved or no unpinnable page is mapped
// there any more; -EBUSY when the page cannot move now: shared with another mapping, part of
// a large folio, locked, or referenced by anybody but its one mapping (a pin of another
// caller included, whose pages must not change under it).
int move_unpinnable_page(struct mm_struct *mm, unsigned long address) __no_lock_analysis
{
	struct vm_area_struct *vma = vma_lookup(mm, address);
	if (!vma || !vma->anon_vma)
		return -EBUSY;
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || !pgd_present(*pgd))
		return 0;
	pud_t *pud = pud_offset((p4d_t *)pgd, address);
	pud_t pudval = __pud(READ_ONCE(pud->pud));
	if (pud_none(pudval) || !pud_present(pudval) || pud_leaf(pudval))
		return 0;
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t pmdval = pmdp_get(pmd);
	if (pmd_none(pmdval) || !pmd_present(pmdval) || pmd_leaf(pmdval))
		return 0;

	struct folio *dst = __folio_alloc_noprof(GFP_HIGHUSER, 0, 0, nullptr);
	if (!dst)
		return -ENOMEM;
	if (!folio_is_longterm_pinnable(dst)) {
		folio_put(dst);
		return -ENOMEM;
	}

	int ret = 0;
	spinlock_t *ptl;
	pte_t *ptep = __pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!ptep) {
		folio_put(dst);
		return 0;
	}
	pte_t pte = ptep_get(ptep);
	struct page *page = pte_present(pte) ? vm_normal_page(vma, address, pte) : nullptr;
	struct folio *src = page ? page_folio(page) : nullptr;
	if (!src || folio_is_longterm_pinnable(src)) {
		pte_unmap_unlock(ptep, ptl);
		folio_put(dst);
		return 0;
	}
	if (!folio_test_anon(src) || folio_test_large(src) || !PageAnonExclusive(page) ||
	    folio_mapcount(src) != 1 || !folio_trylock(src)) {
		pte_unmap_unlock(ptep, ptl);
		folio_put(dst);
		return -EBUSY;
	}
	// With the entry gone and flushed, no lock-free walk can take a new reference through
	// it; the mapping's own must be the only one left.
	pte_t old = ptep_clear_flush(vma, address, ptep);
	if (folio_ref_count(src) != 1) {
		set_pte(ptep, old);
		ret = -EBUSY;
	} else {
		memcpy(folio_address(dst), page_address(page), PAGE_SIZE);
		__folio_mark_uptodate(dst);
		folio_add_new_anon_rmap(dst, vma, address, RMAP_EXCLUSIVE);
		folio_add_lru_vma(dst, vma);
		set_pte(ptep, pfn_pte(folio_pfn(dst), pte_pgprot(old)));
		folio_remove_rmap_ptes(src, page, 1, vma);
		dst = nullptr;
	}
	pte_unmap_unlock(ptep, ptl);
	folio_unlock(src);
	if (dst)
		folio_put(dst);
	else
		folio_put(src); // the old mapping's reference: the page is free
	return ret;
}

// The pinned pages that may not stay pinned for long are released with all the others and
// moved elsewhere: -EAGAIN when the pin may be tried again, -ENOMEM when a page could not
// move. The address-space lock is taken here when the caller no longer holds it.
long migrate_longterm_unpinnable(struct mm_struct *mm, unsigned long start, struct page **pages,
				 long nr, unsigned int gup_flags, int *locked, bool *drained)
	__no_lock_analysis
{
	// Addresses of the pages to move; the pins go before anything moves.
	unsigned long *moves = nullptr;
	long nr_moves = 0;
	for (long i = 0; i < nr; i++)
		if (!folio_is_longterm_pinnable(page_folio(pages[i])))
			nr_moves++;
	moves = (unsigned long *)kmalloc_array((size_t)nr_moves, sizeof(*moves), GFP_KERNEL);
	nr_moves = 0;
	for (long i = 0; i < nr; i++) {
		struct folio *folio = page_folio(pages[i]);
		if (moves && !folio_is_longterm_pinnable(folio))
			moves[nr_moves++] = start + ((unsigned long)i << PAGE_SHIFT);
		gup_put_folio(folio, 1, gup_flags);
	}
	if (!moves)
		return -ENOMEM;
	// A folio still in a processor's batch holds a reference there: empty the batches once.
	if (!*drained) {
		lru_add_drain_all();
		*drained = true;
	}
	bool took_lock = false;
	if (!*locked) {
		if (mmap_read_lock_killable(mm)) {
			kfree(moves);
			return -EINTR;
		}
		took_lock = true;
	}
	long ret = -EAGAIN;
	for (long i = 0; i < nr_moves && ret == -EAGAIN; i++)
		if (move_unpinnable_page(mm, moves[i]))
			ret = -ENOMEM;
	if (took_lock)
		mmap_read_unlock(mm);
	kfree(moves);
	return ret;
}

// The slow walk; a long-lived pin is not left on pages of the movable zone: they move
// elsewhere and the pin starts again. Faults taken meanwhile allocate outside that zone.
long __gup_longterm_locked(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   struct page **pages, int *locked, unsigned int gup_flags)
{
	if (!(gup_flags & FOLL_LONGTERM) || !pages)
		return __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);
	struct task_struct *tsk = get_current();
	unsigned int had_pin_flag = tsk->flags & PF_MEMALLOC_PIN;
	tsk->flags |= PF_MEMALLOC_PIN;
	bool drained = false;
	long ret;
	for (;;) {
		ret = __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);
		if (ret <= 0 || !count_longterm_unpinnable(pages, ret))
			break;
		ret = migrate_longterm_unpinnable(mm, start, pages, ret, gup_flags, locked, &drained);
		if (ret != -EAGAIN)
			break;
	}
	tsk->flags = (tsk->flags & ~PF_MEMALLOC_PIN) | had_pin_flag;
	return ret;
}

// The folio at index of a memory file, added to it when absent: a reference, or an error.
struct folio *memfd_alloc_folio(struct file *memfd, unsigned long idx)
{
	struct address_space *mapping = memfd->f_mapping;
	// The allocator leaves movable memory out while the task pins.
	return shmem_read_folio_gfp(mapping, idx, mapping_gfp_mask(mapping));
}

bool is_valid_gup_args(struct page **pages, int *locked, unsigned int *gup_flags_p,
		       unsigned int to_set)
{
	unsigned int gup_flags = *gup_flags_p;

	if (WARN_ON_ONCE(gup_flags & INTERNAL_GUP_FLAGS))
		return false;
	gup_flags |= to_set;
	if (locked) {
		if (WARN_ON_ONCE(*locked != 1))
			return false;
		gup_flags |= FOLL_UNLOCKABLE;
	}
	if (WARN_ON_ONCE((gup_flags & (FOLL_PIN | FOLL_GET)) == (FOLL_PIN | FOLL_GET)))
		return false;
	if (WARN_ON_ONCE(!(gup_flags & FOLL_PIN) && (gup_flags & FOLL_LONGTERM)))
		return false;
	if (WARN_ON_ONCE(!pages && (gup_flags & (FOLL_GET | FOLL_PIN))))
		return false;
	if (WARN_ON_ONCE((gup_flags & FOLL_LONGTERM) && (gup_flags & FOLL_PCI_P2PDMA)))
		return false;
	*gup_flags_p = gup_flags;
	return true;
}

// ---- The lock-free walk ----

bool gup_fast_folio_allowed(struct folio *folio, unsigned int flags)
{
	// Only a long-lived write pin cares what backs the folio: a file's page would be
	// written behind its dirty tracking. Shared memory has none.
	bool reject_file_backed = (flags & (FOLL_PIN | FOLL_LONGTERM | FOLL_WRITE)) ==
				  (FOLL_PIN | FOLL_LONGTERM | FOLL_WRITE);
	if (!reject_file_backed)
		return true;
	if (folio_test_hugetlb(folio))
		return true;
	unsigned long mapping = (unsigned long)READ_ONCE(folio->mapping);
	if (!mapping)
		return false;
	if (mapping & PAGE_MAPPING_FLAGS)
		return folio_test_anon(folio);
	return folio_test_swapbacked(folio);
}

void gup_fast_undo(long nr, long nr_start, unsigned int flags, struct page **pages)
{
	while (nr-- > nr_start) {
		struct folio *folio = page_folio(pages[nr]);
		folio_clear_referenced(folio);
		gup_put_folio(folio, 1, flags);
	}
}

bool gup_fast_pte_range(pmd_t pmd, pmd_t *pmdp, unsigned long addr, unsigned long end,
			unsigned int flags, struct page **pages, long *nr)
{
	pte_t *ptem = __pte_offset_map(&pmd, addr, nullptr);
	if (!ptem)
		return false;
	pte_t *ptep = ptem;
	bool ret = false;
	do {
		pte_t pte = ptep_get(ptep);
		if (pte_protnone(pte) || !pte_access_permitted(pte, flags & FOLL_WRITE))
			goto out;
		// Device memory and frames without page descriptors go the slow way.
		if (pte_devmap(pte) || pte_special(pte))
			goto out;
		{
			struct page *page = pfn_to_page(pte_pfn(pte));
			struct folio *folio = try_grab_folio_fast(page, 1, flags);
			if (!folio)
				goto out;
			if (pmd_val(pmd) != pmd_val(pmdp_get(pmdp)) ||
			    pte_val(pte) != pte_val(ptep_get(ptep))) {
				gup_put_folio(folio, 1, flags);
				goto out;
			}
			if (!gup_fast_folio_allowed(folio, flags) ||
			    (!pte_write(pte) && gup_must_unshare(nullptr, flags, page))) {
				gup_put_folio(folio, 1, flags);
				goto out;
			}
			if (!is_zero_folio(folio))
				folio_set_referenced(folio);
			pages[*nr] = page;
			(*nr)++;
		}
	} while (ptep++, addr += PAGE_SIZE, addr != end);
	ret = true;
out:
	pte_unmap(ptem);
	return ret;
}

// Walks [start, end) of the current process's tables with interrupts off: page-table pages
// are freed only after every processor took the flush interrupt.
void gup_fast_pgd_range(unsigned long addr, unsigned long end, unsigned int flags,
			struct page **pages, long *nr)
{
	struct mm_struct *mm = get_current()->mm;
	pgd_t *pgdp = pgd_offset(mm, addr);
	unsigned long next;
	do {
		pgd_t pgd = __pgd(READ_ONCE(pgdp->pgd));
		next = pgd_addr_end(addr, end);
		if (pgd_none(pgd) || !pgd_present(pgd))
			return;
		pud_t *pudp = pud_offset((p4d_t *)pgdp, addr);
		unsigned long pud_next;
		unsigned long a = addr;
		do {
			pud_t pud = __pud(READ_ONCE(pudp->pud));
			pud_next = pud_addr_end(a, next);
			if (pud_none(pud) || !pud_present(pud) || pud_leaf(pud))
				return;
			pmd_t *pmdp = pmd_offset(pudp, a);
			unsigned long pmd_next;
			unsigned long b = a;
			do {
				pmd_t pmd = pmdp_get(pmdp);
				pmd_next = pmd_addr_end(b, pud_next);
				if (!pmd_present(pmd) || pmd_leaf(pmd))
					return;
				if (!gup_fast_pte_range(pmd, pmdp, b, pmd_next, flags, pages, nr))
					return;
			} while (pmdp++, b = pmd_next, b != pud_next);
		} while (pudp++, a = pud_next, a != next);
	} while (pgdp++, addr = next, addr != end);
}

long gup_fast(unsigned long start, unsigned long end, unsigned int flags, struct page **pages)
{
	struct mm_struct *mm = get_current()->mm;
	unsigned int seq = 0;
	long nr = 0;

	if (flags & FOLL_PIN) {
		// Fork is write-protecting the parent's entries: a pin now could be lost to
		// the copy-on-write that follows.
		seq = smp_load_acquire(&mm->write_protect_seq.sequence);
		if (seq & 1)
			return 0;
	}
	unsigned long irqflags;
	local_irq_save(irqflags);
	gup_fast_pgd_range(start, end, flags, pages, &nr);
	local_irq_restore(irqflags);

	if ((flags & FOLL_PIN) && read_seqcount_retry(&mm->write_protect_seq, seq)) {
		gup_fast_undo(nr, 0, flags, pages);
		return 0;
	}
	return nr;
}

long gup_fast_fallback(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		       struct page **pages)
{
	if (WARN_ON_ONCE(gup_flags & ~FOLL_FAST_FLAGS))
		return -EINVAL;
	// A kernel thread has no user pages to find.
	if (!get_current()->mm)
		return -EFAULT;
	if (gup_flags & FOLL_PIN)
		mm_set_has_pinned_flag(get_current()->mm);

	start &= PAGE_MASK;
	unsigned long len;
	if (__builtin_mul_overflow(nr_pages, PAGE_SIZE, &len))
		return -EOVERFLOW;
	unsigned long end;
	if (__builtin_add_overflow(start, len, &end))
		return -EOVERFLOW;
	if (end > TASK_SIZE_MAX)
		return -EFAULT;
	if (!nr_pages)
		return 0;

	long nr_pinned = gup_fast(start, end, gup_flags, pages);
	if ((unsigned long)nr_pinned == nr_pages || (gup_flags & FOLL_FAST_ONLY))
		return nr_pinned;

	int locked = 0;
	start += (unsigned long)nr_pinned << PAGE_SHIFT;
	pages += nr_pinned;
	long ret = __gup_longterm_locked(get_current()->mm, start, nr_pages - nr_pinned, pages,
					 &locked, gup_flags | FOLL_TOUCH | FOLL_UNLOCKABLE);
	if (ret < 0)
		return nr_pinned ? nr_pinned : ret;
	return ret + nr_pinned;
}

// Releases a run of pages of one folio.
void unpin_run(struct page **pages, unsigned long npages, unsigned long i, unsigned long *nr)
{
	struct folio *folio = page_folio(pages[i]);
	unsigned long j = i + 1;
	while (j < npages && pages[j] && page_folio(pages[j]) == folio)
		j++;
	*nr = j - i;
	gup_put_folio(folio, (int)*nr, FOLL_PIN);
}

} // namespace

extern "C" {

int try_grab_folio(struct folio *folio, int refs, unsigned int flags)
{
	if (WARN_ON_ONCE(folio_ref_count(folio) <= 0))
		return -ENOMEM;
	if (flags & FOLL_GET) {
		folio_ref_add(folio, refs);
	} else if (flags & FOLL_PIN) {
		if (is_zero_folio(folio))
			return 0;
		if (folio_test_large(folio)) {
			folio_ref_add(folio, refs);
			atomic_add(refs, &folio->_pincount);
		} else {
			folio_ref_add(folio, refs * GUP_PIN_COUNTING_BIAS);
		}
		pin_stat(folio, NR_FOLL_PIN_ACQUIRED, refs);
	}
	return 0;
}

struct folio *try_grab_folio_fast(struct page *page, int refs, unsigned int flags)
{
	if (WARN_ON_ONCE(!(flags & (FOLL_GET | FOLL_PIN))))
		return nullptr;
	if (flags & FOLL_GET)
		return try_get_folio(page, refs);
	if (is_zero_folio(page_folio(page)))
		return page_folio(page);
	struct folio *folio = try_get_folio(page, refs);
	if (!folio)
		return nullptr;
	if ((flags & FOLL_LONGTERM) && !folio_is_longterm_pinnable(folio)) {
		folio_put_refs(folio, refs);
		return nullptr;
	}
	if (folio_test_large(folio))
		atomic_add(refs, &folio->_pincount);
	else
		folio_ref_add(folio, refs * (GUP_PIN_COUNTING_BIAS - 1));
	// The pin is visible before the entry is checked again; the reverse map clears the
	// entry before it reads the count when it decides whether a page may become shared.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	pin_stat(folio, NR_FOLL_PIN_ACQUIRED, refs);
	return folio;
}

void folio_add_pin(struct folio *folio)
{
	if (is_zero_folio(folio))
		return;
	if (folio_test_large(folio)) {
		WARN_ON_ONCE(atomic_read(&folio->_pincount) < 1);
		folio_ref_add(folio, 1);
		atomic_inc(&folio->_pincount);
	} else {
		WARN_ON_ONCE(folio_ref_count(folio) < GUP_PIN_COUNTING_BIAS);
		folio_ref_add(folio, GUP_PIN_COUNTING_BIAS);
	}
}

void gup_put_folio(struct folio *folio, int refs, unsigned int flags)
{
	if (flags & FOLL_PIN) {
		if (is_zero_folio(folio))
			return;
		pin_stat(folio, NR_FOLL_PIN_RELEASED, refs);
		if (folio_test_large(folio))
			atomic_sub(refs, &folio->_pincount);
		else
			refs *= GUP_PIN_COUNTING_BIAS;
	}
	folio_put_refs(folio, refs);
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages)
{
	int locked = 1;
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_TOUCH))
		return -EINVAL;
	return __gup_longterm_locked(get_current()->mm, start, nr_pages, pages, &locked,
				     gup_flags);
}

long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked)
{
	int local_locked = 1;
	if (!is_valid_gup_args(pages, locked, &gup_flags, FOLL_TOUCH | FOLL_REMOTE))
		return -EINVAL;
	return __gup_longterm_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked,
				     gup_flags);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags)
{
	int locked = 0;
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_TOUCH | FOLL_UNLOCKABLE))
		return -EINVAL;
	return __gup_longterm_locked(get_current()->mm, start, nr_pages, pages, &locked,
				     gup_flags);
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_GET))
		return -EINVAL;
	return (int)gup_fast_fallback(start, (unsigned long)nr_pages, gup_flags, pages);
}

int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags,
			     struct page **pages)
{
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_GET | FOLL_FAST_ONLY))
		return -EINVAL;
	return (int)gup_fast_fallback(start, (unsigned long)nr_pages, gup_flags, pages);
}

long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages)
{
	int locked = 1;
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN))
		return 0;
	return __gup_longterm_locked(get_current()->mm, start, nr_pages, pages, &locked,
				     gup_flags);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN))
		return -EINVAL;
	return (int)gup_fast_fallback(start, (unsigned long)nr_pages, gup_flags, pages);
}

long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked)
{
	int local_locked = 1;
	if (!is_valid_gup_args(pages, locked, &gup_flags, FOLL_PIN | FOLL_TOUCH | FOLL_REMOTE))
		return 0;
	return __gup_longterm_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked,
				     gup_flags);
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags)
{
	int locked = 0;
	if (!is_valid_gup_args(pages, nullptr, &gup_flags,
			       FOLL_PIN | FOLL_TOUCH | FOLL_UNLOCKABLE))
		return 0;
	return __gup_longterm_locked(get_current()->mm, start, nr_pages, pages, &locked,
				     gup_flags);
}

void unpin_user_page(struct page *page) { gup_put_folio(page_folio(page), 1, FOLL_PIN); }
void unpin_folio(struct folio *folio) { gup_put_folio(folio, 1, FOLL_PIN); }
void unpin_user_folio(struct folio *folio, unsigned long npages)
{
	gup_put_folio(folio, (int)npages, FOLL_PIN);
}

void unpin_user_pages(struct page **pages, unsigned long npages)
{
	// A caller that passed an error code as the count.
	if (WARN_ON(IS_ERR_VALUE(npages)))
		return;
	for (unsigned long i = 0, nr; i < npages; i += nr) {
		nr = 1;
		if (!pages[i])
			continue;
		unpin_run(pages, npages, i, &nr);
	}
}

void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty)
{
	if (!make_dirty) {
		unpin_user_pages(pages, npages);
		return;
	}
	if (WARN_ON(IS_ERR_VALUE(npages)))
		return;
	for (unsigned long i = 0, nr; i < npages; i += nr) {
		nr = 1;
		if (!pages[i])
			continue;
		struct folio *folio = page_folio(pages[i]);
		// A folio already dirty is left alone: writeback either writes it now or
		// finds it dirty next time.
		if (!folio_test_dirty(folio)) {
			folio_lock(folio);
			folio_mark_dirty(folio);
			folio_unlock(folio);
		}
		unpin_run(pages, npages, i, &nr);
	}
}

void unpin_user_page_range_dirty_lock(struct page *page, unsigned long npages, bool make_dirty)
{
	for (unsigned long i = 0, nr; i < npages; i += nr) {
		struct page *p = page + i;
		struct folio *folio = page_folio(p);
		unsigned long left = (unsigned long)folio_nr_pages(folio) -
				     (unsigned long)(p - &folio->page);
		nr = left < npages - i ? left : npages - i;
		if (make_dirty && !folio_test_dirty(folio)) {
			folio_lock(folio);
			folio_mark_dirty(folio);
			folio_unlock(folio);
		}
		gup_put_folio(folio, (int)nr, FOLL_PIN);
	}
}

void unpin_folios(struct folio **folios, unsigned long nfolios)
{
	if (WARN_ON(IS_ERR_VALUE(nfolios)))
		return;
	for (unsigned long i = 0, nr; i < nfolios; i += nr) {
		nr = 1;
		if (!folios[i])
			continue;
		while (i + nr < nfolios && folios[i + nr] == folios[i])
			nr++;
		gup_put_folio(folios[i], (int)nr, FOLL_PIN);
	}
}

long memfd_pin_folios(struct file *memfd, loff_t start, loff_t end, struct folio **folios,
		      unsigned int max_folios, unsigned long *offset)
{
	if (start < 0 || start > end || !max_folios || !memfd)
		return -EINVAL;
	struct address_space *mapping = memfd->f_mapping;
	if (!shmem_mapping(mapping))
		return -EINVAL;
	if (end >= READ_ONCE(file_inode(memfd)->i_size))
		return -EINVAL;

	struct task_struct *tsk = get_current();
	unsigned int had_pin_flag = tsk->flags & PF_MEMALLOC_PIN;
	tsk->flags |= PF_MEMALLOC_PIN;
	const unsigned long end_idx = (unsigned long)end >> PAGE_SHIFT;
	unsigned int nr_folios;
	long ret;
	for (;;) {
		unsigned long start_idx = (unsigned long)start >> PAGE_SHIFT;
		struct folio *allocated = nullptr;
		nr_folios = 0;
		ret = 0;
		while (start_idx <= end_idx && nr_folios < max_folios) {
			struct folio_batch fbatch;
			folio_batch_init(&fbatch);
			unsigned int nr_found =
				filemap_get_folios_contig(mapping, &start_idx, end_idx, &fbatch);
			// The folio added below is in the file now: the batch holds it.
			if (allocated) {
				folio_put(allocated);
				allocated = nullptr;
			}
			unsigned long next_idx = 0;
			for (unsigned int i = 0; i < nr_found; i++) {
				struct folio *folio = fbatch.folios[i];
				// A large folio appears once for each of its pages.
				if (next_idx && next_idx != folio->index)
					continue;
				if (try_grab_folio(folio, 1, FOLL_PIN)) {
					folio_batch_release(&fbatch);
					ret = -EINVAL;
					goto err;
				}
				if (!nr_folios)
					*offset = (unsigned long)(start - folio_pos(folio));
				folios[nr_folios] = folio;
				next_idx = folio_next_index(folio);
				if (++nr_folios == max_folios)
					break;
			}
			folio_batch_release(&fbatch);
			if (!nr_found) {
				struct folio *folio = memfd_alloc_folio(memfd, start_idx);
				if (IS_ERR(folio)) {
					ret = PTR_ERR(folio);
					if (ret != -EEXIST)
						goto err;
					ret = 0;
				} else {
					allocated = folio;
				}
			}
		}
		if (allocated)
			folio_put(allocated);
		// Folios that may not stay pinned for long: a page of the file cannot move to
		// other memory here, so the pin fails.
		bool movable = false;
		for (unsigned int i = 0; i < nr_folios && !movable; i++)
			movable = !folio_is_longterm_pinnable(folios[i]);
		if (!movable)
			break;
		ret = -ENOMEM;
		goto err;
	}
	tsk->flags = (tsk->flags & ~PF_MEMALLOC_PIN) | had_pin_flag;
	return nr_folios;
err:
	unpin_folios(folios, nr_folios);
	tsk->flags = (tsk->flags & ~PF_MEMALLOC_PIN) | had_pin_flag;
	return ret;
}

int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags,
		     bool *unlocked) __no_lock_analysis
{
	if (unlocked)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
	for (;;) {
		struct vm_area_struct *vma = gup_vma_lookup(mm, address);
		unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
		if (!vma || !(vma->vm_flags & need))
			return -EFAULT;
		if ((fault_flags & FAULT_FLAG_KILLABLE) && fatal_signal_pending(get_current()))
			return -EINTR;
		vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
		if (ret & VM_FAULT_COMPLETED) {
			mmap_read_lock(mm);
			*unlocked = true;
			return 0;
		}
		if (ret & VM_FAULT_ERROR)
			return vm_fault_to_errno(ret, 0);
		if (!(ret & VM_FAULT_RETRY))
			return 0;
		mmap_read_lock(mm);
		*unlocked = true;
		fault_flags |= FAULT_FLAG_TRIED;
	}
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *locked)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long nr_pages = (end - start) / PAGE_SIZE;
	int local_locked = 1;

	if (WARN_ON_ONCE((start | end) & ~PAGE_MASK || start < vma->vm_start ||
			 end > vma->vm_end))
		return -EINVAL;

	// Pages of such a mapping are locked as they fault in, not before.
	if (vma->vm_flags & VM_LOCKONFAULT)
		return (long)nr_pages;
	if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
		return -EFAULT;
	unsigned int gup_flags = FOLL_TOUCH;
	// A private writable mapping breaks copy-on-write now; anything else is read in.
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
		gup_flags |= FOLL_WRITE;
	else
		gup_flags |= FOLL_FORCE;
	if (locked)
		gup_flags |= FOLL_UNLOCKABLE;
	long ret = __get_user_pages(mm, start, nr_pages, gup_flags, nullptr,
				    locked ? locked : &local_locked);
	lru_add_drain();
	return ret;
}

long faultin_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, bool write,
			int *locked)
{
	unsigned int gup_flags = FOLL_TOUCH | FOLL_HWPOISON | FOLL_UNLOCKABLE | FOLL_MADV_POPULATE;
	if (write)
		gup_flags |= FOLL_WRITE;
	long ret = __get_user_pages_locked(mm, start, (end - start) / PAGE_SIZE, nullptr, locked,
					   gup_flags);
	lru_add_drain();
	return ret;
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	unsigned long end = start + len, nstart, nend;
	struct vm_area_struct *vma = nullptr;
	int locked = 0;
	long ret = 0;

	for (nstart = start; nstart < end; nstart = nend) {
		if (!locked) {
			locked = 1;
			mmap_read_lock(mm);
			vma = find_vma_intersection(mm, nstart, end);
		} else if (nstart >= vma->vm_end) {
			vma = find_vma_intersection(mm, vma->vm_end, end);
		}
		if (!vma)
			break;
		nend = end < vma->vm_end ? end : vma->vm_end;
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		ret = populate_vma_page_range(vma, nstart, nend, &locked);
		if (ret < 0) {
			if (ignore_errors) {
				ret = 0;
				continue;
			}
			break;
		}
		nend = nstart + (unsigned long)ret * PAGE_SIZE;
		ret = 0;
	}
	if (locked)
		mmap_read_unlock(mm);
	return (int)ret;
}

struct page *get_dump_page(unsigned long addr)
{
	struct page *page;
	int locked = 0;
	long ret = __get_user_pages_locked(get_current()->mm, addr, 1, &page, &locked,
					   FOLL_FORCE | FOLL_DUMP | FOLL_GET);
	return ret == 1 ? page : nullptr;
}

} // extern "C"

namespace {

// The user range [uaddr, uaddr + size) if it is one, page by page from uaddr; the bytes at
// the end not reached, 0 when every touch worked.
template <typename Touch> size_t fault_in_pages(unsigned long start, size_t size, Touch touch)
{
	if (!size)
		return 0;
	unsigned long end;
	if (__builtin_add_overflow(start, size, &end) || end > TASK_SIZE_MAX)
		return size;
	unsigned long a = start;
	while (a < end) {
		if (!touch(a))
			break;
		a = (a & PAGE_MASK) + PAGE_SIZE;
	}
	return a >= end ? 0 : size - (a - start);
}

} // namespace

extern "C" {

size_t fault_in_writeable(char *uaddr, size_t size)
{
	// The bytes stored are ones the caller is about to overwrite.
	return fault_in_pages((unsigned long)uaddr, size, [](unsigned long a) {
		char zero = 0;
		return !copy_to_user(user_ptr<void>(a), &zero, 1);
	});
}

size_t fault_in_subpage_writeable(char *uaddr, size_t size)
{
	return fault_in_writeable(uaddr, size);
}

size_t fault_in_readable(const char *uaddr, size_t size)
{
	return fault_in_pages((unsigned long)uaddr, size, [](unsigned long a) {
		char c;
		return !copy_from_user(&c, user_ptr<const void>(a), 1);
	});
}

// Faults the range in for writing without storing anything into it.
size_t fault_in_safe_writeable(const char *uaddr, size_t size) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	// Without an address space of its own the caller can only probe what is mapped.
	if (!mm)
		return fault_in_readable(uaddr, size);
	if (!size)
		return 0;
	unsigned long start = (unsigned long)uaddr, end;
	if (__builtin_add_overflow(start, size, &end) || end > TASK_SIZE_MAX)
		return size;
	bool unlocked = false;
	mmap_read_lock(mm);
	unsigned long a = start;
	while (a < end) {
		if (fixup_user_fault(mm, a, FAULT_FLAG_WRITE, &unlocked))
			break;
		a = (a & PAGE_MASK) + PAGE_SIZE;
	}
	mmap_read_unlock(mm);
	return a >= end ? 0 : size - (a - start);
}

} // extern "C"
