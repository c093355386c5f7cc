// Anonymous inodes, bad inodes, the file-type conversions and the overflow-id sysctls.
#include "event_fixture.h"
#include <orvex/anon_inodes.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

KTEST_SUITE(anon_inode, KTEST_LATE);

using namespace event_fixture;

extern "C" struct ctl_table fs_shared_sysctls[];

namespace {

constexpr unsigned int NR_eventfd = 284;
constexpr struct file_operations plain_fops = {};

} // namespace

// Files of anon_inode_getfd share the one inode; those of anon_inode_create_getfd each get
// their own; the path names the file.
KTEST(anon_inode, shared_and_own_inodes)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	int a = anon_inode_getfd("[one]", &plain_fops, nullptr, O_RDWR);
	int b = anon_inode_getfd("[two]", &plain_fops, nullptr, O_RDONLY | O_CLOEXEC);
	int c = anon_inode_create_getfd("[three]", &plain_fops, nullptr, O_RDWR, nullptr);
	int d = anon_inode_create_getfd("[four]", &plain_fops, nullptr, O_RDWR, nullptr);
	KTEST_ASSERT_TRUE(t, a >= 0 && b >= 0 && c >= 0 && d >= 0);
	KTEST_EXPECT_TRUE(t, file_inode(w.file_of(a)) == file_inode(w.file_of(b)));
	KTEST_EXPECT_TRUE(t, file_inode(w.file_of(c)) != file_inode(w.file_of(d)));
	KTEST_EXPECT_TRUE(t, file_inode(w.file_of(c)) != file_inode(w.file_of(a)));
	KTEST_EXPECT_TRUE(t, get_close_on_exec((unsigned int)b));
	KTEST_EXPECT_EQ(t, w.file_of(b)->f_flags & O_ACCMODE, O_RDONLY);

	long e = sys(NR_eventfd, 0);
	KTEST_ASSERT_TRUE(t, e >= 0);
	static char buf[128];
	char *path = d_path(&w.file_of(e)->f_path, buf, sizeof(buf));
	KTEST_ASSERT_TRUE(t, !IS_ERR(path));
	KTEST_EXPECT_STREQ(t, path, "anon_inode:[eventfd]");
	KTEST_EXPECT_TRUE(t, file_inode(w.file_of(e)) == file_inode(w.file_of(a)));
	const long fds[] = { a, b, c, d, e };
	for (long fd : fds)
		sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Every operation of a bad inode fails with -EIO, and so does opening it.
KTEST(anon_inode, bad_inode_fails_everything)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct inode *inode = new_inode(w.tr.r->d_sb);
	KTEST_ASSERT_TRUE(t, inode != nullptr);
	inode->i_mode = S_IFDIR | 0755;
	inode->i_opflags |= IOP_XATTR;
	KTEST_EXPECT_FALSE(t, is_bad_inode(inode));
	make_bad_inode(inode);
	KTEST_EXPECT_TRUE(t, is_bad_inode(inode));
	KTEST_EXPECT_EQ(t, (unsigned int)inode->i_mode, (unsigned int)S_IFREG);
	KTEST_EXPECT_EQ(t, inode->i_opflags & IOP_XATTR, 0);
	const struct inode_operations *op = inode->i_op;
	long results[] = {
		PTR_ERR(op->lookup(inode, nullptr, 0)),
		PTR_ERR(op->get_link(nullptr, inode, nullptr)),
		op->permission(nullptr, inode, 0),
		PTR_ERR(op->get_inode_acl(inode, 0, false)),
		op->readlink(nullptr, nullptr, 0),
		op->create(nullptr, inode, nullptr, 0, false),
		op->link(nullptr, inode, nullptr),
		op->unlink(inode, nullptr),
		op->symlink(nullptr, inode, nullptr, nullptr),
		op->mkdir(nullptr, inode, nullptr, 0),
		op->rmdir(inode, nullptr),
		op->mknod(nullptr, inode, nullptr, 0, 0),
		op->rename(nullptr, inode, nullptr, inode, nullptr, 0),
		op->setattr(nullptr, nullptr, nullptr),
		op->getattr(nullptr, nullptr, nullptr, 0, 0),
		op->listxattr(nullptr, nullptr, 0),
		op->fiemap(inode, nullptr, 0, 0),
		op->update_time(inode, 0),
		op->atomic_open(inode, nullptr, nullptr, 0, 0),
		op->tmpfile(nullptr, inode, nullptr, 0),
		op->set_acl(nullptr, nullptr, nullptr, 0),
		inode->i_fop->open(inode, nullptr),
	};
	for (size_t i = 0; i < ARRAY_SIZE(results); i++)
		if (results[i] != -EIO)
			ktest_fail(t, __FILE__, __LINE__, "slot %zu: %ld", i, results[i]);
	KTEST_EXPECT_TRUE(t, op->get_acl == nullptr && op->fileattr_get == nullptr && op->fileattr_set == nullptr);
	iput(inode);
}

// The mode's type to the entry type, through the file-type codes; type bits that name no
// type give 0.
KTEST(anon_inode, file_type_conversions)
{
	static const struct {
		umode_t mode;
		unsigned char ftype, dtype;
	} rows[] = {
		{ S_IFDIR | 0755, FT_DIR, DT_DIR },   { S_IFLNK | 0777, FT_SYMLINK, DT_LNK },
		{ S_IFREG, FT_REG_FILE, DT_REG },     { S_IFCHR, FT_CHRDEV, DT_CHR },
		{ S_IFBLK, FT_BLKDEV, DT_BLK },	      { S_IFIFO, FT_FIFO, DT_FIFO },
		{ S_IFSOCK, FT_SOCK, DT_SOCK },	      { 0x3000, FT_UNKNOWN, DT_UNKNOWN },
		{ 0xe000, FT_UNKNOWN, DT_UNKNOWN },   { 0, FT_UNKNOWN, DT_UNKNOWN },
	};
	for (const auto &r : rows)
		if (fs_umode_to_ftype(r.mode) != r.ftype || fs_umode_to_dtype(r.mode) != r.dtype)
			ktest_fail(t, __FILE__, __LINE__, "mode %#o: ftype %u dtype %u", (unsigned int)r.mode,
				   fs_umode_to_ftype(r.mode), fs_umode_to_dtype(r.mode));
	KTEST_EXPECT_EQ(t, fs_umode_to_dtype(S_IFDIR), 4);
	KTEST_EXPECT_EQ(t, fs_umode_to_dtype(S_IFLNK), 10);
	KTEST_EXPECT_EQ(t, fs_ftype_to_dtype(8), 0);
	KTEST_EXPECT_EQ(t, fs_ftype_to_dtype(~0U), 0);
}

// "overflowuid" and "overflowgid" take 0 to 65535: 65536 and -1 are refused and leave the
// value alone.
KTEST(anon_inode, overflow_id_sysctls)
{
	int saved = fs_overflowuid;
	static const struct {
		const char *text;
		int ret, value;
	} rows[] = { { "65536", -EINVAL, 65534 }, { "-1", -EINVAL, 65534 }, { "65535", 0, 65535 }, { "0", 0, 0 } };
	for (const auto &r : rows) {
		fs_overflowuid = 65534;
		char buf[16];
		strscpy(buf, r.text, sizeof(buf));
		size_t len = strlen(buf);
		loff_t pos = 0;
		int ret = fs_shared_sysctls[0].proc_handler(&fs_shared_sysctls[0], 1, buf, &len, &pos);
		if (ret != r.ret || fs_overflowuid != r.value)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, value %d", r.text, ret, fs_overflowuid);
	}
	KTEST_EXPECT_STREQ(t, fs_shared_sysctls[0].procname, "overflowuid");
	KTEST_EXPECT_STREQ(t, fs_shared_sysctls[1].procname, "overflowgid");
	fs_overflowuid = saved;
}
