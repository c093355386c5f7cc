// Cost of the cached path walk, in time-stamp counter cycles: a five-component name walked
// under RCU, the same walk with references from the start, five cached dentry-hash hits
// beside them, and one mode-bit permission check.
#include "mount_fixture.h"
#include <orvex/errno.h>

KBENCH_SUITE(path_walk_bench, KTEST_LATE);

namespace {

using namespace mount_fixture;

constexpr unsigned int ROUNDS = 5000;

} // namespace

// A first component that cannot be checked under RCU: the walk takes references there and
// walks the rest in the referenced mode.
int refuse_rcu(struct dentry *, unsigned int flags) { return (flags & LOOKUP_RCU_WALK) ? -ECHILD : 1; }
const struct dentry_operations refuse_rcu_ops = { refuse_rcu, nullptr, nullptr, nullptr, nullptr,
						  nullptr, nullptr, nullptr, nullptr, nullptr };

// Five components under top: top/b/c/d/e; the last entry, or null.
struct dentry *chain(struct dentry *top, struct dentry **out)
{
	static const char *const names[] = { "b", "c", "d", "e" };
	out[0] = top;
	for (int i = 0; i < 4 && out[i]; i++)
		out[i + 1] = add(out[i], names[i], i == 3 ? S_IFREG | 0644 : S_IFDIR | 0755);
	return out[4];
}

KTEST(path_walk_bench, cached_walk)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct dentry *fast[5] = {}, *slow[5] = {};
	struct dentry *r = d_alloc_name(tr.r, "r");
	KTEST_ASSERT_TRUE(t, r != nullptr);
	d_set_d_op(r, &refuse_rcu_ops);
	d_add(r, make_inode(tr.root->mnt.mnt_sb, S_IFDIR | 0755));
	dput(r);
	struct dentry *fast_end = chain(add(tr.r, "q", S_IFDIR | 0755), fast);
	struct dentry *slow_end = chain(r, slow);
	KTEST_ASSERT_TRUE(t, fast_end && slow_end);
	struct path root = tr.root_path(), p;
	int errors = 0;

	static const char *const names[] = { "q/b/c/d/e", "r/b/c/d/e" };
	static const char *const labels[] = { "walk_rcu_5", "walk_ref_5" };
	struct dentry *const ends[] = { fast_end, slow_end };
	for (int m = 0; m < 2; m++) {
		struct filename *name = getname_kernel(names[m]);
		KTEST_ASSERT_TRUE(t, !IS_ERR(name));
		u64 start = ktest_cycles();
		for (unsigned int i = 0; i < ROUNDS; i++) {
			int err = filename_lookup(AT_FDCWD, name, 0, &p, &root);
			errors += err != 0 || p.dentry != ends[m];
			if (!err)
				path_put(&p);
		}
		ktest_bench_report(t, labels[m], (ktest_cycles() - start) / ROUNDS, "cycles");
		putname(name);
	}

	struct qstr q[4] = {};
	for (int i = 0; i < 4; i++) {
		q[i].name = fast[i + 1]->d_name.name;
		q[i].hash_len = hashlen_string(fast[i], (const char *)fast[i + 1]->d_name.name);
	}
	struct qstr top = {};
	top.name = fast[0]->d_name.name;
	top.hash_len = hashlen_string(tr.r, "q");
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct dentry *hit = d_lookup(tr.r, &top);
		errors += hit != fast[0];
		dput(hit);
		for (int c = 0; c < 4; c++) {
			hit = d_lookup(fast[c], &q[c]);
			errors += hit != fast[c + 1];
			dput(hit);
		}
	}
	ktest_bench_report(t, "d_lookup_hit_5", (ktest_cycles() - start) / ROUNDS, "cycles");

	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		errors += generic_permission(&nop_mnt_idmap, fast_end->d_inode, MAY_READ) != 0;
	ktest_bench_report(t, "generic_permission", (ktest_cycles() - start) / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, errors, 0);
}
