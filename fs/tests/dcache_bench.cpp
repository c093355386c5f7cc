// Cost of the cached paths of the dentry and inode caches, in time-stamp counter cycles: a
// dentry-hash hit, the name hash of a 16-byte name beside a bare 16-byte compare, an inode
// hash hit, and a reference taken and dropped.
#include "../../testing/ktest/ktest.h"
#include "vfs_fixture.h"
#include <orvex/string.h>

KBENCH_SUITE(dcache_bench, KTEST_LATE);

namespace {

using namespace vfs_fixture;

constexpr unsigned int ROUNDS = 20000;

} // namespace

KTEST(dcache_bench, cached_paths)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	struct dentry *d = make_entry(m.root, "bench-entry", 10);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	struct qstr q = qname(m.root, "bench-entry");
	int misses = 0;

	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct dentry *hit = d_lookup(m.root, &q);
		misses += hit != d;
		dput(hit);
	}
	ktest_bench_report(t, "d_lookup_hit", (ktest_cycles() - start) / ROUNDS, "cycles");

	static const char name16[17] = "0123456789abcdef";
	static char other16[17] = "0123456789abcdeg";
	unsigned int sink = 0;
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		sink += full_name_hash(m.root, name16, 16);
	ktest_bench_report(t, "full_name_hash_16", (ktest_cycles() - start) / ROUNDS, "cycles");
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		sink += (unsigned int)memcmp(name16, other16, 16);
		asm volatile("" : : "r"(other16) : "memory");
	}
	ktest_bench_report(t, "memcmp_16", (ktest_cycles() - start) / ROUNDS, "cycles");

	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct inode *inode = iget_locked(m.sb, 10);
		misses += inode != d->d_inode;
		iput(inode);
	}
	ktest_bench_report(t, "iget_locked_hit", (ktest_cycles() - start) / ROUNDS, "cycles");

	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		dput(dget(d));
	ktest_bench_report(t, "dget_dput", (ktest_cycles() - start) / ROUNDS, "cycles");

	KTEST_EXPECT_EQ(t, misses, 0);
	asm volatile("" : : "r"(sink)); // keeps the loops' results alive
	dput(d);
}
