// Reading init's stat file (open, read, close) beside a single-show /proc file of the
// same length, and listing /proc with 64 more processes.
#include "proc_fixture.h"
#include "fs/internal.h"
#include <orvex/delay.h>
#include <orvex/kthread.h>
#include <orvex/sched/task.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

KBENCH_SUITE(proc_bench, KTEST_LATE);

namespace {

constexpr int ROUNDS = 200;
char same_text[1024];

int show_same(struct seq_file *m, void *)
{
	seq_puts(m, same_text);
	return 0;
}

u64 per_read(struct ktest *t, struct vfsmount *mnt, const char *path, ssize_t len)
{
	char buf[1024];
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		ssize_t n = proc_fixture::read_file(mnt, path, buf, sizeof(buf));
		// The stat text may change length by a digit between reads.
		if (n < len - 8 || n > len + 8)
			ktest_fail(t, __FILE__, __LINE__, "read of %s: %zd", path, n);
	}
	return (ktest_cycles() - start) / ROUNDS;
}

KTEST(proc_bench, read_stat)
{
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	char path[32];
	snprintf(path, sizeof(path), "1/stat");
	ssize_t len = proc_fixture::read_file(mnt, path, same_text, sizeof(same_text));
	KTEST_EXPECT_GT(t, len, 0);
	if (len <= 0) {
		mntput(mnt);
		return;
	}
	struct proc_dir_entry *de = proc_create_single("ktest_bench_stat", 0, nullptr, show_same);
	KTEST_ASSERT_TRUE(t, de);
	ktest_bench_report(t, "pid_stat_read", per_read(t, mnt, path, len), "cycles");
	ktest_bench_report(t, "single_open_read", per_read(t, mnt, "ktest_bench_stat", len), "cycles");
	proc_remove(de);
	mntput(mnt);
}

int idle_thread(void *)
{
	while (!kthread_should_stop())
		msleep(10);
	return 0;
}

struct counter {
	struct dir_context ctx;
	int entries;
};

KTEST(proc_bench, getdents_64_processes)
{
	constexpr int N = 64;
	struct task_struct **threads = (struct task_struct **)kcalloc(N, sizeof(*threads), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, threads);
	int made = 0;
	for (; made < N; made++) {
		threads[made] = kthread_run(idle_thread, nullptr, "pbench/%d", made);
		if (IS_ERR(threads[made]))
			break;
	}
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	u64 total = 0;
	int entries = 0;
	for (int i = 0; i < ROUNDS / 10; i++) {
		struct file *f = proc_fixture::open(mnt, ".", O_RDONLY | O_DIRECTORY);
		if (IS_ERR(f))
			break;
		counter c = {};
		c.ctx.actor = [](struct dir_context *ctx, const char *, int, loff_t, u64, unsigned int) {
			container_of(ctx, counter, ctx)->entries++;
			return true;
		};
		u64 start = ktest_cycles();
		iterate_dir(f, &c.ctx);
		total += ktest_cycles() - start;
		entries = c.entries;
		fput(f);
	}
	mntput(mnt);
	for (int i = 0; i < made; i++)
		kthread_stop(threads[i]);
	kfree(threads);
	KTEST_EXPECT_EQ(t, made, N);
	KTEST_EXPECT_GT(t, entries, N);
	ktest_bench_report(t, "getdents_proc", total / (ROUNDS / 10), "cycles");
}

} // namespace
