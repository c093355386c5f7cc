// The splice family on ramfs files with a hole and a partial last page: file to pipe (at
// most the free slots), pipe to file, tee, sendfile and copy_file_range compared byte for
// byte with their source, the argument errors, a batch refused by a pipe without readers,
// clone and dedupe through a remap operation, and the source's page-cache references back
// at their count.
#include "plumbing_fixture.h"
#include "../namei.h"
#include <orvex/errno.h>
#include <orvex/pagemap.h>
#include <orvex/swap.h>
#include <orvex/splice.h>

KTEST_SUITE(splice, KTEST_LATE);

using namespace plumbing;

namespace {

constexpr unsigned int NR_sendfile = 40, NR_splice = 275, NR_tee = 276, NR_copy_file_range = 326;
// A hole of two pages, then data up to three pages and a bit.
constexpr size_t HOLE = 8192, SIZE = 3 * 4096 + 123;
char want[SIZE], got[SIZE + 4096];

// The source: zeros in the hole, a pattern after it.
void write_source(struct file *f)
{
	memset(want, 0, sizeof(want));
	for (size_t i = HOLE; i < SIZE; i++)
		want[i] = (char)(i * 11 + 5);
	loff_t pos = HOLE;
	kernel_write(f, want + HOLE, SIZE - HOLE, &pos);
}

bool same_as_source(struct file *f)
{
	loff_t pos = 0;
	memset(got, 0x5a, sizeof(got));
	ssize_t n = kernel_read(f, got, sizeof(got), &pos);
	return n == (ssize_t)SIZE && !memcmp(got, want, SIZE);
}

// The page-cache references of the file's pages, with the LRU batches (which hold their
// own while a folio waits to be added or activated) applied first.
void page_refs(struct file *f, int *refs)
{
	lru_add_drain_all();
	for (unsigned long i = 0; i < 4; i++) {
		struct folio *fo = filemap_get_folio(f->f_mapping, i);
		refs[i] = IS_ERR_OR_NULL(fo) ? -1 : folio_ref_count(fo) - 1;
		if (!IS_ERR_OR_NULL(fo))
			folio_put(fo);
	}
}

} // namespace

// File to pipe reads at most the free slots; pipe to file writes it all; the result is the
// source byte for byte, and the source's pages hold no extra reference afterwards.
KTEST(splice, file_pipe_file)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	ramfs_files fs;
	KTEST_ASSERT_TRUE(t, fs.ok);
	long src = fs.create("src", O_RDWR), dst = fs.create("dst", O_RDWR);
	KTEST_ASSERT_TRUE(t, src >= 0 && dst >= 0);
	write_source(w.file_of(src));
	// A first read brings the hole's pages into the cache.
	KTEST_EXPECT_TRUE(t, same_as_source(w.file_of(src)));
	int before[4], after[4];
	page_refs(w.file_of(src), before);

	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	// Four slots, one taken: at most three pages come in.
	KTEST_EXPECT_EQ(t, sys(72, (unsigned long)p.fd[1], F_SETPIPE_SZ, 16384), 16384L);
	KTEST_EXPECT_EQ(t, kwrite(p.w, "x", 1), 1L);
	char x;
	*(loff_t *)w.kbuf() = 0;
	KTEST_EXPECT_EQ(t, sys6(NR_splice, (unsigned long)src, w.buf(), (unsigned long)p.fd[1], 0, SIZE, 0),
			(long)(3 * 4096));
	KTEST_EXPECT_EQ(t, *(loff_t *)w.kbuf(), (loff_t)(3 * 4096));
	KTEST_EXPECT_EQ(t, kread(p.r, &x, 1), 1L);
	// The rest from the file position.
	w.file_of(src)->f_pos = 3 * 4096;
	KTEST_EXPECT_EQ(t, sys6(NR_splice, (unsigned long)p.fd[0], 0, (unsigned long)dst, 0, 3 * 4096, 0),
			(long)(3 * 4096));
	KTEST_EXPECT_EQ(t, sys6(NR_splice, (unsigned long)src, 0, (unsigned long)p.fd[1], 0, SIZE, 0), 123L);
	KTEST_EXPECT_EQ(t, sys6(NR_splice, (unsigned long)p.fd[0], 0, (unsigned long)dst, 0, SIZE, 0), 123L);
	KTEST_EXPECT_TRUE(t, same_as_source(w.file_of(dst)));
	// At the end of the file there is nothing to read.
	KTEST_EXPECT_EQ(t, sys6(NR_splice, (unsigned long)src, 0, (unsigned long)p.fd[1], 0, SIZE, 0), 0L);
	page_refs(w.file_of(src), after);
	KTEST_EXPECT_MEMEQ(t, after, before, sizeof(before));
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// The refusals: zero length, the same pipe on both sides, offsets on pipes, two files, an
// append-only output, bad flags, and a pipe without readers.
KTEST(splice, argument_errors)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	signal_scope s;
	ramfs_files fs;
	KTEST_ASSERT_TRUE(t, fs.ok);
	long src = fs.create("src", O_RDWR), ap = fs.create("ap", O_WRONLY | O_APPEND);
	KTEST_ASSERT_TRUE(t, src >= 0 && ap >= 0);
	write_source(w.file_of(src));
	pipe_ends p, q;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	KTEST_ASSERT_EQ(t, make_pipe(w, q), 0);
	KTEST_EXPECT_EQ(t, kwrite(p.w, "abc", 3), 3L);
	unsigned long off = w.buf();
	*(loff_t *)w.kbuf() = 0;

	const long P0 = p.fd[0], P1 = p.fd[1], Q1 = q.fd[1];
	const struct {
		long in;
		unsigned long off_in;
		long out;
		unsigned long off_out;
		size_t len;
		unsigned int flags;
		long ret;
	} rows[] = {
		{ P0, 0, P1, 0, 0, 0x100, 0 },	    // length 0 comes first
		{ P0, 0, P1, 0, 3, 0, -EINVAL },    // the same pipe
		{ P0, off, Q1, 0, 3, 0, -ESPIPE },  // an offset on a pipe
		{ src, 0, P1, off, 3, 0, -ESPIPE }, // an offset on the output pipe
		{ src, 0, ap, 0, 3, 0, -EINVAL },   // two files
		{ P0, 0, ap, 0, 3, 0, -EINVAL },    // an append-only output
		{ P0, 0, Q1, 0, 3, 0x10, -EINVAL }, // unknown flags
		{ 40, 0, Q1, 0, 3, 0, -EBADF },
	};
	for (const auto &r : rows) {
		long got_ret = sys6(NR_splice, (unsigned long)r.in, r.off_in, (unsigned long)r.out, r.off_out, r.len, r.flags);
		if (got_ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "splice %ld -> %ld len %zu: %ld, expected %ld", r.in,
				   r.out, r.len, got_ret, r.ret);
	}
	KTEST_EXPECT_EQ(t, sys(NR_tee, (unsigned long)P0, (unsigned long)Q1, 0, 0x100), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_tee, (unsigned long)P0, (unsigned long)P1, 3, 0), (long)-EINVAL);
	// A pipe to pipe move from an empty pipe that still has writers, without waiting.
	KTEST_EXPECT_EQ(t, sys6(NR_splice, (unsigned long)q.fd[0], 0, (unsigned long)P1, 0, 3, SPLICE_F_NONBLOCK),
			(long)-EAGAIN);

	// Into a pipe without readers: SIGPIPE, -EPIPE.
	sys(NR_close, (unsigned long)q.fd[0]);
	KTEST_EXPECT_EQ(t, sys6(NR_splice, (unsigned long)src, 0, (unsigned long)Q1, 0, 3, 0), (long)-EPIPE);
	KTEST_EXPECT_TRUE(t, signal_scope::take(get_current(), SIGPIPE));
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

namespace {

int released;
void count_release(struct splice_pipe_desc *spd, unsigned int i)
{
	released++;
	__free_page(spd->pages[i]);
}

} // namespace

// A batch given to a pipe without readers is refused with -EPIPE and every page of it is
// handed back.
KTEST(splice, batch_into_pipe_without_readers)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	signal_scope s;
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	sys(NR_close, (unsigned long)p.fd[0]);
	struct page *pages[3];
	struct partial_page partial[3] = {};
	for (auto &pg : pages) {
		pg = alloc_page(GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, pg != nullptr);
	}
	for (auto &pp : partial)
		pp.len = 4096;
	struct splice_pipe_desc spd = { pages, partial, 3, 3, &default_pipe_buf_ops, count_release };
	released = 0;
	struct pipe_inode_info *pipe = pipe_of(p.w);
	pipe_lock(pipe);
	KTEST_EXPECT_EQ(t, splice_to_pipe(pipe, &spd), (ssize_t)-EPIPE);
	pipe_unlock(pipe);
	KTEST_EXPECT_EQ(t, released, 3);
	KTEST_EXPECT_TRUE(t, pipe_is_empty(pipe));
	KTEST_EXPECT_TRUE(t, signal_scope::take(get_current(), SIGPIPE));
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// tee copies without consuming: the input reads back whole, twice over.
KTEST(splice, tee_keeps_input)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends a, b;
	KTEST_ASSERT_EQ(t, make_pipe(w, a), 0);
	KTEST_ASSERT_EQ(t, make_pipe(w, b, (int)O_NONBLOCK), 0);
	KTEST_EXPECT_EQ(t, kwrite(a.w, "hello, tee", 10), 10L);
	KTEST_EXPECT_EQ(t, sys(NR_tee, (unsigned long)a.fd[0], (unsigned long)b.fd[1], 4, 0), 4L);
	KTEST_EXPECT_EQ(t, sys(NR_tee, (unsigned long)a.fd[0], (unsigned long)b.fd[1], 100, 0), 10L);
	char buf[32] = {};
	KTEST_EXPECT_EQ(t, kread(b.r, buf, sizeof(buf)), 14L);
	KTEST_EXPECT_MEMEQ(t, buf, "hellhello, tee", 14);
	KTEST_EXPECT_EQ(t, kread(a.r, buf, sizeof(buf)), 10L);
	KTEST_EXPECT_MEMEQ(t, buf, "hello, tee", 10);
	// An empty input without writers gives 0.
	sys(NR_close, (unsigned long)a.fd[1]);
	KTEST_EXPECT_EQ(t, sys(NR_tee, (unsigned long)a.fd[0], (unsigned long)b.fd[1], 10, 0), 0L);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// sendfile and copy_file_range between files make a byte-for-byte copy; copy_file_range's
// refusals.
KTEST(splice, sendfile_and_copy_file_range)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	ramfs_files fs;
	KTEST_ASSERT_TRUE(t, fs.ok);
	long src = fs.create("src", O_RDWR), d1 = fs.create("d1", O_RDWR), d2 = fs.create("d2", O_RDWR);
	long ap = fs.create("ap", O_WRONLY | O_APPEND);
	KTEST_ASSERT_TRUE(t, src >= 0 && d1 >= 0 && d2 >= 0 && ap >= 0);
	write_source(w.file_of(src));
	// A first read brings the hole's pages into the cache.
	KTEST_EXPECT_TRUE(t, same_as_source(w.file_of(src)));
	int before[4], after[4];
	page_refs(w.file_of(src), before);

	*(loff_t *)w.kbuf() = 0;
	KTEST_EXPECT_EQ(t, sys(NR_sendfile, (unsigned long)d1, (unsigned long)src, w.buf(), 0x80000000UL), (long)SIZE);
	KTEST_EXPECT_EQ(t, *(loff_t *)w.kbuf(), (loff_t)SIZE);
	KTEST_EXPECT_EQ(t, w.file_of(src)->f_pos, 0LL);
	KTEST_EXPECT_TRUE(t, same_as_source(w.file_of(d1)));

	KTEST_EXPECT_EQ(t, sys6(NR_copy_file_range, (unsigned long)src, 0, (unsigned long)d2, 0, 1UL << 20, 0), (long)SIZE);
	KTEST_EXPECT_EQ(t, w.file_of(src)->f_pos, (loff_t)SIZE);
	KTEST_EXPECT_TRUE(t, same_as_source(w.file_of(d2)));

	loff_t *pos = (loff_t *)w.kbuf();
	unsigned long upos = w.buf(), upos2 = w.buf(8);
	const struct {
		long in;
		loff_t pin;
		long out;
		loff_t pout;
		size_t len;
		unsigned int flags;
		long ret;
	} rows[] = {
		{ src, 0, d2, 0, 10, 1, -EINVAL },	       // flags
		{ src, 0, src, 100, 200, 0, -EINVAL },	       // overlap within one file
		{ src, (loff_t)SIZE, d2, 0, 10, 0, 0 },	       // at the input's end
		{ src, (loff_t)SIZE + 10, d2, 0, 10, 0, 0 },   // past it
		{ src, 0, ap, 0, 10, 0, -EBADF },	       // append-only output
		{ src, 0, src, (loff_t)SIZE, 100, 0, 100 },    // one file, no overlap
	};
	for (const auto &r : rows) {
		pos[0] = r.pin;
		pos[1] = r.pout;
		long got_ret = sys6(NR_copy_file_range, (unsigned long)r.in, upos, (unsigned long)r.out, upos2, r.len, r.flags);
		if (got_ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "copy %lld -> %lld len %zu flags %u: %ld, expected %ld",
				   r.pin, r.pout, r.len, r.flags, got_ret, r.ret);
	}
	page_refs(w.file_of(src), after);
	KTEST_EXPECT_MEMEQ(t, after, before, sizeof(before));
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

namespace {

constexpr unsigned int NR_ioctl = 16;
constexpr unsigned int FICLONE = 0x40049409, FICLONERANGE = 0x4020940d, FIDEDUPERANGE = 0xc0189436;

// A remap operation for ramfs files in the shape a filesystem sharing storage would have:
// both inodes locked around the generic preparation; the sharing itself stands in as a copy.
loff_t copying_remap(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t len,
		     unsigned int flags)
{
	struct inode *a = file_inode(in), *b = file_inode(out);
	lock_two_nondirectories(a, b);
	int ret = generic_remap_file_range_prep(in, pos_in, out, pos_out, &len, flags);
	unlock_two_nondirectories(a, b);
	if (ret < 0)
		return ret;
	if (len == 0 || (flags & REMAP_FILE_DEDUP))
		return len;
	static char chunk[4096];
	for (loff_t done = 0; done < len;) {
		loff_t p = pos_in + done;
		ssize_t n = kernel_read(in, chunk, (size_t)min(len - done, (loff_t)sizeof(chunk)), &p);
		if (n <= 0)
			return -EIO;
		p = pos_out + done;
		if (kernel_write(out, chunk, (size_t)n, &p) != n)
			return -EIO;
		done += n;
	}
	return len;
}

struct file_operations remap_fops;

// The files of the n descriptors take the copying remap operation.
void give_remap(world &w, const long *fds, int n)
{
	for (int i = 0; i < n; i++) {
		struct file *f = w.file_of(fds[i]);
		remap_fops = *f->f_op;
		remap_fops.remap_file_range = copying_remap;
		f->f_op = &remap_fops;
	}
}

} // namespace

// Clone and dedupe through their ioctls, on files whose remap operation runs the generic
// preparation: whole-file and range clones, the block-alignment and overlap rules, the
// per-destination results of a dedupe, and the source's page references back at their count.
KTEST(splice, clone_and_dedupe)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	ramfs_files fs;
	KTEST_ASSERT_TRUE(t, fs.ok);
	long src = fs.create("src", O_RDWR), d1 = fs.create("d1", O_RDWR), d2 = fs.create("d2", O_RDWR);
	long plain = fs.create("plain", O_RDWR), d3 = fs.create("d3", O_RDWR);
	KTEST_ASSERT_TRUE(t, src >= 0 && d1 >= 0 && d2 >= 0 && plain >= 0 && d3 >= 0);
	write_source(w.file_of(src));
	KTEST_EXPECT_TRUE(t, same_as_source(w.file_of(src)));
	const long remapped[] = { src, d1, d2, d3 };
	give_remap(w, remapped, 4);
	int before[4], after[4];
	page_refs(w.file_of(src), before);

	// FICLONE: the whole source, its partial last block included.
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)d1, FICLONE, (unsigned long)src), 0L);
	KTEST_EXPECT_TRUE(t, same_as_source(w.file_of(d1)));
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)d1, FICLONE, 999), (long)-EBADF);
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)plain, FICLONE, (unsigned long)plain), (long)-EOPNOTSUPP);

	const struct {
		long src_fd;
		u64 off, len, dest;
		long dst;
		long ret;
	} clones[] = {
		{ src, 0, 4096, 8192, d2, 0 },		   // one block
		{ src, 100, 4096, 0, d2, -EINVAL },	   // source not block-aligned
		{ src, 0, 4096, 10, d2, -EINVAL },	   // destination not aligned
		{ src, 0, 5000, 0, d2, -EINVAL },	   // a partial block short of the end
		{ src, 0, 8192, 4096, src, -EINVAL },	   // overlap within one file
		{ src, SIZE + 4096, 0, 0, d2, -EINVAL },   // past the source's end
		{ src, SIZE, 0, 0, d2, 0 },		   // at its end: nothing to clone
		{ 999, 0, 4096, 0, d2, -EBADF },
	};
	u64 *rec = (u64 *)w.kbuf();
	for (const auto &c : clones) {
		rec[0] = (u64)c.src_fd;
		rec[1] = c.off;
		rec[2] = c.len;
		rec[3] = c.dest;
		long got_ret = sys(NR_ioctl, (unsigned long)c.dst, FICLONERANGE, w.buf());
		if (got_ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "clone %lu+%lu to %lu: %ld, expected %ld",
				   c.off, c.len, c.dest, got_ret, c.ret);
	}
	{
		char block[4096];
		loff_t p = 8192;
		KTEST_EXPECT_EQ(t, kernel_read(w.file_of(d2), block, sizeof(block), &p), 4096L);
		KTEST_EXPECT_MEMEQ(t, block, want, 4096);
	}

	// d2 now differs from the source in one byte of its first block.
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)d2, FICLONE, (unsigned long)src), 0L);
	{
		loff_t p = 100;
		char c = 'x';
		KTEST_EXPECT_EQ(t, kernel_write(w.file_of(d2), &c, 1, &p), 1L);
	}
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)d3, FICLONE, (unsigned long)src), 0L);
	auto *same = (struct file_dedupe_range *)w.kbuf();
	auto fill = [&](u64 off, u64 len) {
		memset(same, 0, sizeof(*same) + 6 * sizeof(same->info[0]));
		same->src_offset = off;
		same->src_length = len;
		same->dest_count = 6;
		const long dst[6] = { d1, d2, plain, 999, d1, d3 };
		for (int i = 0; i < 6; i++) {
			same->info[i].dest_fd = dst[i];
			same->info[i].status = 77;
			same->info[i].bytes_deduped = 77;
		}
		same->info[4].reserved = 1;
	};
	fill(0, 8192);
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)src, FIDEDUPERANGE, w.buf()), 0L);
	const struct {
		s32 status;
		u64 bytes;
	} results[] = {
		{ 0, 8192 },	   // the same bytes
		{ 1, 0 },	   // one byte differs
		{ -EINVAL, 0 },	   // no remap operation
		{ -EBADF, 0 },	   // not open
		{ -EINVAL, 0 },	   // a reserved field set
		{ 0, 8192 },	   // same bytes again
	};
	for (int i = 0; i < 6; i++)
		if (same->info[i].status != results[i].status || same->info[i].bytes_deduped != results[i].bytes)
			ktest_fail(t, __FILE__, __LINE__, "destination %d: status %d bytes %lu", i,
				   same->info[i].status, same->info[i].bytes_deduped);
	// The whole request's refusals.
	fill(0, SIZE + 1);
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)src, FIDEDUPERANGE, w.buf()), (long)-EINVAL);
	fill(0, 8192);
	same->reserved1 = 1;
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)src, FIDEDUPERANGE, w.buf()), (long)-EINVAL);
	fill(0, 8192);
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)plain, FIDEDUPERANGE, w.buf()), (long)-EOPNOTSUPP);
	same->dest_count = 128;
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)src, FIDEDUPERANGE, w.buf()), (long)-ENOMEM);
	same->dest_count = 0;
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)src, FIDEDUPERANGE, w.buf()), 0L);

	page_refs(w.file_of(src), after);
	KTEST_EXPECT_MEMEQ(t, after, before, sizeof(before));
	// The files go back to their own operations before they close.
	for (long fd : remapped)
		w.file_of(fd)->f_op = w.file_of(plain)->f_op;
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
