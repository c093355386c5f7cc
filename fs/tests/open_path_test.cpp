// Opening by path: existing names, creation with and without exclusivity, trailing
// slashes, read-only mounts, path-only opens, truncation and the walk's references.
#include "mount_fixture.h"
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/task_work.h>

KTEST_SUITE(open_path, KTEST_LATE);

namespace {

using namespace mount_fixture;

// The request the open calls build from open flags.
struct open_flags request(unsigned int flags)
{
	struct open_flags op = {};
	op.open_flag = flags;
	op.mode = (flags & O_CREAT) ? S_IFREG | 0666 : 0;
	if (!(flags & O_PATH)) {
		static const int acc[] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE };
		op.acc_mode = acc[flags & O_ACCMODE];
		if (flags & O_TRUNC)
			op.acc_mode |= MAY_WRITE;
	}
	op.intent = (flags & O_PATH) ? 0 : LOOKUP_INTENT_OPEN;
	op.lookup_flags = LOOKUP_FOLLOW_TRAILING;
	if (flags & O_DIRECTORY)
		op.lookup_flags |= LOOKUP_REQUIRE_DIR;
	if (flags & O_CREAT) {
		op.intent |= LOOKUP_INTENT_CREATE;
		if (flags & O_EXCL) {
			op.intent |= LOOKUP_INTENT_EXCL;
			op.lookup_flags &= ~LOOKUP_FOLLOW_TRAILING; // exclusive creation follows no link
		}
	}
	return op;
}

enum place { NONE, FILE, A, NEW, SUB };

} // namespace

KTEST(open_path, table)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	static const struct {
		const char *name;
		unsigned int flags;
		bool readonly_mount;
		int want;
		place at;
		bool opens;   // the filesystem's open is called
		bool creates; // the open made the file
	} rows[] = {
		{ "a/b/file", O_RDONLY, false, 0, FILE, true, false },
		{ "filelink", O_RDWR, false, 0, FILE, true, false },
		{ "a/b/file", O_CREAT | O_RDWR, false, 0, FILE, true, false },
		{ "a/b/file", O_CREAT | O_EXCL | O_RDWR, false, -EEXIST, NONE, false, false },
		{ "dangling", O_CREAT | O_EXCL | O_RDWR, false, -EEXIST, NONE, false, false },
		{ "filelink", O_CREAT | O_EXCL | O_RDWR, false, -EEXIST, NONE, false, false },
		{ "a/fresh/", O_CREAT | O_RDWR, false, -EISDIR, NONE, false, false },
		{ "a/b/file/", O_CREAT | O_RDWR, false, -EISDIR, NONE, false, false },
		{ "a/b/file/", O_RDONLY, false, -ENOTDIR, NONE, false, false },
		{ "a/b/file", O_RDONLY | O_DIRECTORY, false, -ENOTDIR, NONE, false, false },
		{ "a", O_WRONLY, false, -EISDIR, NONE, false, false },
		{ "a", O_RDONLY | O_CREAT, false, -EISDIR, NONE, false, false },
		{ "a/missing", O_RDONLY, false, -ENOENT, NONE, false, false },
		{ "a/made", O_CREAT | O_EXCL | O_WRONLY, false, 0, NEW, true, true },
		{ "a/made", O_CREAT | O_WRONLY, false, 0, NEW, true, false },
		// A read-only mount refuses only the creation of a missing file.
		{ "a/b/file", O_CREAT | O_RDONLY, true, 0, FILE, true, false },
		{ "a/ro-new", O_CREAT | O_RDWR, true, -EROFS, NONE, false, false },
		{ "a/b/file", O_CREAT | O_EXCL | O_RDWR, true, -EEXIST, NONE, false, false },
		// Path-only opens never reach the filesystem.
		{ "a/b/file", O_PATH, false, 0, FILE, false, false },
		{ "dangling", O_PATH, false, -ENOENT, NONE, false, false },
		{ "mnt/sub", O_PATH | O_DIRECTORY, false, 0, SUB, false, false },
		{ "a", __O_TMPFILE | O_DIRECTORY | O_RDWR, false, -EOPNOTSUPP, NONE, false, false },
	};
	struct path root = tr.root_path();
	struct dentry *made = nullptr;
	for (int pass = 0; pass < 2; pass++) {
		for (const auto &row : rows) {
			int root_refs = mnt_get_count(tr.root), child_refs = mnt_get_count(tr.child);
			unsigned int b_refs = d_count(tr.b), a_refs = d_count(tr.a);
			int opens = cnt.opens, creates = cnt.creates;
			if (row.readonly_mount)
				tr.root->mnt.mnt_flags |= MNT_READONLY;
			struct open_flags op = request(row.flags);
			struct file *f = do_file_open_root(&root, row.name, &op);
			tr.root->mnt.mnt_flags &= ~MNT_READONLY;
			int err = IS_ERR(f) ? (int)PTR_ERR(f) : 0;
			bool first_make = pass == 0 && row.creates;
			// The second pass finds the made file: the exclusive creation fails then.
			bool excl_again = pass == 1 && row.creates;
			int want = excl_again ? -EEXIST : row.want;
			if (err != want)
				ktest_fail(t, __FILE__, __LINE__, "\"%s\" %#x: %d, want %d", row.name,
					   row.flags, err, want);
			if (!err) {
				if (row.at == NEW && !made)
					made = f->f_path.dentry;
				struct dentry *want = row.at == FILE ? tr.file : row.at == SUB ? tr.sub :
						      row.at == NEW ? made : nullptr;
				KTEST_EXPECT_TRUE(t, f->f_path.dentry == want);
				KTEST_EXPECT_TRUE(t, f->f_mode & FMODE_OPENED);
				KTEST_EXPECT_EQ(t, (bool)(f->f_mode & FMODE_CREATED), first_make);
				KTEST_EXPECT_EQ(t, (bool)(f->f_mode & FMODE_PATH), (bool)(row.flags & O_PATH));
				if (first_make)
					KTEST_EXPECT_EQ(t, f->f_path.dentry->d_inode->i_mode, S_IFREG | 0644);
				__fput_sync(f);
			}
			KTEST_EXPECT_EQ(t, cnt.opens, opens + (row.opens && !excl_again ? 1 : 0));
			KTEST_EXPECT_EQ(t, cnt.creates, creates + (first_make ? 1 : 0));
			KTEST_EXPECT_EQ(t, mnt_get_count(tr.root), root_refs);
			KTEST_EXPECT_EQ(t, mnt_get_count(tr.child), child_refs);
			KTEST_EXPECT_EQ(t, d_count(tr.b), b_refs);
			KTEST_EXPECT_EQ(t, d_count(tr.file), 0u);
			if (pass)
				KTEST_EXPECT_EQ(t, d_count(tr.a), a_refs);
		}
	}
}

// Truncation at open: a regular file loses its contents, unless it is being executed.
KTEST(open_path, truncate)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct path root = tr.root_path();
	struct inode *inode = tr.file->d_inode;
	struct open_flags op = request(O_WRONLY | O_TRUNC);

	inode->i_size = 100;
	struct file *f = do_file_open_root(&root, "a/b/file", &op);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, inode->i_size, 0);
	// The open file holds write access to the mount until it is released.
	KTEST_EXPECT_EQ(t, mnt_get_writers(tr.root), 1);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, mnt_get_writers(tr.root), 0);

	inode->i_size = 100;
	atomic_set(&inode->i_writecount, -1); // writers are denied while it runs
	f = do_file_open_root(&root, "a/b/file", &op);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? (int)PTR_ERR(f) : 0, -ETXTBSY);
	task_work_run(); // the failed open's file was opened: its release is task work
	KTEST_EXPECT_EQ(t, inode->i_size, 100);
	atomic_set(&inode->i_writecount, 0);
	KTEST_EXPECT_EQ(t, mnt_get_writers(tr.root), 0);

	tr.root->mnt.mnt_flags |= MNT_READONLY;
	f = do_file_open_root(&root, "a/b/file", &op);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? (int)PTR_ERR(f) : 0, -EROFS);
	tr.root->mnt.mnt_flags &= ~MNT_READONLY;
	KTEST_EXPECT_EQ(t, d_count(tr.file), 0u);
}

// Creating a name by its dentry and opening it: a second creation of the same name is
// refused and leaves the open file alone.
KTEST(open_path, dentry_create)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct inode *dir = tr.b->d_inode;
	down_write(&dir->i_rwsem);
	struct dentry *d = d_alloc_name(tr.b, "made");
	KTEST_ASSERT_TRUE(t, d != nullptr);
	d_add(d, nullptr);
	struct path p = { &tr.root->mnt, d };
	struct file *f = dentry_create(&p, O_RDWR, S_IFREG | 0640, current_cred());
	struct file *again = dentry_create(&p, O_RDWR, S_IFREG | 0640, current_cred());
	up_write(&dir->i_rwsem);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_TRUE(t, d->d_inode && S_ISREG(d->d_inode->i_mode));
	KTEST_EXPECT_EQ(t, (unsigned int)(d->d_inode->i_mode & 07777), 0640u);
	KTEST_EXPECT_TRUE(t, f->f_inode == d->d_inode && (f->f_mode & FMODE_OPENED));
	KTEST_EXPECT_TRUE(t, (f->f_mode & FMODE_READ) && (f->f_mode & FMODE_WRITE));
	KTEST_EXPECT_EQ(t, IS_ERR(again) ? (int)PTR_ERR(again) : 0, -EEXIST);
	task_work_run();
	__fput_sync(f);
	dput(d);
}
