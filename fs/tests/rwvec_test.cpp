// Vectored and positioned I/O through readv ... pwritev2, and whole-file reads into kernel
// memory.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include <orvex/errno.h>
#include <orvex/kernel_read_file.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

KTEST_SUITE(rwvec, KTEST_LATE);

namespace {

using namespace names_fixture;

// A segment array in user memory (page 2 on): n segments of len bytes over page 4.
unsigned long segments(names_world &nw, unsigned int n, size_t len)
{
	auto *v = (struct iovec *)nw.kubuf();
	for (unsigned int i = 0; i < n; i++) {
		v[i].iov_base = (void *)nw.w.buf(2 * PAGE_SIZE + i * len);
		v[i].iov_len = len;
	}
	return nw.ubuf();
}

} // namespace

KTEST(rwvec, positions_and_flags)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	long fd = nw.ram_file("ram/v", "0123456789");
	KTEST_ASSERT_TRUE(t, fd >= 0);
	struct file *f = nw.w.file_of(fd);
	unsigned long vec = segments(nw, 2, 3);
	// At -1 the file position is used and advanced; a positioned read leaves it alone.
	KTEST_EXPECT_EQ(t, nw.call(NR_preadv2, (unsigned long)fd, vec, 2, (unsigned long)-1, 0, 0), 6);
	KTEST_EXPECT_EQ(t, f->f_pos, 6);
	KTEST_EXPECT_EQ(t, memcmp(nw.w.kbuf(2 * PAGE_SIZE), "012345", 6), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_preadv2, (unsigned long)fd, vec, 2, 7, 0, 0), 3);
	KTEST_EXPECT_EQ(t, memcmp(nw.w.kbuf(2 * PAGE_SIZE), "789", 3), 0);
	KTEST_EXPECT_EQ(t, f->f_pos, 6);
	KTEST_EXPECT_EQ(t, nw.call(NR_readv, (unsigned long)fd, vec, 2), 4);
	KTEST_EXPECT_EQ(t, f->f_pos, 10);
	KTEST_EXPECT_EQ(t, nw.call(NR_readv, (unsigned long)fd, vec, 0), 0);

	static const struct {
		unsigned int nr;
		unsigned long pos, flags, vlen;
		long expect;
	} rows[] = {
		{ NR_preadv2, (unsigned long)-2, 0, 2, -EINVAL },
		{ NR_pwritev2, 0, 0x10 | 0x20, 2, -EINVAL },
		{ NR_preadv2, 0, 0x80, 2, -EOPNOTSUPP },
		{ NR_preadv2, 0, 0x40, 2, -EOPNOTSUPP }, // untorn reads do not exist
		{ NR_preadv2, 0, 0, 1025, -EINVAL },
		{ NR_preadv, (unsigned long)-5, 0, 2, -EINVAL },
	};
	for (const auto &r : rows) {
		long ret = nw.call(r.nr, (unsigned long)fd, vec, r.vlen, r.pos, 0, r.flags);
		if (ret != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "call %u pos %ld flags %#lx: %ld, expected %ld",
				   r.nr, (long)r.pos, r.flags, ret, r.expect);
	}
	KTEST_EXPECT_EQ(t, nw.call(NR_readv, 999, vec, 2), -EBADF);
	// A gathered write lands in order.
	memcpy(nw.w.kbuf(2 * PAGE_SIZE), "abcdef", 6);
	KTEST_EXPECT_EQ(t, nw.call(NR_pwritev2, (unsigned long)fd, vec, 2, 2, 0, 0), 6);
	KTEST_EXPECT_EQ(t, sys(NR_pread64, (unsigned long)fd, nw.w.buf(5 * PAGE_SIZE), 10, 0), 10);
	KTEST_EXPECT_EQ(t, memcmp(nw.w.kbuf(5 * PAGE_SIZE), "01abcdef89", 10), 0);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, nw.w.files_leaked(), 0);
}

KTEST(rwvec, kernel_read_file_rules)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	long wfd = nw.ram_file("ram/img", "image bytes");
	KTEST_ASSERT_TRUE(t, wfd >= 0);
	long efd = nw.ram_file("ram/empty", "");
	KTEST_ASSERT_TRUE(t, efd >= 0);
	sys(NR_close, (unsigned long)efd);

	void *buf = nullptr;
	size_t size = 0;
	// Open for writing elsewhere: refused, nothing allocated.
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("ram/img", 0, &buf, 1 << 20, &size, READING_FIRMWARE), -ETXTBSY);
	KTEST_EXPECT_TRUE(t, buf == nullptr);
	sys(NR_close, (unsigned long)wfd);
	file_fixture::settle();
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("ram/empty", 0, &buf, 1 << 20, &size, READING_FIRMWARE), -EINVAL);
	KTEST_EXPECT_TRUE(t, buf == nullptr);
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("", 0, &buf, 1 << 20, &size, READING_FIRMWARE), -EINVAL);
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("k", 0, &buf, 1 << 20, &size, READING_FIRMWARE), -EINVAL);
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("ram/img", 0, &buf, 4, nullptr, READING_FIRMWARE), -EFBIG);
	KTEST_EXPECT_TRUE(t, buf == nullptr);

	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("ram/img", 0, &buf, 1 << 20, &size, READING_FIRMWARE), 11);
	KTEST_ASSERT_TRUE(t, buf != nullptr);
	KTEST_EXPECT_EQ(t, size, 11u);
	KTEST_EXPECT_EQ(t, memcmp(buf, "image bytes", 11), 0);
	// A part of it into the caller's buffer.
	char part[4];
	void *p = part;
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("ram/img", 6, &p, 4, &size, READING_FIRMWARE), 4);
	KTEST_EXPECT_EQ(t, memcmp(part, "byte", 4), 0);
	vfree(buf);
	// Writers are allowed again.
	long again = nw.w.open("ram/img", 01);
	KTEST_EXPECT_TRUE(t, again >= 0);
	sys(NR_close, (unsigned long)again);
}
