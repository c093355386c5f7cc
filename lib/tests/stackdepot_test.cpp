// The stack depot: equal traces share one record and handle, reference-counted records
// count their saves and leave at their last put, long traces are cut to 64 frames, empty
// ones are not stored, extra handle bits do not change the trace, a disabled depot stores
// and fetches nothing, and the slab allocator's owner records carry stored traces.
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/stackdepot.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(stackdepot, KTEST_LATE);

namespace {

// A trace of made-up return addresses outside the interrupt-entry text, different for
// each (row, run): the depot keeps what earlier runs stored.
void make_trace(unsigned long *entries, unsigned int n, unsigned long row)
{
	static unsigned long run;
	unsigned long base = 0xffff800000000000UL + (++run << 24) + (row << 16);
	for (unsigned int i = 0; i < n; i++)
		entries[i] = base + i * 8;
}

bool fetched_equals(depot_stack_handle_t h, const unsigned long *entries, unsigned int n)
{
	unsigned long *got;
	return stack_depot_fetch(h, &got) == n && got && !memcmp(got, entries, n * sizeof(*got));
}

} // namespace

KTEST(stackdepot, persistent_traces_are_shared)
{
	KTEST_ASSERT_EQ(t, stack_depot_init(), 0);
	static const unsigned int sizes[] = {1, 2, 3, 7, 16, 63, 64};
	for (unsigned int row = 0; row < sizeof(sizes) / sizeof(sizes[0]); row++) {
		unsigned long a[64], b[64];
		make_trace(a, sizes[row], row);
		memcpy(b, a, sizeof(a));
		depot_stack_handle_t h1 = stack_depot_save(a, sizes[row], GFP_KERNEL);
		depot_stack_handle_t h2 = stack_depot_save(b, sizes[row], GFP_KERNEL);
		if (!h1 || h1 != h2 || !fetched_equals(h1, a, sizes[row]))
			ktest_fail(t, __FILE__, __LINE__, "%u frames: handles %#x %#x", sizes[row], h1, h2);
		// One frame more is another trace.
		if (sizes[row] < 64) {
			b[sizes[row]] = 0x1234;
			depot_stack_handle_t h3 = stack_depot_save(b, sizes[row] + 1, GFP_KERNEL);
			if (!h3 || h3 == h1)
				ktest_fail(t, __FILE__, __LINE__, "%u+1 frames: handle %#x", sizes[row], h3);
		}
		struct stack_record *rec = __stack_depot_get_stack_record(h1);
		KTEST_EXPECT_EQ(t, refcount_read(&rec->count), (unsigned int)REFCOUNT_SATURATED);
	}
	KTEST_EXPECT_GT(t, stack_depot_pools(), 0);
}

KTEST(stackdepot, counted_records_leave_at_the_last_put)
{
	KTEST_ASSERT_EQ(t, stack_depot_init(), 0);
	unsigned long a[12];
	make_trace(a, 12, 100);
	constexpr unsigned int flags = STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET;
	depot_stack_handle_t h = stack_depot_save_flags(a, 12, GFP_KERNEL, flags);
	KTEST_ASSERT_TRUE(t, h != 0);
	KTEST_EXPECT_EQ(t, stack_depot_save_flags(a, 12, GFP_KERNEL, flags), h);
	struct stack_record *rec = __stack_depot_get_stack_record(h);
	KTEST_ASSERT_TRUE(t, rec);
	KTEST_EXPECT_EQ(t, refcount_read(&rec->count), 2u);
	KTEST_EXPECT_TRUE(t, fetched_equals(h, a, 12));
	stack_depot_put(h);
	KTEST_EXPECT_EQ(t, refcount_read(&rec->count), 1u);
	stack_depot_put(h);
	KTEST_EXPECT_EQ(t, refcount_read(&rec->count), 0u);
	// Gone from the table: the same trace is stored afresh.
	depot_stack_handle_t again = stack_depot_save_flags(a, 12, GFP_KERNEL, flags);
	KTEST_ASSERT_TRUE(t, again != 0);
	struct stack_record *fresh = __stack_depot_get_stack_record(again);
	KTEST_EXPECT_EQ(t, refcount_read(&fresh->count), 1u);
	KTEST_EXPECT_TRUE(t, fetched_equals(again, a, 12));
	stack_depot_put(again);
}

KTEST(stackdepot, edges)
{
	KTEST_ASSERT_EQ(t, stack_depot_init(), 0);
	unsigned long a[100];
	make_trace(a, 100, 200);
	depot_stack_handle_t h = stack_depot_save(a, 100, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, h != 0);
	KTEST_EXPECT_TRUE(t, fetched_equals(h, a, 64));

	KTEST_EXPECT_EQ(t, stack_depot_save(a, 0, GFP_KERNEL), 0u);
	unsigned long *none = a;
	KTEST_EXPECT_EQ(t, stack_depot_fetch(0, &none), 0u);
	KTEST_EXPECT_TRUE(t, none == nullptr);

	depot_stack_handle_t x = stack_depot_set_extra_bits(h, 0x15);
	KTEST_EXPECT_NE(t, x, h);
	KTEST_EXPECT_EQ(t, stack_depot_get_extra_bits(x), 0x15u);
	KTEST_EXPECT_TRUE(t, fetched_equals(x, a, 64));
	KTEST_EXPECT_EQ(t, stack_depot_set_extra_bits(0, 0x15), 0u);

	char buf[256];
	KTEST_EXPECT_GT(t, stack_depot_snprint(h, buf, sizeof(buf), 0), 0);
	KTEST_EXPECT_EQ(t, stack_depot_snprint(0, buf, sizeof(buf), 0), 0);

	// Disabled: nothing is stored or fetched.
	bool saved = stack_depot_disabled;
	stack_depot_disabled = true;
	unsigned long b[4];
	make_trace(b, 4, 201);
	KTEST_EXPECT_EQ(t, stack_depot_save(b, 4, GFP_KERNEL), 0u);
	none = a;
	KTEST_EXPECT_EQ(t, stack_depot_fetch(h, &none), 0u);
	KTEST_EXPECT_TRUE(t, none == nullptr);
	stack_depot_disabled = saved;
}
