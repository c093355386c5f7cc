// Timestamps truncated to the filesystem, the relative access-time rule, privilege removal
// on write, and the owner and set-group-id rules of new inodes.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "vfs_fixture.h"
#include "../attr.h"
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/mnt_idmapping.h>

KTEST_SUITE(inode_time, KTEST_LATE);

namespace {

using namespace vfs_fixture;

console_capture cap;

} // namespace

KTEST(inode_time, truncate_table)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *i = file_inode_nr(m.sb, 10);
	static const struct {
		u32 gran;
		s64 sec;
		long nsec;
		s64 want_sec;
		long want_nsec;
	} rows[] = {
		{ 1, 1000, 123456789, 1000, 123456789 },
		{ 100, 1000, 123456789, 1000, 123456700 },
		{ 1000000000, 1000, 123456789, 1000, 0 },
		{ 1, 5000, 999, 4000, 0 },   // beyond s_time_max: the maximum, 0 ns
		{ 1, -10, 999, 0, 0 },	     // below s_time_min
	};
	m.sb->s_time_min = 0;
	m.sb->s_time_max = 4000;
	for (const auto &row : rows) {
		m.sb->s_time_gran = row.gran;
		struct timespec64 r = timestamp_truncate({ row.sec, row.nsec }, i);
		KTEST_EXPECT_EQ(t, r.tv_sec, row.want_sec);
		KTEST_EXPECT_EQ(t, r.tv_nsec, row.want_nsec);
	}
	m.sb->s_time_gran = 0;
	capture_start(&cap);
	struct timespec64 r = timestamp_truncate({ 1000, 777 }, i);
	capture_stop();
	KTEST_EXPECT_EQ(t, r.tv_nsec, 777);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "invalid file time granularity: 0"));
	m.sb->s_time_gran = 1000000000;
	m.sb->s_time_min = -(1LL << 40);
	m.sb->s_time_max = 1LL << 40;
	KTEST_EXPECT_EQ(t, current_time(i).tv_nsec, 0);
	// A write-time update on a whole-second filesystem.
	inode_set_mtime_to_ts(i, { 1, 5 });
	int done = generic_update_time(i, S_MTIME | S_CTIME);
	KTEST_EXPECT_TRUE(t, done & S_MTIME);
	KTEST_EXPECT_EQ(t, i->i_mtime_nsec, 0u);
	KTEST_EXPECT_EQ(t, i->i_ctime_nsec, 0u);
	KTEST_EXPECT_TRUE(t, i->i_state & I_DIRTY_SYNC);
	i->i_state &= ~I_DIRTY_SYNC;
	iput(i);
}

KTEST(inode_time, relatime_rule)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *i = file_inode_nr(m.sb, 11);
	const s64 now = 1000000;
	static const struct {
		s64 atime, mtime, ctime;
		bool update;
	} rows[] = {
		{ now - 10, now - 20, now - 20, false },	 // atime newest, young
		{ now - 10, now - 5, now - 20, true },		 // written since
		{ now - 10, now - 20, now - 10, true },		 // changed at the same time
		{ now - 86400, now - 90000, now - 90000, true }, // a day old
		{ now - 86399, now - 90000, now - 90000, false },
	};
	for (const auto &row : rows) {
		inode_set_atime_to_ts(i, { row.atime, 0 });
		inode_set_mtime_to_ts(i, { row.mtime, 0 });
		inode_set_ctime_to_ts(i, { row.ctime, 0 });
		KTEST_EXPECT_EQ(t, relatime_need_update(i, { now, 0 }), row.update);
	}
	// The whole test on a relatime mount: atime just read is not updated again.
	i->i_flags = 0;
	struct timespec64 cur = current_time(i);
	inode_set_atime_to_ts(i, cur);
	inode_set_mtime_to_ts(i, { cur.tv_sec - 100, 0 });
	inode_set_ctime_to_ts(i, { cur.tv_sec - 100, 0 });
	KTEST_EXPECT_FALSE(t, atime_needs_update_mnt(MNT_RELATIME_FLAG, &nop_mnt_idmap, i));
	KTEST_EXPECT_FALSE(t, atime_needs_update_mnt(MNT_NOATIME_FLAG, &nop_mnt_idmap, i));
	inode_set_atime_to_ts(i, { cur.tv_sec - 200, 0 });
	inode_set_mtime_to_ts(i, { cur.tv_sec - 300, 0 });
	inode_set_ctime_to_ts(i, { cur.tv_sec - 300, 0 });
	KTEST_EXPECT_FALSE(t, atime_needs_update_mnt(MNT_RELATIME_FLAG, &nop_mnt_idmap, i));
	inode_set_mtime_to_ts(i, { cur.tv_sec - 50, 0 }); // written after the last read
	KTEST_EXPECT_TRUE(t, atime_needs_update_mnt(MNT_RELATIME_FLAG, &nop_mnt_idmap, i));
	i->i_flags |= S_NOATIME;
	KTEST_EXPECT_FALSE(t, atime_needs_update_mnt(0, &nop_mnt_idmap, i));
	iput(i);
}

KTEST(inode_time, write_removes_privileges)
{
	mounted m;
	struct inode_locked {
		struct inode *i;
		~inode_locked() { inode_unlock(i); }
	};
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	struct dentry *d = make_entry(m.root, "setid", 12, S_IFREG | S_ISUID | S_ISGID | S_IXGRP | 0755);
	struct inode *i = d->d_inode;
	inode_lock(i); // as the writer holds it
	inode_locked held{ i };
	{
		capable_as holder(true); // a holder of CAP_FSETID keeps the bits
		KTEST_EXPECT_EQ(t, file_remove_privs_idmap(&nop_mnt_idmap, d, 0), 0);
		KTEST_EXPECT_EQ(t, i->i_mode & (S_ISUID | S_ISGID), S_ISUID | S_ISGID);
	}
	capable_as nobody(false);
	// A write that must not block changes nothing and asks to be retried.
	KTEST_EXPECT_EQ(t, file_remove_privs_idmap(&nop_mnt_idmap, d, IOCB_NOWAIT_FLAG), -EAGAIN);
	KTEST_EXPECT_EQ(t, i->i_mode & (S_ISUID | S_ISGID), S_ISUID | S_ISGID);
	m.sb->s_flags |= SB_NOSEC;
	KTEST_EXPECT_EQ(t, file_remove_privs_idmap(&nop_mnt_idmap, d, 0), 0);
	KTEST_EXPECT_EQ(t, i->i_mode & (S_ISUID | S_ISGID), 0);
	KTEST_EXPECT_EQ(t, i->i_mode & 07777, 0755);
	KTEST_EXPECT_TRUE(t, i->i_flags & S_NOSEC);
	// Set-group-id without group-execute is a locking mark and stays.
	i->i_flags &= ~S_NOSEC;
	i->i_mode = S_IFREG | S_ISGID | 0644;
	KTEST_EXPECT_EQ(t, file_remove_privs_idmap(&nop_mnt_idmap, d, 0), 0);
	KTEST_EXPECT_EQ(t, i->i_mode & S_ISGID, S_ISGID);
	m.sb->s_flags &= ~SB_NOSEC;
	dput(d);
}

KTEST(inode_time, owner_and_setgid_inheritance)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *dir = file_inode_nr(m.sb, 13, S_IFDIR | S_ISGID | 0775);
	dir->i_gid = KGIDT_INIT(500);
	struct inode *plain = file_inode_nr(m.sb, 14, S_IFDIR | 0755);
	plain->i_gid = KGIDT_INIT(600);
	struct inode *n = file_inode_nr(m.sb, 15);
	const kgid_t my_gid = current_cred()->fsgid;
	static const struct {
		bool sgid_dir;
		umode_t mode;
		umode_t want_mode;
		bool dir_group;
	} rows[] = {
		{ true, S_IFDIR | 0755, S_IFDIR | S_ISGID | 0755, true },
		{ true, S_IFREG | 0644, S_IFREG | 0644, true },
		{ true, S_IFREG | S_ISGID | 0754, S_IFREG | S_ISGID | 0754, true },
		{ false, S_IFDIR | 0755, S_IFDIR | 0755, false },
	};
	for (const auto &row : rows) {
		inode_init_owner(&nop_mnt_idmap, n, row.sgid_dir ? dir : plain, row.mode);
		KTEST_EXPECT_EQ(t, n->i_mode, row.want_mode);
		KTEST_EXPECT_EQ(t, n->i_gid.val, row.dir_group ? 500u : my_gid.val);
		KTEST_EXPECT_EQ(t, n->i_uid.val, current_cred()->fsuid.val);
	}
	// The set-group-id strip of a new group-executable file, by an outsider without
	// CAP_FSETID; a directory, or a holder of the capability, keeps it.
	umode_t want = S_IFREG | S_ISGID | S_IXGRP | 0755;
	{
		capable_as nobody(false);
		KTEST_EXPECT_EQ(t, mode_strip_sgid(&nop_mnt_idmap, dir, want), want & ~S_ISGID);
		KTEST_EXPECT_EQ(t, mode_strip_sgid(&nop_mnt_idmap, dir, S_IFDIR | S_ISGID | S_IXGRP),
				S_IFDIR | S_ISGID | S_IXGRP);
		KTEST_EXPECT_EQ(t, mode_strip_sgid(&nop_mnt_idmap, plain, want), want);
	}
	capable_as holder(true);
	KTEST_EXPECT_EQ(t, mode_strip_sgid(&nop_mnt_idmap, dir, want), want);
	iput(n);
	iput(plain);
	iput(dir);
}
