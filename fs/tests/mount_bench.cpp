// Cost of the notification fast path, of mounting and unmounting a ramfs, and of naming a
// deep path, in time-stamp counter cycles.
#include "ns_fixture.h"
#include <orvex/fsnotify_backend.h>
#include <orvex/mount.h>

KBENCH_SUITE(mount_bench, KTEST_LATE);

namespace {

using namespace ns_fixture;

constexpr unsigned int ROUNDS = 2000;

noinline int empty_call(u32 mask, const void *data, int type, struct inode *dir,
					 const struct qstr *name, struct inode *inode, u32 cookie)
{
	asm volatile("" ::"r"(mask), "r"(data), "r"(type), "r"(dir), "r"(name), "r"(inode), "r"(cookie));
	return 0;
}

void bench_body(struct ktest *t, struct world &w)
{
	struct dentry *f = make(w.r(), "f", S_IFREG | 0644);
	KTEST_ASSERT_TRUE(t, f != nullptr);
	struct inode *inode = f->d_inode;

	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		fsnotify(FS_ACCESS, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
	ktest_bench_report(t, "fsnotify_unwatched", (ktest_cycles() - start) / ROUNDS, "cycles");
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		empty_call(FS_ACCESS, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
	ktest_bench_report(t, "empty_call", (ktest_cycles() - start) / ROUNDS, "cycles");

	KTEST_ASSERT_TRUE(t, make(w.r(), "m", S_IFDIR | 0755) != nullptr);
	int failures = 0;
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS / 10; i++) {
		failures += do_mount("none", "/m", "ramfs", 0, nullptr) != 0;
		struct mount *m = mount_of("/m");
		struct path p = { mntget(&m->mnt), dget(m->mnt.mnt_root) };
		failures += path_umount(&p, 0) != 0;
	}
	ktest_bench_report(t, "ramfs_mount_umount", (ktest_cycles() - start) / (ROUNDS / 10), "cycles");
	KTEST_EXPECT_EQ(t, failures, 0);

	struct dentry *d = w.r();
	char name[4] = "d0";
	for (int i = 0; i < 10 && d; i++) {
		name[1] = (char)('0' + i);
		d = make(d, name, S_IFDIR | 0755);
	}
	KTEST_ASSERT_TRUE(t, d != nullptr);
	struct path p = { w.scratch.mnt, d };
	static char buf[256];
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		failures += IS_ERR(d_path(&p, buf, sizeof(buf)));
	ktest_bench_report(t, "d_path_10", (ktest_cycles() - start) / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, failures, 0);
}

} // namespace

KTEST(mount_bench, paths) { run(t, bench_body); }
