// Reads that may fault, the memory summary figures and commit accounting.
#include <testing/ktest/ktest.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <uapi/sysinfo.h>

#include "lib/tests/log_watch.h"

KTEST_SUITE(maccess, KTEST_EARLY);

extern "C" {
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count);
long copy_from_user_nofault(void *dst, const void *src, size_t size);
long copy_to_user_nofault(void *dst, const void *src, size_t size);
long strncpy_from_user_nofault(char *dst, const void *unsafe_addr, long count);
long si_mem_available(void);
void si_meminfo(struct sysinfo *val);
long si_mem_available_of(unsigned long free, unsigned long reserve, unsigned long pagecache,
			 unsigned long reclaimable, unsigned long wmark_low);
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
unsigned long vm_commit_limit(void);
void vm_unacct_memory(long pages);
unsigned long vm_memory_committed(void);
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
unsigned long randomize_page(unsigned long start, unsigned long range);
void get_page_bootmem(unsigned long info, struct page *page, unsigned long type);
void put_page_bootmem(struct page *page);
}

namespace {

KTEST(maccess, kernel_reads_refuse_or_fault)
{
	char buf[16] = {};
	// An unmapped kernel address faults; a user address is refused without an access.
	char *hole = (char *)vmalloc_noprof(PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, hole != nullptr);
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, hole + PAGE_SIZE, 8), -EFAULT);
	KTEST_EXPECT_EQ(t, copy_to_kernel_nofault(hole + PAGE_SIZE, buf, 8), -EFAULT);
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, (void *)0x1000, 8), -ERANGE);
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, (void *)0x8000000000000000UL, 8),
			-ERANGE);

	// A read that starts mapped and runs into the guard page copies up to the fault.
	memset(hole, 'm', PAGE_SIZE);
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, hole + PAGE_SIZE - 8, 16), -EFAULT);
	KTEST_EXPECT_EQ(t, buf[7], 'm');
	vfree(hole);
}

KTEST(maccess, kernel_copies_of_every_length)
{
	const char src[] = "0123456789abcdefghij";
	for (size_t n = 0; n <= 20; n++) {
		char dst[24];
		memset(dst, '.', sizeof(dst));
		KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(dst, src, n), 0L);
		KTEST_EXPECT_TRUE(t, !memcmp(dst, src, n) && dst[n] == '.');
		memset(dst, '.', sizeof(dst));
		KTEST_EXPECT_EQ(t, copy_to_kernel_nofault(dst, src, n), 0L);
		KTEST_EXPECT_TRUE(t, !memcmp(dst, src, n) && dst[n] == '.');
	}
}

KTEST(maccess, kernel_strings)
{
	struct case_ {
		const char *src;
		long count;
		long ret;
		const char *dst;
	};
	const case_ cases[] = {
		{ "abcdef", 4, 4, "abc" },
		{ "ab", 4, 3, "ab" },
		{ "abc", 4, 4, "abc" },
		{ "", 4, 1, "" },
		{ "abc", 1, 1, "" },
		{ "abc", 0, 0, nullptr },
		{ "abc", -1, 0, nullptr },
	};
	for (const case_ &c : cases) {
		char dst[8];
		memset(dst, 'x', sizeof(dst));
		KTEST_EXPECT_EQ(t, strncpy_from_kernel_nofault(dst, c.src, c.count), c.ret);
		if (c.dst)
			KTEST_EXPECT_STREQ(t, dst, c.dst);
	}
	char dst[8];
	KTEST_EXPECT_EQ(t, strncpy_from_kernel_nofault(dst, (void *)0x1000, 8), -ERANGE);
}

KTEST(maccess, user_ranges)
{
	char buf[8];
	// A range that wraps, or ends above the user half, is refused at once.
	KTEST_EXPECT_EQ(t, copy_from_user_nofault(buf, (void *)0xfffffffffffffff8UL, 16), -EFAULT);
	KTEST_EXPECT_EQ(t, copy_from_user_nofault(buf, (void *)0x7ffffffff000UL, 8), -EFAULT);
	KTEST_EXPECT_EQ(t, copy_to_user_nofault((void *)0xfffffffffffffff8UL, buf, 16), -EFAULT);
	// No user memory exists: a valid-looking range faults.
	KTEST_EXPECT_EQ(t, copy_from_user_nofault(buf, (void *)0x400000, 8), -EFAULT);
	KTEST_EXPECT_EQ(t, strncpy_from_user_nofault(buf, (void *)0x400000, 0), 0L);
	KTEST_EXPECT_EQ(t, strncpy_from_user_nofault(buf, (void *)0x400000, 8), -EFAULT);
}

// ---------------------------------------------------------------------------------------
// Summary figures

KTEST(maccess, available_memory_estimate)
{
	struct case_ {
		unsigned long free, reserve, pagecache, reclaimable, wmark_low;
		long want;
	};
	const case_ cases[] = {
		// Half the page cache (or the watermarks, if less) and half the reclaimable slab
		// stay out of reach.
		{ 1000, 200, 3000, 100, 500, 3350 },
		{ 1000, 200, 600, 100, 500, 800 + 300 + 50 },
		// Never negative.
		{ 100, 5000, 0, 0, 10, 0 },
	};
	for (const case_ &c : cases)
		KTEST_EXPECT_EQ(t, si_mem_available_of(c.free, c.reserve, c.pagecache, c.reclaimable,
						       c.wmark_low),
				c.want);
	KTEST_EXPECT_GE(t, si_mem_available(), 0L);

	struct sysinfo si = {};
	si_meminfo(&si);
	KTEST_EXPECT_EQ(t, si.totalram, totalram_pages());
	KTEST_EXPECT_GT(t, si.freeram, 0UL);
	KTEST_EXPECT_LE(t, si.freeram, si.totalram);
	KTEST_EXPECT_EQ(t, si.mem_unit, (unsigned int)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, si.totalhigh, 0UL);
}

// ---------------------------------------------------------------------------------------
// Commit accounting

KTEST(maccess, commit_policies)
{
	int policy = sysctl_overcommit_memory;
	unsigned long ram = totalram_pages();
	unsigned long committed = vm_memory_committed();

	struct case_ {
		int policy;
		long pages;
		int cap_sys_admin;
		int ret;
	};
	const long limit = (long)vm_commit_limit();
	const long admin_reserve = 8192 / 4;
	const case_ cases[] = {
		// Heuristic: only a single request above RAM plus swap is refused.
		{ 0, (long)ram, 0, 0 },
		{ 0, (long)ram + 1, 0, -ENOMEM },
		// Unlimited: never refused.
		{ 1, (long)ram * 4, 0, 0 },
		// Strict: the committed total must stay below the limit, less the
		// administrator's reserve for everyone else.
		{ 2, 1, 1, 0 },
		{ 2, limit - 1, 1, 0 },
		{ 2, limit, 1, -ENOMEM },
		{ 2, limit - admin_reserve - 1, 0, 0 },
		{ 2, limit - admin_reserve, 0, -ENOMEM },
	};
	KTEST_EXPECT_EQ(t, vm_commit_limit(), ram * 50 / 100);

	log_watch log;
	int refusals = 0;
	for (const case_ &c : cases) {
		sysctl_overcommit_memory = c.policy;
		int ret = __vm_enough_memory(nullptr, c.pages, c.cap_sys_admin);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		if (ret) {
			refusals++;
		} else {
			// Accepted pages stay committed until the caller gives them back.
			vm_unacct_memory(c.pages);
		}
	}
	sysctl_overcommit_memory = policy;
	KTEST_EXPECT_EQ(t, log.count("__vm_enough_memory: pid: 0, comm: swapper/0, bytes: "), refusals);
	KTEST_EXPECT_EQ(t, log.count("not enough memory for the allocation"), refusals);
	KTEST_EXPECT_EQ(t, vm_memory_committed(), committed);

	// A fixed size in KiB takes the place of the ratio.
	sysctl_overcommit_kbytes = 4096;
	KTEST_EXPECT_EQ(t, vm_commit_limit(), 1024UL);
	sysctl_overcommit_kbytes = 0;
}

KTEST(maccess, randomized_page_addresses)
{
	// The start is rounded up and the range shrinks by what was skipped: two pages.
	bool seen[2] = {};
	for (int i = 0; i < 64; i++) {
		unsigned long a = randomize_page(0x1001, 0x3000);
		KTEST_EXPECT_TRUE(t, a == 0x2000 || a == 0x3000);
		seen[a == 0x3000] = true;
	}
	KTEST_EXPECT_TRUE(t, seen[0] && seen[1]);
	// Less than a page of range: the start itself.
	KTEST_EXPECT_EQ(t, randomize_page(0x5000, 0xfff), 0x5000UL);
	// A range that would wrap ends at the top of the address space.
	unsigned long top = randomize_page(ULONG_MAX - 0x2fff, 0x10000);
	KTEST_EXPECT_GE(t, top, ULONG_MAX - 0x2fff);
	KTEST_EXPECT_EQ(t, top & ~PAGE_MASK, 0UL);
}

// ---------------------------------------------------------------------------------------
// Boot-memory page info

KTEST(maccess, bootmem_page_freed_by_its_last_put)
{
	// A reserved page, as boot memory leaves it.
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	SetPageReserved(page);
	totalram_pages_add(-1);
	atomic_long_sub(1, &page_zone(page)->managed_pages);
	long managed = atomic_long_read(&page_zone(page)->managed_pages);

	get_page_bootmem(7, page, 12);
	get_page_bootmem(7, page, 12);
	KTEST_EXPECT_EQ(t, page_ref_count(page), 3);
	KTEST_EXPECT_EQ(t, page->index, 12UL);
	KTEST_EXPECT_EQ(t, page->private_, 7UL);
	KTEST_EXPECT_TRUE(t, PagePrivate(page));

	put_page_bootmem(page);
	KTEST_EXPECT_EQ(t, page_ref_count(page), 2);
	KTEST_EXPECT_TRUE(t, PageReserved(page));
	put_page_bootmem(page);
	// Freed into the buddy allocator and counted as managed memory of its zone.
	KTEST_EXPECT_FALSE(t, PageReserved(page));
	KTEST_EXPECT_FALSE(t, PagePrivate(page));
	KTEST_EXPECT_EQ(t, page_ref_count(page), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&page_zone(page)->managed_pages), managed + 1);
}

} // namespace
