// Figures for later comparison: XArray loads on a dense and a sparse array of a million
// entries and sequential stores, IDA allocate-and-free pairs, and the per-CPU counting fast
// paths beside their floors (a bare per-CPU add and a shared atomic add). The time-stamp
// counter is the clock; under the benchmark machine's instruction-count clock it advances
// once per virtual nanosecond.
#include <orvex/idr.h>
#include <orvex/percpu_counter.h>
#include <orvex/percpu_refcount.h>
#include <orvex/xarray.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/xa_check.h"

KBENCH_SUITE(xarray_bench, KTEST_EARLY);

namespace {

constexpr unsigned long N = 1000000;
// Visits every index below N once, in an order unrelated to the index order.
constexpr unsigned long SCATTER = 7919;

// Stores N value entries spaced by stride, then loads them all in scattered order.
void load_figures(struct ktest *t, unsigned long stride, const char *store_name,
		  const char *load_name)
{
	struct xarray xa;
	unsigned long found = 0;

	xa_init(&xa);
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++)
		if (xa_is_err(xa_store(&xa, i * stride, xa_mk_value(i), GFP_KERNEL)))
			break;
	u64 stored = ktest_cycles();
	for (unsigned long i = 0, j = 0; i < N; i++, j = (j + SCATTER) % N)
		found += xa_load(&xa, j * stride) == xa_mk_value(j);
	u64 loaded = ktest_cycles();

	KTEST_EXPECT_EQ(t, found, N);
	if (store_name)
		ktest_bench_report(t, store_name, (stored - start) / N, "ns/op");
	ktest_bench_report(t, load_name, (loaded - stored) / N, "ns/op");
	xa_destroy(&xa);
	rcu_stub_quiescent();
}

} // namespace

KTEST(xarray_bench, xa_load_dense)
{
	xa_test_setup();
	load_figures(t, 1, "xa_store_sequential_1m", "xa_load_dense_1m");
}

KTEST(xarray_bench, xa_load_sparse)
{
	// Eight indices apart: every leaf holds eight entries of its 64 slots.
	xa_test_setup();
	load_figures(t, 8, nullptr, "xa_load_sparse_1m");
}

KTEST(xarray_bench, ida_alloc_free)
{
	constexpr unsigned int HELD = 5000, PAIRS = 100000;
	DEFINE_IDA(ida);
	bool ok = true;

	xa_test_setup();
	for (unsigned int i = 0; i < HELD; i++)
		ok &= ida_alloc(&ida, GFP_KERNEL) == (int)i;
	// Free one in the middle and take it back: the search starts from the lowest free ID.
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < PAIRS; i++) {
		unsigned int id = (i * SCATTER) % HELD;
		ida_free(&ida, id);
		ok &= ida_alloc(&ida, GFP_KERNEL) == (int)id;
	}
	u64 end = ktest_cycles();
	KTEST_EXPECT_TRUE(t, ok);
	ktest_bench_report(t, "ida_alloc_free_pair", (end - start) / PAIRS, "ns/op");
	ida_destroy(&ida);
}

KTEST(xarray_bench, percpu_counting)
{
	constexpr unsigned long OPS = 1000000;
	struct percpu_ref ref;
	struct percpu_counter counter;
	unsigned long *bare = alloc_percpu(unsigned long);
	atomic_long_t shared = ATOMIC_LONG_INIT(0);

	KTEST_ASSERT_TRUE(t, bare);
	KTEST_ASSERT_EQ(t, percpu_ref_init(&ref, nullptr, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	KTEST_ASSERT_EQ(t, percpu_counter_init(&counter, 0, GFP_KERNEL), 0);

	u64 t0 = ktest_cycles();
	for (unsigned long i = 0; i < OPS; i++) {
		percpu_ref_get(&ref);
		percpu_ref_put(&ref);
	}
	u64 t1 = ktest_cycles();
	for (unsigned long i = 0; i < OPS; i++)
		percpu_counter_add(&counter, 1);
	u64 t2 = ktest_cycles();
	for (unsigned long i = 0; i < OPS; i++)
		this_cpu_add(*bare, 1UL);
	u64 t3 = ktest_cycles();
	for (unsigned long i = 0; i < OPS; i++)
		atomic_long_inc(&shared);
	u64 t4 = ktest_cycles();

	KTEST_EXPECT_EQ(t, percpu_counter_sum(&counter), (s64)OPS);
	KTEST_EXPECT_EQ(t, atomic_long_read(&shared), (long)OPS);
	ktest_bench_report(t, "percpu_ref_get_put_pair", (t1 - t0) * 1000 / OPS, "ps/op");
	ktest_bench_report(t, "percpu_counter_add", (t2 - t1) * 1000 / OPS, "ps/op");
	ktest_bench_report(t, "this_cpu_add", (t3 - t2) * 1000 / OPS, "ps/op");
	ktest_bench_report(t, "atomic_long_inc_shared", (t4 - t3) * 1000 / OPS, "ps/op");

	percpu_counter_destroy(&counter);
	percpu_ref_exit(&ref);
	free_percpu(bare);
}
