// tmpfs mounts: the option table with what each option shows and counts, the refusals of a
// remount, the size and inode limits and what unlink gives back, and the inode numbers at the
// 32-bit wrap.
#include "tmpfs_fixture.h"
#include <orvex/cred.h>
#include <orvex/fs_context.h>
#include <orvex/mm.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/mount.h>
#include <orvex/sched.h>
#include <orvex/xattr.h>

KTEST_SUITE(tmpfs_mount, KTEST_LATE);

using namespace tmpfs_fixture;

namespace {

constexpr unsigned long AUTO = ~0UL; // half of RAM, the default
constexpr unsigned long NONE = ~1UL; // unlimited: statfs leaves the field 0

struct option_row {
	const char *opts;
	int err;
	const char *message; // in the log for a refusal
	const char *shown;   // the option listing
	unsigned long blocks;
};

unsigned long half_ram() { return totalram_pages() / 2; }

} // namespace

KTEST(tmpfs_mount, option_table)
{
	unsigned long ram = totalram_pages();
	unsigned long half_up = (ram * 50 + 99) / 100;
	char half_shown[32] = "";
	if (half_up != half_ram())
		snprintf(half_shown, sizeof(half_shown), ",size=%luk", half_up * 4);

	const option_row rows[] = {
		{ "", 0, nullptr, "", AUTO },
		{ "size=1m", 0, nullptr, ",size=1024k", 256 },
		{ "size=50%", 0, nullptr, half_shown, half_up },
		{ "size=0", 0, nullptr, ",size=0k", NONE },
		{ "nr_blocks=10", 0, nullptr, ",size=40k", 10 },
		{ "mode=0700", 0, nullptr, ",mode=700", AUTO },
		{ "mode=017777", 0, nullptr, ",mode=7777", AUTO },
		{ "huge=never", 0, nullptr, "", AUTO },
		{ "huge=always", 0, nullptr, ",huge=always", AUTO },
		{ "inode64", 0, nullptr, ",inode64", AUTO },
		{ "inode64,inode32", 0, nullptr, "", AUTO },
		{ "nr_inodes=4", 0, nullptr, ",nr_inodes=4", AUTO },
		{ "uid=5,gid=6", 0, nullptr, ",uid=5,gid=6", AUTO },
		{ "size=1m,nr_blocks=2", 0, nullptr, ",size=8k", 2 },
		{ "mpol=default", -EINVAL, "Unsupported parameter 'mpol'", nullptr, 0 },
		{ "nr_inodes=18014398509481984", -EINVAL, "Bad value for 'nr_inodes'", nullptr, 0 },
		{ "size=10x", -EINVAL, "Bad value for 'size'", nullptr, 0 },
		{ "huge=sometimes", -EINVAL, nullptr, nullptr, 0 },
		// A percentage whose product with the RAM size does not fit 64 bits.
		{ "size=5000000000000000%", -EINVAL, "Bad value for 'size'", nullptr, 0 },
		{ "nr_blocks=9223372036854775808", -EINVAL, "Bad value for 'nr_blocks'", nullptr, 0 },
	};

	for (const option_row &row : rows) {
		capture_start(&cap);
		mounted m("/tmpfs_mount", row.opts);
		capture_stop();
		if (m.err != row.err) {
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": mount gave %d, expected %d", row.opts,
				   m.err, row.err);
			continue;
		}
		if (row.err) {
			if (row.message && !capture_has(&cap, row.message))
				ktest_fail(t, __FILE__, __LINE__, "\"%s\": no \"%s\" in the log", row.opts,
					   row.message);
			continue;
		}
		char buf[128];
		const char *shown = m.options(buf, sizeof(buf));
		if (strcmp(shown, row.shown))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": shows \"%s\", expected \"%s\"",
				   row.opts, shown, row.shown);
		struct kstatfs st = m.statfs();
		KTEST_EXPECT_EQ(t, st.f_type, (long)TMPFS_MAGIC);
		KTEST_EXPECT_EQ(t, st.f_bsize, 4096);
		KTEST_EXPECT_EQ(t, st.f_namelen, 255);
		unsigned long want = row.blocks == AUTO ? half_ram() : row.blocks == NONE ? 0 : row.blocks;
		if (st.f_blocks != want)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": f_blocks %llu, expected %lu", row.opts,
				   (unsigned long long)st.f_blocks, want);
	}
}

KTEST(tmpfs_mount, root_owner_and_mode)
{
	mounted m("/tmpfs_mount", "mode=0710,uid=7,gid=8");
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct inode *root = d_inode(m.root.dentry);
	KTEST_EXPECT_EQ(t, root->i_mode, (umode_t)(S_IFDIR | 0710));
	KTEST_EXPECT_EQ(t, root->i_uid.val, 7u);
	KTEST_EXPECT_EQ(t, root->i_gid.val, 8u);
	// A new directory: two links and the size of its two entries.
	KTEST_EXPECT_EQ(t, root->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, root->i_size, 40);
}

KTEST(tmpfs_mount, noswap_needs_privilege)
{
	struct cred *plain = prepare_creds();
	KTEST_ASSERT_TRUE(t, plain != nullptr);
	plain->cap_effective.val = 0;
	// The mount call itself needs the capability: the option is parsed into a context.
	struct fs_context *fc = fs_context_for_mount(&shmem_fs_type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	const struct cred *old = override_creds(plain);
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "noswap", nullptr, 0), -EINVAL);
	capture_stop();
	revert_creds(old);
	put_cred(plain);
	put_fs_context(fc);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Turning off swap in unprivileged tmpfs mounts unsupported"));

	mounted m("/tmpfs_mount", "noswap");
	KTEST_ASSERT_EQ(t, m.err, 0);
	char buf[64];
	KTEST_EXPECT_STREQ(t, m.options(buf, sizeof(buf)), ",noswap");
}

namespace {

struct remount_row {
	const char *opts;	 // of the mount
	int files;		 // files made first, each of one page
	const char *new_opts;	 // of the remount
	const char *message;	 // of the refusal, or nullptr
};

int remount(const mounted &m, const char *opts) { return m.mount_opts(MS_REMOUNT, opts); }

} // namespace

KTEST(tmpfs_mount, remount_rules)
{
	static const remount_row rows[] = {
		{ "size=0", 0, "size=1g", "Cannot retroactively limit size" },
		{ "size=64k", 3, "size=8k", "Too small a size for current use" },
		{ "nr_inodes=8", 3, "nr_inodes=2", "Too few inodes for current use" },
		{ "nr_inodes=0", 0, "nr_inodes=10", "Cannot retroactively limit inodes" },
		{ "", 0, "noswap", "Cannot disable swap on remount" },
		{ "size=64k", 1, "size=128k,huge=always,nr_inodes=100", nullptr },
		{ "inode64", 0, "inode32", nullptr },
	};

	for (const remount_row &row : rows) {
		mounted m("/tmpfs_mount", row.opts);
		KTEST_ASSERT_EQ(t, m.err, 0);
		for (int i = 0; i < row.files; i++) {
			char name[8];
			snprintf(name, sizeof(name), "f%d", i);
			struct file *f = m.open(name);
			KTEST_ASSERT_TRUE(t, !(IS_ERR(f)));
			KTEST_EXPECT_EQ(t, fill(f, 0, 4096, 'a'), 4096);
			__fput_sync(f);
		}
		struct shmem_sb_info before = {};
		memcpy((void *)&before, (void *)m.sbinfo(), sizeof(before));
		umode_t mode = d_inode(m.root.dentry)->i_mode;

		capture_start(&cap);
		int err = remount(m, row.new_opts);
		// Owner and mode never change on a remount.
		int again = remount(m, "mode=0700,uid=9,gid=9");
		capture_stop();
		KTEST_EXPECT_EQ(t, again, 0);
		KTEST_EXPECT_EQ(t, d_inode(m.root.dentry)->i_mode, mode);
		KTEST_EXPECT_EQ(t, m.sbinfo()->uid.val, before.uid.val);
		KTEST_EXPECT_EQ(t, m.sbinfo()->mode, before.mode);
		if (row.message) {
			if (err != -EINVAL || !capture_has(&cap, row.message))
				ktest_fail(t, __FILE__, __LINE__, "\"%s\" -> \"%s\": %d, no \"%s\"",
					   row.opts, row.new_opts, err, row.message);
			// A refusal changes nothing.
			KTEST_EXPECT_EQ(t, m.sbinfo()->max_blocks, before.max_blocks);
			KTEST_EXPECT_EQ(t, m.sbinfo()->max_inodes, before.max_inodes);
			KTEST_EXPECT_EQ(t, m.sbinfo()->huge, before.huge);
			KTEST_EXPECT_EQ(t, m.sbinfo()->noswap, before.noswap);
		} else {
			KTEST_EXPECT_EQ(t, err, 0);
		}
		for (int i = 0; i < row.files; i++) {
			char name[8];
			snprintf(name, sizeof(name), "f%d", i);
			m.unlink(name);
		}
	}

	// The accepted remount took its limits, with the inode space used kept.
	mounted m("/tmpfs_mount", "size=64k,nr_inodes=10");
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("g");
	KTEST_ASSERT_TRUE(t, !(IS_ERR(f)));
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, remount(m, "size=128k,nr_inodes=100,huge=always"), 0);
	struct kstatfs st = m.statfs();
	KTEST_EXPECT_EQ(t, st.f_blocks, 32u);
	KTEST_EXPECT_EQ(t, st.f_files, 100u);
	KTEST_EXPECT_EQ(t, st.f_ffree, 98u); // the root and g
	char buf[64];
	KTEST_EXPECT_STREQ(t, m.options(buf, sizeof(buf)), ",size=128k,nr_inodes=100,huge=always");
	m.unlink("g");
}

KTEST(tmpfs_mount, size_limit_and_give_back)
{
	mounted m("/tmpfs_mount", "size=64k");
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("big");
	KTEST_ASSERT_TRUE(t, !(IS_ERR(f)));

	KTEST_EXPECT_EQ(t, fill(f, 0, 68 * 1024, 'x'), 65536);
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 65536);
	loff_t pos = 65536;
	KTEST_EXPECT_EQ(t, kernel_write(f, "y", 1, &pos), -ENOSPC);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 0u);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, m.unlink("big"), 0);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 16u);

	// An impossible preallocation fails before it allocates anything.
	f = m.open("pre");
	KTEST_ASSERT_TRUE(t, !(IS_ERR(f)));
	KTEST_EXPECT_EQ(t, vfs_fallocate(f, 0, 0, 17 * 4096), -ENOSPC);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 16u);
	KTEST_EXPECT_EQ(t, file_inode(f)->i_mapping->nrpages, 0u);
	// One that fits counts, and truncation gives it back.
	KTEST_EXPECT_EQ(t, vfs_fallocate(f, 0, 0, 4 * 4096), 0);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 12u);
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 4 * 4096);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, m.unlink("pre"), 0);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 16u);
}

KTEST(tmpfs_mount, inode_limit_and_give_back)
{
	mounted m("/tmpfs_mount", "nr_inodes=4");
	KTEST_ASSERT_EQ(t, m.err, 0);
	KTEST_EXPECT_EQ(t, m.statfs().f_ffree, 3u);

	const char *names[] = { "a", "b", "c" };
	for (const char *name : names) {
		struct file *f = m.open(name);
		KTEST_ASSERT_TRUE(t, !(IS_ERR(f)));
		__fput_sync(f);
	}
	KTEST_EXPECT_EQ(t, m.statfs().f_ffree, 0u);
	struct file *f = m.open("d");
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, (long)-ENOSPC);
	char from[64], to[64];
	KTEST_EXPECT_EQ(t, init_link(m.at("a", from, sizeof(from)), m.at("a2", to, sizeof(to))), -ENOSPC);

	// Free space left for an attribute: what one unlink gives back, less nothing else.
	KTEST_EXPECT_EQ(t, m.unlink("c"), 0);
	KTEST_EXPECT_EQ(t, m.statfs().f_ffree, 1u);
	struct path p;
	KTEST_ASSERT_EQ(t, kern_path(m.at("a", from, sizeof(from)), 0, &p), 0);
	static char value[1100];
	KTEST_EXPECT_EQ(t, vfs_setxattr(&nop_mnt_idmap, p.dentry, "user.big", value, sizeof(value), 0),
			-ENOSPC);
	KTEST_EXPECT_EQ(t, vfs_setxattr(&nop_mnt_idmap, p.dentry, "user.small", value, 100, 0), 0);
	unsigned long used = simple_xattr_space("user.small", 100);
	raw_spin_lock(&m.sbinfo()->stat_lock);
	unsigned long free_ispace = m.sbinfo()->free_ispace;
	raw_spin_unlock(&m.sbinfo()->stat_lock);
	KTEST_EXPECT_EQ(t, free_ispace, 1024 - used);
	KTEST_EXPECT_EQ(t, m.statfs().f_ffree, 0u); // free space / 1024
	path_put(&p);

	// Unlinking the file gives its inode and its attribute back.
	KTEST_EXPECT_EQ(t, m.unlink("a"), 0);
	KTEST_EXPECT_EQ(t, m.unlink("b"), 0);
	KTEST_EXPECT_EQ(t, m.statfs().f_ffree, 3u);
}

KTEST(tmpfs_mount, inode_numbers_wrap)
{
	{
		mounted m("/tmpfs_mount", "inode32");
		KTEST_ASSERT_EQ(t, m.err, 0);
		raw_spin_lock(&m.sbinfo()->stat_lock);
		m.sbinfo()->next_ino = 1UL << 32;
		raw_spin_unlock(&m.sbinfo()->stat_lock);
		capture_start(&cap);
		struct file *f = m.open("w");
		capture_stop();
		KTEST_ASSERT_TRUE(t, !(IS_ERR(f)));
		KTEST_EXPECT_EQ(t, file_inode(f)->i_ino, 1u);
		raw_spin_lock(&m.sbinfo()->stat_lock);
		unsigned long next = m.sbinfo()->next_ino;
		raw_spin_unlock(&m.sbinfo()->stat_lock);
		KTEST_EXPECT_EQ(t, next, 2u);
		KTEST_EXPECT_TRUE(t, capture_has(&cap, "shmem_reserve_inode: inode number overflow on device "));
		KTEST_EXPECT_TRUE(t, capture_has(&cap, ", consider using inode64 mount option"));
		__fput_sync(f);
		m.unlink("w");
		// Once per wrap: the next file warns no more.
		capture_start(&cap);
		f = m.open("w2");
		capture_stop();
		KTEST_ASSERT_TRUE(t, !(IS_ERR(f)));
		KTEST_EXPECT_EQ(t, file_inode(f)->i_ino, 2u);
		KTEST_EXPECT_FALSE(t, capture_has(&cap, "inode number overflow"));
		__fput_sync(f);
		m.unlink("w2");
	}
	mounted m("/tmpfs_mount", "inode64");
	KTEST_ASSERT_EQ(t, m.err, 0);
	raw_spin_lock(&m.sbinfo()->stat_lock);
	m.sbinfo()->next_ino = 1UL << 32;
	raw_spin_unlock(&m.sbinfo()->stat_lock);
	struct file *f = m.open("w");
	KTEST_ASSERT_TRUE(t, !(IS_ERR(f)));
	// A number whose low 32 bits are 0 is skipped.
	KTEST_EXPECT_EQ(t, file_inode(f)->i_ino, (1UL << 32) + 1);
	__fput_sync(f);
	m.unlink("w");
}

KTEST(tmpfs_mount, internal_files)
{
	// The internal mount: unlimited, numbers from per-processor batches.
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(shm_mnt));
	KTEST_EXPECT_EQ(t, SHMEM_SB(shm_mnt->mnt_sb)->max_blocks, 0u);
	KTEST_EXPECT_EQ(t, SHMEM_SB(shm_mnt->mnt_sb)->max_inodes, 0u);
	KTEST_EXPECT_TRUE(t, (shm_mnt->mnt_sb->s_flags & SB_NOUSER) != 0);
	struct file *a = shmem_kernel_file_setup("ktest-a", 8192, 0);
	struct file *b = shmem_file_setup("ktest-b", 4096, VM_NORESERVE);
	KTEST_ASSERT_TRUE(t, !(IS_ERR(a)));
	KTEST_ASSERT_TRUE(t, !(IS_ERR(b)));
	KTEST_EXPECT_EQ(t, file_inode(a)->i_size, 8192);
	KTEST_EXPECT_EQ(t, file_inode(a)->i_nlink, 0u);
	KTEST_EXPECT_TRUE(t, (file_inode(a)->i_flags & S_PRIVATE) != 0);
	KTEST_EXPECT_TRUE(t, file_inode(a)->i_ino != file_inode(b)->i_ino);
	KTEST_EXPECT_TRUE(t, (u32)file_inode(a)->i_ino != 0);
	KTEST_EXPECT_TRUE(t, shmem_mapping(a->f_mapping));
	KTEST_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("bad", -1, 0)), (long)-EINVAL);
	__fput_sync(a);
	__fput_sync(b);
}

// The first root: a tmpfs, or a ramfs when "rootfstype=" names only ramfs.
KTEST(tmpfs_mount, root_statfs)
{
	struct dentry *root = init_task.fs->root.dentry;
	struct kstatfs st = {};
	KTEST_ASSERT_EQ(t, root->d_sb->s_op->statfs(root, &st), 0);
	bool ramfs = strstr(saved_command_line, "rootfstype=ramfs") != nullptr;
	KTEST_EXPECT_EQ(t, st.f_type, ramfs ? 0x858458f6L : 0x01021994L);
	KTEST_EXPECT_EQ(t, st.f_bsize, 4096);
	KTEST_EXPECT_EQ(t, st.f_namelen, 255);
	// A tmpfs root has the limits of a user mount.
	if (!ramfs)
		KTEST_EXPECT_EQ(t, st.f_blocks, totalram_pages() / 2);
}
