// The /proc entry registry, the operation proxy and the root: name rules, duplicates,
// permanent entries, child order, inode numbers, removal that waits for a sleeping reader and
// releases every open file once, the proxy's fixed answers, and the mount options.
#include "proc_fixture.h"
#include "fs/tests/threads_fixture.h"
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/net_namespace.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>

KTEST_SUITE(proc, KTEST_LATE);

namespace {

struct proxy_state {
	struct completion inside;  // the reader is in proc_read
	struct completion release; // lets it go on
	struct completion removed; // the remover returned
	int releases;		   // calls of proc_release
	struct proc_dir_entry *de;
};
proxy_state ps;

ssize_t sleepy_read(struct file *, char *, size_t, loff_t *)
{
	complete(&ps.inside);
	wait_for_completion(&ps.release);
	return 7;
}

int counting_release(struct inode *, struct file *)
{
	ps.releases++;
	return 0;
}

constexpr struct proc_ops sleepy_ops = [] {
	struct proc_ops o = {};
	o.proc_read = sleepy_read;
	o.proc_release = counting_release;
	return o;
}();

constexpr struct proc_ops bare_ops = {};
constexpr struct proc_ops permanent_ops = [] {
	struct proc_ops o = {};
	o.proc_flags = PROC_ENTRY_PERMANENT;
	return o;
}();

int show_nothing(struct seq_file *, void *) { return 0; }

KTEST(proc, names)
{
	static const struct {
		const char *name;
		bool root; // in /proc itself, else in a subdirectory
		bool made;
	} cases[] = {
		{ "12", true, false }, // a process number: made by hand only
		{ "012", true, true },
		{ "1a", true, true },
		{ "12", false, true },
		{ ".", false, false },
		{ "..", false, false },
		{ "", false, false },
		{ "nodir/x", true, false },
	};
	struct proc_dir_entry *dir = proc_mkdir("ktest_names", nullptr);
	KTEST_ASSERT_TRUE(t, dir);

	for (const auto &c : cases) {
		struct proc_dir_entry *de =
			proc_create_single_data(c.name, 0, c.root ? nullptr : dir, show_nothing, nullptr);
		if (!!de != c.made)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" made %d", c.name, !!de);
		if (de)
			proc_remove(de);
	}

	char name[257];
	memset(name, 'n', 256);
	name[255] = '\0';
	struct proc_dir_entry *de = proc_create_single_data(name, 0, dir, show_nothing, nullptr);
	KTEST_EXPECT_TRUE(t, de);
	KTEST_EXPECT_TRUE(t, de && de->name != de->inline_name);
	name[255] = 'n';
	name[256] = '\0';
	KTEST_EXPECT_TRUE(t, !proc_create_single_data(name, 0, dir, show_nothing, nullptr));
	// Up to 15 characters live inside the entry.
	struct proc_dir_entry *short_ = proc_create("fifteen_chars__", 0, dir, &bare_ops);
	KTEST_EXPECT_TRUE(t, short_ && short_->name == short_->inline_name);
	KTEST_EXPECT_TRUE(t, short_ && S_ISREG(short_->mode) && (short_->mode & 0777) == 0444);
	// A regular-file creator refuses a directory mode.
	KTEST_EXPECT_TRUE(t, !proc_create("dirmode", S_IFDIR | 0555, dir, &bare_ops));
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_names", nullptr), 0);
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_names", nullptr), -ENOENT);
}

struct listing {
	struct dir_context ctx;
	char names[8][8];
	u64 inos[8];
	int n;
};

bool collect(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int)
{
	auto *l = container_of(ctx, struct listing, ctx);
	if (l->n == 8)
		return false;
	memcpy(l->names[l->n], name, (size_t)len < 7 ? (size_t)len : 7);
	l->names[l->n][len < 7 ? len : 7] = '\0';
	l->inos[l->n++] = ino;
	return true;
}

KTEST(proc, order_duplicates_and_inode_numbers)
{
	struct proc_dir_entry *dir = proc_mkdir("ktest_order", nullptr);
	KTEST_ASSERT_TRUE(t, dir);
	unsigned int nlink = dir->nlink;
	struct proc_dir_entry *zz = proc_create("zz", 0, dir, &bare_ops);
	KTEST_EXPECT_TRUE(t, proc_create("a", 0, dir, &bare_ops));
	KTEST_EXPECT_TRUE(t, proc_mkdir("bb", dir));
	KTEST_EXPECT_EQ(t, dir->nlink, nlink + 3);
	// A second "zz" is refused and the first stays.
	KTEST_EXPECT_TRUE(t, !proc_create("zz", 0, dir, &permanent_ops));
	KTEST_EXPECT_TRUE(t, zz && !(zz->flags & PROC_ENTRY_PERMANENT));

	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct file *f = proc_fixture::open(mnt, "ktest_order", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	listing l = {};
	l.ctx.actor = collect;
	KTEST_EXPECT_EQ(t, f->f_op->iterate_shared(f, &l.ctx), 1);
	KTEST_ASSERT_EQ(t, l.n, 5);
	KTEST_EXPECT_STREQ(t, l.names[0], ".");
	KTEST_EXPECT_STREQ(t, l.names[1], "..");
	KTEST_EXPECT_STREQ(t, l.names[2], "a"); // shorter names first
	KTEST_EXPECT_STREQ(t, l.names[3], "bb");
	KTEST_EXPECT_STREQ(t, l.names[4], "zz");
	for (int i = 2; i < 5; i++) {
		KTEST_EXPECT_GE(t, l.inos[i], 0xF0000000ull);
		KTEST_EXPECT_LE(t, l.inos[i], 0xFFFFFFFFull);
	}
	fput(f);

	remove_proc_entry("bb", dir);
	KTEST_EXPECT_EQ(t, dir->nlink, nlink + 2);
	remove_proc_entry("a", dir);
	KTEST_EXPECT_EQ(t, dir->nlink, nlink + 2); // only directories give their link back
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(mnt, "ktest_order/a", O_RDONLY)), -ENOENT);
	proc_remove(dir);
	mntput(mnt);
}

KTEST(proc, permanent_entries_stay)
{
	struct proc_dir_entry *de = proc_create("ktest_perm", 0, nullptr, &permanent_ops);
	KTEST_ASSERT_TRUE(t, de);
	remove_proc_entry("ktest_perm", nullptr); // warns and does nothing
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_perm", nullptr), -EINVAL);
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct file *f = proc_fixture::open(mnt, "ktest_perm", O_RDONLY);
	KTEST_EXPECT_TRUE(t, !IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	mntput(mnt);
}

int remover(void *)
{
	proc_remove(ps.de);
	complete(&ps.removed);
	return 0;
}

int reader(void *data)
{
	struct file *f = (struct file *)data;
	char buf[8];
	loff_t pos = 0;
	// Kernel reads go through read_iter only: call the proxy's read directly.
	return (int)f->f_op->read(f, buf, sizeof(buf), &pos);
}

KTEST(proc, removal_waits_and_releases_once)
{
	init_completion(&ps.inside);
	init_completion(&ps.release);
	init_completion(&ps.removed);
	ps.releases = 0;
	ps.de = proc_create("ktest_sleepy", 0, nullptr, &sleepy_ops);
	KTEST_ASSERT_TRUE(t, ps.de);
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct file *f = proc_fixture::open(mnt, "ktest_sleepy", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	// Without proc_lseek the file is not seekable, and there is no ioctl.
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 1, SEEK_SET), -ESPIPE);
	KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, 0, 0), -ENOTTY);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);

	vfs_threads::worker w[2];
	vfs_threads::setup(&w[0], reader, f);
	vfs_threads::setup(&w[1], remover, nullptr);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(&w[0], 1));
	wait_for_completion(&ps.inside);
	if (!vfs_threads::start(&w[1], 1))
		remover(nullptr);
	// The read is inside: the remover cannot have returned.
	KTEST_EXPECT_FALSE(t, completion_done(&ps.removed));
	complete(&ps.release);
	wait_for_completion(&ps.removed);
	vfs_threads::finish(w, 2);
	// The read that was running completed normally.
	KTEST_EXPECT_EQ(t, w[0].result, 7);
	// Removal ran the open file's release; reads now get the fixed answer.
	KTEST_EXPECT_EQ(t, ps.releases, 1);
	char buf[8];
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, f->f_op->read(f, buf, sizeof(buf), &pos), -EIO);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, ps.releases, 1); // the close calls nothing more
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(mnt, "ktest_sleepy", O_RDONLY)), -ENOENT);
	mntput(mnt);
}

KTEST(proc, release_at_close_before_removal)
{
	ps.releases = 0;
	struct proc_dir_entry *de = proc_create("ktest_closed", 0, nullptr, &sleepy_ops);
	KTEST_ASSERT_TRUE(t, de);
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct file *f = proc_fixture::open(mnt, "ktest_closed", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, ps.releases, 1);
	proc_remove(de);
	KTEST_EXPECT_EQ(t, ps.releases, 1);
	mntput(mnt);
}

KTEST(proc, mount_options)
{
	static const struct {
		const char *options;
		bool ok;
		int hidepid;
		int pidonly;
	} cases[] = {
		{ "hidepid=0", true, 0, 0 },
		{ "hidepid=1", true, 1, 0 },
		{ "hidepid=2", true, 2, 0 },
		{ "hidepid=4", true, 4, 0 },
		{ "hidepid=0x2", true, 2, 0 },
		{ "hidepid=invisible", true, 2, 0 },
		{ "hidepid=ptraceable", true, 4, 0 },
		{ "hidepid=3", false, 0, 0 },
		{ "hidepid=5", false, 0, 0 },
		{ "hidepid=sometimes", false, 0, 0 },
		{ "subset=pid,,pid", true, 0, 1 },
		{ "subset=pid,sys", false, 0, 0 },
		{ "gid=5", true, 0, 0 },
	};
	for (const auto &c : cases) {
		struct vfsmount *mnt = proc_fixture::mount(c.options);
		if (IS_ERR(mnt) == c.ok) {
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %ld", c.options, PTR_ERR(mnt));
			continue;
		}
		if (IS_ERR(mnt))
			continue;
		struct proc_fs_info *fi = proc_sb_info(mnt->mnt_sb);
		if ((int)fi->hide_pid != c.hidepid || (int)fi->pidonly != c.pidonly)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": hidepid %d pidonly %d", c.options,
				   (int)fi->hide_pid, (int)fi->pidonly);
		mntput(mnt);
	}
}

KTEST(proc, root_subset_and_links)
{
	struct vfsmount *mnt = proc_fixture::mount("hidepid=invisible;subset=pid");
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	// Registered entries are hidden; "self" and "thread-self" stay.
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(mnt, "filesystems", O_RDONLY)), -ENOENT);
	KTEST_EXPECT_TRUE(t, proc_sb_info(mnt->mnt_sb)->proc_self);
	KTEST_EXPECT_TRUE(t, proc_sb_info(mnt->mnt_sb)->proc_thread_self);

	// A remount with only a gid keeps hidepid.
	struct fs_context *fc = fs_context_for_reconfigure(mnt->mnt_root, 0, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "gid", "7", 1), 0);
	KTEST_EXPECT_EQ(t, fc->ops->reconfigure(fc), 0);
	put_fs_context(fc);
	KTEST_EXPECT_EQ(t, (int)proc_sb_info(mnt->mnt_sb)->hide_pid, 2);
	KTEST_EXPECT_EQ(t, proc_sb_info(mnt->mnt_sb)->pid_gid.val, 7u);
	mntput(mnt);

	mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	char buf[64];
	KTEST_EXPECT_GT(t, proc_fixture::read_file(mnt, "filesystems", buf, sizeof(buf)), 0);
	// The registered entries end at position 256, where "self" begins the process part; the
	// listing ends past the largest process number.
	struct file *f = proc_fixture::open(mnt, ".", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	listing l = {};
	l.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t pos, u64,
			 unsigned int) {
		auto *l = container_of(ctx, struct listing, ctx);
		if (len == 4 && !memcmp(name, "self", 4) && pos == 256)
			l->n++;
		return true;
	};
	KTEST_EXPECT_EQ(t, f->f_op->iterate_shared(f, &l.ctx), 0);
	KTEST_EXPECT_EQ(t, l.n, 1);
	KTEST_EXPECT_EQ(t, l.ctx.pos, 4194562);
	fput(f);
	mntput(mnt);
}


void *net_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *net_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
void net_stop(struct seq_file *, void *) {}
int net_show(struct seq_file *, void *) { return 0; }
constexpr struct seq_operations net_seq_ops = { net_start, net_stop, net_next, net_show };

int net_write(struct file *, char *, size_t) { return 0; }

KTEST(proc, per_namespace_files)
{
	struct proc_dir_entry *dir = proc_mkdir_data("ktest_net", 0, nullptr, &init_net);
	KTEST_ASSERT_TRUE(t, dir);
	KTEST_ASSERT_TRUE(t, proc_create_net_single("single", 0644, dir, show_nothing, nullptr));
	KTEST_ASSERT_TRUE(t, proc_create_net_data("seq", 0644, dir, &net_seq_ops,
						  sizeof(struct seq_net_private), nullptr));
	KTEST_ASSERT_TRUE(t, proc_create_net_data_write("seqw", 0644, dir, &net_seq_ops, net_write,
							sizeof(struct seq_net_private), nullptr));
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));

	// Each open file holds the namespace of its directory.
	struct file *f = proc_fixture::open(mnt, "ktest_net/single", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_TRUE(t, ((struct seq_file *)f->private_data)->private_ == &init_net);
	fput(f);
	f = proc_fixture::open(mnt, "ktest_net/seq", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	auto *priv = (struct seq_net_private *)((struct seq_file *)f->private_data)->private_;
	KTEST_EXPECT_TRUE(t, priv->net == &init_net);
	fput(f);
	// Without a write callback a seq file refuses to be opened for writing.
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(mnt, "ktest_net/seq", O_RDWR)), -EACCES);
	f = proc_fixture::open(mnt, "ktest_net/seqw", O_RDWR);
	KTEST_EXPECT_TRUE(t, !IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	proc_remove(dir);
	mntput(mnt);
}

} // namespace
