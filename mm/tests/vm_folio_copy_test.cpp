// Whole-folio zeroing and copying for user mappings: the order that leaves the touched page
// last, and the copy of user memory into a folio up to the first page it cannot read.
#include "mm/tests/vm_mmap_fixture.h"
#include <orvex/gfp.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>

extern const struct ktest_suite ktest_suite_vm_fault;

namespace {

struct order_log {
	unsigned int n;
	short idx[512];
	unsigned int fail_at; // the step that fails, or above the count
};

int log_step(unsigned long addr, int idx, void *arg)
{
	auto *l = (order_log *)arg;
	if (l->n < 512)
		l->idx[l->n] = (short)idx;
	if ((unsigned long)idx * PAGE_SIZE != (addr & (512 * PAGE_SIZE - 1)) && l->n < 512)
		l->idx[l->n] = -1; // address and index disagree
	return ++l->n == l->fail_at ? -EHWPOISON : 0;
}

order_log *log_buf;

} // namespace

// A 512-page folio touched at page 10 goes 511 down to 20, then 0, 19, 1, 18 ... 9, 10; at
// page 500 it goes 0 to 487, then 488, 511, 489, 510 ... 499, 500. A failing step ends the
// walk with its error.
KTEST(vm_fault, huge_page_order_leaves_target_last)
{
	log_buf = (order_log *)kzalloc(sizeof(order_log), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, log_buf != nullptr);
	const unsigned long base = 0x40000000UL;
	static const struct {
		unsigned int target;
		unsigned int first_run_end; // the steps before the closing pairs
	} cases[] = { { 10, 492 }, { 500, 488 }, { 0, 512 }, { 511, 510 } };
	for (const auto &c : cases) {
		*log_buf = {};
		log_buf->fail_at = 1000;
		KTEST_EXPECT_EQ(t, process_huge_page(base + c.target * PAGE_SIZE + 123, 512, log_step,
						     log_buf), 0);
		KTEST_EXPECT_EQ(t, log_buf->n, 512u);
		bool seen[512] = {};
		unsigned int dup = 0;
		for (unsigned int i = 0; i < 512; i++) {
			short x = log_buf->idx[i];
			if (x < 0 || seen[x])
				dup++;
			else
				seen[x] = true;
		}
		KTEST_EXPECT_EQ(t, dup, 0u);
		KTEST_EXPECT_EQ(t, (unsigned int)log_buf->idx[511], c.target);
		if (c.target == 10) {
			KTEST_EXPECT_EQ(t, log_buf->idx[0], 511);
			KTEST_EXPECT_EQ(t, log_buf->idx[491], 20);
			static const short tail[] = { 0, 19, 1, 18 };
			for (unsigned int i = 0; i < 4; i++)
				KTEST_EXPECT_EQ(t, log_buf->idx[492 + i], tail[i]);
			KTEST_EXPECT_EQ(t, log_buf->idx[510], 9);
		}
		if (c.target == 500) {
			KTEST_EXPECT_EQ(t, log_buf->idx[0], 0);
			KTEST_EXPECT_EQ(t, log_buf->idx[487], 487);
			static const short tail[] = { 488, 511, 489, 510 };
			for (unsigned int i = 0; i < 4; i++)
				KTEST_EXPECT_EQ(t, log_buf->idx[488 + i], tail[i]);
			KTEST_EXPECT_EQ(t, log_buf->idx[510], 499);
		}
		(void)c.first_run_end;
	}
	*log_buf = {};
	log_buf->fail_at = 7;
	KTEST_EXPECT_EQ(t, process_huge_page(base, 512, log_step, log_buf), -EHWPOISON);
	KTEST_EXPECT_EQ(t, log_buf->n, 7u);
	kfree(log_buf);
}

// An order-2 folio is zeroed whole, and copied whole into another.
KTEST(vm_fault, large_folio_zero_and_copy)
{
	struct folio *a = __folio_alloc_noprof(GFP_KERNEL, 2, 0, nullptr);
	struct folio *b = __folio_alloc_noprof(GFP_KERNEL, 2, 0, nullptr);
	KTEST_ASSERT_TRUE(t, a && b);
	unsigned char *pa = (unsigned char *)folio_address(a), *pb = (unsigned char *)folio_address(b);
	memset(pa, 0xa5, 4 * PAGE_SIZE);
	folio_zero_user(a, 0x40000000UL + 2 * PAGE_SIZE);
	unsigned int nonzero = 0;
	for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
		nonzero += pa[i] != 0;
	KTEST_EXPECT_EQ(t, nonzero, 0u);
	for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
		pa[i] = (unsigned char)(i * 7 + i / PAGE_SIZE);
	memset(pb, 0, 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, copy_user_large_folio(b, a, 0x40000000UL + 3 * PAGE_SIZE, nullptr), 0);
	KTEST_EXPECT_EQ(t, memcmp(pa, pb, 4 * PAGE_SIZE), 0);
	folio_put(a);
	folio_put(b);
}

// A 4-page folio filled from user memory whose second page is gone stops there: 3 pages'
// worth not copied, the first page in place, the second zeroed, the rest untouched. Without
// faulting, pages never touched cannot be read at all.
KTEST(vm_fault, copy_folio_from_user_stops_at_hole)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long u = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, u < TASK_SIZE_64);
	struct folio *f = __folio_alloc_noprof(GFP_KERNEL, 2, 0, nullptr);
	KTEST_ASSERT_TRUE(t, f != nullptr);
	unsigned char *k = (unsigned char *)folio_address(f);

	memset(k, 0xee, 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, copy_folio_from_user(f, (const void *)u, false), (long)(4 * PAGE_SIZE));
	// A failed user copy leaves zeroes where it could not read; the pages after it are
	// not touched.
	KTEST_EXPECT_EQ(t, k[0], 0);
	KTEST_EXPECT_EQ(t, k[PAGE_SIZE], 0xee);

	static unsigned char fill[PAGE_SIZE];
	memset(fill, 0x3c, sizeof(fill));
	for (unsigned long i = 0; i < 4; i++)
		KTEST_ASSERT_EQ(t, copy_to_user((void *)(u + i * PAGE_SIZE), fill, PAGE_SIZE), 0UL);
	KTEST_ASSERT_EQ(t, env.unmap(u + PAGE_SIZE, PAGE_SIZE), 0);
	memset(k, 0xee, 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, copy_folio_from_user(f, (const void *)u, true), (long)(3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, k[0], 0x3c);
	KTEST_EXPECT_EQ(t, k[PAGE_SIZE - 1], 0x3c);
	KTEST_EXPECT_EQ(t, k[PAGE_SIZE], 0);
	KTEST_EXPECT_EQ(t, k[2 * PAGE_SIZE], 0xee); // never reached
	folio_put(f);
	env.destroy();
}
