// Tests of the filesystem library on a pseudo filesystem mounted in-kernel: attribute and
// transaction files through user pages, directory operations on dentry-cache trees, cursor
// and offset directories listed one entry per call, empty directories, and the small
// counters and handle helpers.
#include "testing/ktest/ktest.h"
#include "lib/tests/user_pages_fixture.h"
#include "fs/tests/libfs_fixture.h"
#include <orvex/pagemap.h>
#include <orvex/stat.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs_context.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/nls.h>
#include <orvex/relay.h>
#include <orvex/rwsem.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(libfs, KTEST_LATE);

using namespace libfs_fixture;

KTEST(libfs, pseudo_mount_and_statfs)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct kstatfs st;
	KTEST_EXPECT_EQ(t, simple_statfs(pm.root(), &st), 0);
	KTEST_EXPECT_EQ(t, st.f_type, (long)LIBFS_TEST_MAGIC);
	KTEST_EXPECT_EQ(t, st.f_bsize, 4096);
	KTEST_EXPECT_EQ(t, st.f_namelen, 255);
	KTEST_EXPECT_EQ(t, d_inode(pm.root())->i_ino, 1UL);
	KTEST_EXPECT_EQ(t, d_inode(pm.root())->i_mode, (umode_t)(S_IFDIR | 0600));
	KTEST_EXPECT_TRUE(t, pm.sb()->s_flags & SB_NOUSER);
	// A second pin shares the mount; the count brings it down only at the last release.
	struct vfsmount *first = test_mnt;
	KTEST_EXPECT_EQ(t, simple_pin_fs(&libfs_test_type, &test_mnt, &test_count), 0);
	KTEST_EXPECT_EQ(t, test_mnt, first);
	KTEST_EXPECT_EQ(t, test_count, 2);
	simple_release_fs(&test_mnt, &test_count);
	KTEST_EXPECT_EQ(t, test_mnt, first);
}

namespace {

struct attr_state {
	u64 value;
	int gets, sets;
};

int attr_get(void *data, u64 *val)
{
	auto *s = (struct attr_state *)data;
	s->gets++;
	*val = s->value;
	return 0;
}

int attr_set(void *data, u64 val)
{
	auto *s = (struct attr_state *)data;
	s->sets++;
	s->value = val;
	return 0;
}

// An attribute file open on an inode whose private data is the state.
struct attr_file {
	struct inode inode = {};
	struct file file = {};
	attr_file(struct attr_state *s, int (*get)(void *, u64 *), int (*set)(void *, u64))
	{
		inode.i_private = s;
		simple_attr_open(&inode, &file, get, set, "%llu\n");
	}
	~attr_file() { simple_attr_release(&inode, &file); }
};

} // namespace

KTEST(libfs, attribute_file)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 5));
	char *ubuf = (char *)up.uaddr(0);
	struct attr_state s = { 123456789, 0, 0 };

	{
		// One byte at a time gives the text of one read; get runs once, at position 0.
		attr_file f(&s, attr_get, attr_set);
		loff_t pos = 0;
		ssize_t n;
		size_t got = 0;
		while ((n = simple_attr_read(&f.file, ubuf + got, 1, &pos)) == 1)
			got++;
		KTEST_EXPECT_EQ(t, n, 0);
		KTEST_EXPECT_EQ(t, got, 10u);
		KTEST_EXPECT_TRUE(t, !memcmp(up.kaddr(0), "123456789\n", 10));
		KTEST_EXPECT_EQ(t, s.gets, 1);
	}
	static const struct {
		const char *text;
		bool is_signed;
		ssize_t ret;
		u64 value; // after the write
	} cases[] = {
		{ "0x10", false, 4, 16 },
		{ "010\n", false, 4, 8 },
		{ "-1", false, -EINVAL, 8 },
		{ "-1", true, 2, (u64)-1 },
		{ "12x", false, -EINVAL, (u64)-1 },
		// Only the first 23 bytes are read: the rest of the input is cut off.
		{ "0x000000000000000000001fffffff", false, 30, 1 },
	};
	for (const auto &c : cases) {
		attr_file f(&s, attr_get, attr_set);
		size_t len = strlen(c.text);
		memcpy(up.kaddr(0), c.text, len);
		loff_t pos = 0;
		ssize_t ret = c.is_signed ? simple_attr_write_signed(&f.file, ubuf, len, &pos)
					  : simple_attr_write(&f.file, ubuf, len, &pos);
		if (ret != c.ret || s.value != c.value)
			ktest_fail(t, __FILE__, __LINE__, "write \"%s\"%s: %zd, value %llu", c.text,
				   c.is_signed ? " signed" : "", ret, (unsigned long long)s.value);
	}
	{
		attr_file f(&s, nullptr, nullptr);
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, simple_attr_read(&f.file, ubuf, 8, &pos), -EACCES);
		KTEST_EXPECT_EQ(t, simple_attr_write(&f.file, ubuf, 1, &pos), -EACCES);
	}
}

KTEST(libfs, bounded_copies)
{
	static const char from[] = "abcdef";
	static const struct {
		loff_t pos;
		size_t count;
		ssize_t ret;
		loff_t end;
	} cases[] = {
		{ 0, 4, 4, 4 },
		{ 4, 10, 2, 6 },
		{ 6, 1, 0, 6 },	 // at the end
		{ 9, 1, 0, 9 },	 // past it
		{ 2, 0, 0, 2 },	 // nothing asked
		{ -1, 1, -EINVAL, -1 },
	};
	for (const auto &c : cases) {
		char to[16] = {};
		loff_t pos = c.pos;
		ssize_t ret = memory_read_from_buffer(to, c.count, &pos, from, 6);
		if (ret != c.ret || pos != c.end ||
		    (ret > 0 && memcmp(to, from + c.pos, (size_t)ret)))
			ktest_fail(t, __FILE__, __LINE__, "at %lld for %zu: %zd, now %lld",
				   (long long)c.pos, c.count, ret, (long long)pos);
	}
	// A user destination that faults at once moves nothing: -EFAULT.
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 1));
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, simple_read_from_buffer(up.uaddr(up.hole_start()), 4, &pos, from, 6),
			-EFAULT);
	KTEST_EXPECT_EQ(t, pos, 0);
	// One that faults part-way takes what fits before the hole.
	KTEST_EXPECT_EQ(t, simple_read_from_buffer(up.uaddr(up.hole_start() - 2), 4, &pos, from, 6),
			2);
	KTEST_EXPECT_EQ(t, pos, 2);
}

KTEST(libfs, transaction_file)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 5));
	// The two pages are apart in the kernel's view: each is filled through its own alias.
	memset(up.kaddr(0), 'q', PAGE_SIZE);
	memset(up.kaddr(PAGE_SIZE), 'q', PAGE_SIZE);
	struct file file = {};

	KTEST_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&file, (char *)up.uaddr(0), 4088)),
			-EFBIG);
	KTEST_EXPECT_EQ(t, file.private_data, nullptr);
	char *data = simple_transaction_get(&file, (char *)up.uaddr(0), 4087);
	KTEST_ASSERT_TRUE(t, !IS_ERR(data));
	KTEST_EXPECT_EQ(t, data[0], 'q');
	KTEST_EXPECT_EQ(t, data[4086], 'q');
	// One transaction per open file.
	KTEST_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&file, (char *)up.uaddr(0), 1)), -EBUSY);
	memcpy(data, "answer", 6);
	simple_transaction_set(&file, 6);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, simple_transaction_read(&file, (char *)up.uaddr(100), 64, &pos), 6);
	KTEST_EXPECT_TRUE(t, !memcmp(up.kaddr(100), "answer", 6));
	simple_transaction_release(nullptr, &file);
}

KTEST(libfs, rmdir_and_rename)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct dentry *dir = pm.add(pm.root(), "dir", S_IFDIR | 0755);
	struct dentry *file = pm.add(dir, "file", S_IFREG | 0644);
	struct inode *root_inode = d_inode(pm.root());
	unsigned int root_links = root_inode->i_nlink;

	KTEST_EXPECT_EQ(t, simple_rmdir(root_inode, dir), -ENOTEMPTY);
	KTEST_EXPECT_EQ(t, simple_rename(nullptr, d_inode(dir), file, d_inode(dir), file, 4),
			-EINVAL);

	// A directory over an empty directory: the replaced one loses its links, the old
	// parent one link.
	struct dentry *empty = pm.add(pm.root(), "empty", S_IFDIR | 0755);
	struct dentry *moved = pm.add(pm.root(), "moved", S_IFDIR | 0755);
	struct inode *empty_inode = d_inode(empty);
	ihold(empty_inode);
	root_links = root_inode->i_nlink;
	KTEST_EXPECT_EQ(t, simple_rename(nullptr, root_inode, moved, root_inode, empty, 0), 0);
	KTEST_EXPECT_EQ(t, empty_inode->i_nlink, 0u);
	KTEST_EXPECT_EQ(t, root_inode->i_nlink, root_links - 1);
	iput(empty_inode);
	d_delete(empty);
	pm.remove(moved);

	// A negative child does not keep a directory from being removed.
	struct dentry *neg = d_alloc_name(dir, "ghost");
	d_add(neg, nullptr);
	pm.remove(file);
	KTEST_EXPECT_EQ(t, simple_empty(dir), 1);
	dput(neg);
	KTEST_EXPECT_EQ(t, simple_rmdir(root_inode, dir), 0);
	d_delete(dir);
}

KTEST(libfs, cursor_directory_survives_removal)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct dentry *dir = pm.add(pm.root(), "cur", S_IFDIR | 0755);
	static const char *const names[] = { "a", "b", "c", "d", "e" };
	struct dentry *kids[5];
	for (int i = 0; i < 5; i++)
		kids[i] = pm.add(dir, names[i], S_IFREG | 0644);

	dir_file f(dir, &simple_dir_operations);
	KTEST_EXPECT_STREQ(t, f.next(), ".");
	KTEST_EXPECT_STREQ(t, f.next(), "..");
	// Newest first; remove what was listed already between the calls.
	KTEST_EXPECT_STREQ(t, f.next(), "e");
	KTEST_EXPECT_STREQ(t, f.next(), "d");
	pm.remove(kids[4]);
	pm.remove(kids[3]);
	KTEST_EXPECT_STREQ(t, f.next(), "c");
	KTEST_EXPECT_STREQ(t, f.next(), "b");
	KTEST_EXPECT_STREQ(t, f.next(), "a");
	KTEST_EXPECT_STREQ(t, f.next(), "");
	KTEST_EXPECT_STREQ(t, f.next(), "");

	// Seeks: whence 2 is refused; position 1 lists ".." first; position 3 skips one child.
	KTEST_EXPECT_EQ(t, dcache_dir_lseek(f.file, 0, SEEK_END), -EINVAL);
	KTEST_EXPECT_EQ(t, dcache_dir_lseek(f.file, -1, SEEK_SET), -EINVAL);
	KTEST_EXPECT_EQ(t, dcache_dir_lseek(f.file, 1, SEEK_SET), 1);
	KTEST_EXPECT_STREQ(t, f.next(), "..");
	KTEST_EXPECT_EQ(t, dcache_dir_lseek(f.file, 3, SEEK_SET), 3);
	KTEST_EXPECT_STREQ(t, f.next(), "b");
	for (int i = 0; i < 3; i++)
		pm.remove(kids[i]);
}

KTEST(libfs, offset_directory)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct offset_ctx *octx = (struct offset_ctx *)kzalloc(sizeof(*octx), GFP_KERNEL);
	simple_offset_init(octx);
	struct dentry *dir = pm.add(pm.root(), "off", S_IFDIR | 0755);
	d_inode(dir)->i_op = &offset_dir_iops;
	d_inode(dir)->i_private = octx;

	struct dentry *a = pm.add(dir, "a", S_IFREG | 0644);
	struct dentry *b = pm.add(dir, "b", S_IFREG | 0644);
	KTEST_EXPECT_EQ(t, simple_offset_add(octx, a), 0);
	KTEST_EXPECT_EQ(t, simple_offset_add(octx, b), 0);
	KTEST_EXPECT_EQ(t, (long)a->d_fsdata, 3L);
	KTEST_EXPECT_EQ(t, (long)b->d_fsdata, 4L);
	KTEST_EXPECT_EQ(t, simple_offset_add(octx, b), -EBUSY);
	simple_offset_remove(octx, a);
	pm.remove(a);
	struct dentry *c = pm.add(dir, "c", S_IFREG | 0644);
	KTEST_EXPECT_EQ(t, simple_offset_add(octx, c), 0);
	KTEST_EXPECT_EQ(t, (long)c->d_fsdata, 5L);
	struct dentry *d = pm.add(dir, "d", S_IFREG | 0644);
	KTEST_EXPECT_EQ(t, simple_offset_add(octx, d), 0);

	// Listed from higher to lower offsets; the entry where a listing stopped is removed,
	// and the next call goes on with the next lower offset.
	dir_file f(dir, &simple_offset_dir_operations);
	loff_t off;
	KTEST_EXPECT_STREQ(t, f.next(), ".");
	KTEST_EXPECT_STREQ(t, f.next(), "..");
	KTEST_EXPECT_STREQ(t, f.next(&off), "d");
	KTEST_EXPECT_EQ(t, off, 6);
	KTEST_EXPECT_STREQ(t, f.next(&off), "c"); // refused after c: the position names c
	KTEST_EXPECT_EQ(t, f.file->f_pos, 4);
	simple_offset_remove(octx, c);
	pm.remove(c);
	KTEST_EXPECT_STREQ(t, f.next(&off), "b");
	KTEST_EXPECT_EQ(t, off, 4);
	KTEST_EXPECT_STREQ(t, f.next(), "");
	KTEST_EXPECT_EQ(t, f.file->f_pos, DIR_OFFSET_EOD);
	KTEST_EXPECT_STREQ(t, f.next(), "");
	// Back to the start lists again from ".".
	KTEST_EXPECT_EQ(t, offset_dir_llseek(f.file, 0, SEEK_SET), 0);
	KTEST_EXPECT_STREQ(t, f.next(), ".");
	KTEST_EXPECT_EQ(t, offset_dir_llseek(f.file, 0, SEEK_END), -EINVAL);
	KTEST_EXPECT_EQ(t, offset_dir_llseek(f.file, -5, SEEK_CUR), -EINVAL);

	// At the top of the range the allocation wraps to the lowest free offset.
	octx->next_offset = DIR_OFFSET_MAX;
	struct dentry *top = pm.add(dir, "top", S_IFREG | 0644);
	struct dentry *wrap = pm.add(dir, "wrap", S_IFREG | 0644);
	KTEST_EXPECT_EQ(t, simple_offset_add(octx, top), 0);
	KTEST_EXPECT_EQ(t, (long)top->d_fsdata, DIR_OFFSET_MAX);
	KTEST_EXPECT_EQ(t, simple_offset_add(octx, wrap), 0);
	KTEST_EXPECT_EQ(t, (long)wrap->d_fsdata, 3L);

	struct dentry *rest[] = { b, d, top, wrap };
	for (struct dentry *x : rest) {
		simple_offset_remove(octx, x);
		pm.remove(x);
	}
	simple_offset_destroy(octx);
	kfree(octx);
}

KTEST(libfs, empty_directory)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct dentry *dir = pm.add(pm.root(), "empty", S_IFDIR | 0755);
	struct inode *inode = d_inode(dir);
	make_empty_dir_inode(inode);
	KTEST_EXPECT_TRUE(t, is_empty_dir_inode(inode));
	KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)(S_IFDIR | 0555));
	KTEST_EXPECT_EQ(t, inode->i_nlink, 2u);

	struct dentry *probe = d_alloc_name(dir, "x");
	KTEST_EXPECT_EQ(t, PTR_ERR(inode->i_op->lookup(inode, probe, 0)), -ENOENT);
	dput(probe);
	KTEST_EXPECT_EQ(t, inode->i_op->setattr(nullptr, dir, nullptr), -EPERM);

	struct kstat st = {};
	struct path path = { test_mnt, dir };
	KTEST_EXPECT_EQ(t, vfs_getattr(&path, &st, STATX_BASIC_STATS, 0), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFDIR | 0555));
	KTEST_EXPECT_EQ(t, st.nlink, 2u);
	KTEST_EXPECT_EQ(t, st.ino, (u64)inode->i_ino);

	dir_file f(dir, &empty_dir_operations);
	KTEST_EXPECT_STREQ(t, f.next(), ".");
	KTEST_EXPECT_STREQ(t, f.next(), "..");
	KTEST_EXPECT_STREQ(t, f.next(), "");
	KTEST_EXPECT_EQ(t, f.file->f_pos, 2);
	KTEST_EXPECT_EQ(t, f.file->f_op->llseek(f.file, 3, SEEK_SET), -EINVAL);
	KTEST_EXPECT_EQ(t, f.file->f_op->llseek(f.file, 0, SEEK_END), 2);
	pm.remove(dir);
}

KTEST(libfs, file_handles)
{
	struct inode a = {}, p = {};
	a.i_ino = 77;
	a.i_generation = 5;
	p.i_ino = 12;
	p.i_generation = 9;
	u32 fh[4] = {};
	int len = 3;
	KTEST_EXPECT_EQ(t, generic_encode_ino32_fh(&a, fh, &len, &p), FILEID_INVALID);
	KTEST_EXPECT_EQ(t, len, 4);
	KTEST_EXPECT_EQ(t, generic_encode_ino32_fh(&a, fh, &len, &p), FILEID_INO32_GEN_PARENT);
	KTEST_EXPECT_TRUE(t, fh[0] == 77 && fh[1] == 5 && fh[2] == 12 && fh[3] == 9);
	len = 1;
	KTEST_EXPECT_EQ(t, generic_encode_ino32_fh(&a, fh, &len, nullptr), FILEID_INVALID);
	KTEST_EXPECT_EQ(t, len, 2);
	KTEST_EXPECT_EQ(t, generic_check_addressable(13, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, generic_check_addressable(12, 0), 0);
	KTEST_EXPECT_EQ(t, generic_check_addressable(9, 1ULL << 40), 0);
	KTEST_EXPECT_EQ(t, generic_check_addressable(12, ~0ULL), -EFBIG);
}

namespace {

struct inode *fh_known;	// the one inode the decoders can find
u64 fh_ino;
u32 fh_gen;
int fh_calls;

struct inode *fh_get_inode(struct super_block *, u64 ino, u32 gen)
{
	fh_calls++;
	fh_ino = ino;
	fh_gen = gen;
	return ino == fh_known->i_ino ? igrab(fh_known) : nullptr;
}

} // namespace

// Decoding handles: which words name the inode, which lengths and types are refused, and a
// missing inode as -ESTALE.
KTEST(libfs, file_handle_decoding)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct dentry *d = pm.add(pm.root(), "handled", S_IFREG | 0644);
	fh_known = d_inode(d);
	const u32 known = (u32)fh_known->i_ino, other = known + 1000;
	static const struct {
		bool parent;
		int len, type;
		u32 words[4];
		int calls;	  // get_inode called
		u64 ino;	  // with this number
		u32 gen;	  // and generation
		long result;	  // 0: NULL, 1: the entry, else the error
	} rows[] = {
		{ false, 1, 1, { known, 3 }, 0, 0, 0, 0 },
		{ false, 2, 1, { known, 3 }, 1, known, 3, 1 },
		{ false, 4, 2, { known, 4, 9, 9 }, 1, known, 4, 1 },
		{ false, 2, 1, { other, 3 }, 1, other, 3, -ESTALE },
		{ false, 2, 0x81, { known, 3 }, 0, 0, 0, -ESTALE },
		{ true, 2, 2, { 1, 1, known, 5 }, 0, 0, 0, 0 },
		{ true, 3, 2, { 1, 1, known, 5 }, 1, known, 0, 1 },
		{ true, 4, 2, { 1, 1, known, 5 }, 1, known, 5, 1 },
		{ true, 4, 1, { 1, 1, known, 5 }, 0, 0, 0, -ESTALE },
		{ true, 4, 2, { 1, 1, other, 5 }, 1, other, 5, -ESTALE },
	};
	for (size_t i = 0; i < ARRAY_SIZE(rows); i++) {
		const auto &r = rows[i];
		fh_calls = 0;
		fh_ino = 0;
		fh_gen = 0;
		struct dentry *got = r.parent ? generic_fh_to_parent(pm.sb(), r.words, r.len, r.type,
								      fh_get_inode)
					      : generic_fh_to_dentry(pm.sb(), r.words, r.len, r.type,
								     fh_get_inode);
		long res = !got ? 0 : got == d ? 1 : IS_ERR(got) ? PTR_ERR(got) : 2;
		if (fh_calls != r.calls || fh_ino != r.ino || fh_gen != r.gen || res != r.result)
			ktest_fail(t, __FILE__, __LINE__,
				   "row %zu: %d calls with (%llu, %u), result %ld; expected %d, (%llu, %u), %ld",
				   i, fh_calls, (unsigned long long)fh_ino, fh_gen, res, r.calls,
				   (unsigned long long)r.ino, r.gen, r.result);
		if (got && !IS_ERR(got))
			dput(got);
	}
	pm.remove(d);
}

// The generic fsync of a file whose cache has nothing to write: a writeback error recorded
// since the file last looked is reported once.
KTEST(libfs, generic_fsync_reports_writeback_errors)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct dentry *d = pm.add(pm.root(), "synced", S_IFREG | 0644);
	static struct address_space cache;
	address_space_init_once(&cache);
	cache.host = d_inode(d);
	struct file file = {};
	file.f_mapping = &cache;
	file.f_wb_err = filemap_sample_wb_err(&cache);
	KTEST_EXPECT_EQ(t, generic_file_fsync(&file, 0, LLONG_MAX, 0), 0);
	mapping_set_error(&cache, -EIO);
	KTEST_EXPECT_EQ(t, generic_file_fsync(&file, 0, LLONG_MAX, 1), -EIO);
	KTEST_EXPECT_EQ(t, __generic_file_fsync(&file, 0, LLONG_MAX, 0), 0);
	pm.remove(d);
}

KTEST(libfs, change_counter)
{
	struct inode inode = {};

	// Not queried: nothing to count.
	KTEST_EXPECT_FALSE(t, inode_maybe_inc_iversion(&inode, false));
	u64 v = inode_query_iversion(&inode);
	KTEST_EXPECT_EQ(t, inode_query_iversion(&inode), v);
	KTEST_EXPECT_TRUE(t, inode_maybe_inc_iversion(&inode, false));
	KTEST_EXPECT_EQ(t, inode_query_iversion(&inode), v + 1);
	KTEST_EXPECT_TRUE(t, inode_maybe_inc_iversion(&inode, true));
	KTEST_EXPECT_TRUE(t, inode_maybe_inc_iversion(&inode, true));
	KTEST_EXPECT_EQ(t, inode_query_iversion(&inode), v + 3);
}

KTEST(libfs, character_sets)
{
	struct nls_table *ascii = load_nls("ascii");
	struct nls_table *cp437 = load_nls("cp437");
	struct nls_table *utf8 = load_nls("utf8");
	KTEST_ASSERT_TRUE(t, ascii && cp437 && utf8);
	KTEST_EXPECT_EQ(t, load_nls_default(), utf8);
	KTEST_EXPECT_EQ(t, __register_nls(ascii, nullptr), -EBUSY);

	static const struct {
		const char *table;
		const char *bytes;
		int len;
		int ret;
		wchar_t16 uni;
	} cases[] = {
		{ "ascii", "A", 1, 1, 'A' },
		{ "ascii", "\x80", 1, -EINVAL, 0 },
		{ "cp437", "\x80", 1, 1, 0x00c7 },
		{ "cp437", "\xf9", 1, 1, 0x2219 },
		{ "cp437", "\xff", 1, 1, 0x00a0 },
		{ "utf8", "\xc3\xa9", 2, 2, 0x00e9 },
		{ "utf8", "\xe2\x82\xac", 3, 3, 0x20ac },
		// Above U+FFFF there is no 16-bit value.
		{ "utf8", "\xf0\x9f\x98\x80", 4, -EINVAL, '?' },
		{ "utf8", "\xc0\xaf", 2, -EINVAL, '?' }, // over-long "/"
		{ "utf8", "\xe2\x82", 2, -EINVAL, '?' }, // cut short
	};
	for (const auto &c : cases) {
		struct nls_table *nls = load_nls(c.table);
		wchar_t16 uni = 0;
		int ret = nls->char2uni((const unsigned char *)c.bytes, c.len, &uni);
		if (ret != c.ret || (c.uni && uni != c.uni))
			ktest_fail(t, __FILE__, __LINE__, "%s of %02x: %d, U+%04x", c.table,
				   (unsigned char)c.bytes[0], ret, uni);
		unload_nls(nls);
	}
	unsigned char out[4] = {};
	KTEST_EXPECT_EQ(t, cp437->uni2char(0x25a0, out, 1), 1);
	KTEST_EXPECT_EQ(t, out[0], 0xfe);
	KTEST_EXPECT_EQ(t, ascii->uni2char(0x00e9, out, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, utf8->uni2char(0xd800, out, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, out[0], '?');
	KTEST_EXPECT_EQ(t, utf8->uni2char(0x20ac, out, 0), -ENAMETOOLONG);
	KTEST_EXPECT_EQ(t, cp437->charset2lower[0x80], 0x87);
	KTEST_EXPECT_EQ(t, cp437->charset2upper[0x81], 0x9a);
	KTEST_EXPECT_EQ(t, ascii->charset2upper[0x71], 'Q');

	// Without "utf8" the built-in default table: ISO 8859-1.
	KTEST_ASSERT_EQ(t, unregister_nls(utf8), 0);
	KTEST_EXPECT_EQ(t, unregister_nls(utf8), -EINVAL);
	struct nls_table *def = load_nls_default();
	KTEST_EXPECT_STREQ(t, def->charset, "default");
	wchar_t16 uni = 0;
	KTEST_EXPECT_EQ(t, def->char2uni((const unsigned char *)"\xe9", 1, &uni), 1);
	KTEST_EXPECT_EQ(t, uni, 0x00e9);
	KTEST_EXPECT_EQ(t, register_nls(utf8), 0);
	unload_nls(ascii);
	unload_nls(cp437);
	unload_nls(utf8);

	// The decoder's own errors.
	static const struct {
		const char *bytes;
		int len;
		int ret;
	} raw[] = {
		{ "\xc0\xaf", 2, -EILSEQ },
		{ "\x80" "A", 2, -EILSEQ }, // a lone continuation byte
		{ "\xed\xa0\x80", 3, -EILSEQ },	    // a surrogate
		{ "\xf4\x90\x80\x80", 4, -EILSEQ }, // above U+10FFFF
		{ "\xe2\x82", 2, -EOVERFLOW },
		{ "\xf0\x9f\x98\x80", 4, 4 },
	};
	for (const auto &c : raw) {
		u32 u;
		int ret = utf8_to_utf32((const u8 *)c.bytes, c.len, &u);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "decode %02x...: %d", (u8)c.bytes[0], ret);
	}
}

namespace {

int fill_test_open(struct inode *, struct file *) { return 0; }
const struct file_operations fill_test_fops = { .open = fill_test_open };

// Index 0 and 2 have no file; the file at index 1 collides with the root's number.
const struct tree_descr fill_files[] = {
	{ nullptr, nullptr, 0 },
	{ "one", &fill_test_fops, 0444 },
	{ nullptr, nullptr, 0 },
	{ "three", &fill_test_fops, 0600 },
	{ "", nullptr, 0 },
};

int fill_test_fill(struct super_block *sb, struct fs_context *)
{
	return simple_fill_super(sb, 0x66696c6c, fill_files);
}

int fill_test_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, fill_test_fill); }

const struct fs_context_operations fill_test_ctx_ops = { .get_tree = fill_test_get_tree };

int fill_test_init_fs_context(struct fs_context *fc)
{
	fc->ops = &fill_test_ctx_ops;
	return 0;
}

struct file_system_type fill_test_type = {
	.name = "libfs_fill_test",
	.init_fs_context = fill_test_init_fs_context,
	.kill_sb = kill_litter_super,
};

struct inode *child_inode(struct dentry *parent, const char *name)
{
	struct qstr q = QSTR_INIT(name, strlen(name));
	q.hash = (u32)full_name_hash(parent, name, q.len);
	struct dentry *d = d_lookup(parent, &q);
	struct inode *inode = d ? d_inode(d) : nullptr;
	dput(d);
	return inode;
}

} // namespace

KTEST(libfs, fill_super_numbers_files_by_index)
{
	struct fs_context *fc = fs_context_for_mount(&fill_test_type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	struct vfsmount *mnt = fc_mount(fc);
	put_fs_context(fc);
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct dentry *root = mnt->mnt_root;
	KTEST_EXPECT_EQ(t, d_inode(root)->i_ino, 1UL);
	KTEST_EXPECT_EQ(t, d_inode(root)->i_mode, (umode_t)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, mnt->mnt_sb->s_magic, 0x66696c6cUL);
	struct inode *one = child_inode(root, "one");
	struct inode *three = child_inode(root, "three");
	KTEST_ASSERT_TRUE(t, one && three);
	KTEST_EXPECT_EQ(t, one->i_ino, 1UL);
	KTEST_EXPECT_EQ(t, one->i_mode, (umode_t)(S_IFREG | 0444));
	KTEST_EXPECT_EQ(t, three->i_ino, 3UL);
	KTEST_EXPECT_EQ(t, three->i_fop, &fill_test_fops);
	mntput(mnt);
}

namespace {

int removed;
void count_removed(struct dentry *) { removed++; }

} // namespace

KTEST(libfs, recursive_removal)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct inode *root_inode = d_inode(pm.root());
	unsigned int root_links = root_inode->i_nlink;
	struct dentry *top = pm.add(pm.root(), "top", S_IFDIR | 0755);
	pm.add(top, "a", S_IFREG | 0644);
	struct dentry *sub = pm.add(top, "sub", S_IFDIR | 0755);
	pm.add(sub, "b", S_IFREG | 0644);
	pm.add(sub, "c", S_IFREG | 0644);
	struct inode *top_inode = d_inode(top);
	ihold(top_inode);

	removed = 0;
	simple_recursive_removal(top, count_removed);
	// Every entry, the top included, went through the callback and out of the cache.
	KTEST_EXPECT_EQ(t, removed, 5);
	KTEST_EXPECT_TRUE(t, d_unhashed(top));
	KTEST_EXPECT_EQ(t, top_inode->i_nlink, 0u);
	KTEST_EXPECT_TRUE(t, top_inode->i_flags & S_DEAD);
	KTEST_EXPECT_EQ(t, root_inode->i_nlink, root_links);
	KTEST_EXPECT_EQ(t, simple_empty(pm.root()), 1);
	iput(top_inode);
}

KTEST(libfs, zero_user_segments_clears_two_ranges)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	u8 *p = (u8 *)page_address(page);
	memset(p, 0xff, PAGE_SIZE);
	zero_user_segments(page, 10, 20, 4000, 4096);
	int wrong = 0;
	for (unsigned int i = 0; i < PAGE_SIZE; i++) {
		bool zeroed = (i >= 10 && i < 20) || i >= 4000;
		wrong += p[i] != (zeroed ? 0 : 0xff);
	}
	KTEST_EXPECT_EQ(t, wrong, 0);
	__free_page(page);
}

namespace {

struct relay_seen {
	int starts;
	struct rchan_buf *buf;
	void *subbuf, *prev;
	size_t prev_padding;
	int wakes;
};
relay_seen relay_log;

int relay_subbuf_start(struct rchan_buf *buf, void *subbuf, void *prev, size_t prev_padding)
{
	relay_log.starts++;
	relay_log.buf = buf;
	relay_log.subbuf = subbuf;
	relay_log.prev = prev;
	relay_log.prev_padding = prev_padding;
	return 1;
}

int relay_count_wake(struct wait_queue_entry *, unsigned int, int, void *)
{
	relay_log.wakes++;
	return 0;
}

} // namespace

// Resetting a relay buffer empties it and announces its first sub-buffer; a first reset also
// prepares the wait queue, the reference and the deferred reader wake-up, a later one waits
// for a pending wake-up instead. Attaching the buffer's file gives it the early bytes' size.
KTEST(libfs, relay_buffer_reset_and_file)
{
	static char area[4 * 64];
	size_t padding[4] = { 7, 7, 7, 7 };
	const struct rchan_callbacks cb = { .subbuf_start = relay_subbuf_start };
	struct rchan chan = {};
	chan.subbuf_size = 64;
	chan.n_subbufs = 4;
	chan.cb = &cb;
	struct rchan_buf buf;
	memset(&buf, 0x5a, sizeof(buf));
	buf.chan = &chan;
	buf.start = area;
	buf.padding = padding;
	relay_log = {};

	__relay_reset(&buf, 1);
	KTEST_EXPECT_TRUE(t, buf.data == area);
	KTEST_EXPECT_EQ(t, buf.offset, 0UL);
	KTEST_EXPECT_EQ(t, buf.subbufs_produced + buf.subbufs_consumed + buf.bytes_consumed, 0UL);
	KTEST_EXPECT_EQ(t, buf.finalized, 0U);
	for (size_t p : padding)
		KTEST_EXPECT_EQ(t, p, 0UL);
	KTEST_EXPECT_EQ(t, kref_read(&buf.kref), 1U);
	KTEST_EXPECT_EQ(t, relay_log.starts, 1);
	KTEST_EXPECT_TRUE(t, relay_log.buf == &buf && relay_log.subbuf == area && !relay_log.prev);
	KTEST_EXPECT_EQ(t, relay_log.prev_padding, 0UL);

	// A used buffer, a reference more and a reader asleep on it; the wake-up is pending.
	buf.data = area + 128;
	buf.offset = 20;
	buf.subbufs_produced = 6;
	buf.subbufs_consumed = 3;
	buf.bytes_consumed = 5;
	buf.finalized = 1;
	padding[2] = 9;
	kref_get(&buf.kref);
	struct wait_queue_entry reader;
	init_waitqueue_func_entry(&reader, relay_count_wake);
	add_wait_queue(&buf.read_wait, &reader);
	irq_work_queue(&buf.wakeup_work);
	__relay_reset(&buf, 0);
	// The reset returned only after the wake-up ran, and kept the reference count.
	KTEST_EXPECT_EQ(t, relay_log.wakes, 1);
	KTEST_EXPECT_FALSE(t, irq_work_is_busy(&buf.wakeup_work));
	remove_wait_queue(&buf.read_wait, &reader);
	KTEST_EXPECT_EQ(t, kref_read(&buf.kref), 2U);
	KTEST_EXPECT_TRUE(t, buf.data == area);
	KTEST_EXPECT_EQ(t, buf.offset + buf.subbufs_produced + buf.subbufs_consumed, 0UL);
	KTEST_EXPECT_EQ(t, buf.bytes_consumed + buf.finalized + padding[2], 0UL);
	KTEST_EXPECT_EQ(t, relay_log.starts, 2);

	// Without a start callback the reset is the same, announcing nothing.
	const struct rchan_callbacks bare = {};
	chan.cb = &bare;
	buf.offset = 3;
	__relay_reset(&buf, 0);
	KTEST_EXPECT_EQ(t, buf.offset, 0UL);
	KTEST_EXPECT_EQ(t, relay_log.starts, 2);

	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct dentry *d = pm.add(pm.root(), "relay0", S_IFREG | 0400);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	buf.early_bytes = 300;
	struct rchan_percpu_buf_dispatcher disp = { &buf, d };
	__relay_set_buf_dentry(&disp);
	KTEST_EXPECT_TRUE(t, buf.dentry == d);
	KTEST_EXPECT_EQ(t, d_inode(d)->i_size, (loff_t)300);
	pm.remove(d);
}
