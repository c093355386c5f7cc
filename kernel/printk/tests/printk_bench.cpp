// Cost of storing records: in the ring alone, through the store path, through the whole
// printk path with the console attached but the level suppressed, and printed on the serial
// console. No clock runs yet, so the figures are time-stamp counter cycles per record.
#include "testing/ktest/ktest.h"
#include "kernel/printk/tests/test_ring.h"

KBENCH_SUITE(printk_bench, KTEST_BOOT);

namespace {

test_ring<10, 15> bench_ring; // 1024 descriptors, 32 KiB of text

} // namespace

KTEST(printk_bench, ring_reserve_commit)
{
	constexpr unsigned int N = 20000;
	static const char text[] = "a record of the usual size, some forty-eight b";

	bench_ring.init();
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < N; i++) {
		struct prb_reserved_entry e;
		struct printk_record r;
		prb_rec_init_wr(&r, sizeof(text) - 1);
		if (!prb_reserve(&e, &bench_ring.rb, &r))
			continue;
		memcpy(r.text_buf, text, sizeof(text) - 1);
		r.info->text_len = sizeof(text) - 1;
		prb_final_commit(&e);
	}
	u64 cycles = ktest_cycles() - start;
	KTEST_EXPECT_EQ(t, prb_next_seq(&bench_ring.rb), (u64)N);
	ktest_bench_report(t, "ring_reserve_commit", cycles / N, "cycles/record");
}

KTEST(printk_bench, store_no_console)
{
	constexpr unsigned int N = 10000;
	u64 cycles = 0;

	bench_ring.init();
	with_ring(&bench_ring.rb, 1U << 15, [&]() {
		u64 start = ktest_cycles();
		for (unsigned int i = 0; i < N; i++)
			test_store(-1, KERN_INFO "bench record %u of %s\n", i, "the store path");
		cycles = ktest_cycles() - start;
	});
	KTEST_EXPECT_EQ(t, prb_next_seq(&bench_ring.rb), (u64)N);
	ktest_bench_report(t, "store_no_console", cycles / N, "cycles/record");
}

KTEST(printk_bench, printk_suppressed_by_level)
{
	constexpr unsigned int N = 2000;

	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < N; i++)
		printk(KERN_DEBUG "kt debug record %u\n", i);
	u64 cycles = ktest_cycles() - start;
	ktest_bench_report(t, "printk_suppressed_by_level", cycles / N, "cycles/record");
}

KTEST(printk_bench, printk_serial_console)
{
	constexpr unsigned int N = 200;

	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < N; i++)
		pr_info("kt serial line %u\n", i);
	u64 cycles = ktest_cycles() - start;
	ktest_bench_report(t, "printk_serial_console", cycles / N, "cycles/record");
}
