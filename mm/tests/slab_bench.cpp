// Cost of the slab allocator's paths on one processor, in time-stamp counter cycles: kmalloc
// and kfree of small, medium and page-sized objects (fast paths with the occasional slab
// refill), the same for a cache of its own, and a batch of allocations followed by the frees,
// which runs the slow paths.
#include <testing/ktest/ktest.h>
#include <orvex/gfp.h>
#include <orvex/slab.h>

KBENCH_SUITE(slab_bench, KTEST_EARLY);

namespace {

constexpr unsigned int ROUNDS = 20000;
constexpr unsigned int BATCH = 256;
void *batch[BATCH];

// One allocation and its free, back to back.
template <typename Alloc, typename Free>
u64 pair_cycles(Alloc alloc, Free release)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		void *p = alloc();
		asm volatile("" : : "r"(p) : "memory");
		release(p);
	}
	return (ktest_cycles() - start) / ROUNDS;
}

// BATCH allocations, then their frees: slabs fill up, are refilled and drained.
template <typename Alloc, typename Free>
u64 batch_cycles(Alloc alloc, Free release)
{
	u64 total = 0;
	for (unsigned int r = 0; r < ROUNDS / BATCH; r++) {
		u64 start = ktest_cycles();
		for (unsigned int i = 0; i < BATCH; i++)
			batch[i] = alloc();
		for (unsigned int i = 0; i < BATCH; i++)
			release(batch[i]);
		total += ktest_cycles() - start;
	}
	return total / (ROUNDS / BATCH * BATCH);
}

void bench_kmalloc(struct ktest *t, size_t size, const char *pair_name, const char *batch_name)
{
	auto alloc = [size]() { return __kmalloc_noprof(size, GFP_KERNEL); };
	auto release = [](void *p) { kfree(p); };
	ktest_bench_report(t, pair_name, pair_cycles(alloc, release), "cycles/pair");
	ktest_bench_report(t, batch_name, batch_cycles(alloc, release), "cycles/pair");
}

} // namespace

KTEST(slab_bench, kmalloc_64)
{
	bench_kmalloc(t, 64, "kmalloc_kfree_64", "kmalloc_kfree_64_batch");
}

KTEST(slab_bench, kmalloc_256)
{
	bench_kmalloc(t, 256, "kmalloc_kfree_256", "kmalloc_kfree_256_batch");
}

KTEST(slab_bench, kmalloc_4096)
{
	bench_kmalloc(t, 4096, "kmalloc_kfree_4096", "kmalloc_kfree_4096_batch");
}

KTEST(slab_bench, kmem_cache)
{
	struct kmem_cache *s = kmem_cache_create("bench_obj", 192, 0, SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	auto alloc = [s]() { return kmem_cache_alloc(s, GFP_KERNEL); };
	auto release = [s](void *p) { kmem_cache_free(s, p); };
	ktest_bench_report(t, "kmem_cache_alloc_free", pair_cycles(alloc, release), "cycles/pair");
	ktest_bench_report(t, "kmem_cache_alloc_free_batch", batch_cycles(alloc, release),
			   "cycles/pair");
	kmem_cache_shrink(s);
	kmem_cache_destroy(s);
}
