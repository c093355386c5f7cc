// The sysctl value handlers with text in and out, the tree's registration checks and
// removal, and the /proc/sys files reached through a proc mount.
#include "proc_fixture.h"
#include "fs/tests/threads_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/bitmap.h>
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/panic.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/sysctl.h>
#include <orvex/vmstat.h>

KTEST_SUITE(sysctl, KTEST_LATE);

extern "C" int modules_disabled;
extern "C" int max_samples_per_tick;
extern "C" u64 perf_sample_period_ns, perf_sample_allowed_ns;

namespace {

constexpr int UNTOUCHED = 0x5a5a;

// Calls the entry's handler as a /proc/sys write does: the text with a NUL after it.
int hwrite(const struct ctl_table *t, const char *text, size_t *consumed, loff_t pos = 0)
{
	char buf[128];
	size_t len = strlen(text);
	memcpy(buf, text, len + 1);
	*consumed = len;
	return t->proc_handler(t, 1, buf, consumed, &pos);
}

// Calls the handler as a read of len bytes at pos does; the text lands in out.
int hread(const struct ctl_table *t, char *out, size_t len, loff_t pos, size_t *got)
{
	memset(out, 0, len + 1);
	*got = len;
	return t->proc_handler(t, 0, out, got, &pos);
}

KTEST(sysctl, int_writes)
{
	static const struct {
		const char *text;
		int ret;
		int value;	 // stored, or UNTOUCHED
		size_t consumed; // on success
	} cases[] = {
		{ "  42\n", 0, 42, 5 },
		{ "42abc", -EINVAL, UNTOUCHED, 0 },
		{ "42 abc", 0, 42, 3 }, // one element: the rest is left unconsumed
		{ "0x10", 0, 16, 4 },
		{ "010", 0, 8, 3 },
		{ "08", -EINVAL, UNTOUCHED, 0 }, // the octal number ends at 0, and 8 is no separator
		{ "-2147483648", 0, -2147483647 - 1, 11 },
		{ "-2147483649", -EINVAL, UNTOUCHED, 0 },
		{ "2147483648", -EINVAL, UNTOUCHED, 0 },
		{ "   ", -EINVAL, UNTOUCHED, 0 },
		{ "+5", -EINVAL, UNTOUCHED, 0 },
		{ "123456789012345678901", -EINVAL, UNTOUCHED, 0 }, // longer than 20 characters
	};
	int value;
	const struct ctl_table e = { "v", &value, sizeof(int), 0644, proc_dointvec, nullptr,
				     nullptr, nullptr };

	for (const auto &c : cases) {
		value = UNTOUCHED;
		size_t consumed;
		int ret = hwrite(&e, c.text, &consumed);
		if (ret != c.ret || value != c.value || (!ret && consumed != c.consumed))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": ret %d value %d consumed %zu", c.text,
				   ret, value, consumed);
	}
}

KTEST(sysctl, uint_and_bounds)
{
	static const struct {
		proc_handler_t *handler;
		const char *text;
		int ret;
		unsigned int value;
	} cases[] = {
		{ proc_douintvec, "-1", -EINVAL, UNTOUCHED },
		{ proc_douintvec, "4294967295", 0, 4294967295U },
		{ proc_douintvec, "4294967296", -EINVAL, UNTOUCHED },
		{ proc_douintvec, " 7 \n", 0, 7 },
		{ proc_douintvec_minmax, "9", 0, 9 },
		{ proc_douintvec_minmax, "11", -EINVAL, UNTOUCHED }, // above the bound: -ERANGE inside
		{ proc_dointvec_minmax, "2", -EINVAL, UNTOUCHED },
		{ proc_dointvec_minmax, "10", 0, 10 },
	};
	unsigned int value;
	unsigned int lo = 3, hi = 10;

	for (const auto &c : cases) {
		const struct ctl_table e = { "v", &value, sizeof(int), 0644, c.handler, nullptr,
					     &lo, &hi };
		value = UNTOUCHED;
		size_t consumed;
		int ret = hwrite(&e, c.text, &consumed);
		if (ret != c.ret || value != c.value)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": ret %d value %u", c.text, ret, value);
	}
}

KTEST(sysctl, vector_reads_and_writes)
{
	int vec[3] = { 1, 2, 3 };
	const struct ctl_table e = { "vec", vec, sizeof(vec), 0644, proc_dointvec, nullptr, nullptr,
				     nullptr };
	char out[64];
	size_t got;

	KTEST_EXPECT_EQ(t, hread(&e, out, sizeof(out) - 1, 0, &got), 0);
	KTEST_EXPECT_STREQ(t, out, "1\t2\t3\n");
	KTEST_EXPECT_EQ(t, hread(&e, out, 4, 0, &got), 0);
	KTEST_EXPECT_EQ(t, got, 4u);
	KTEST_EXPECT_STREQ(t, out, "1\t2\t");
	// A read at a non-zero position is the end of the file.
	KTEST_EXPECT_EQ(t, hread(&e, out, 4, 4, &got), 0);
	KTEST_EXPECT_EQ(t, got, 0u);

	size_t consumed;
	KTEST_EXPECT_EQ(t, hwrite(&e, "7\t8", &consumed), 0);
	KTEST_EXPECT_EQ(t, vec[0], 7);
	KTEST_EXPECT_EQ(t, vec[1], 8);
	KTEST_EXPECT_EQ(t, vec[2], 3);
	// A later element's error keeps the earlier ones.
	KTEST_EXPECT_EQ(t, hwrite(&e, "4 x", &consumed), -EINVAL);
	KTEST_EXPECT_EQ(t, vec[0], 4);

	unsigned long lv[2] = {};
	unsigned long lmax = 100;
	const struct ctl_table ul = { "ul", lv, sizeof(lv), 0644, proc_doulongvec_minmax, nullptr,
				      nullptr, &lmax };
	KTEST_EXPECT_EQ(t, hwrite(&ul, "5 100", &consumed), 0);
	KTEST_EXPECT_EQ(t, lv[1], 100ul);
	KTEST_EXPECT_EQ(t, hwrite(&ul, "101", &consumed), -EINVAL);
	KTEST_EXPECT_EQ(t, hwrite(&ul, "-1", &consumed), -EINVAL);
	KTEST_EXPECT_EQ(t, lv[0], 5ul);
}

KTEST(sysctl, write_position_modes)
{
	int value = 0;
	const struct ctl_table e = { "pos", &value, sizeof(int), 0644, proc_dointvec, nullptr,
				     nullptr, nullptr };
	int saved = sysctl_writes_strict;
	size_t consumed;

	sysctl_writes_strict = SYSCTL_WRITES_STRICT;
	KTEST_EXPECT_EQ(t, hwrite(&e, "5", &consumed, 1), 0);
	KTEST_EXPECT_EQ(t, consumed, 1u); // reported as consumed
	KTEST_EXPECT_EQ(t, value, 0);
	// The warning mode writes as if at position 0 (and warns once per boot).
	sysctl_writes_strict = SYSCTL_WRITES_WARN;
	KTEST_EXPECT_EQ(t, hwrite(&e, "5", &consumed, 1), 0);
	KTEST_EXPECT_EQ(t, value, 5);
	sysctl_writes_strict = saved;
}

KTEST(sysctl, strings)
{
	char s[8] = "";
	const struct ctl_table e = { "s", s, sizeof(s), 0644, proc_dostring, nullptr, nullptr,
				     nullptr };
	char out[32];
	size_t got, consumed;
	loff_t pos = 0;
	char buf[16] = "abcdefghij";

	consumed = 10;
	KTEST_EXPECT_EQ(t, e.proc_handler(&e, 1, buf, &consumed, &pos), 0);
	KTEST_EXPECT_EQ(t, consumed, 10u);
	KTEST_EXPECT_STREQ(t, s, "abcdefg");
	KTEST_EXPECT_EQ(t, hread(&e, out, 16, 0, &got), 0);
	KTEST_EXPECT_STREQ(t, out, "abcdefg\n");
	// The same open file writes on at position 10, beyond the length: nothing changes.
	memcpy(buf, "xyz", 4);
	consumed = 3;
	KTEST_EXPECT_EQ(t, e.proc_handler(&e, 1, buf, &consumed, &pos), 0);
	KTEST_EXPECT_EQ(t, consumed, 3u);
	KTEST_EXPECT_STREQ(t, s, "abcdefg");
}

KTEST(sysctl, bool_byte_jiffies)
{
	bool b = false;
	u8 byte = 0;
	int jif = 250;
	unsigned int byte_max = 200;
	const struct ctl_table tb = { "b", &b, 1, 0644, proc_dobool, nullptr, nullptr, nullptr };
	const struct ctl_table t8 = { "u8", &byte, 1, 0644, proc_dou8vec_minmax, nullptr, nullptr,
				      &byte_max };
	const struct ctl_table tj = { "j", &jif, sizeof(int), 0644, proc_dointvec_jiffies, nullptr,
				      nullptr, nullptr };
	char out[32];
	size_t got, consumed;

	KTEST_EXPECT_EQ(t, hwrite(&tb, "-3", &consumed), 0);
	KTEST_EXPECT_TRUE(t, b);
	KTEST_EXPECT_EQ(t, hread(&tb, out, 8, 0, &got), 0);
	KTEST_EXPECT_STREQ(t, out, "1\n");
	KTEST_EXPECT_EQ(t, hwrite(&t8, "200", &consumed), 0);
	KTEST_EXPECT_EQ(t, byte, 200);
	KTEST_EXPECT_EQ(t, hwrite(&t8, "201", &consumed), -EINVAL);
	KTEST_EXPECT_EQ(t, byte, 200);
	KTEST_EXPECT_EQ(t, hread(&tj, out, 8, 0, &got), 0);
	KTEST_EXPECT_STREQ(t, out, "1\n");
	KTEST_EXPECT_EQ(t, hwrite(&tj, "8589935", &consumed), -EINVAL);
	KTEST_EXPECT_EQ(t, hwrite(&tj, "2", &consumed), 0);
	KTEST_EXPECT_EQ(t, jif, 500);
}

KTEST(sysctl, large_bitmap)
{
	unsigned long *map = bitmap_zalloc(16, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, map);
	const struct ctl_table e = { "bits", &map, 16, 0644, proc_do_large_bitmap, nullptr, nullptr,
				     nullptr };
	char out[32];
	size_t got, consumed;

	KTEST_EXPECT_EQ(t, hwrite(&e, "1-3,5\n", &consumed), 0);
	KTEST_EXPECT_EQ(t, map[0], 0x2eul);
	KTEST_EXPECT_EQ(t, hread(&e, out, 16, 0, &got), 0);
	KTEST_EXPECT_STREQ(t, out, "1-3,5\n");
	KTEST_EXPECT_EQ(t, hwrite(&e, "3-1", &consumed), -EINVAL);
	KTEST_EXPECT_EQ(t, hwrite(&e, "16", &consumed), -EINVAL);
	KTEST_EXPECT_EQ(t, map[0], 0x2eul);
	bitmap_free(map);
}

// ---- The tree ----

int ktest_a, ktest_b, ktest_c;

KTEST(sysctl, registration_checks)
{
	static const struct ctl_table ta[] = {
		{ "a", &ktest_a, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
	};
	static const struct ctl_table tb[] = {
		{ "b", &ktest_b, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
	};
	// "c" is new but "a" collides: the whole table stays out.
	static const struct ctl_table tdup[] = {
		{ "c", &ktest_c, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
		{ "a", &ktest_c, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
	};
	static const struct ctl_table tuint8[] = {
		{ "u", &ktest_c, 8, 0644, proc_douintvec, nullptr, nullptr, nullptr },
	};
	static const struct ctl_table tmode[] = {
		{ "m", &ktest_c, sizeof(int), 0755, proc_dointvec, nullptr, nullptr, nullptr },
	};
	static const struct ctl_table tnodata[] = {
		{ "n", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
	};

	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct ctl_table_header *ha = register_sysctl("ktest//tree/", ta);
	struct ctl_table_header *hb = register_sysctl("ktest/tree", tb);
	KTEST_EXPECT_TRUE(t, ha && hb);
	KTEST_EXPECT_TRUE(t, !register_sysctl("ktest/tree", tdup));
	KTEST_EXPECT_TRUE(t, !register_sysctl("ktest/tree/a/x", ta)); // a file in the path
	KTEST_EXPECT_TRUE(t, !register_sysctl("ktest/tree", tuint8));
	KTEST_EXPECT_TRUE(t, !register_sysctl("ktest/tree", tmode));
	KTEST_EXPECT_TRUE(t, !register_sysctl("ktest/tree", tnodata));

	char buf[32];
	ktest_a = 11;
	ktest_b = 12;
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/ktest/tree/a", buf, sizeof(buf)), 3);
	KTEST_EXPECT_STREQ(t, buf, "11\n");
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/ktest/tree/b", buf, sizeof(buf)), 3);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/ktest/tree/c", buf, sizeof(buf)),
			-ENOENT);
	struct file *f = proc_fixture::open(mnt, "sys/ktest/tree/a/x", O_RDONLY);
	KTEST_EXPECT_EQ(t, PTR_ERR(f), -ENOTDIR);

	unregister_sysctl_table(hb);
	unregister_sysctl_table(ha);
	// The directories went with their last table.
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/ktest", buf, sizeof(buf)), -ENOENT);
	mntput(mnt);
}

struct slow_handler {
	struct completion inside;
	struct completion release;
	struct completion unregistered;
	struct ctl_table_header *head;
};
slow_handler slow;

int slow_proc(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	complete(&slow.inside);
	wait_for_completion(&slow.release);
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

int reader_thread(void *data)
{
	struct file *f = (struct file *)data;
	char buf[16];
	loff_t pos = 0;
	return (int)kernel_read(f, buf, sizeof(buf), &pos);
}

int unregister_thread(void *)
{
	unregister_sysctl_table(slow.head);
	complete(&slow.unregistered);
	return 0;
}

KTEST(sysctl, unregister_waits_for_users)
{
	static const struct ctl_table ts[] = {
		{ "slow", &ktest_a, sizeof(int), 0644, slow_proc, nullptr, nullptr, nullptr },
	};
	init_completion(&slow.inside);
	init_completion(&slow.release);
	init_completion(&slow.unregistered);
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	ktest_a = 123;
	slow.head = register_sysctl("ktest_unreg/sub", ts);
	KTEST_ASSERT_TRUE(t, slow.head);
	struct file *f = proc_fixture::open(mnt, "sys/ktest_unreg/sub/slow", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));

	vfs_threads::worker w[2];
	vfs_threads::setup(&w[0], reader_thread, f);
	vfs_threads::setup(&w[1], unregister_thread, nullptr);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(&w[0], 1));
	wait_for_completion(&slow.inside);
	if (!vfs_threads::start(&w[1], 1))
		unregister_thread(nullptr);
	// The handler is still inside: removal cannot have finished.
	KTEST_EXPECT_FALSE(t, completion_done(&slow.unregistered));
	complete(&slow.release);
	wait_for_completion(&slow.unregistered);
	vfs_threads::finish(w, 2);
	// The read that was inside when removal began completed normally.
	KTEST_EXPECT_EQ(t, w[0].result, 4); // "123\n"

	char buf[16];
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), -ENOENT);
	fput(f);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/ktest_unreg", buf, sizeof(buf)),
			-ENOENT);
	mntput(mnt);
}

// ---- The /proc/sys files ----

DEFINE_CTL_TABLE_POLL(ktest_poll);
// Only the size of the 4 MiB write matters: it is refused before a byte is copied.
char ktest_files_buf[16];

KTEST(sysctl, proc_sys_files)
{
	static int ro = 5, rw = 6;
	static const struct ctl_table tf[] = {
		{ "ro", &ro, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr },
		{ "rw", &rw, sizeof(int), 0644, proc_dointvec, &ktest_poll, nullptr, nullptr },
		{ "nopoll", &rw, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
	};
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct ctl_table_header *h = register_sysctl("ktest_files", tf);
	KTEST_ASSERT_TRUE(t, h);

	// Even root may not open a 0444 entry for writing.
	struct file *f = proc_fixture::open(mnt, "sys/ktest_files/ro", O_WRONLY);
	KTEST_EXPECT_EQ(t, PTR_ERR(f), -EACCES);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/ktest_files/rw", "77\n"), 3);
	KTEST_EXPECT_EQ(t, rw, 77);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/ktest_files/rw", "x"), -EINVAL);

	// A write of 4 MiB or more is refused before anything is allocated for it.
	f = proc_fixture::open(mnt, "sys/ktest_files/rw", O_WRONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, ktest_files_buf, 0x400000, &pos), -ENOMEM);
	fput(f);

	f = proc_fixture::open(mnt, "sys/ktest_files/nopoll", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
	fput(f);
	f = proc_fixture::open(mnt, "sys/ktest_files/rw", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
	proc_sys_poll_notify(&ktest_poll);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x4Bu);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u); // once per change
	unregister_sysctl_table(h);
	// Poll on an entry whose table is gone reports error and hang-up.
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x18u);
	fput(f);
	mntput(mnt);
}

KTEST(sysctl, kernel_table_entries)
{
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	char buf[32];

	// "modules_disabled" can only be set.
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/modules_disabled", "0"),
			-EINVAL);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/modules_disabled", "2"),
			-EINVAL);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/modules_disabled", "1"), 1);
	KTEST_EXPECT_EQ(t, modules_disabled, 1);
	modules_disabled = 0; // no loader here to be held off

	// "tainted" adds taints and never clears one.
	unsigned long before = get_taint();
	char mask[24];
	snprintf(mask, sizeof(mask), "%lu", before);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/tainted", mask),
			(ssize_t)strlen(mask));
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/tainted", "0"), 1);
	KTEST_EXPECT_EQ(t, get_taint(), before);

	KTEST_EXPECT_GT(t, proc_fixture::read_file(mnt, "sys/kernel/sysctl_writes_strict", buf,
						    sizeof(buf)),
			0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/sysctl_writes_strict", "2"),
			-EINVAL);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/vm/swappiness", "201"), -EINVAL);
	mntput(mnt);
}


// The tables of the page allocator, the log, panic, exit and reboot: each refuses its
// out-of-range values and leaves the value alone.
KTEST(sysctl, subsystem_tables)
{
	static const struct {
		const char *path;
		const char *text;
		ssize_t ret;
	} cases[] = {
		{ "sys/vm/watermark_scale_factor", "0", -EINVAL },
		{ "sys/vm/watermark_scale_factor", "3001", -EINVAL },
		{ "sys/vm/min_free_kbytes", "-1", -EINVAL },
		{ "sys/vm/watermark_boost_factor", "-1", -EINVAL },
		{ "sys/vm/percpu_pagelist_high_fraction", "5", -EINVAL },
		{ "sys/vm/percpu_pagelist_high_fraction", "-1", -EINVAL },
		{ "sys/kernel/printk_delay", "10001", -EINVAL },
		{ "sys/kernel/dmesg_restrict", "2", -EINVAL },
		{ "sys/kernel/kptr_restrict", "3", -EINVAL },
		{ "sys/kernel/oops_all_cpu_backtrace", "2", -EINVAL },
		{ "sys/kernel/warn_limit", "-1", -EINVAL },
		{ "sys/kernel/oops_limit", "4294967296", -EINVAL },
		{ "sys/kernel/ctrl-alt-del", "x", -EINVAL },
		{ "sys/kernel/threads-max", "0", -EINVAL },
		{ "sys/kernel/sched_rt_period_us", "0", -EINVAL },
		{ "sys/fs/file-max", "-1", -EINVAL },
		{ "sys/fs/file-max", "9223372036854775808", -EINVAL },
		{ "sys/fs/nr_open", "63", -EINVAL },
		{ "sys/fs/nr_open", "2147483585", -EINVAL },
	};
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	for (const auto &c : cases) {
		char before[64], after[64];
		ssize_t n = proc_fixture::read_file(mnt, c.path, before, sizeof(before));
		ssize_t ret = proc_fixture::write_file(mnt, c.path, c.text);
		proc_fixture::read_file(mnt, c.path, after, sizeof(after));
		if (n <= 0 || ret != c.ret || strcmp(before, after))
			ktest_fail(t, __FILE__, __LINE__, "%s \"%s\": read %zd, write %zd, \"%s\" -> \"%s\"",
				   c.path, c.text, n, ret, before, after);
	}

	// Write-only, and only 1 to 4.
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/vm/drop_caches", "5"), -EINVAL);
	char unread[8];
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/vm/drop_caches", unread, sizeof(unread)),
			-EACCES);

	// Values in range are taken and read back as written.
	static const struct {
		const char *path;
		const char *text;
	} good[] = {
		{ "sys/vm/watermark_scale_factor", "10\n" },
		{ "sys/kernel/printk_delay", "0\n" },
		{ "sys/kernel/printk_ratelimit", "5\n" },
		{ "sys/kernel/printk", "7\t4\t1\t7\n" },
		{ "sys/kernel/poweroff_cmd", "/sbin/poweroff\n" },
		{ "sys/vm/lowmem_reserve_ratio", "256\t32\t0\t0\n" },
	};
	for (const auto &g : good) {
		char buf[64];
		ssize_t ret = proc_fixture::write_file(mnt, g.path, g.text);
		proc_fixture::read_file(mnt, g.path, buf, sizeof(buf));
		if (ret != (ssize_t)strlen(g.text) || strcmp(buf, g.text))
			ktest_fail(t, __FILE__, __LINE__, "%s: write %zd, reads \"%s\"", g.path, ret, buf);
	}
	mntput(mnt);
}

// A second set, as a namespace has: its entries show in the global tree as links that
// resolve to the caller's set.
struct ctl_table_set ktest_ns_set;
struct ctl_table_set *ktest_ns_lookup(struct ctl_table_root *) { return &ktest_ns_set; }
struct ctl_table_root ktest_ns_root = {};
int ktest_ns_value = 31, ktest_global_value = 32;

KTEST(sysctl, sets_and_links)
{
	static const struct ctl_table global[] = {
		{ "g", &ktest_global_value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
		  nullptr },
	};
	static const struct ctl_table ns[] = {
		{ "n", &ktest_ns_value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
	};
	ktest_ns_root.lookup = ktest_ns_lookup;
	setup_sysctl_set(&ktest_ns_set, &ktest_ns_root, nullptr);
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct ctl_table_header *hg = register_sysctl("ktest_links", global);
	struct ctl_table_header *hn = __register_sysctl_table(&ktest_ns_set, "ktest_links", ns, 1);
	KTEST_ASSERT_TRUE(t, hg && hn);

	char buf[16];
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/ktest_links/n", buf, sizeof(buf)), 3);
	KTEST_EXPECT_STREQ(t, buf, "31\n");
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/ktest_links/g", buf, sizeof(buf)), 3);
	unregister_sysctl_table(hn);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/ktest_links/n", buf, sizeof(buf)),
			-ENOENT);
	retire_sysctl_set(&ktest_ns_set);
	unregister_sysctl_table(hg);
	mntput(mnt);
}
} // namespace

// The "sysctl." boot parameters, applied again here as start-up applies them after this
// stage; the boot checks give the command line.
KTEST_SUITE(sysctl_args, KTEST_LATE);

extern "C" int vm_swappiness;

namespace {

KTEST(sysctl_args, applied_from_command_line)
{
	int before = vm_swappiness;
	bool asked = strstr(saved_command_line, "sysctl.vm.swappiness=10") ||
		     strstr(saved_command_line, "sysctl/vm/swappiness=10");

	do_sysctl_args();
	KTEST_EXPECT_EQ(t, vm_swappiness, asked ? 10 : before);
	vm_swappiness = before;
	// An alias is a sysctl, not a word for the first program.
	for (const char *const *p = argv_init; *p; p++)
		KTEST_EXPECT_TRUE(t, !strstr(*p, "hung_task_panic"));
	for (const char *const *p = envp_init; *p; p++)
		KTEST_EXPECT_TRUE(t, !strstr(*p, "hung_task_panic"));
}

} // namespace

// The open-file counters: "file-nr" shows the count, 0 and the maximum and takes no writes;
// "file-max" and "nr_open" take values up to their bounds.
KTEST(sysctl, open_file_counters)
{
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	char nr[96], max[32], saved_max[32], saved_open[32];
	KTEST_ASSERT_TRUE(t, proc_fixture::read_file(mnt, "sys/fs/file-max", saved_max,
						     sizeof(saved_max)) > 0);
	KTEST_ASSERT_TRUE(t, proc_fixture::read_file(mnt, "sys/fs/nr_open", saved_open,
						     sizeof(saved_open)) > 0);
	KTEST_EXPECT_STREQ(t, saved_open, "1048576\n");
	KTEST_ASSERT_TRUE(t, proc_fixture::read_file(mnt, "sys/fs/file-nr", nr, sizeof(nr)) > 0);
	unsigned long count = 0, free_files = 1, limit = 0;
	char *p = nr;
	count = simple_strtoul(p, &p, 10);
	KTEST_EXPECT_EQ(t, *p, '\t');
	free_files = simple_strtoul(p + 1, &p, 10);
	KTEST_EXPECT_EQ(t, *p, '\t');
	limit = simple_strtoul(p + 1, &p, 10);
	KTEST_EXPECT_STREQ(t, p, "\n");
	// The count is the counter's approximate value: per-processor deltas below the batch
	// are not in it yet.
	KTEST_EXPECT_LE(t, count, limit);
	KTEST_EXPECT_EQ(t, free_files, 0UL);
	KTEST_EXPECT_EQ(t, limit, simple_strtoul(saved_max, nullptr, 10));
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/fs/file-nr", "1"), -EACCES);

	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/fs/file-max", "9223372036854775807"),
			(ssize_t)19);
	KTEST_EXPECT_EQ(t, get_max_files(), 9223372036854775807UL);
	proc_fixture::read_file(mnt, "sys/fs/file-max", max, sizeof(max));
	KTEST_EXPECT_STREQ(t, max, "9223372036854775807\n");
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/fs/nr_open", "64"), (ssize_t)2);
	KTEST_EXPECT_EQ(t, sysctl_nr_open, 64U);
	proc_fixture::write_file(mnt, "sys/fs/nr_open", saved_open);
	proc_fixture::write_file(mnt, "sys/fs/file-max", saved_max);
	KTEST_EXPECT_EQ(t, sysctl_nr_open, 1048576U);
	KTEST_EXPECT_EQ(t, get_max_files(), simple_strtoul(saved_max, nullptr, 10));
	mntput(mnt);
}

// Entries of the base tables: the id shown for an unmapped user or group, those whose owners
// keep only their setting so far (I/O delay, lock-chain depth, performance events, stall
// panics, SysRq, timestamp expiry), and the statistics refresh.
KTEST(sysctl, base_table_settings)
{
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	static const struct {
		const char *path;
		const char *initial; // the boot value, read back first
		const char *bad;     // refused with -EINVAL, value unchanged
		const char *good;    // taken and read back; the initial value is written back after
	} rows[] = {
		{ "sys/kernel/io_delay_type", "3\n", nullptr, "2\n" },
		{ "sys/kernel/overflowuid", "65534\n", "65536", "65535\n" },
		{ "sys/kernel/overflowgid", "65534\n", "-1", "0\n" },
		{ "sys/kernel/max_lock_depth", "1024\n", "x", "2048\n" },
		{ "sys/kernel/perf_event_paranoid", "2\n", "2x", "-1\n" },
		{ "sys/kernel/perf_event_mlock_kb", "516\n", "5k", "1024\n" },
		{ "sys/kernel/perf_event_max_sample_rate", "100000\n", "0", "100000\n" },
		{ "sys/kernel/perf_cpu_time_max_percent", "25\n", "101", "50\n" },
		{ "sys/kernel/perf_event_max_stack", "127\n", "655361", "655360\n" },
		{ "sys/kernel/perf_event_max_contexts_per_stack", "8\n", "1001", "1000\n" },
		{ "sys/kernel/panic_on_rcu_stall", "0\n", "2", "1\n" },
		{ "sys/kernel/max_rcu_stall_to_panic", "1\n", "0", "3\n" },
		{ "sys/kernel/sysrq", "0\n", "1a", "438\n" },
		{ "sys/vm/dirtytime_expire_seconds", "43200\n", "-1", "0\n" },
	};
	for (const auto &r : rows) {
		char buf[32], after[32];
		ssize_t n = proc_fixture::read_file(mnt, r.path, buf, sizeof(buf));
		if (n <= 0 || strcmp(buf, r.initial)) {
			ktest_fail(t, __FILE__, __LINE__, "%s reads %zd \"%s\"", r.path, n, buf);
			continue;
		}
		if (r.bad) {
			ssize_t w = proc_fixture::write_file(mnt, r.path, r.bad);
			proc_fixture::read_file(mnt, r.path, after, sizeof(after));
			if (w != -EINVAL || strcmp(after, r.initial))
				ktest_fail(t, __FILE__, __LINE__, "%s \"%s\": write %zd, reads \"%s\"",
					   r.path, r.bad, w, after);
		}
		ssize_t w = proc_fixture::write_file(mnt, r.path, r.good);
		proc_fixture::read_file(mnt, r.path, after, sizeof(after));
		if (w != (ssize_t)strlen(r.good) || strcmp(after, r.good))
			ktest_fail(t, __FILE__, __LINE__, "%s \"%s\": write %zd, reads \"%s\"", r.path,
				   r.good, w, after);
		proc_fixture::write_file(mnt, r.path, r.initial);
	}

	// The sample-rate limits follow the rate and the time share; with the share at 0 the
	// rate is not managed and a write of it is refused.
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/perf_event_max_sample_rate",
						    "50000"), 5);
	KTEST_EXPECT_EQ(t, max_samples_per_tick, 200);
	KTEST_EXPECT_EQ(t, perf_sample_period_ns, 20000ULL);
	KTEST_EXPECT_EQ(t, perf_sample_allowed_ns, 5000ULL);
	{
		log_watch log;
		KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/perf_cpu_time_max_percent",
							    "0"), 1);
		KTEST_EXPECT_EQ(t, log.count("perf: Dynamic interrupt throttling disabled"), 1);
	}
	KTEST_EXPECT_EQ(t, perf_sample_allowed_ns, 0ULL);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/perf_event_max_sample_rate",
						    "1000"), -EINVAL);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/perf_cpu_time_max_percent",
						    "25"), 2);
	KTEST_EXPECT_EQ(t, perf_sample_allowed_ns, 5000ULL);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/perf_event_max_sample_rate",
						    "100000"), 6);
	KTEST_EXPECT_EQ(t, max_samples_per_tick, 400);
	KTEST_EXPECT_EQ(t, perf_sample_allowed_ns, 2500ULL);

	// "stat_refresh": a write is consumed whole and names a global counter left negative (one
	// nothing else here moves); a read gives nothing.
	long v = atomic_long_read(&vm_node_stat[NR_VMSCAN_IMMEDIATE]);
	atomic_long_sub(v + 3, &vm_node_stat[NR_VMSCAN_IMMEDIATE]);
	{
		log_watch log;
		KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/vm/stat_refresh", "1\n"), 2);
		KTEST_EXPECT_EQ(t, log.count("vmstat_refresh: nr_vmscan_immediate_reclaim -3"), 1);
		KTEST_EXPECT_EQ(t, log.count("vmstat_refresh: nr_free_pages"), 0);
	}
	atomic_long_add(v + 3, &vm_node_stat[NR_VMSCAN_IMMEDIATE]);
	char buf[8];
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/vm/stat_refresh", buf, sizeof(buf)), 0);
	mntput(mnt);
}
