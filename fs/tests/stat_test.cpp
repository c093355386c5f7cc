// The stat family: statx's request checks and masks, readlink's buffer rules, the compatible
// and old records' overflow rules on kstat tables, and the old call's warning limit.
#include "../../testing/ktest/ktest.h"
#include "lib/tests/log_watch.h"
#include "names_fixture.h"
#include <orvex/errno.h>
#include <orvex/string.h>

KTEST_SUITE(stat, KTEST_LATE);

namespace {

using namespace names_fixture;

long do_statx_call(names_world &nw, const char *p, unsigned long flags, unsigned long mask)
{
	return nw.call(NR_statx, (unsigned long)AT_FDCWD, nw.name(p), flags, mask, nw.ubuf());
}

const struct statx *sx(names_world &nw) { return (const struct statx *)nw.kubuf(); }

} // namespace

KTEST(stat, statx_requests)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_EXPECT_EQ(t, do_statx_call(nw, "k/f", 0, 0x80000000UL | STATX_BASIC_STATS), -EINVAL);
	KTEST_EXPECT_EQ(t, do_statx_call(nw, "k/f", 0x6000, STATX_BASIC_STATS), -EINVAL);
	KTEST_EXPECT_EQ(t, do_statx_call(nw, "k/f", 0x1, STATX_BASIC_STATS), -EINVAL);
	KTEST_EXPECT_EQ(t, do_statx_call(nw, "k/f", 0, STATX_BASIC_STATS | STATX_CHANGE_COOKIE), 0);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_mask & STATX_CHANGE_COOKIE, 0u);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_mask & STATX_BASIC_STATS, STATX_BASIC_STATS);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_mode, S_IFREG | 0644);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_ino, nw.inode_of("k/f")->i_ino);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_attributes_mask & (STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX | STATX_ATTR_MOUNT_ROOT),
			STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX | STATX_ATTR_MOUNT_ROOT);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_attributes & STATX_ATTR_MOUNT_ROOT, 0u);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_mask & STATX_MNT_ID, STATX_MNT_ID);
	KTEST_EXPECT_EQ(t, do_statx_call(nw, "k", 0, STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE), 0);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_attributes & STATX_ATTR_MOUNT_ROOT, STATX_ATTR_MOUNT_ROOT);
	KTEST_EXPECT_EQ(t, sx(nw)->stx_mnt_id, nw.k->mnt_id_unique);
	// No access time where the filesystem keeps none.
	struct super_block *sb = nw.k->mnt.mnt_sb;
	sb->s_flags |= SB_NOATIME;
	KTEST_EXPECT_EQ(t, do_statx_call(nw, "k/f", 0, STATX_BASIC_STATS), 0);
	sb->s_flags &= ~SB_NOATIME;
	KTEST_EXPECT_EQ(t, sx(nw)->stx_mask & 0x20, 0u);
	// The 64-bit record of the same file.
	KTEST_EXPECT_EQ(t, nw.call(NR_newstat, nw.name("k/f"), nw.ubuf()), 0);
	auto *st = (const struct orvex_stat *)nw.kubuf();
	KTEST_EXPECT_EQ(t, st->st_mode, S_IFREG | 0644u);
	KTEST_EXPECT_EQ(t, st->st_nlink, 1u);
}

KTEST(stat, readlink_buffers)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_ASSERT_EQ(t, nw.call(NR_symlink, nw.name("abcdef"), nw.name("k/s")), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_readlink, nw.name("k/s"), nw.ubuf(), 0), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_readlink, nw.name("k/none"), nw.ubuf(), 0), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_readlink, nw.name("k/f"), nw.ubuf(), 16), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_readlink, nw.name(""), nw.ubuf(), 16), -ENOENT);
	memset(nw.kubuf(), 'X', 16);
	KTEST_EXPECT_EQ(t, nw.call(NR_readlink, nw.name("k/s"), nw.ubuf(), 3), 3);
	KTEST_EXPECT_EQ(t, memcmp(nw.kubuf(), "abcX", 4), 0); // no NUL
	KTEST_EXPECT_EQ(t, nw.call(NR_readlink, nw.name("k/s"), nw.ubuf(), 16), 6);
	KTEST_EXPECT_EQ(t, memcmp(nw.kubuf(), "abcdefX", 7), 0);
}

// The narrow records refuse what they cannot hold and show 16-bit overflow ids.
KTEST(stat, narrow_records)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	static const struct {
		u64 ino;
		unsigned int nlink;
		loff_t size;
		u32 uid;
		int compat, old;
		u16 shown_uid;
	} rows[] = {
		{ 5, 1, 100, 0, 0, 0, 0 },
		{ 5, 1, 1LL << 31, 0, -EOVERFLOW, 0, 0 },
		{ 1ULL << 32, 1, 100, 0, -EOVERFLOW, -EOVERFLOW, 0 },
		{ 70000, 1, 100, 0, 0, -EOVERFLOW, 0 },
		{ 5, 70000, 100, 0, -EOVERFLOW, -EOVERFLOW, 0 },
		{ 5, 1, 100, 70000, 0, 0, 65534 },
		{ 5, 1, 100, 65535, 0, 0, 65535 },
	};
	log_watch log;
	for (const auto &r : rows) {
		struct kstat k = {};
		k.ino = r.ino;
		k.nlink = r.nlink;
		k.size = r.size;
		k.uid = KUIDT_INIT(r.uid);
		k.mode = S_IFREG | 0644;
		k.dev = (dev_t)((8u << 20) | 1);
		memset(nw.kubuf(), 0xee, 64);
		int c = cp_compat_stat(&k, (struct compat_stat *)nw.ubuf());
		KTEST_EXPECT_EQ(t, c, r.compat);
		if (!c) {
			auto *cs = (const struct compat_stat *)nw.kubuf();
			KTEST_EXPECT_EQ(t, cs->st_uid, r.shown_uid);
			KTEST_EXPECT_EQ(t, cs->st_dev, 0x801u);
			KTEST_EXPECT_EQ(t, cs->__unused5, 0u);
		}
		int o = cp_old_stat(&k, (struct __old_kernel_stat *)nw.ubuf());
		KTEST_EXPECT_EQ(t, o, r.old);
		if (!o)
			KTEST_EXPECT_EQ(t, ((const struct __old_kernel_stat *)nw.kubuf())->st_uid, r.shown_uid);
	}
	// Seven uses of the old record, five warnings, in the boot's first uses.
	KTEST_EXPECT_EQ(t, log.count("VFS: Warning: "), 5);
	KTEST_EXPECT_EQ(t, log.count("using old stat() call. Recompile your binary."), 5);
}

KTEST(stat, byte_counters)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	struct inode *i = nw.inode_of("k/f");
	inode_set_bytes(i, 511);
	inode_add_bytes(i, 513);
	KTEST_EXPECT_EQ(t, i->i_blocks, 2u);
	KTEST_EXPECT_EQ(t, i->i_bytes, 0);
	inode_sub_bytes(i, 1);
	KTEST_EXPECT_EQ(t, i->i_blocks, 1u);
	KTEST_EXPECT_EQ(t, i->i_bytes, 511);
	KTEST_EXPECT_EQ(t, inode_get_bytes(i), 1023);
}
