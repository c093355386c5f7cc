// Filesystem statistics: the common fields filled beside the filesystem's own, the flags of
// the mount and the superblock, the lookups by name, descriptor and device number, and the
// 32-bit records' overflow rules.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include <orvex/errno.h>
#include <orvex/kdev_t.h>
#include <orvex/statfs.h>
#include <orvex/string.h>

KTEST_SUITE(statfs, KTEST_LATE);

namespace {

using namespace names_fixture;

constexpr unsigned int NR_ustat = 136, NR_statfs = 137, NR_fstatfs = 138;
constexpr unsigned int O_PATH_FLAG = 010000000;

const struct kstatfs *rec(names_world &nw) { return (const struct kstatfs *)nw.kubuf(); }

// Two mounts of one superblock ("k" and its clone "k2") with flags set for the scope.
struct flags_set {
	struct mount *m;
	struct super_block *sb;
	int mnt_flags;
	unsigned long s_flags;
	flags_set(struct mount *mnt, int add_mnt, unsigned long add_sb)
		: m(mnt), sb(mnt->mnt.mnt_sb), mnt_flags(mnt->mnt.mnt_flags), s_flags(sb->s_flags)
	{
		m->mnt.mnt_flags |= add_mnt;
		sb->s_flags |= add_sb;
	}
	~flags_set()
	{
		m->mnt.mnt_flags = mnt_flags;
		sb->s_flags = s_flags;
	}
};

} // namespace

KTEST(statfs, common_fields_and_flags)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);

	memset(nw.kubuf(), 0xa5, sizeof(struct kstatfs));
	KTEST_ASSERT_EQ(t, nw.call(NR_statfs, nw.name("k"), nw.ubuf()), 0);
	// The test filesystem leaves the fragment size at 0: it becomes the block size.
	KTEST_EXPECT_EQ(t, rec(nw)->f_type, (long)nw.k->mnt.mnt_sb->s_magic);
	KTEST_EXPECT_EQ(t, rec(nw)->f_bsize, (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rec(nw)->f_frsize, (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rec(nw)->f_namelen, 255L);
	KTEST_EXPECT_EQ(t, rec(nw)->f_spare[3], 0L);
	long base = rec(nw)->f_flags;
	KTEST_EXPECT_TRUE(t, base & ST_VALID);
	KTEST_EXPECT_FALSE(t, base & ST_RDONLY);

	static const struct {
		int mnt;
		unsigned long sb;
		long on_k2; // the flags seen through the clone whose flags were set
		long on_k;  // and through the other mount of the same superblock
	} cases[] = {
		{ MNT_READONLY, 0, ST_RDONLY, 0 },
		{ MNT_NOSUID | MNT_NODEV | MNT_NOEXEC, 0, ST_NOSUID | ST_NODEV | ST_NOEXEC, 0 },
		{ MNT_NOATIME | MNT_NODIRATIME, 0, ST_NOATIME | ST_NODIRATIME, 0 },
		{ MNT_NOSYMFOLLOW, 0, ST_NOSYMFOLLOW, 0 },
		{ 0, SB_RDONLY, ST_RDONLY, ST_RDONLY },
		{ 0, SB_SYNCHRONOUS | SB_MANDLOCK, ST_SYNCHRONOUS | ST_MANDLOCK,
		  ST_SYNCHRONOUS | ST_MANDLOCK },
	};
	const long atime_bits = ST_NOATIME | ST_NODIRATIME | ST_RELATIME;
	for (const auto &c : cases) {
		flags_set set(nw.k2, c.mnt, c.sb);
		KTEST_ASSERT_EQ(t, nw.call(NR_statfs, nw.name("k2"), nw.ubuf()), 0);
		long got2 = rec(nw)->f_flags & ~(base & atime_bits);
		KTEST_ASSERT_EQ(t, nw.call(NR_statfs, nw.name("k"), nw.ubuf()), 0);
		long got = rec(nw)->f_flags & ~(base & atime_bits);
		if (got2 != (c.on_k2 | (base & ~atime_bits)) || got != (c.on_k | (base & ~atime_bits)))
			ktest_fail(t, __FILE__, __LINE__, "mount %#x sb %#lx: flags %#lx and %#lx",
				   c.mnt, c.sb, got2, got);
	}
}

KTEST(statfs, lookups)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);

	KTEST_EXPECT_EQ(t, nw.call(NR_statfs, nw.name("k/none"), nw.ubuf()), -ENOENT);
	KTEST_EXPECT_EQ(t, nw.call(NR_fstatfs, 1000, nw.ubuf()), -EBADF);
	// A path-only descriptor is enough.
	long fd = nw.w.open("k/f", O_PATH_FLAG);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_fstatfs, (unsigned long)fd, nw.ubuf()), 0);
	KTEST_EXPECT_EQ(t, rec(nw)->f_type, (long)nw.k->mnt.mnt_sb->s_magic);
	KTEST_EXPECT_EQ(t, kernel_fstatfs64((unsigned int)fd, 88, (void *)nw.ubuf()), -EINVAL);
	KTEST_EXPECT_EQ(t, kernel_fstatfs64((unsigned int)fd, sizeof(struct kstatfs), (void *)nw.ubuf()), 0);
	KTEST_EXPECT_EQ(t, nw.call(3, (unsigned long)fd), 0);
	KTEST_EXPECT_EQ(t, kernel_statfs64((const char *)nw.name("k"), 84, (void *)nw.ubuf()), -EINVAL);

	// By device number, in the user encoding: free blocks and inodes only.
	struct kstatfs st;
	struct path kp = { &nw.k->mnt, nw.k->mnt.mnt_root };
	KTEST_ASSERT_EQ(t, vfs_statfs(&kp, &st), 0);
	u32 dev = new_encode_dev(nw.k->mnt.mnt_sb->s_dev);
	memset(nw.kubuf(), 0xa5, 32);
	KTEST_EXPECT_EQ(t, nw.call(NR_ustat, dev, nw.ubuf()), 0);
	KTEST_EXPECT_EQ(t, *(const int *)nw.kubuf(), (int)st.f_bfree);
	KTEST_EXPECT_EQ(t, *(const u64 *)(nw.kubuf() + 8), st.f_ffree);
	KTEST_EXPECT_EQ(t, nw.kubuf()[16], 0);
	KTEST_EXPECT_EQ(t, nw.kubuf()[31], 0);
	// No live superblock has this number.
	KTEST_EXPECT_EQ(t, nw.call(NR_ustat, new_encode_dev((dev_t)((4095u << 20) | 0xfffff)), nw.ubuf()),
			-EINVAL);

	__kernel_fsid_t fsid;
	KTEST_EXPECT_EQ(t, vfs_get_fsid(nw.k->mnt.mnt_root, &fsid), 0);
	KTEST_EXPECT_EQ(t, fsid.val[0], st.f_fsid.val[0]);
}

KTEST(statfs, records_of_the_32_bit_interface)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	constexpr u64 ALL = ~0ULL;
	static const struct {
		u64 blocks, files;
		long bsize;
		int rc, rc64;
	} cases[] = {
		{ 1000, 500, 4096, 0, 0 },
		{ 1ULL << 32, 500, 4096, -EOVERFLOW, 0 },
		{ 1000, ALL, 4096, 0, 0 }, // unlimited passes as all ones
		{ 1000, 1ULL << 32, 4096, -EOVERFLOW, 0 },
		{ 1000, 500, 1L << 32, -EOVERFLOW, -EOVERFLOW },
	};
	for (const auto &c : cases) {
		struct kstatfs st = {};
		st.f_type = 0x1234;
		st.f_bsize = c.bsize;
		st.f_frsize = c.bsize;
		st.f_blocks = st.f_bfree = st.f_bavail = c.blocks;
		st.f_files = st.f_ffree = c.files;
		st.f_namelen = 255;
		st.f_flags = ST_VALID;
		memset(nw.kubuf(), 0xa5, 128);
		int rc = put_compat_statfs(&st, (void *)nw.ubuf());
		const u32 *w = (const u32 *)nw.kubuf();
		bool fields = rc || (w[0] == 0x1234 && w[2] == (u32)c.blocks && w[5] == (u32)c.files &&
				     w[9] == 255 && w[11] == ST_VALID && w[12] == 0 && w[15] == 0 &&
				     nw.kubuf()[64] == 0xa5);
		memset(nw.kubuf(), 0xa5, 128);
		int rc64 = put_compat_statfs64(84, &st, (void *)nw.ubuf());
		const struct compat_statfs64 *r = (const struct compat_statfs64 *)nw.kubuf();
		bool fields64 = rc64 || (r->f_blocks == c.blocks && r->f_files == c.files &&
					 r->f_namelen == 255 && r->f_spare[3] == 0 &&
					 nw.kubuf()[84] == 0xa5);
		if (rc != c.rc || rc64 != c.rc64 || !fields || !fields64)
			ktest_fail(t, __FILE__, __LINE__, "blocks %#llx files %#llx bsize %#lx: %d/%d %d/%d",
				   (unsigned long long)c.blocks, (unsigned long long)c.files, c.bsize, rc,
				   fields, rc64, fields64);
	}
	struct kstatfs st = {};
	KTEST_EXPECT_EQ(t, put_compat_statfs64(88, &st, (void *)nw.ubuf()), -EINVAL);
}
