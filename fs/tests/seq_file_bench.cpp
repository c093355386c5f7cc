// Cost of sequential text files and of listing library directories, in time-stamp counter
// cycles: a 10,000-record file read in 4 KiB pieces beside a plain copy of the same bytes,
// and one listing pass over 1,000 entries of an offset directory beside a cursor directory.
#include "testing/ktest/ktest.h"
#include "fs/tests/libfs_fixture.h"
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>

KBENCH_SUITE(seq_file_bench, KTEST_LATE);

using namespace libfs_fixture;

namespace {

constexpr long RECORDS = 10000;
constexpr size_t PIECE = 4096;
constexpr int ENTRIES = 1000;

void *rec_start(struct seq_file *, loff_t *pos) { return *pos < RECORDS ? (void *)(*pos + 1) : nullptr; }
void *rec_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < RECORDS ? (void *)(*pos + 1) : nullptr;
}
void rec_stop(struct seq_file *, void *) {}
// A line of a typical status file: a name, a number and a few columns.
int rec_show(struct seq_file *m, void *v)
{
	seq_puts(m, "record");
	seq_put_decimal_ull_width(m, " ", (unsigned long)v, 6);
	seq_put_hex_ll(m, " ", (unsigned long)v * 2654435761u, 8);
	seq_put_decimal_ll(m, " ", -(long)v);
	seq_putc(m, '\n');
	return 0;
}
const struct seq_operations rec_ops = { rec_start, rec_stop, rec_next, rec_show };

} // namespace

KTEST(seq_file_bench, read_in_pieces)
{
	struct file *file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
	char *buf = (char *)kmalloc(PIECE, GFP_KERNEL);
	KTEST_ASSERT_EQ(t, seq_open(file, &rec_ops), 0);

	size_t total = 0;
	u64 start = ktest_cycles();
	for (;;) {
		struct kvec kv = { buf, PIECE };
		struct iov_iter iter;
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, file);
		kiocb.ki_pos = file->f_pos;
		iov_iter_kvec(&iter, ITER_DEST, &kv, 1, PIECE);
		ssize_t n = seq_read_iter(&kiocb, &iter);
		if (n <= 0)
			break;
		file->f_pos = kiocb.ki_pos;
		total += (size_t)n;
	}
	u64 read_cycles = ktest_cycles() - start;
	seq_release(nullptr, file);

	char *src = (char *)vmalloc(total);
	KTEST_ASSERT_TRUE(t, src != nullptr);
	memset(src, 'x', total);
	start = ktest_cycles();
	for (size_t off = 0; off < total; off += PIECE) {
		memcpy(buf, src + off, min(PIECE, total - off));
		asm volatile("" : : "r"(buf) : "memory");
	}
	u64 copy_cycles = ktest_cycles() - start;
	vfree(src);
	kfree(buf);
	kfree(file);
	ktest_bench_report(t, "seq_read_10000_records", read_cycles, "cycles");
	ktest_bench_report(t, "memcpy_same_bytes", copy_cycles, "cycles");
	ktest_bench_report(t, "bytes", total, "bytes");
}

KTEST(seq_file_bench, directory_passes)
{
	pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct offset_ctx *octx = (struct offset_ctx *)kzalloc(sizeof(*octx), GFP_KERNEL);
	simple_offset_init(octx);
	struct dentry *odir = pm.add(pm.root(), "offset", S_IFDIR | 0755);
	d_inode(odir)->i_op = &offset_dir_iops;
	d_inode(odir)->i_private = octx;
	struct dentry *cdir = pm.add(pm.root(), "cursor", S_IFDIR | 0755);
	for (int i = 0; i < ENTRIES; i++) {
		char name[16];
		snprintf(name, sizeof(name), "e%04d", i);
		simple_offset_add(octx, pm.add(odir, name, S_IFREG | 0644));
		pm.add(cdir, name, S_IFREG | 0644);
	}

	dir_file of(odir, &simple_offset_dir_operations);
	dir_file cf(cdir, &simple_dir_operations);
	u64 start = ktest_cycles();
	unsigned int on = of.list_all();
	u64 offset_cycles = ktest_cycles() - start;
	start = ktest_cycles();
	unsigned int cn = cf.list_all();
	u64 cursor_cycles = ktest_cycles() - start;
	KTEST_EXPECT_EQ(t, on, (unsigned int)ENTRIES + 2);
	KTEST_EXPECT_EQ(t, cn, (unsigned int)ENTRIES + 2);
	ktest_bench_report(t, "offset_dir_pass_1000", offset_cycles, "cycles");
	ktest_bench_report(t, "dcache_dir_pass_1000", cursor_cycles, "cycles");
	// The entries stay pinned; the superblock's teardown takes them.
	simple_offset_destroy(octx);
	kfree(octx);
}
