// Cost of the tmpfs data path, in time-stamp counter cycles: a 4 KiB write and read of a
// cached tmpfs file beside a bare memcpy of 4 KiB.
#include "tmpfs_fixture.h"

KBENCH_SUITE(tmpfs_bench, KTEST_LATE);

using namespace tmpfs_fixture;

namespace {

constexpr unsigned int ROUNDS = 2000;

template <typename F> unsigned long long cycles_per(F f)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		f();
	return (ktest_cycles() - start) / ROUNDS;
}

char src[4096], dst[4096];

} // namespace

KTEST(tmpfs_bench, cached_io)
{
	mounted m("/tmpfs_bench", "");
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("b");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_ASSERT_EQ(t, fill(f, 0, 4096, 'b'), 4096);

	ktest_bench_report(t, "write_4k", cycles_per([f] {
				   loff_t pos = 0;
				   (void)kernel_write(f, src, sizeof(src), &pos);
			   }), "cycles");
	ktest_bench_report(t, "read_4k", cycles_per([f] {
				   loff_t pos = 0;
				   (void)kernel_read(f, dst, sizeof(dst), &pos);
			   }), "cycles");
	ktest_bench_report(t, "memcpy_4k", cycles_per([] {
				   memcpy(dst, src, sizeof(dst));
				   barrier();
			   }), "cycles");
	__fput_sync(f);
	m.unlink("b");
}
