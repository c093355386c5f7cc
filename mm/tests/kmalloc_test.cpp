// kmalloc: the size classes and their caches, large blocks from the page allocator, the
// zero-size pointer, ksize, krealloc, the rounding query, and the duplication and kvmalloc
// helpers.
#include <testing/ktest/ktest.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../slab.h"

KTEST_SUITE(kmalloc, KTEST_EARLY);

namespace {

// The smallest class of at least size bytes, by the class list itself.
size_t class_for(size_t size)
{
	static const size_t classes[] = { 8,   16,  32,   64,   96,   128,  192,
					  256, 512, 1024, 2048, 4096, 8192 };
	for (size_t c : classes)
		if (c >= size)
			return c;
	return 0;
}

KTEST(kmalloc, every_size_has_its_class)
{
	bool index_ok = true, alloc_ok = true;
	size_t bad = 0;

	for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE; size++) {
		size_t want = class_for(size);
		unsigned int idx = kmalloc_index(size);
		struct kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][idx];
		if (!s || s->object_size != want || kmalloc_size(idx) != want ||
		    kmalloc_slab(size, GFP_KERNEL) != s) {
			index_ok = false;
			bad = size;
			break;
		}
		// A size known only at run time, and a request of that size really served there.
		void *p = __kmalloc_noprof(size, GFP_KERNEL);
		struct slab *slab = p ? virt_to_slab(p) : nullptr;
		if (!slab || slab->slab_cache != s || ksize(p) < size) {
			alloc_ok = false;
			bad = size;
		}
		memset(p, 0xa5, size);
		kfree(p);
		if (!alloc_ok)
			break;
	}
	KTEST_EXPECT_TRUE(t, index_ok);
	KTEST_EXPECT_TRUE(t, alloc_ok);
	KTEST_EXPECT_EQ(t, bad, 0UL);
}

KTEST(kmalloc, class_names_and_kinds)
{
	struct case_ {
		unsigned int idx;
		const char *normal, *reclaim;
	} const cases[] = {
		{ 1, "kmalloc-96", "kmalloc-rcl-96" },	 { 2, "kmalloc-192", "kmalloc-rcl-192" },
		{ 3, "kmalloc-8", "kmalloc-rcl-8" },	 { 9, "kmalloc-512", "kmalloc-rcl-512" },
		{ 10, "kmalloc-1k", "kmalloc-rcl-1k" },	 { 13, "kmalloc-8k", "kmalloc-rcl-8k" },
	};
	for (const case_ &c : cases) {
		struct kmem_cache *n = kmalloc_caches[KMALLOC_NORMAL][c.idx];
		struct kmem_cache *r = kmalloc_caches[KMALLOC_RECLAIM][c.idx];
		KTEST_ASSERT_TRUE(t, n && r);
		KTEST_EXPECT_STREQ(t, n->name, c.normal);
		KTEST_EXPECT_STREQ(t, r->name, c.reclaim);
		KTEST_EXPECT_TRUE(t, n->flags & SLAB_NO_MERGE);
		KTEST_EXPECT_TRUE(t, r->flags & SLAB_RECLAIM_ACCOUNT);
		KTEST_EXPECT_TRUE(t, n->flags & SLAB_KMALLOC);
		// Without kernel-memory accounting the accounted classes are the normal ones.
		KTEST_EXPECT_EQ(t, kmalloc_caches[KMALLOC_CGROUP][c.idx], n);
		KTEST_EXPECT_EQ(t, n->usersize, n->object_size);
	}
	KTEST_EXPECT_TRUE(t, !kmalloc_caches[KMALLOC_NORMAL][0]);
	// Alignment is the largest power of two dividing the size.
	KTEST_EXPECT_EQ(t, kmalloc_caches[KMALLOC_NORMAL][1]->align, 32U);
	KTEST_EXPECT_EQ(t, kmalloc_caches[KMALLOC_NORMAL][2]->align, 64U);
	KTEST_EXPECT_EQ(t, kmalloc_caches[KMALLOC_NORMAL][12]->align, 4096U);

	// Reclaimable requests go to the reclaimable classes, even when also accounted.
	KTEST_EXPECT_EQ(t, kmalloc_slab(100, GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT),
			kmalloc_caches[KMALLOC_RECLAIM][7]);
	KTEST_EXPECT_EQ(t, kmalloc_slab(100, GFP_KERNEL_ACCOUNT), kmalloc_caches[KMALLOC_NORMAL][7]);
	void *p = kmalloc(300, GFP_KERNEL | __GFP_RECLAIMABLE);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_STREQ(t, virt_to_slab(p)->slab_cache->name, "kmalloc-rcl-512");
	kfree(p);
	// A constant size goes straight to its class.
	void *q = kmalloc(24, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, q != nullptr);
	KTEST_EXPECT_STREQ(t, virt_to_slab(q)->slab_cache->name, "kmalloc-32");
	kfree(q);
}

KTEST(kmalloc, large_blocks_come_from_the_page_allocator)
{
	struct case_ {
		size_t size;
		unsigned int order;
	} const cases[] = { { 8193, 2 }, { 16384, 2 }, { 100000, 5 }, { 1UL << 22, 10 } };
	for (const case_ &c : cases) {
		u8 *p = (u8 *)kmalloc(c.size, GFP_KERNEL | __GFP_ZERO);
		KTEST_ASSERT_TRUE(t, p != nullptr);
		struct folio *folio = virt_to_folio(p);
		KTEST_EXPECT_FALSE(t, folio_test_slab(folio));
		KTEST_EXPECT_EQ(t, (void *)folio_address(folio), (void *)p);
		KTEST_EXPECT_EQ(t, folio_order(folio), c.order);
		KTEST_EXPECT_EQ(t, ksize(p), PAGE_SIZE << c.order);
		KTEST_EXPECT_EQ(t, p[0] | p[c.size - 1], 0);
		p[c.size - 1] = 1;
		kfree(p);
		KTEST_EXPECT_EQ(t, page_ref_count(&folio->page), 0);
	}
	// Nothing larger than the largest page block.
	KTEST_EXPECT_TRUE(t, !kmalloc((1UL << 22) + 1, GFP_KERNEL | __GFP_NOWARN));
	// 8192 is still a slab object.
	void *p = kmalloc(8192, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_STREQ(t, virt_to_slab(p)->slab_cache->name, "kmalloc-8k");
	kfree(p);
	// Invalid flags are removed (with a report) rather than refused.
	void *h = kmalloc(16384, GFP_KERNEL | __GFP_HIGHMEM);
	KTEST_EXPECT_TRUE(t, h != nullptr);
	kfree(h);
}

KTEST(kmalloc, zero_size_pointer)
{
	void *p = kmalloc(0, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, p, ZERO_SIZE_PTR);
	KTEST_EXPECT_EQ(t, (unsigned long)p, 16UL);
	KTEST_EXPECT_EQ(t, __kmalloc_noprof(0, GFP_KERNEL), ZERO_SIZE_PTR);
	KTEST_EXPECT_EQ(t, ksize(p), 0UL);
	KTEST_EXPECT_EQ(t, ksize(nullptr), 0UL);
	kfree(p);
	kfree(nullptr);
	kfree((void *)8);
	kfree_sensitive(ZERO_SIZE_PTR);
	kvfree_sensitive(ZERO_SIZE_PTR, 64);
	kvfree(nullptr);
}

KTEST(kmalloc, usable_size)
{
	struct case_ {
		size_t request, usable;
	} const cases[] = { { 1, 8 }, { 96, 96 }, { 100, 128 }, { 130, 192 }, { 193, 256 },
			    { 4097, 8192 } };
	for (const case_ &c : cases) {
		void *p = __kmalloc_noprof(c.request, GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, p != nullptr);
		KTEST_EXPECT_EQ(t, ksize(p), c.usable);
		kfree(p);
	}
}

KTEST(kmalloc, krealloc)
{
	u8 *p = (u8 *)kmalloc(128, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	for (int i = 0; i < 128; i++)
		p[i] = (u8)i;

	// Shrinking never moves; with __GFP_ZERO the tail up to the usable size is cleared.
	KTEST_EXPECT_EQ(t, krealloc(p, 50, GFP_KERNEL | __GFP_ZERO), (void *)p);
	bool ok = true;
	for (int i = 0; i < 128; i++)
		ok &= p[i] == (i < 50 ? (u8)i : 0);
	KTEST_EXPECT_TRUE(t, ok);
	// Growing within the usable size does not move either.
	KTEST_EXPECT_EQ(t, krealloc(p, 128, GFP_KERNEL), (void *)p);

	// Growing beyond it moves the whole usable size.
	u8 *q = (u8 *)krealloc(p, 1000, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, q != nullptr);
	KTEST_EXPECT_NE(t, (void *)q, (void *)p);
	KTEST_EXPECT_EQ(t, ksize(q), 1024UL);
	ok = true;
	for (int i = 0; i < 50; i++)
		ok &= q[i] == (u8)i;
	KTEST_EXPECT_TRUE(t, ok);

	// Into a large block and back.
	u8 *r = (u8 *)krealloc(q, 20000, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, r != nullptr);
	KTEST_EXPECT_EQ(t, r[49], 49);
	KTEST_EXPECT_EQ(t, krealloc(r, 100, GFP_KERNEL), (void *)r);

	// A failed growth leaves the block alone.
	KTEST_EXPECT_TRUE(t, !krealloc(r, 1UL << 23, GFP_KERNEL | __GFP_NOWARN));
	KTEST_EXPECT_EQ(t, r[49], 49);

	// To zero frees and gives the zero-size pointer; from nothing allocates.
	KTEST_EXPECT_EQ(t, krealloc(r, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	void *s = krealloc(nullptr, 10, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, s && ksize(s) == 16);
	void *z = krealloc(ZERO_SIZE_PTR, 10, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, z && z != ZERO_SIZE_PTR);
	kfree(z);
	kfree(s);
}

KTEST(kmalloc, size_roundup)
{
	struct case_ {
		size_t size, rounded;
	} const cases[] = { { 0, 0 },	     { 1, 8 },	       { 100, 128 },
			    { 8192, 8192 },  { 9000, 16384 },  { 8193, 16384 },
			    { 1UL << 22, 1UL << 22 }, { (1UL << 22) + 1, (1UL << 22) + 1 } };
	for (const case_ &c : cases)
		KTEST_EXPECT_EQ(t, kmalloc_size_roundup(c.size), c.rounded);
}

KTEST(kmalloc, sensitive_free_wipes)
{
	u8 *p = (u8 *)kmalloc(64, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	memset(p, 0x77, 64);
	unsigned int off = virt_to_slab(p)->slab_cache->offset;
	kfree_sensitive(p);
	// Everything but the free pointer that the free wrote back.
	bool wiped = true;
	for (unsigned int i = 0; i < 64; i++)
		if (i < off || i >= off + 8)
			wiped &= p[i] == 0;
	KTEST_EXPECT_TRUE(t, wiped);
}

char heap_text[] = "a string in writable data";

KTEST(kmalloc, duplication)
{
	const char *lit = "a string in read-only data";
	KTEST_EXPECT_EQ(t, kstrdup_const(lit, GFP_KERNEL), lit);
	kfree_const(lit);

	const char *c = kstrdup_const(heap_text, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	KTEST_EXPECT_NE(t, (void *)c, (void *)heap_text);
	KTEST_EXPECT_STREQ(t, c, heap_text);
	kfree_const(c);

	char *d = kstrdup(heap_text, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, d, heap_text);
	KTEST_EXPECT_EQ(t, ksize(d), 32UL);
	kfree(d);
	KTEST_EXPECT_TRUE(t, !kstrdup(nullptr, GFP_KERNEL));
	KTEST_EXPECT_TRUE(t, !kstrndup(nullptr, 3, GFP_KERNEL));
	KTEST_EXPECT_TRUE(t, !kmemdup_nul(nullptr, 3, GFP_KERNEL));

	char *n = kstrndup(heap_text, 8, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, n, "a string");
	kfree(n);
	char *m = kmemdup_nul("abcdef", 3, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, m, "abc");
	kfree(m);

	static const u32 words[] = { 1, 2, 3, 4 };
	u32 *w = (u32 *)kmemdup(words, sizeof(words), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, w != nullptr);
	KTEST_EXPECT_MEMEQ(t, w, words, sizeof(words));
	kfree(w);
	u32 *a = (u32 *)kmemdup_array(words, 4, sizeof(u32), GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, a && a[3] == 4);
	kfree(a);
	// An overflowing array size asks for the impossible.
	KTEST_EXPECT_TRUE(t, !kmemdup_array(words, SIZE_MAX / 2, 4, GFP_KERNEL | __GFP_NOWARN));
	KTEST_EXPECT_TRUE(t, !kmalloc_array(SIZE_MAX / 2, 4, GFP_KERNEL));
	u32 *z = (u32 *)kcalloc(8, sizeof(u32), GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, z && z[0] == 0 && z[7] == 0);
	kfree(z);
}

KTEST(kmalloc, kvmalloc_without_fallback)
{
	// Up to a page: plain kmalloc; larger requests without direct reclaim never fall back.
	void *small = kvmalloc(100, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, small && virt_to_slab(small));
	kvfree(small);
	void *big = kvmalloc(8192, GFP_NOWAIT);
	KTEST_EXPECT_TRUE(t, big != nullptr);
	kvfree(big);
	void *z = kvzalloc(20000, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, z != nullptr);
	KTEST_EXPECT_EQ(t, ((u8 *)z)[19999], 0);
	kvfree_sensitive(z, 20000);
	// Above 2 GiB: refused with a one-time warning.
	KTEST_EXPECT_TRUE(t, !kvmalloc(3UL << 30, GFP_KERNEL));
	KTEST_EXPECT_TRUE(t, !kvmalloc_array(1UL << 33, 1UL << 32, GFP_KERNEL));

	u8 *r = (u8 *)kvmalloc(64, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, r != nullptr);
	r[0] = 9;
	u8 *r2 = (u8 *)kvrealloc(r, 10000, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, r2 != nullptr);
	KTEST_EXPECT_EQ(t, r2[0], 9);
	kvfree(r2);
	void *dup = kvmemdup(heap_text, sizeof(heap_text), GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, (const char *)dup, heap_text);
	kvfree(dup);
}

} // namespace
