// Superblocks: sharing by key, one instance per type, device-number matching and
// retirement, the state flags and references through tear-down, the lock protocol's
// refusals, and the anonymous device numbers up to exhaustion.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "ktestfs.h"
#include "threads_fixture.h"
#include "../internal.h"
#include "security/tests/lsm_test_modules.h"
#include <orvex/bitops.h>
#include <orvex/idr.h>
#include <orvex/slab.h>
#include <orvex/shrinker.h>
#include <orvex/user_namespace.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>
#include <orvex/workqueue.h>

KTEST_SUITE(super, KTEST_LATE);

extern "C" {
extern spinlock_t sb_lock;
extern struct ida unnamed_dev_ida;
}

namespace {

using namespace ktestfs;

console_capture cap;

struct super_block *sb_of(struct fs_context *fc) { return fc->root->d_sb; }

// A dropped superblock is freed by a work item that a grace period's callback queues: wait
// for both before counting what it held.
void wait_for_super_frees()
{
	rcu_barrier();
	flush_workqueue(system_wq);
}

// One instance for every mount of the type.
int single_get_tree(struct fs_context *fc) { return get_tree_single(fc, fill_super); }

const struct fs_context_operations single_ops = {
	free_ctx, dup_ctx, parse_param, nullptr, single_get_tree, nullptr,
};

int single_init(struct fs_context *fc)
{
	int ret = init_fs_context(fc);
	fc->ops = &single_ops;
	return ret;
}

struct file_system_type single_type = {
	.name = "ktestsingle", .fs_flags = 0, .init_fs_context = single_init, .parameters = params,
	.mount = nullptr, .kill_sb = kill_sb, .owner = nullptr, .next = nullptr, .fs_supers = {},
};

// Instances keyed by a device number taken from the "key" option, as a device-backed type
// keys them; nothing is allocated for the number, so shutdown frees none.
struct block_device *fake_bdev = reinterpret_cast<struct block_device *>(0x1000);

int dev_get_tree(struct fs_context *fc)
{
	struct super_block *sb = sget_dev(fc, (dev_t)ctx_of(fc)->key);

	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!sb->s_root) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

void dev_kill_sb(struct super_block *sb)
{
	bool had_root = sb->s_root;

	st.kills++;
	sb->s_bdev = nullptr;
	kill_block_super(sb);
	if (had_root)
		st.supers--;
}

const struct fs_context_operations dev_ops = {
	free_ctx, dup_ctx, parse_param, nullptr, dev_get_tree, nullptr,
};

int dev_init(struct fs_context *fc)
{
	int ret = init_fs_context(fc);
	fc->ops = &dev_ops;
	return ret;
}

struct file_system_type dev_type = {
	.name = "ktestdev", .fs_flags = 0, .init_fs_context = dev_init, .parameters = params,
	.mount = nullptr, .kill_sb = dev_kill_sb, .owner = nullptr, .next = nullptr, .fs_supers = {},
};

struct fs_context *mount_type(struct file_system_type *fs, const char *options, int *err)
{
	struct fs_context *fc = fs_context_for_mount(fs, 0);
	char buf[64];

	if (IS_ERR(fc)) {
		*err = (int)PTR_ERR(fc);
		return nullptr;
	}
	strscpy(buf, options);
	*err = generic_parse_monolithic(fc, buf);
	if (!*err)
		*err = vfs_get_tree(fc);
	if (*err) {
		put_fs_context(fc);
		return nullptr;
	}
	up_write(&sb_of(fc)->s_umount);
	return fc;
}

void count_cb(struct super_block *, void *arg) { ++*static_cast<int *>(arg); }

} // namespace

KTEST(super, shared_by_key)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int supers = st.supers, fills = st.fills;
	int err;

	struct fs_context *a = mount("key=5", &err);
	struct fs_context *b = mount("key=5", &err);
	struct fs_context *c = mount("key=6", &err);
	struct fs_context *d = mount("", &err); // no key: a new instance every time
	struct fs_context *e = mount("", &err);
	KTEST_ASSERT_TRUE(t, a && b && c && d && e);
	KTEST_EXPECT_TRUE(t, sb_of(a) == sb_of(b));
	KTEST_EXPECT_TRUE(t, sb_of(a) != sb_of(c));
	KTEST_EXPECT_TRUE(t, sb_of(d) != sb_of(e));
	KTEST_EXPECT_EQ(t, st.fills, fills + 4);
	KTEST_EXPECT_EQ(t, atomic_read(&sb_of(a)->s_active), 2);
	KTEST_EXPECT_EQ(t, count_instances(&type), 4);
	KTEST_EXPECT_TRUE(t, sb_of(a)->s_fs_info == (void *)5UL);
	KTEST_EXPECT_STREQ(t, sb_of(a)->s_id, "ktestfs");
	// Anonymous numbers: major 0, distinct minors.
	KTEST_EXPECT_EQ(t, sb_of(a)->s_dev >> 20, 0u);
	KTEST_EXPECT_NE(t, sb_of(a)->s_dev, sb_of(c)->s_dev);
	KTEST_EXPECT_NE(t, sb_of(d)->s_dev, sb_of(e)->s_dev);

	int n = 0;
	iterate_supers_type(&type, count_cb, &n);
	KTEST_EXPECT_EQ(t, n, 4);

	// An exclusive request refuses to share.
	struct fs_context *x = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(x));
	x->exclusive = true;
	ctx_of(x)->key = 5;
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, vfs_get_tree(x), -EBUSY);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "ktestfs: reusing existing filesystem not allowed"));
	put_fs_context(x);

	put_fs_context(a);
	KTEST_EXPECT_EQ(t, count_instances(&type), 4); // b still holds it
	struct fs_context *rest[] = { b, c, d, e };
	for (struct fs_context *fc : rest)
		put_fs_context(fc);
	KTEST_EXPECT_EQ(t, count_instances(&type), 0);
	KTEST_EXPECT_EQ(t, st.supers, supers);
	wait_for_super_frees();
}

KTEST(super, single_fills_once)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	KTEST_ASSERT_EQ(t, register_filesystem(&single_type), 0);
	int fills = st.fills, err;

	struct fs_context *a = mount_type(&single_type, "", &err);
	struct fs_context *b = mount_type(&single_type, "size=9", &err);
	KTEST_ASSERT_TRUE(t, a && b);
	KTEST_EXPECT_TRUE(t, sb_of(a) == sb_of(b));
	KTEST_EXPECT_EQ(t, st.fills, fills + 1);
	put_fs_context(a);
	put_fs_context(b);
	KTEST_EXPECT_EQ(t, count_instances(&single_type), 0);
	unregister_filesystem(&single_type);
	wait_for_super_frees();
}

KTEST(super, retired_never_matched)
{
	KTEST_ASSERT_EQ(t, register_filesystem(&dev_type), 0);
	int err;

	struct fs_context *a = mount_type(&dev_type, "key=0x800001", &err);
	struct fs_context *b = mount_type(&dev_type, "key=0x800001", &err);
	KTEST_ASSERT_TRUE(t, a && b);
	KTEST_EXPECT_TRUE(t, sb_of(a) == sb_of(b));
	KTEST_EXPECT_EQ(t, sb_of(a)->s_dev, 0x800001u);

	// The live superblock of that number, locked as asked; none for another number.
	struct super_block *found = user_get_super(0x800001, false);
	KTEST_EXPECT_TRUE(t, found == sb_of(a));
	if (found)
		drop_super(found);
	KTEST_EXPECT_TRUE(t, user_get_super(0x800002, true) == nullptr);

	sb_of(a)->s_bdev = fake_bdev;
	retire_super(sb_of(a));
	KTEST_EXPECT_TRUE(t, sb_of(a)->s_iflags & SB_I_RETIRED);
	struct fs_context *c = mount_type(&dev_type, "key=0x800001", &err);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	KTEST_EXPECT_TRUE(t, sb_of(c) != sb_of(a));
	KTEST_EXPECT_EQ(t, count_instances(&dev_type), 2);

	put_fs_context(a);
	put_fs_context(b);
	put_fs_context(c);
	KTEST_EXPECT_EQ(t, count_instances(&dev_type), 0);
	unregister_filesystem(&dev_type);
	wait_for_super_frees();
}

// A superblock goes from visible and unborn to born, then dying and dead; lockers refuse it
// in the states where it may not be used, and its memory stays until the last passive
// reference goes.
KTEST(super, states_and_references)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);

	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	struct super_block *sb = sget_fc(fc, nullptr, set_anon_super_fc);
	KTEST_ASSERT_TRUE(t, !IS_ERR(sb));
	KTEST_EXPECT_EQ(t, sb->s_count, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	KTEST_EXPECT_TRUE(t, sb->s_user_ns == &init_user_ns);
	KTEST_EXPECT_EQ(t, sb->s_maxbytes, 2147483647);
	KTEST_EXPECT_EQ(t, sb->s_time_gran, 1000000000u);
	KTEST_EXPECT_FALSE(t, sb->s_flags & SB_BORN);
	// Held for writing by the builder; a shared try fails while it is unborn.
	KTEST_EXPECT_FALSE(t, down_read_trylock(&sb->s_umount));
	KTEST_EXPECT_EQ(t, fill_super(sb, fc), 0);
	up_write(&sb->s_umount);
	KTEST_EXPECT_FALSE(t, super_trylock_shared(sb));
	down_write(&sb->s_umount);
	sb->s_flags |= SB_ACTIVE;
	fc->root = dget(sb->s_root);

	// Born: usable.
	KTEST_EXPECT_EQ(t, vfs_get_tree(fc), -EBUSY); // a root is already set
	super_wake(sb, SB_BORN);
	up_write(&sb->s_umount);
	KTEST_EXPECT_TRUE(t, super_trylock_shared(sb));
	up_read(&sb->s_umount);
	dev_t dev = sb->s_dev;

	// A passive reference keeps the memory through the kill.
	spin_lock(&sb_lock);
	sb->s_count++;
	spin_unlock(&sb_lock);
	put_fs_context(fc);
	KTEST_EXPECT_TRUE(t, sb->s_flags & SB_DYING);
	KTEST_EXPECT_TRUE(t, sb->s_flags & SB_DEAD);
	KTEST_EXPECT_TRUE(t, hlist_unhashed(&sb->s_instances));
	KTEST_EXPECT_FALSE(t, list_empty(&sb->s_list));
	KTEST_EXPECT_FALSE(t, super_trylock_shared(sb));
	// The dying superblock is found by number but refused.
	KTEST_EXPECT_TRUE(t, user_get_super(dev, false) == nullptr);
	int n = 0;
	iterate_supers_type(&type, count_cb, &n);
	KTEST_EXPECT_EQ(t, n, 0);
	put_super(sb);
	wait_for_super_frees();
}

KTEST(super, anon_numbers_until_exhaustion)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	// The internal mounts made at start-up hold a few low numbers: remember which numbers
	// this test takes, and give back only those.
	unsigned long *mine = (unsigned long *)kvzalloc(0x100000 / 8, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, mine != nullptr);

	// Take all but the last number.
	dev_t dev = 0;
	int taken = 0;
	for (unsigned int i = 1; i < 0xfffff; i++) {
		if (get_anon_bdev(&dev) != 0)
			break;
		__set_bit(dev, mine);
		taken++;
		if (dev == 0xffffe)
			break;
	}
	// The start-up mounts (the pseudo filesystems, the root, devtmpfs, shared memory)
	// hold a few dozen numbers at most.
	KTEST_EXPECT_TRUE(t, taken > 0xfff00);
	KTEST_EXPECT_EQ(t, dev, 0xffffeu);

	// The 1048575th superblock succeeds with the last number; the next gets -EMFILE and
	// leaves nothing behind. (Only when every other number is taken; the numbers taken
	// are given back in any case, or every later mount would fail.)
	int err, supers = st.supers, contexts = st.contexts;
	struct fs_context *last = dev == 0xffffe ? mount("", &err) : nullptr;
	KTEST_EXPECT_TRUE(t, last != nullptr);
	if (last) {
		KTEST_EXPECT_EQ(t, sb_of(last)->s_dev, 0xfffffu);
		KTEST_EXPECT_TRUE(t, mount("", &err) == nullptr);
		KTEST_EXPECT_EQ(t, err, -EMFILE);
		KTEST_EXPECT_EQ(t, get_anon_bdev(&dev), -EMFILE);
		KTEST_EXPECT_EQ(t, count_instances(&type), 1);
		KTEST_EXPECT_EQ(t, st.contexts, contexts + 1);
		put_fs_context(last);
		KTEST_EXPECT_EQ(t, st.supers, supers);
	}

	dev_t lowest = 0;
	for (unsigned int i = 1; i <= 0xffffe; i++) {
		if (!test_bit(i, mine))
			continue;
		free_anon_bdev(i);
		if (!lowest)
			lowest = i;
	}
	kvfree(mine);
	// The lowest free number comes first again.
	KTEST_EXPECT_EQ(t, get_anon_bdev(&dev), 0);
	KTEST_EXPECT_EQ(t, dev, lowest);
	free_anon_bdev(dev);
	wait_for_super_frees();
}

KTEST(super, user_namespace_rules)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	static struct user_namespace child = {};
	child.uid_map = init_user_ns.uid_map;
	child.gid_map = init_user_ns.gid_map;
	child.parent = &init_user_ns;
	child.level = 1;
	atomic_set(&child.ns_count, 1);

	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(&child);
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, vfs_get_tree(fc), -EPERM);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "ktestfs: VFS: Mounting from non-initial user namespace is not allowed"));

	// Allowed for the type: the superblock belongs to the namespace and gets no devices.
	type.fs_flags = FS_USERNS_MOUNT;
	KTEST_EXPECT_EQ(t, vfs_get_tree(fc), 0);
	struct super_block *sb = sb_of(fc);
	KTEST_EXPECT_TRUE(t, sb->s_user_ns == &child);
	KTEST_EXPECT_TRUE(t, sb->s_iflags & SB_I_NODEV);
	up_write(&sb->s_umount);
	put_fs_context(fc);
	type.fs_flags = 0;
	wait_for_super_frees();
	KTEST_EXPECT_EQ(t, atomic_read(&child.ns_count), 1);
}

namespace {

unsigned long asked; // the last request handed to the filesystem's own cache

long cached_objects(struct super_block *, struct shrink_control *) { return 250; }
long free_cached(struct super_block *, struct shrink_control *sc)
{
	asked = sc->nr_to_scan;
	return (long)sc->nr_to_scan;
}

// ktestfs's table with the cached-object counts added: its inodes still come from and go
// back to ktestfs's own allocator.
const struct super_operations cache_sops = [] {
	struct super_operations o = sops;
	o.nr_cached_objects = cached_objects;
	o.free_cached_objects = free_cached;
	return o;
}();

} // namespace

// Reclaim's count and scan of a superblock: nothing before it is born, counts scaled by the
// cache pressure, the request split by share, and no scan when file-system calls are not
// allowed or the lock is held.
KTEST(super, shrinker_count_and_scan)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);

	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	struct super_block *sb = sget_fc(fc, nullptr, set_anon_super_fc);
	KTEST_ASSERT_TRUE(t, !IS_ERR(sb));
	struct shrinker *s = sb->s_shrink;
	KTEST_ASSERT_TRUE(t, s != nullptr);
	KTEST_EXPECT_EQ(t, s->batch, 1024);
	// Group awareness is dropped while memory control groups are off.
	KTEST_EXPECT_EQ(t, s->flags & ~SHRINKER_REGISTERED, SHRINKER_NUMA_AWARE | SHRINKER_ALLOCATED);
	struct shrink_control sc = { GFP_KERNEL, 0, 100, 0, nullptr };

	// Unborn: nothing to count.
	KTEST_EXPECT_EQ(t, s->count_objects(s, &sc), 0u);
	KTEST_ASSERT_EQ(t, fill_super(sb, fc), 0);
	// After the fill, which installs ktestfs's own table.
	sb->s_op = &cache_sops;
	sb->s_flags |= SB_ACTIVE;
	fc->root = dget(sb->s_root);
	super_wake(sb, SB_BORN);

	struct {
		int pressure;
		unsigned long count;
	} rows[] = { { 100, 250 }, { 150, 375 }, { 0, 0 }, { 33, 82 } };
	for (auto &r : rows) {
		sysctl_vfs_cache_pressure = r.pressure;
		KTEST_EXPECT_EQ(t, s->count_objects(s, &sc), r.count);
	}
	sysctl_vfs_cache_pressure = 100;

	// Held for writing: no scan.
	KTEST_EXPECT_EQ(t, s->scan_objects(s, &sc), SHRINK_STOP);
	up_write(&sb->s_umount);
	// 100 split by 0 dentries, 0 inodes and 250 objects of 251: 99, asked as 100.
	asked = 0;
	KTEST_EXPECT_EQ(t, s->scan_objects(s, &sc), 100u);
	KTEST_EXPECT_EQ(t, asked, 100u);
	sc.nr_to_scan = 1000;
	KTEST_EXPECT_EQ(t, s->scan_objects(s, &sc), 997u); // 750 + 246, asked one more
	sc.gfp_mask = GFP_NOWAIT;
	KTEST_EXPECT_EQ(t, s->scan_objects(s, &sc), SHRINK_STOP);
	put_fs_context(fc);
	wait_for_super_frees();
}

// The block-device forms before any block device exists: every name fails to resolve, with
// the lookup message unless asked to be quiet, and a device number cannot be opened.
KTEST(super, block_device_forms)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int contexts = st.contexts;

	struct {
		const char *source;
		unsigned int flags;
		int ret;
		const char *msg;
	} rows[] = {
		{ nullptr, 0, -EINVAL, "e No source specified\n" },
		{ "/dev/sda", 0, -ENOENT, "e /dev/sda: Can't lookup blockdev\n" },
		{ "/dev/sda", GET_TREE_BDEV_QUIET_LOOKUP, -ENOENT, nullptr },
	};
	for (auto &r : rows) {
		struct fs_context *fc = fs_context_for_mount(&type, 0);
		KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
		struct fc_log *log = attach_log(fc);
		KTEST_ASSERT_TRUE(t, log != nullptr);
		if (r.source)
			KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", r.source, strlen(r.source)), 0);
		KTEST_EXPECT_EQ(t, get_tree_bdev_flags(fc, fill_super, r.flags), r.ret);
		KTEST_EXPECT_TRUE(t, fc->root == nullptr);
		if (r.msg) {
			KTEST_EXPECT_EQ(t, (int)(u8)(log->head - log->tail), 1);
			KTEST_EXPECT_STREQ(t, log->buffer[log->tail % FC_LOG_SLOTS], r.msg);
		} else {
			KTEST_EXPECT_EQ(t, log->head, log->tail);
		}
		put_fs_context(fc);
	}
	KTEST_EXPECT_EQ(t, count_instances(&type), 0);
	KTEST_EXPECT_EQ(t, st.contexts, contexts);

	// Opening the device of a visible superblock fails, and the failure is logged.
	struct fs_context *fc = fs_context_for_mount(&dev_type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "dev0", 4), 0);
	struct fc_log *log = attach_log(fc);
	KTEST_ASSERT_TRUE(t, log != nullptr);
	struct super_block *sb = sget_dev(fc, 0x800003);
	KTEST_ASSERT_TRUE(t, !IS_ERR(sb));
	KTEST_EXPECT_EQ(t, setup_bdev_super(sb, 0, fc), -ENXIO);
	KTEST_EXPECT_STREQ(t, log->buffer[log->tail % FC_LOG_SLOTS], "e dev0: Can't open blockdev\n");
	KTEST_EXPECT_TRUE(t, sb->s_bdev == nullptr);
	deactivate_locked_super(sb);
	KTEST_EXPECT_EQ(t, count_instances(&dev_type), 0);
	put_fs_context(fc);

	// The legacy form refuses an empty name before any search.
	KTEST_EXPECT_TRUE(t, mount_bdev(&type, 0, "", nullptr, legacy_fill) == ERR_PTR(-EINVAL));
	wait_for_super_frees();
}

// Private backing devices and the direct-I/O completion queue need the writeback machinery
// and worker threads: until they exist both are refused, and the superblock keeps the shared
// no-op device.
KTEST(super, private_bdi_refused_and_dio_queue_made_once)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int err;
	struct fs_context *fc = mount("", &err);
	KTEST_ASSERT_TRUE(t, fc != nullptr);
	struct super_block *sb = sb_of(fc);
	struct backing_dev_info *bdi = sb->s_bdi;

	KTEST_EXPECT_EQ(t, super_setup_bdi(sb), -ENOMEM);
	KTEST_EXPECT_TRUE(t, sb->s_bdi == bdi);
	KTEST_EXPECT_FALSE(t, sb->s_iflags & SB_I_PERSB_BDI);
	// The direct-I/O completion queue is made once; a second call keeps the first.
	KTEST_EXPECT_EQ(t, sb_init_dio_done_wq(sb), 0);
	struct workqueue_struct *wq = sb->s_dio_done_wq;
	KTEST_EXPECT_TRUE(t, wq != nullptr);
	KTEST_EXPECT_EQ(t, sb_init_dio_done_wq(sb), 0);
	KTEST_EXPECT_TRUE(t, sb->s_dio_done_wq == wq);
	put_fs_context(fc);
	wait_for_super_frees();
}

namespace {

struct super_block *rival;  // the instance another mounter publishes during the search
int test_calls;

// No match on the first search; by the second the rival has appeared.
int late_match(struct super_block *sb, struct fs_context *)
{
	test_calls++;
	return test_calls > 1 && sb == rival;
}

int set_fails(struct super_block *, struct fs_context *) { return -ENOSPC; }

int count_all_supers(void)
{
	int n = 0;
	struct super_block *sb;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list)
		n++;
	spin_unlock(&sb_lock);
	return n;
}

} // namespace

// The mounter that loses the search frees its private superblock without publishing it, and
// a failing set leaves nothing visible and keeps the proposed private data with the context.
KTEST(super, loser_and_failed_set_unpublished)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int err;
	struct fs_context *a = mount("", &err);
	KTEST_ASSERT_TRUE(t, a != nullptr);
	rival = sb_of(a);
	int all = count_all_supers();

	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	test_calls = 0;
	struct super_block *sb = sget_fc(fc, late_match, set_anon_super_fc);
	KTEST_ASSERT_TRUE(t, !IS_ERR(sb));
	KTEST_EXPECT_TRUE(t, sb == rival);
	KTEST_EXPECT_EQ(t, test_calls, 2);
	KTEST_EXPECT_EQ(t, count_all_supers(), all);
	KTEST_EXPECT_EQ(t, count_instances(&type), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
	deactivate_locked_super(sb);

	fc->s_fs_info = (void *)0x1234;
	sb = sget_fc(fc, nullptr, set_fails);
	KTEST_EXPECT_TRUE(t, sb == ERR_PTR(-ENOSPC));
	KTEST_EXPECT_TRUE(t, fc->s_fs_info == (void *)0x1234);
	KTEST_EXPECT_EQ(t, count_all_supers(), all);
	fc->s_fs_info = nullptr;
	put_fs_context(fc);
	put_fs_context(a);
	KTEST_EXPECT_EQ(t, count_instances(&type), 0);
	wait_for_super_frees();
}

namespace {

// Mounters of one key running at once, and a task taking s_umount of a superblock that is
// still being filled.
struct mount_race {
	struct fs_context *fc[2];
	int err[2];
	struct super_block *sb; // the one being filled, for the locker
	bool locked;		// what super_lock_shared answered
	bool born_when_locked;
	atomic_t arrived;
};

struct race_arg {
	struct mount_race *race;
	int idx;
};

int race_mounter(void *data)
{
	auto *a = static_cast<struct race_arg *>(data);
	atomic_inc(&a->race->arrived);
	a->race->fc[a->idx] = mount("key=4711", &a->race->err[a->idx]);
	return 0;
}

int race_locker(void *data)
{
	auto *r = static_cast<struct mount_race *>(data);
	atomic_inc(&r->arrived);
	struct super_block *sb = user_get_super(r->sb->s_dev, false);
	r->locked = sb == r->sb;
	r->born_when_locked = sb && (sb->s_flags & SB_BORN);
	if (sb)
		drop_super(sb);
	return 0;
}

// The superblock of ktestfs whose filling is held at the gate.
struct super_block *filling_super()
{
	struct super_block *sb, *found = nullptr;
	spin_guard guard(&sb_lock);
	hlist_for_each_entry(sb, &type.fs_supers, s_instances) {
		if (!(sb->s_flags & SB_BORN))
			found = sb;
	}
	return found;
}

} // namespace

// Two mounters of one key at once get one superblock, filled once; a task asking for
// s_umount of it meanwhile sleeps until it is born.
KTEST(super, concurrent_mounts_share_one)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int all = count_all_supers(), fills = st.fills;
	static struct mount_race r;
	static struct race_arg args[2];
	static vfs_threads::worker w[3];
	static struct completion gate;
	memset(&r, 0, sizeof(r));
	init_completion(&gate);
	atomic_set(&st.filling, 0);
	st.fill_gate = &gate;
	for (int i = 0; i < 2; i++) {
		args[i] = { &r, i };
		vfs_threads::setup(&w[i], race_mounter, &args[i]);
	}
	KTEST_ASSERT_TRUE(t, vfs_threads::start(w, 2));
	// One of them is filling; the other waits for the superblock to be born.
	while (!atomic_read(&st.filling))
		schedule();
	r.sb = filling_super();
	KTEST_EXPECT_TRUE(t, r.sb != nullptr);
	if (r.sb) {
		vfs_threads::setup(&w[2], race_locker, &r);
		KTEST_EXPECT_TRUE(t, vfs_threads::start(&w[2], 1));
		vfs_threads::wait_until_asleep(w[2].task, &r.arrived, 3);
		KTEST_EXPECT_FALSE(t, completion_done(&w[2].done));
	}
	st.fill_gate = nullptr;
	complete_all(&gate);
	vfs_threads::finish(w, r.sb ? 3 : 2);
	KTEST_ASSERT_TRUE(t, r.fc[0] && r.fc[1]);
	KTEST_EXPECT_EQ(t, r.err[0], 0);
	KTEST_EXPECT_TRUE(t, sb_of(r.fc[0]) == sb_of(r.fc[1]));
	KTEST_EXPECT_TRUE(t, sb_of(r.fc[0]) == r.sb);
	KTEST_EXPECT_EQ(t, st.fills, fills + 1);
	KTEST_EXPECT_EQ(t, count_instances(&type), 1);
	KTEST_EXPECT_EQ(t, count_all_supers(), all + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&r.sb->s_active), 2);
	KTEST_EXPECT_TRUE(t, r.locked && r.born_when_locked);
	put_fs_context(r.fc[0]);
	put_fs_context(r.fc[1]);
	KTEST_EXPECT_EQ(t, count_instances(&type), 0);
	wait_for_super_frees();
	KTEST_EXPECT_EQ(t, count_all_supers(), all);
}

// A superblock's security data: the module's allocation hook runs as the superblock is
// made and its free hook as it goes; a refusal leaves no superblock and frees what the
// module was given.
KTEST(super, security_data_follows_the_superblock)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int all = count_all_supers();
	int err;
	{
		lsm_test_armed armed;
		struct fs_context *fc = mount("key=77", &err);
		KTEST_ASSERT_TRUE(t, fc != nullptr);
		KTEST_EXPECT_GE(t, lsm_test.mod[0].calls[LT_SB_ALLOC], 1);
		int freed_while_mounted = lsm_test.mod[0].calls[LT_SB_FREE];
		put_fs_context(fc);
		wait_for_super_frees();
		KTEST_EXPECT_GT(t, lsm_test.mod[0].calls[LT_SB_FREE], freed_while_mounted);
	}
	{
		lsm_test_armed armed;
		lsm_test.mod[0].rc[LT_SB_ALLOC] = -EACCES;
		struct fs_context *fc = fs_context_for_mount(&type, 0);
		KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
		ctx_of(fc)->key = 78;
		KTEST_EXPECT_EQ(t, vfs_get_tree(fc), -ENOMEM);
		KTEST_EXPECT_GE(t, lsm_test.mod[0].calls[LT_SB_ALLOC], 1);
		KTEST_EXPECT_GE(t, lsm_test.mod[0].calls[LT_SB_FREE], 1);
		KTEST_EXPECT_EQ(t, count_instances(&type), 0);
		put_fs_context(fc);
	}
	wait_for_super_frees();
	KTEST_EXPECT_EQ(t, count_all_supers(), all);
}
