// Cost of the descriptor and file paths, in time-stamp counter cycles: fget/fput of a
// descriptor, a read of 1 byte and of 4 KiB from a cached test file beside a bare
// copy_to_user of the same size, and open/close of a cached name.
#include "file_fixture.h"
#include <orvex/errno.h>
#include <orvex/uaccess.h>

KBENCH_SUITE(file_bench, KTEST_LATE);

using namespace file_fixture;

namespace {

constexpr unsigned int ROUNDS = 2000;

template <typename F> unsigned long long cycles_per(F f)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		f();
	return (ktest_cycles() - start) / ROUNDS;
}

} // namespace

KTEST(file_bench, descriptor_and_io)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	w.data->d_inode->i_size = PAGE_SIZE;
	KTEST_ASSERT_EQ(t, w.open("data", O_RDONLY), 0);
	ktest_bench_report(t, "fget_fput", cycles_per([] { fput(fget(0)); }), "cycles");
	settle();
	unsigned long ubuf = w.buf();
	ktest_bench_report(t, "read_1", cycles_per([ubuf] { sys(NR_pread64, 0, ubuf, 1, 0); }), "cycles");
	ktest_bench_report(t, "copy_to_user_1", cycles_per([ubuf] {
				   (void)copy_to_user(user_ptr<void>(ubuf), store, 1);
			   }), "cycles");
	ktest_bench_report(t, "read_4k", cycles_per([ubuf] { sys(NR_pread64, 0, ubuf, PAGE_SIZE, 0); }),
			   "cycles");
	ktest_bench_report(t, "copy_to_user_4k", cycles_per([ubuf] {
				   (void)copy_to_user(user_ptr<void>(ubuf), store, PAGE_SIZE);
			   }), "cycles");
	unsigned long name = w.name("data");
	ktest_bench_report(t, "open_close", cycles_per([name] {
				   sys(NR_close, (unsigned long)sys(NR_open, name, O_RDONLY, 0));
			   }), "cycles");
	sys(NR_close, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
