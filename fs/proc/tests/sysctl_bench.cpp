// Reading a /proc/sys integer (open, read, close) beside a single-show /proc file of the same
// text, and parsing a 64-element integer vector.
#include "proc_fixture.h"
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/sysctl.h>

KBENCH_SUITE(sysctl_bench, KTEST_LATE);

namespace {

constexpr int ROUNDS = 200;
int bench_value = 123456;

int show_value(struct seq_file *m, void *)
{
	seq_printf(m, "%d\n", bench_value);
	return 0;
}

u64 per_read(struct ktest *t, struct vfsmount *mnt, const char *path)
{
	char buf[32];
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		if (proc_fixture::read_file(mnt, path, buf, sizeof(buf)) != 7)
			ktest_fail(t, __FILE__, __LINE__, "read of %s", path);
	return (ktest_cycles() - start) / ROUNDS;
}

KTEST(sysctl_bench, read_int_file)
{
	static const struct ctl_table tb[] = {
		{ "value", &bench_value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
	};
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct ctl_table_header *h = register_sysctl("ktest_bench", tb);
	struct proc_dir_entry *de = proc_create_single("ktest_bench_value", 0, nullptr, show_value);
	KTEST_ASSERT_TRUE(t, h && de);
	ktest_bench_report(t, "proc_sys_read", per_read(t, mnt, "sys/ktest_bench/value"), "cycles");
	ktest_bench_report(t, "single_open_read", per_read(t, mnt, "ktest_bench_value"), "cycles");
	proc_remove(de);
	unregister_sysctl_table(h);
	mntput(mnt);
}

KTEST(sysctl_bench, parse_vector_64)
{
	static int vec[64];
	const struct ctl_table e = { "vec", vec, sizeof(vec), 0644, proc_dointvec, nullptr, nullptr,
				     nullptr };
	char text[64 * 8];
	size_t used = 0;
	for (int i = 0; i < 64; i++)
		used += (size_t)snprintf(text + used, sizeof(text) - used, "%d ", i * 1001);
	char buf[sizeof(text)];
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		memcpy(buf, text, used + 1);
		size_t len = used;
		loff_t pos = 0;
		if (proc_dointvec(&e, 1, buf, &len, &pos))
			ktest_fail(t, __FILE__, __LINE__, "parse");
	}
	ktest_bench_report(t, "dointvec_64", (ktest_cycles() - start) / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, vec[63], 63 * 1001);
}

} // namespace
