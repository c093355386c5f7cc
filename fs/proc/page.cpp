// The page-frame files /proc/kpagecount, /proc/kpageflags and /proc/kpagecgroup: arrays of
// one 64-bit word per page frame, the file offset divided by 8 giving the frame number.
// Frames without online memory read as holes. Each word is a snapshot of a page that may
// change at once.
#include "internal.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/page-flags.h>
#include <orvex/pagemap.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

extern "C" {
extern unsigned long zero_pfn;
u64 stable_page_flags(const struct page *page);
}

namespace {

constexpr u64 KPMSIZE = sizeof(u64);
constexpr unsigned long PAGES_PER_SECTION = 32768;

// The bits of the flags words.
enum {
	KPF_LOCKED = 0,
	KPF_REFERENCED = 2,
	KPF_UPTODATE = 3,
	KPF_DIRTY = 4,
	KPF_LRU = 5,
	KPF_ACTIVE = 6,
	KPF_SLAB = 7,
	KPF_WRITEBACK = 8,
	KPF_RECLAIM = 9,
	KPF_BUDDY = 10,
	KPF_MMAP = 11,
	KPF_ANON = 12,
	KPF_SWAPCACHE = 13,
	KPF_SWAPBACKED = 14,
	KPF_COMPOUND_HEAD = 15,
	KPF_COMPOUND_TAIL = 16,
	KPF_HUGE = 17,
	KPF_UNEVICTABLE = 18,
	KPF_NOPAGE = 20,
	KPF_KSM = 21,
	KPF_THP = 22,
	KPF_OFFLINE = 23,
	KPF_ZERO_PAGE = 24,
	KPF_PGTABLE = 26,
	KPF_RESERVED = 32,
	KPF_MLOCKED = 33,
	KPF_OWNER_2 = 34,
	KPF_PRIVATE = 35,
	KPF_PRIVATE_2 = 36,
	KPF_OWNER_PRIVATE = 37,
	KPF_ARCH = 38,
	KPF_ARCH_2 = 41,
};

// Page types in the top byte of the type word.
constexpr unsigned int TYPE_BUDDY = 0xf0, TYPE_OFFLINE = 0xf1, TYPE_TABLE = 0xf2,
		       TYPE_HUGETLB = 0xf4, TYPE_SLAB = 0xf5;
// A map counter below this holds a page type rather than a count.
constexpr int MAPCOUNT_TYPE_LIMIT = -(1 << 24);

// The page of an online frame, or nullptr for a hole or offline memory.
struct page *online_page(unsigned long pfn)
{
	return pfn_to_online_page_ok(pfn) ? pfn_to_page(pfn) : nullptr;
}

unsigned int type_byte(const struct page *page) { return READ_ONCE(page->page_type) >> 24; }

int page_mapcount_value(const struct page *page)
{
	int mapcount = atomic_read(&page->_mapcount) + 1;
	return mapcount < MAPCOUNT_TYPE_LIMIT + 1 ? 0 : mapcount;
}

u64 kpagecount_word(const struct page *page)
{
	if (!page)
		return 0;
	int count = page_mapcount_value(page);
	auto *folio = (const struct folio *)compound_head(page);
	if (folio_test_large(folio))
		count += atomic_read(&folio->_entire_mapcount) + 1;
	return (u64)(long)count;
}

// What the frame's memory control group has for an inode: none is built, so 0.
u64 kpagecgroup_word(const struct page *page)
{
	(void)page;
	return 0;
}

inline u64 bit_if(bool cond, int bit) { return cond ? 1ULL << bit : 0; }

inline bool test(unsigned long flags, int pg) { return flags & (1UL << pg); }

// The reader for one kind of word: steps 1 to 4 of every page-frame file.
template <u64 (*word)(const struct page *)>
ssize_t kpage_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	const unsigned long max_dump_pfn =
		(max_pfn + PAGES_PER_SECTION - 1) / PAGES_PER_SECTION * PAGES_PER_SECTION;
	u64 *out = (u64 *)buf;
	ssize_t ret = 0;
	(void)file;

	if ((u64)*ppos % KPMSIZE || count % KPMSIZE)
		return -EINVAL;
	if (*ppos < 0)
		return -EINVAL;
	unsigned long pfn = (unsigned long)*ppos / KPMSIZE;
	if (pfn >= max_dump_pfn)
		return 0;
	count = min(count, (size_t)((max_dump_pfn - pfn) * KPMSIZE));
	while (count > 0) {
		u64 value = word(online_page(pfn));
		if (put_user(value, out)) {
			ret = -EFAULT;
			break;
		}
		pfn++;
		out++;
		count -= KPMSIZE;
		cond_resched();
	}
	*ppos += (char *)out - buf;
	if (!ret)
		ret = (char *)out - buf;
	return ret;
}

// The three page-frame files differ only in the word they give for each frame.
template <u64 (*word)(const struct page *)>
constexpr struct proc_ops kpage_proc_ops()
{
	struct proc_ops o = {};
	o.proc_flags = PROC_ENTRY_PERMANENT;
	o.proc_read = kpage_read<word>;
	o.proc_lseek = mem_lseek;
	return o;
}

constexpr struct proc_ops kpagecount_proc_ops = kpage_proc_ops<kpagecount_word>();
constexpr struct proc_ops kpageflags_proc_ops = kpage_proc_ops<stable_page_flags>();
constexpr struct proc_ops kpagecgroup_proc_ops = kpage_proc_ops<kpagecgroup_word>();

} // namespace

extern "C" {

u64 stable_page_flags(const struct page *page)
{
	if (!page)
		return 1ULL << KPF_NOPAGE;

	auto *folio = (const struct folio *)compound_head(page);
	unsigned long k = READ_ONCE(folio->flags);
	bool large = folio_test_large(folio);
	u64 u = 0;

	unsigned int ftype = type_byte(&folio->page);
	unsigned int ptype = type_byte(page);
	if (large) {
		u |= bit_if(atomic_read(&folio->_large_mapcount) + 1 > 0, KPF_MMAP);
	} else {
		int mc = atomic_read(&page->_mapcount);
		u |= bit_if(mc >= MAPCOUNT_TYPE_LIMIT && mc + 1 > 0, KPF_MMAP);
	}
	// The low bit of the mapping word marks an anonymous folio; both low bits set a merged
	// one, which is only looked at inside the anonymous case.
	unsigned long mapping = (unsigned long)READ_ONCE(folio->mapping);
	if (mapping & 1) {
		u |= 1ULL << KPF_ANON;
		u |= bit_if(mapping & 3, KPF_KSM);
	}
	if (&folio->page == page)
		u |= bit_if(test(k, PG_head), KPF_COMPOUND_HEAD);
	else
		u |= 1ULL << KPF_COMPOUND_TAIL;
	bool hugetlb = ftype == TYPE_HUGETLB;
	u |= bit_if(hugetlb, KPF_HUGE);
	if (!hugetlb && large && test(folio->_flags_1, PG_large_rmappable))
		u |= 1ULL << KPF_THP;
	if (page_to_pfn(page) == zero_pfn)
		u |= 1ULL << KPF_ZERO_PAGE;

	if (ptype == TYPE_BUDDY) {
		u |= 1ULL << KPF_BUDDY;
	} else {
		// A page inside a free block carries no type of its own.
		u |= bit_if(folio_ref_count(folio) == 0 && is_free_buddy_page(page), KPF_BUDDY);
		u |= bit_if(ptype == TYPE_OFFLINE, KPF_OFFLINE);
		u |= bit_if(ptype == TYPE_TABLE, KPF_PGTABLE);
	}
	u |= bit_if(ftype == TYPE_SLAB, KPF_SLAB);

	u |= bit_if(test(k, PG_locked), KPF_LOCKED);
	u |= bit_if(test(k, PG_referenced), KPF_REFERENCED);
	u |= bit_if(test(k, PG_uptodate), KPF_UPTODATE);
	u |= bit_if(test(k, PG_dirty), KPF_DIRTY);
	u |= bit_if(test(k, PG_lru), KPF_LRU);
	u |= bit_if(test(k, PG_active), KPF_ACTIVE);
	u |= bit_if(test(k, PG_writeback), KPF_WRITEBACK);
	u |= bit_if(test(k, PG_reclaim), KPF_RECLAIM);
	// The swap-cache flag shares its bit with the first owner flag.
	u |= bit_if(test(k, PG_swapbacked) && test(k, PG_owner_priv_1), KPF_SWAPCACHE);
	u |= bit_if(test(k, PG_swapbacked), KPF_SWAPBACKED);
	u |= bit_if(test(k, PG_unevictable), KPF_UNEVICTABLE);
	u |= bit_if(test(k, PG_reserved), KPF_RESERVED);
	u |= bit_if(test(k, PG_mlocked), KPF_MLOCKED);
	u |= bit_if(test(k, PG_owner_2), KPF_OWNER_2);
	u |= bit_if(test(k, PG_private), KPF_PRIVATE);
	u |= bit_if(test(k, PG_private_2), KPF_PRIVATE_2);
	u |= bit_if(test(k, PG_owner_priv_1), KPF_OWNER_PRIVATE);
	u |= bit_if(test(k, PG_arch_1), KPF_ARCH);
	u |= bit_if(test(k, PG_arch_2), KPF_ARCH_2);
	return u;
}

int __init proc_page_init(void)
{
	proc_create("kpagecount", S_IRUSR, nullptr, &kpagecount_proc_ops);
	proc_create("kpageflags", S_IRUSR, nullptr, &kpageflags_proc_ops);
	proc_create("kpagecgroup", S_IRUSR, nullptr, &kpagecgroup_proc_ops);
	return 0;
}

} // extern "C"

fs_initcall(proc_page_init);
