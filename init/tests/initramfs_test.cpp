// The initial-archive unpacker on archives built here: the built-in archive, the format
// errors, checksums, padding between archives, replacing what is in the way, hard links and
// the special files. Each case unpacks inside a scratch directory of the root and removes
// what it made.
#include <testing/ktest/ktest.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init_syscalls.h>
#include <orvex/initramfs.h>
#include <orvex/kdev_t.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <orvex/task_work.h>
#include "fs/namei.h"

KTEST_SUITE(initramfs, KTEST_LATE);

namespace {

constexpr int AT_SYMLINK_NOFOLLOW = 0x100;
constexpr const char *SCRATCH = "/ktest-initramfs";

// An archive under construction.
struct archive {
	char *buf;
	size_t len;
	size_t size;
};

struct member {
	const char *name;
	unsigned int mode;
	const char *data; // file contents or link target; null for none
	unsigned long ino = 0;
	unsigned long nlink = 1;
	unsigned int rmajor = 0, rminor = 0;
	const char *magic = "070701";
	long check = -1; // the check field; -1: the data's byte sum
	long namesize = -1; // -1: the name's length with its terminator
};

bool archive_init(struct archive *a, size_t size)
{
	a->buf = (char *)kzalloc(size, GFP_KERNEL);
	a->len = 0;
	a->size = size;
	return a->buf != nullptr;
}

void pad4(struct archive *a)
{
	while (a->len & 3)
		a->buf[a->len++] = '\0';
}

void add(struct archive *a, const struct member &m)
{
	size_t data_len = m.data ? strlen(m.data) : 0;
	unsigned long sum = 0;
	for (size_t i = 0; i < data_len; i++)
		sum += (unsigned char)m.data[i];
	unsigned long namesize = m.namesize >= 0 ? (unsigned long)m.namesize : strlen(m.name) + 1;
	a->len += (size_t)scnprintf(a->buf + a->len, a->size - a->len,
				    "%s%08lx%08x%08x%08x%08lx%08x%08zx%08x%08x%08x%08x%08lx%08lx",
				    m.magic, m.ino, m.mode, 0, 0, m.nlink, 0, data_len, 0, 0, m.rmajor,
				    m.rminor, namesize,
				    m.check >= 0 ? (unsigned long)m.check : sum & 0xffffffff);
	memcpy(a->buf + a->len, m.name, strlen(m.name) + 1);
	a->len += ((namesize + 1) & ~3UL) + 2;
	memcpy(a->buf + a->len, m.data ? m.data : "", data_len);
	a->len += data_len;
	pad4(a);
}

void add_trailer(struct archive *a)
{
	add(a, { .name = "TRAILER!!!", .mode = 0 });
}

// Unpacks inside the scratch directory.
const char *unpack_here(const struct archive *a)
{
	wait_for_initramfs();
	init_mkdir(SCRATCH, 0755);
	init_chdir(SCRATCH);
	const char *err = unpack_to_rootfs(a->buf, a->len);
	init_chdir("/");
	return err;
}

char *scratch_path(char *buf, size_t size, const char *name)
{
	snprintf(buf, size, "%s/%s", SCRATCH, name);
	return buf;
}

int stat_here(const char *name, struct kstat *st)
{
	char path[128];
	return init_stat(scratch_path(path, sizeof(path), name), st, AT_SYMLINK_NOFOLLOW);
}

// The file's contents into buf (terminated), or a negative errno.
ssize_t read_here(const char *name, char *buf, size_t size)
{
	char path[128];
	struct file *f = filp_open(scratch_path(path, sizeof(path), name), (int)O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_read(f, buf, size - 1, &pos);
	fput(f);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

// Removes the names given, deepest first, and the scratch directory.
void clean_here(struct archive *a, const char *const *names, size_t count)
{
	char path[128];
	struct kstat st;
	for (size_t i = count; i-- > 0;) {
		scratch_path(path, sizeof(path), names[i]);
		if (init_stat(path, &st, AT_SYMLINK_NOFOLLOW))
			continue;
		if (S_ISDIR(st.mode))
			init_rmdir(path);
		else
			init_unlink(path);
	}
	init_rmdir(SCRATCH);
	kfree(a->buf);
}

} // namespace

// The archive built into the image gives the console node and the two directories.
KTEST(initramfs, builtin_archive)
{
	struct archive a = { (char *)__initramfs_start, __initramfs_size, __initramfs_size };
	struct kstat st;

	KTEST_EXPECT_EQ(t, __initramfs_size, 512UL);
	KTEST_ASSERT_TRUE(t, unpack_here(&a) == nullptr);
	KTEST_EXPECT_EQ(t, stat_here("dev", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)040755);
	KTEST_EXPECT_EQ(t, stat_here("dev/console", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)020600);
	KTEST_EXPECT_EQ(t, st.rdev, (dev_t)((5 << 20) | 1));
	KTEST_EXPECT_EQ(t, stat_here("root", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)040700);
	KTEST_EXPECT_EQ(t, st.uid.val, 0U);
	static const char *const names[] = { "dev", "dev/console", "root" };
	a.buf = nullptr;
	clean_here(&a, names, 3);
}

// Archives that stop the unpacking, each with the first error's text.
KTEST(initramfs, format_errors)
{
	static const struct {
		const char *what;
		const char *start; // bytes at the start, before any member
		struct member m;
		const char *expected;
	} cases[] = {
		{ "old binary-compatible ASCII magic", nullptr,
		  { .name = "f", .mode = 0100644, .data = "x", .magic = "070707" },
		  "incorrect cpio method used: use -H newc option" },
		{ "unknown magic", nullptr, { .name = "f", .mode = 0100644, .magic = "070709" },
		  "no cpio magic" },
		// The name size counts one byte past the name, so its last byte is not zero.
		{ "name without terminator", nullptr,
		  { .name = "abcdefg", .mode = 0100644, .data = "x", .namesize = 7 },
		  "malformed archive" },
		{ "symbolic link name without terminator", nullptr,
		  { .name = "abc", .mode = 0120777, .data = "target", .namesize = 3 },
		  "malformed archive" },
		{ "known compressed format", "\x1f\x8b\x08\x00", { .name = nullptr, .mode = 0 },
		  "compression method gzip not configured" },
		{ "no format at all", "\x7f" "ELF", { .name = nullptr, .mode = 0 },
		  "invalid magic at start of compressed archive" },
	};
	for (const auto &c : cases) {
		struct archive a;
		KTEST_ASSERT_TRUE(t, archive_init(&a, 1024));
		if (c.start) {
			memcpy(a.buf, c.start, 4);
			a.len = 4;
		}
		if (c.m.name)
			add(&a, c.m);
		add_trailer(&a);
		const char *err = unpack_here(&a);
		if (!err || strcmp(err, c.expected))
			ktest_fail(t, __FILE__, __LINE__, "%s: got \"%s\", expected \"%s\"", c.what,
				   err ? err : "(none)", c.expected);
		static const char *const names[] = { "f", "abcdefg", "abc" };
		clean_here(&a, names, 3);
	}
}

// With checksums on, a wrong sum is reported and the file is still written; a right one
// passes.
KTEST(initramfs, data_checksum)
{
	static const struct {
		long check;
		const char *expected;
	} cases[] = {
		{ -1, nullptr },
		{ 1, "bad data checksum" },
	};
	for (const auto &c : cases) {
		struct archive a;
		char buf[64];
		KTEST_ASSERT_TRUE(t, archive_init(&a, 1024));
		add(&a, { .name = "sum", .mode = 0100600, .data = "checksummed data\n",
			  .magic = "070702", .check = c.check });
		add_trailer(&a);
		const char *err = unpack_here(&a);
		KTEST_EXPECT_STREQ(t, err, c.expected);
		KTEST_EXPECT_EQ(t, read_here("sum", buf, sizeof(buf)), 17);
		KTEST_EXPECT_STREQ(t, buf, "checksummed data\n");
		static const char *const names[] = { "sum" };
		clean_here(&a, names, 1);
	}
}

// Zero bytes between archives are skipped when the next header stays 4-byte aligned;
// padding that breaks the alignment is an error.
KTEST(initramfs, padding_between_archives)
{
	static const struct {
		size_t pad;
		const char *expected;
		bool second;
	} cases[] = {
		{ 0, nullptr, true },
		{ 512, nullptr, true },
		{ 4, nullptr, true },
		{ 3, "broken padding", false },
	};
	for (const auto &c : cases) {
		struct archive a;
		char buf[16];
		KTEST_ASSERT_TRUE(t, archive_init(&a, 2048));
		add(&a, { .name = "one", .mode = 0100644, .data = "1" });
		add_trailer(&a);
		a.len += c.pad;
		add(&a, { .name = "two", .mode = 0100644, .data = "2" });
		add_trailer(&a);
		const char *err = unpack_here(&a);
		KTEST_EXPECT_STREQ(t, err, c.expected);
		KTEST_EXPECT_EQ(t, read_here("one", buf, sizeof(buf)), 1);
		KTEST_EXPECT_EQ(t, read_here("two", buf, sizeof(buf)) == 1, c.second);
		static const char *const names[] = { "one", "two" };
		clean_here(&a, names, 2);
	}
}

// A member replaces an entry of another type; an entry of the same type stays, with the
// member's mode; an existing file is overwritten.
KTEST(initramfs, replaces_entries)
{
	struct archive a;
	struct kstat st;
	char buf[32];

	KTEST_ASSERT_TRUE(t, archive_init(&a, 4096));
	add(&a, { .name = "d", .mode = 0100644, .data = "a file first" });
	add(&a, { .name = "keep", .mode = 040700 });
	add(&a, { .name = "keep/inside", .mode = 0100644, .data = "in" });
	add(&a, { .name = "f", .mode = 0100644, .data = "long old contents" });
	add_trailer(&a);
	add(&a, { .name = "d", .mode = 040755 });
	add(&a, { .name = "keep", .mode = 040750 });
	add(&a, { .name = "f", .mode = 0100600, .data = "new" });
	add_trailer(&a);
	KTEST_EXPECT_TRUE(t, unpack_here(&a) == nullptr);
	KTEST_EXPECT_EQ(t, stat_here("d", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)040755);
	KTEST_EXPECT_EQ(t, stat_here("keep", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)040750);
	KTEST_EXPECT_EQ(t, stat_here("keep/inside", &st), 0);
	KTEST_EXPECT_EQ(t, read_here("f", buf, sizeof(buf)), 3);
	KTEST_EXPECT_STREQ(t, buf, "new");
	static const char *const names[] = { "d", "keep", "keep/inside", "f" };
	clean_here(&a, names, 4);
}

// Three members of one inode with a link count of 3 give one file with three names; the
// data travels with the last. The special files and a symbolic link come out as described.
KTEST(initramfs, links_and_special_files)
{
	struct archive a;
	struct kstat st, first;
	char buf[32];

	KTEST_ASSERT_TRUE(t, archive_init(&a, 4096));
	add(&a, { .name = "l1", .mode = 0100640, .ino = 77, .nlink = 3 });
	add(&a, { .name = "l2", .mode = 0100640, .ino = 77, .nlink = 3 });
	add(&a, { .name = "l3", .mode = 0100640, .data = "shared", .ino = 77, .nlink = 3 });
	add(&a, { .name = "empty", .mode = 0100400 });
	add(&a, { .name = "chr", .mode = 020620, .rmajor = 4, .rminor = 300 });
	add(&a, { .name = "blk", .mode = 060600, .rmajor = 8, .rminor = 1 });
	add(&a, { .name = "fifo", .mode = 010644 });
	add(&a, { .name = "sym", .mode = 0120777, .data = "l1" });
	add_trailer(&a);
	KTEST_EXPECT_TRUE(t, unpack_here(&a) == nullptr);

	KTEST_ASSERT_EQ(t, stat_here("l1", &first), 0);
	KTEST_EXPECT_EQ(t, first.nlink, 3U);
	KTEST_EXPECT_EQ(t, first.size, 6);
	static const char *const others[] = { "l2", "l3" };
	for (const char *name : others) {
		KTEST_EXPECT_EQ(t, stat_here(name, &st), 0);
		KTEST_EXPECT_EQ(t, st.ino, first.ino);
	}
	KTEST_EXPECT_EQ(t, read_here("l1", buf, sizeof(buf)), 6);
	KTEST_EXPECT_STREQ(t, buf, "shared");
	KTEST_EXPECT_EQ(t, stat_here("empty", &st), 0);
	KTEST_EXPECT_EQ(t, st.size, 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)0100400);

	static const struct {
		const char *name;
		umode_t mode;
		dev_t rdev;
	} nodes[] = {
		{ "chr", 020620, (dev_t)((4 << 20) | 300) },
		{ "blk", 060600, (dev_t)((8 << 20) | 1) },
		{ "fifo", 010644, 0 },
		{ "sym", 0120777, 0 },
	};
	for (const auto &n : nodes) {
		if (stat_here(n.name, &st)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: not created", n.name);
			continue;
		}
		if (st.mode != n.mode || st.rdev != n.rdev)
			ktest_fail(t, __FILE__, __LINE__, "%s: mode %o rdev %#x, expected %o %#x", n.name,
				   st.mode, st.rdev, n.mode, n.rdev);
	}
	KTEST_EXPECT_EQ(t, stat_here("sym", &st), 0);
	KTEST_EXPECT_EQ(t, st.size, 2);
	static const char *const names[] = { "l1", "l2", "l3", "empty", "chr", "blk", "fifo", "sym" };
	clean_here(&a, names, 8);
}

// An archive that ends inside a file's data leaves the file at its full size with what
// arrived, and closed: nobody holds it open for writing afterwards (which would keep it from
// being executed).
KTEST(initramfs, cut_off_inside_a_file)
{
	struct archive a;
	char buf[64];
	char path[128];
	struct path p;

	KTEST_ASSERT_TRUE(t, archive_init(&a, 1024));
	add(&a, { .name = "cut", .mode = 0100755, .data = "0123456789abcdef" });
	a.len -= 6; // the last 6 data bytes are missing
	KTEST_EXPECT_TRUE(t, unpack_here(&a) == nullptr);
	KTEST_EXPECT_EQ(t, read_here("cut", buf, sizeof(buf)), 16);
	KTEST_EXPECT_EQ(t, memcmp(buf, "0123456789", 10), 0);
	// The last references go once this task's pending work and the delayed closes have run.
	task_work_run();
	flush_delayed_fput();
	KTEST_ASSERT_EQ(t, kern_path(scratch_path(path, sizeof(path), "cut"), 0, &p), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dentry->d_inode->i_writecount), 0);
	path_put(&p);
	static const char *const names[] = { "cut" };
	clean_here(&a, names, 1);
}
