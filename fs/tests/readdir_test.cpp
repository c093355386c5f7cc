// Directory reading through getdents64, getdents and the compatible records: record sizes,
// the buffer-too-small rule, every name seen once at every buffer size with the last d_off
// at the directory position, and the refusals.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include <orvex/errno.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(readdir, KTEST_LATE);

namespace {

using namespace names_fixture;

constexpr unsigned long O_DIRECTORY_ = 0200000;
constexpr int ENTRIES = 310;

long open_dir(names_world &nw, const char *p) { return nw.w.open(p, O_DIRECTORY_); }

} // namespace

KTEST(readdir, record_sizes)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/d"), 0);
	long fd = open_dir(nw, "k/d");
	KTEST_ASSERT_TRUE(t, fd >= 0);
	// "." is the first record: 24 bytes in both 64-bit layouts.
	KTEST_EXPECT_EQ(t, sys(NR_getdents64, (unsigned long)fd, nw.ubuf(), 23), -EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_getdents64, (unsigned long)fd, nw.ubuf(), 24), 24);
	KTEST_EXPECT_EQ(t, *(u16 *)(nw.kubuf() + 16), 24);
	KTEST_EXPECT_EQ(t, nw.kubuf()[18], DT_DIR);
	KTEST_EXPECT_EQ(t, memcmp(nw.kubuf() + 19, ".", 2), 0);
	KTEST_EXPECT_EQ(t, *(s64 *)(nw.kubuf() + 8), nw.w.file_of(fd)->f_pos);
	KTEST_EXPECT_EQ(t, sys(NR_lseek, (unsigned long)fd, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys(NR_getdents, (unsigned long)fd, nw.ubuf(), 24), 24);
	KTEST_EXPECT_EQ(t, nw.kubuf()[23], DT_DIR); // the type in the last byte
	KTEST_EXPECT_EQ(t, sys(NR_lseek, (unsigned long)fd, 0, 0), 0);
	KTEST_EXPECT_EQ(t, compat_getdents((unsigned int)fd, (char *)nw.ubuf(), 16), 16);
	KTEST_EXPECT_EQ(t, *(u16 *)(nw.kubuf() + 8), 16);
	// At the end: 0.
	KTEST_EXPECT_EQ(t, sys(NR_getdents64, (unsigned long)fd, nw.ubuf(), 4096), 24);
	KTEST_EXPECT_EQ(t, sys(NR_getdents64, (unsigned long)fd, nw.ubuf(), 4096), 0);
	sys(NR_close, (unsigned long)fd);

	long ffd = nw.ram_file("ram/f", "x");
	KTEST_EXPECT_EQ(t, sys(NR_getdents64, (unsigned long)ffd, nw.ubuf(), 4096), -ENOTDIR);
	sys(NR_close, (unsigned long)ffd);
	// A removed directory still open.
	fd = open_dir(nw, "k/d");
	KTEST_ASSERT_TRUE(t, fd >= 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_rmdir, nw.name("k/d")), 0);
	KTEST_EXPECT_EQ(t, sys(NR_getdents64, (unsigned long)fd, nw.ubuf(), 4096), -ENOENT);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, nw.w.files_leaked(), 0);
}

// Every buffer size from 24 to 600 bytes lists each of the entries exactly once, and each
// call's last d_off is the directory position after it.
KTEST(readdir, every_buffer_size)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/big"), 0);
	char name[32];
	for (int i = 0; i < ENTRIES; i++) {
		snprintf(name, sizeof(name), "k/big/e%03d", i);
		KTEST_ASSERT_EQ(t, nw.touch(name), 0);
	}
	static u8 seen[ENTRIES];
	long fd = open_dir(nw, "k/big");
	KTEST_ASSERT_TRUE(t, fd >= 0);
	struct file *f = nw.w.file_of(fd);
	int bad = 0;
	for (unsigned long size = 24; size <= 600 && !bad; size++) {
		memset(seen, 0, sizeof(seen));
		KTEST_ASSERT_EQ(t, sys(NR_lseek, (unsigned long)fd, 0, 0), 0);
		int dots = 0;
		for (;;) {
			long n = sys(NR_getdents64, (unsigned long)fd, nw.ubuf(), size);
			if (n <= 0) {
				if (n < 0)
					bad++;
				break;
			}
			s64 last_off = 0;
			for (long off = 0; off < n;) {
				u8 *rec = nw.kubuf((unsigned long)off);
				const char *nm = (const char *)rec + 19;
				int idx;
				last_off = *(s64 *)(rec + 8);
				if (nm[0] == 'e' && (idx = (nm[1] - '0') * 100 + (nm[2] - '0') * 10 + (nm[3] - '0')) < ENTRIES)
					seen[idx]++;
				else
					dots++;
				off += *(u16 *)(rec + 16);
			}
			if (last_off != f->f_pos)
				bad++;
		}
		for (int i = 0; i < ENTRIES; i++)
			if (seen[i] != 1)
				bad++;
		if (dots != 2)
			bad++;
		if (bad)
			ktest_fail(t, __FILE__, __LINE__, "buffer of %lu bytes: %d faults", size, bad);
	}
	sys(NR_close, (unsigned long)fd);
}
