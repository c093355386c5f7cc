// Faults on file mappings and truncation of the page cache, on ramfs and tmpfs files mapped with
// vm_mmap by kernel threads that each adopt a test address space of their own: shared and
// private mappings, the end of file, fault-around and read-around, making a shared page
// writable, and truncation, hole punching, size extension and invalidation seen from the
// mappings and the cache.
#include "mm/tests/file_fault_fixture.h"

KTEST_SUITE(file_fault, KTEST_LATE);

namespace {

// Two spaces map one file shared and see each other's writes; a private mapping keeps its
// copy and the file does not see it.
void shared_and_private_on(struct ktest *t, bool tmpfs)
{
	ff_fs fs;
	space a, b;
	KTEST_ASSERT_TRUE(t, fs.mount(tmpfs) && a.create() && b.create());
	struct file *f = fs.create("shared");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_TRUE(t, fill(f, 0, 3 * PAGE_SIZE, 'f'));

	unsigned long sa = a.map(f, 3 * PAGE_SIZE, RW, MAP_SHARED);
	unsigned long sb = b.map(f, 3 * PAGE_SIZE, RW, MAP_SHARED);
	unsigned long pb = b.map(f, 3 * PAGE_SIZE, RW, MAP_PRIVATE);
	KTEST_ASSERT_TRUE(t, sa && sb && pb);

	char c = 0;
	KTEST_EXPECT_EQ(t, a.put(sa + 5, "A", 1), 0ul);
	KTEST_EXPECT_EQ(t, b.get(&c, sb + 5, 1), 0ul);
	KTEST_EXPECT_EQ(t, c, 'A');
	KTEST_EXPECT_EQ(t, b.put(sb + PAGE_SIZE + 7, "B", 1), 0ul);
	KTEST_EXPECT_EQ(t, a.get(&c, sa + PAGE_SIZE + 7, 1), 0ul);
	KTEST_EXPECT_EQ(t, c, 'B');
	KTEST_EXPECT_EQ(t, cached_byte(f, PAGE_SIZE + 7), 'B');

	// The private mapping sees the file until it writes; then only itself sees its write.
	KTEST_EXPECT_EQ(t, b.get(&c, pb + 5, 1), 0ul);
	KTEST_EXPECT_EQ(t, c, 'A');
	KTEST_EXPECT_EQ(t, b.put(pb + 5, "P", 1), 0ul);
	KTEST_EXPECT_EQ(t, b.get(&c, pb + 5, 1), 0ul);
	KTEST_EXPECT_EQ(t, c, 'P');
	KTEST_EXPECT_EQ(t, a.get(&c, sa + 5, 1), 0ul);
	KTEST_EXPECT_EQ(t, c, 'A');
	KTEST_EXPECT_EQ(t, cached_byte(f, 5), 'A');
	KTEST_EXPECT_EQ(t, b.tm.rss(MM_ANONPAGES), 1);
	// Shared pages of a tmpfs file count as shared memory, of any other file as file pages.
	KTEST_EXPECT_EQ(t, a.tm.rss(tmpfs ? MM_SHMEMPAGES : MM_FILEPAGES) > 0, true);
	KTEST_EXPECT_EQ(t, a.tm.rss(tmpfs ? MM_FILEPAGES : MM_SHMEMPAGES), 0);
	fput(f);
}

// The page holding the last byte faults in; the next one gets SIGBUS, and so does a page
// that a truncation in the other space cut off.
void end_of_file_on(struct ktest *t, bool tmpfs)
{
	ff_fs fs;
	space a, b;
	KTEST_ASSERT_TRUE(t, fs.mount(tmpfs) && a.create() && b.create());
	struct file *f = fs.create("eof");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_TRUE(t, fill(f, 0, 5000, 'e'));

	unsigned long addr = a.map(f, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED);
	KTEST_ASSERT_TRUE(t, addr != 0);
	KTEST_EXPECT_EQ(t, a.tm.fault(addr + PAGE_SIZE + 100, 0) & VM_FAULT_ERROR, 0u);
	KTEST_EXPECT_EQ(t, a.tm.fault(addr + 2 * PAGE_SIZE, 0), (vm_fault_t)VM_FAULT_SIGBUS);
	char buf[8];
	KTEST_EXPECT_EQ(t, a.get(buf, addr + 2 * PAGE_SIZE, 8), 8ul);

	// Cut to 100 bytes by the other space's thread: page 1 leaves the first space's tables.
	KTEST_EXPECT_TRUE(t, a.present(addr + PAGE_SIZE));
	int err = -1;
	b.run([&] { err = set_size(f, 100); });
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_FALSE(t, a.present(addr + PAGE_SIZE));
	KTEST_EXPECT_EQ(t, a.tm.fault(addr + PAGE_SIZE, 0), (vm_fault_t)VM_FAULT_SIGBUS);
	KTEST_EXPECT_EQ(t, a.tm.fault(addr, 0) & VM_FAULT_ERROR, 0u);
	KTEST_EXPECT_EQ(t, a.get(buf, addr + 96, 8), 0ul);
	KTEST_EXPECT_TRUE(t, buf[0] == 'e' && buf[3] == 'e' && buf[4] == 0 && buf[7] == 0);
	fput(f);
}

} // namespace

KTEST(file_fault, shared_and_private)
{
	shared_and_private_on(t, false);
}

KTEST(file_fault, shared_and_private_tmpfs)
{
	shared_and_private_on(t, true);
}

KTEST(file_fault, end_of_file)
{
	end_of_file_on(t, false);
}

KTEST(file_fault, end_of_file_tmpfs)
{
	end_of_file_on(t, true);
}

namespace {

// A read fault at file page 21 of a mapping at addr maps pages 16 to 31 and no others,
// counted as shared memory for tmpfs and as file pages otherwise.
void window_faults_in(struct ktest *t, space &a, unsigned long addr, bool tmpfs)
{
	KTEST_EXPECT_EQ(t, a.tm.fault(addr + 21 * PAGE_SIZE, 0) & VM_FAULT_ERROR, 0u);
	KTEST_EXPECT_EQ(t, a.present_pages(addr + 16 * PAGE_SIZE, 16), 16u);
	KTEST_EXPECT_FALSE(t, a.present(addr + 15 * PAGE_SIZE));
	KTEST_EXPECT_FALSE(t, a.present(addr + 32 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, a.tm.rss(tmpfs ? MM_SHMEMPAGES : MM_FILEPAGES), 16);
	KTEST_EXPECT_EQ(t, a.tm.rss(tmpfs ? MM_FILEPAGES : MM_SHMEMPAGES), 0);
}

} // namespace

// A read fault in a cached 64 KiB stretch of a file maps the 16 pages of its aligned window
// at once, without reading, counted as file pages.
KTEST(file_fault, fault_around_window)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount() && a.create());
	struct file *f = fs.create("around");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_EQ(t, set_size(f, 128 * PAGE_SIZE), 0);
	// The second 64 KiB written: cached, and never read.
	KTEST_ASSERT_TRUE(t, fill(f, 16 * PAGE_SIZE, 16 * PAGE_SIZE, 'a'));
	int reads = atomic_read(&ff_reads);

	// At an address aligned to the window, so that its 16 pages are file pages 16 to 31.
	unsigned long addr = a.map(f, 128 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0x40000000UL);
	KTEST_ASSERT_EQ(t, addr, 0x40000000UL);
	window_faults_in(t, a, addr, false);
	KTEST_EXPECT_EQ(t, atomic_read(&ff_reads), reads);
	KTEST_EXPECT_EQ(t, f->f_ra.mmap_miss, 0u);

	// A folio carrying the readahead marker is left for the fault that starts the next
	// window.
	KTEST_ASSERT_TRUE(t, fill(f, 48 * PAGE_SIZE, 16 * PAGE_SIZE, 'b'));
	struct folio *marked = filemap_get_folio(f->f_mapping, 50);
	KTEST_ASSERT_TRUE(t, !IS_ERR(marked));
	folio_set_readahead(marked);
	KTEST_EXPECT_EQ(t, a.tm.fault(addr + 60 * PAGE_SIZE, 0) & VM_FAULT_ERROR, 0u);
	KTEST_EXPECT_EQ(t, a.present_pages(addr + 48 * PAGE_SIZE, 16), 15u);
	KTEST_EXPECT_FALSE(t, a.present(addr + 50 * PAGE_SIZE));
	folio_test_clear_readahead(marked);
	folio_put(marked);
	fput(f);
}

// The same window on a tmpfs file: its pages count as shared memory.
KTEST(file_fault, fault_around_window_tmpfs)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount(true) && a.create());
	struct file *f = fs.create("around");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_EQ(t, set_size(f, 128 * PAGE_SIZE), 0);
	KTEST_ASSERT_TRUE(t, fill(f, 16 * PAGE_SIZE, 16 * PAGE_SIZE, 'a'));

	unsigned long addr = a.map(f, 128 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0x40000000UL);
	KTEST_ASSERT_EQ(t, addr, 0x40000000UL);
	window_faults_in(t, a, addr, true);
	char c = 0;
	KTEST_EXPECT_EQ(t, a.get(&c, addr + 31 * PAGE_SIZE, 1), 0ul);
	KTEST_EXPECT_EQ(t, c, 'a');
	fput(f);
}

// A mapping asked to be huge reads two huge pages' worth, aligned to one, on a major fault,
// even with readahead off for the file.
KTEST(file_fault, huge_read_around)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount() && a.create());
	struct file *f = fs.create("huge");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_EQ(t, set_size(f, 2048 * PAGE_SIZE), 0);
	f->f_ra.ra_pages = 0;
	unsigned long addr = a.map(f, 2048 * PAGE_SIZE, PROT_READ, MAP_SHARED);
	KTEST_ASSERT_TRUE(t, addr != 0);
	struct vm_area_struct *vma = vma_lookup(a.tm.mm, addr);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	vma->vm_flags |= VM_HUGEPAGE;
	int before = atomic_read(&ff_reads);
	KTEST_EXPECT_TRUE(t, a.tm.fault(addr + 700 * PAGE_SIZE, 0) & VM_FAULT_MAJOR);
	KTEST_EXPECT_EQ(t, atomic_read(&ff_reads) - before, 1024);
	KTEST_EXPECT_EQ(t, f->f_mapping->nrpages, 1024ul);
	KTEST_EXPECT_EQ(t, cached_byte(f, 511 * PAGE_SIZE), -1);
	KTEST_EXPECT_EQ(t, cached_byte(f, 512 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, cached_byte(f, 1535 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, cached_byte(f, 1536 * PAGE_SIZE), -1);

	// Through the user copy a major fault gives up the address-space lock for its reads and
	// is retried once; the retry finds the pages read.
	char buf[8] = { 1 };
	before = atomic_read(&ff_reads);
	KTEST_EXPECT_EQ(t, a.get(buf, addr + 1800 * PAGE_SIZE, sizeof(buf)), 0ul);
	KTEST_EXPECT_EQ(t, buf[0], 0);
	KTEST_EXPECT_EQ(t, atomic_read(&ff_reads) - before, 512);
	KTEST_EXPECT_EQ(t, cached_byte(f, 1800 * PAGE_SIZE), 0);
	KTEST_EXPECT_TRUE(t, a.present(addr + 1800 * PAGE_SIZE));
	fput(f);
}

// Every major fault without a hit raises the miss counter; from the 101st on, read-around
// stops and a fault reads only its own page; hits lower the counter again.
KTEST(file_fault, read_around_misses)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount() && a.create());
	struct file *f = fs.create("misses");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	// Faults 32 pages apart: neither the 4-page read-around windows nor the 16-page
	// fault-around windows meet.
	constexpr unsigned long STRIDE = 32, FAULTS = 102;
	KTEST_ASSERT_EQ(t, set_size(f, (loff_t)(STRIDE * FAULTS * PAGE_SIZE)), 0);
	f->f_ra.ra_pages = 4;
	unsigned long addr = a.map(f, STRIDE * FAULTS * PAGE_SIZE, PROT_READ, MAP_SHARED);
	KTEST_ASSERT_TRUE(t, addr != 0);

	int window_reads = 0, last_reads = 0;
	for (unsigned long i = 1; i <= 101; i++) {
		int before = atomic_read(&ff_reads);
		vm_fault_t ret = a.tm.fault(addr + i * STRIDE * PAGE_SIZE, 0);
		if (!(ret & VM_FAULT_MAJOR) || (ret & VM_FAULT_ERROR)) {
			ktest_fail(t, __FILE__, __LINE__, "fault %lu gave %#x", i, ret);
			break;
		}
		int n = atomic_read(&ff_reads) - before;
		if (i == 100)
			window_reads = n;
		if (i == 101)
			last_reads = n;
	}
	KTEST_EXPECT_EQ(t, window_reads, 4);
	KTEST_EXPECT_EQ(t, last_reads, 1);
	KTEST_EXPECT_EQ(t, f->f_ra.mmap_miss, 101u);

	// The page after fault 1's: read around, not mapped; its fault is a hit that lowers
	// the counter (fault-around counts the folio it maps too).
	unsigned int before = f->f_ra.mmap_miss;
	vm_fault_t ret = a.tm.fault(addr + (STRIDE + 1) * PAGE_SIZE, 0);
	KTEST_EXPECT_EQ(t, ret & (VM_FAULT_MAJOR | VM_FAULT_ERROR), 0u);
	KTEST_EXPECT_LT(t, f->f_ra.mmap_miss, before);
	fput(f);
}

// Mapping rules of the generic mmap operations.
KTEST(file_fault, mmap_rules)
{
	ff_fs fs;
	KTEST_ASSERT_TRUE(t, fs.mount());
	struct file *f = fs.create("rules");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	static const struct {
		unsigned long flags;
		bool readonly_op;
		bool no_read;
		int want;
	} rows[] = {
		{ VM_READ | VM_SHARED | VM_MAYSHARE | VM_MAYWRITE, true, false, -EINVAL },
		{ VM_READ | VM_SHARED | VM_MAYSHARE, true, false, 0 },
		{ VM_READ | VM_MAYWRITE, true, false, 0 },
		{ VM_READ | VM_SHARED | VM_MAYSHARE | VM_MAYWRITE, false, false, 0 },
		{ VM_READ, false, true, -ENOEXEC },
	};
	for (const auto &r : rows) {
		struct vm_area_struct vma;
		memset(&vma, 0, sizeof(vma));
		vma.vm_flags = r.flags;
		f->f_mapping->a_ops = r.no_read ? &ff_aops.no_read : &ff_aops.ops;
		int got = r.readonly_op ? generic_file_readonly_mmap(f, &vma) : generic_file_mmap(f, &vma);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "flags %#lx readonly %d: got %d, want %d", r.flags,
				   r.readonly_op, got, r.want);
		else if (!got && vma.vm_ops != &generic_file_vm_ops)
			ktest_fail(t, __FILE__, __LINE__, "flags %#lx: operations not installed", r.flags);
	}
	f->f_mapping->a_ops = &ff_aops.ops;
	fput(f);
}

namespace {

// Where a shared page is made writable: whether its folio was dirty and its entry still
// read-only when the operation returned.
struct mkwrite_probe {
	bool called, dirty_first, entry_readonly;
	test_mm *tm;
	unsigned long addr;
} mk;

vm_fault_t probing_page_mkwrite(struct vm_fault *vmf)
{
	vm_fault_t ret = filemap_page_mkwrite(vmf);
	mk.called = true;
	mk.dirty_first = folio_test_dirty(page_folio(vmf->page));
	mk.entry_readonly = !pte_write(mk.tm->pte(mk.addr));
	return ret;
}

constinit struct vm_operations_struct probing_ops = {};

} // namespace

// A write through a shared mapping of a clean page: the folio is dirty before the entry
// becomes writable, and the modification time moves.
KTEST(file_fault, mkwrite_dirties_first)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount() && a.create());
	struct file *f = fs.create("mkwrite");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_EQ(t, set_size(f, 2 * PAGE_SIZE), 0);
	unsigned long addr = a.map(f, 2 * PAGE_SIZE, RW, MAP_SHARED);
	KTEST_ASSERT_TRUE(t, addr != 0);
	struct vm_area_struct *vma = vma_lookup(a.tm.mm, addr);
	KTEST_ASSERT_TRUE(t, vma && vma->vm_ops == &generic_file_vm_ops);
	probing_ops = generic_file_vm_ops;
	probing_ops.page_mkwrite = probing_page_mkwrite;
	vma->vm_ops = &probing_ops;

	// A read fault maps the clean page read-only: writes must be noticed.
	KTEST_EXPECT_EQ(t, a.tm.fault(addr, 0) & VM_FAULT_ERROR, 0u);
	struct folio *folio = filemap_get_folio(f->f_mapping, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
	KTEST_EXPECT_FALSE(t, folio_test_dirty(folio));
	KTEST_EXPECT_TRUE(t, a.present(addr) && !a.writable(addr));

	inode_set_mtime_to_ts(inode_of(f), { 1, 0 });
	mk = { false, false, false, &a.tm, addr };
	KTEST_EXPECT_EQ(t, a.put(addr + 10, "w", 1), 0ul);
	KTEST_EXPECT_TRUE(t, mk.called);
	KTEST_EXPECT_TRUE(t, mk.dirty_first);
	KTEST_EXPECT_TRUE(t, mk.entry_readonly);
	KTEST_EXPECT_TRUE(t, folio_test_dirty(folio));
	KTEST_EXPECT_TRUE(t, a.writable(addr));
	KTEST_EXPECT_GT(t, inode_get_mtime(inode_of(f)).tv_sec, 1);
	KTEST_EXPECT_EQ(t, cached_byte(f, 10), 'w');
	folio_put(folio);
	vma->vm_ops = &generic_file_vm_ops;
	fput(f);
}

// Truncation takes the pages out of both spaces' tables, private copies included, and out
// of the cache.
KTEST(file_fault, truncate_unmaps_every_space)
{
	ff_fs fs;
	space a, b;
	KTEST_ASSERT_TRUE(t, fs.mount() && a.create() && b.create());
	struct file *f = fs.create("trunc");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_TRUE(t, fill(f, 0, 4 * PAGE_SIZE, 't'));
	unsigned long sa = a.map(f, 4 * PAGE_SIZE, RW, MAP_SHARED);
	unsigned long sb = b.map(f, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED);
	unsigned long pb = b.map(f, 4 * PAGE_SIZE, RW, MAP_PRIVATE);
	KTEST_ASSERT_TRUE(t, sa && sb && pb);
	static char buf[4 * PAGE_SIZE];
	KTEST_EXPECT_EQ(t, a.get(buf, sa, sizeof(buf)), 0ul);
	KTEST_EXPECT_EQ(t, b.get(buf, sb, sizeof(buf)), 0ul);
	KTEST_EXPECT_EQ(t, b.put(pb + 3 * PAGE_SIZE, "c", 1), 0ul);
	KTEST_EXPECT_EQ(t, a.present_pages(sa, 4), 4u);
	KTEST_EXPECT_EQ(t, b.present_pages(sb, 4), 4u);
	KTEST_EXPECT_TRUE(t, b.present(pb + 3 * PAGE_SIZE));

	KTEST_EXPECT_EQ(t, set_size(f, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, a.present_pages(sa + PAGE_SIZE, 3), 0u);
	KTEST_EXPECT_EQ(t, b.present_pages(sb + PAGE_SIZE, 3), 0u);
	KTEST_EXPECT_FALSE(t, b.present(pb + 3 * PAGE_SIZE));
	KTEST_EXPECT_TRUE(t, a.present(sa) && b.present(sb));
	KTEST_EXPECT_EQ(t, a.tm.rss(MM_FILEPAGES), 1);
	KTEST_EXPECT_EQ(t, b.tm.rss(MM_FILEPAGES), 1);
	KTEST_EXPECT_EQ(t, b.tm.rss(MM_ANONPAGES), 0);
	KTEST_EXPECT_EQ(t, f->f_mapping->nrpages, 1ul);

	KTEST_EXPECT_EQ(t, set_size(f, 0), 0);
	KTEST_EXPECT_FALSE(t, a.present(sa) || b.present(sb));
	KTEST_EXPECT_EQ(t, f->f_mapping->nrpages, 0ul);
	fput(f);
}

// The partial pages of a truncation and a hole punch are zeroed where covered; whole pages
// leave the cache; the punch unmaps only the whole pages and keeps private copies.
KTEST(file_fault, partial_pages)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount() && a.create());
	struct file *f = fs.create("partial");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_TRUE(t, fill(f, 0, 3 * PAGE_SIZE, 'p'));
	unsigned long s = a.map(f, 3 * PAGE_SIZE, PROT_READ, MAP_SHARED);
	unsigned long p = a.map(f, 3 * PAGE_SIZE, RW, MAP_PRIVATE);
	KTEST_ASSERT_TRUE(t, s && p);
	static char buf[3 * PAGE_SIZE];
	KTEST_EXPECT_EQ(t, a.get(buf, s, sizeof(buf)), 0ul);
	KTEST_EXPECT_EQ(t, a.put(p + PAGE_SIZE, "c", 1), 0ul);

	struct inode *inode = inode_of(f);
	down_write(&inode->i_rwsem);
	truncate_pagecache_range(inode, 100, 8291);
	up_write(&inode->i_rwsem);
	KTEST_EXPECT_TRUE(t, cached_all(f, 0, 100, 'p'));
	KTEST_EXPECT_TRUE(t, cached_all(f, 100, PAGE_SIZE, 0));
	KTEST_EXPECT_EQ(t, cached_byte(f, PAGE_SIZE), -1);
	KTEST_EXPECT_TRUE(t, cached_all(f, 2 * PAGE_SIZE, 8292, 0));
	KTEST_EXPECT_TRUE(t, cached_all(f, 8292, 3 * PAGE_SIZE, 'p'));
	KTEST_EXPECT_TRUE(t, a.present(s) && !a.present(s + PAGE_SIZE) && a.present(s + 2 * PAGE_SIZE));
	char c = 0;
	KTEST_EXPECT_TRUE(t, a.present(p + PAGE_SIZE));
	KTEST_EXPECT_EQ(t, a.get(&c, p + PAGE_SIZE, 1), 0ul);
	KTEST_EXPECT_EQ(t, c, 'c');

	KTEST_ASSERT_EQ(t, set_size(f, 1000), 0);
	KTEST_EXPECT_TRUE(t, cached_all(f, 0, 100, 'p'));
	KTEST_EXPECT_TRUE(t, cached_all(f, 100, PAGE_SIZE, 0));
	KTEST_EXPECT_EQ(t, cached_byte(f, 2 * PAGE_SIZE), -1);
	KTEST_EXPECT_EQ(t, f->f_mapping->nrpages, 1ul);
	fput(f);
}

// Invalidation takes clean, unmapped, unlocked folios and leaves the rest; the strong form
// unmaps, launders and removes, and reports a dirty folio it could not clean.
KTEST(file_fault, invalidation)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount() && a.create());
	struct file *f = fs.create("inval");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	struct address_space *mapping = f->f_mapping;
	KTEST_ASSERT_EQ(t, set_size(f, 6 * PAGE_SIZE), 0);
	static char buf[6 * PAGE_SIZE];
	loff_t pos = 0;
	KTEST_ASSERT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
	KTEST_ASSERT_EQ(t, mapping->nrpages, 6ul);
	// Page 1 dirty, page 2 mapped, page 3 locked here.
	struct folio *dirty = filemap_get_folio(mapping, 1);
	struct folio *locked = filemap_get_folio(mapping, 3);
	KTEST_ASSERT_TRUE(t, !IS_ERR(dirty) && !IS_ERR(locked));
	folio_mark_dirty(dirty);
	unsigned long addr = a.map(f, 6 * PAGE_SIZE, PROT_READ, MAP_SHARED);
	KTEST_ASSERT_TRUE(t, addr != 0);
	// One page mapped: fault-around is off meanwhile.
	unsigned long saved_around = fault_around_bytes_get();
	fault_around_bytes_set(PAGE_SIZE);
	KTEST_EXPECT_EQ(t, a.tm.fault(addr + 2 * PAGE_SIZE, 0) & VM_FAULT_ERROR, 0u);
	fault_around_bytes_set(saved_around);
	KTEST_EXPECT_EQ(t, a.present_pages(addr, 6), 1u);
	folio_lock(locked);
	lru_add_drain_all();

	unsigned long failed = 0;
	KTEST_EXPECT_EQ(t, mapping_try_invalidate(mapping, 0, 5, &failed), 3ul);
	KTEST_EXPECT_EQ(t, failed, 2ul);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 3ul);
	KTEST_EXPECT_TRUE(t, dirty->mapping == mapping);
	KTEST_EXPECT_TRUE(t, locked->mapping == mapping);
	KTEST_EXPECT_TRUE(t, a.present(addr + 2 * PAGE_SIZE));
	folio_unlock(locked);

	// Without laundering the dirty folio stays and the call reports it; the mapped one is
	// unmapped and goes.
	struct address_space_operations no_launder = ff_aops.ops;
	no_launder.launder_folio = nullptr;
	mapping->a_ops = &no_launder;
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2(mapping), -EBUSY);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 1ul);
	KTEST_EXPECT_TRUE(t, dirty->mapping == mapping);
	KTEST_EXPECT_FALSE(t, a.present(addr + 2 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, a.tm.rss(MM_FILEPAGES), 0);
	// Laundered, it goes too.
	mapping->a_ops = &ff_aops.ops;
	atomic_set(&ff_laundered, 0);
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2(mapping), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&ff_laundered), 1);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 0ul);
	KTEST_EXPECT_TRUE(t, dirty->mapping == nullptr);
	folio_put(dirty);
	folio_put(locked);
	fput(f);
}

// With 1024-byte blocks, an extension that adds a hole block to the page straddling the old
// end write-protects that page's mappings (it stays dirty); one whose old end rounds up to
// a page boundary leaves them alone.
KTEST(file_fault, size_extension)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount() && a.create());
	static const struct {
		loff_t from, to;
		bool protects;
	} rows[] = {
		{ 1000, 3000, true },
		{ 4000, 9000, false },
		{ 2048, 4000, true },
		{ 1000, 1020, false }, // the old end's block reaches beyond the new end
		{ 2000, 4096, true },
	};
	int n = 0;
	for (const auto &r : rows) {
		char name[16];
		snprintf(name, sizeof(name), "ext%d", n++);
		struct file *f = fs.create(name);
		KTEST_ASSERT_TRUE(t, f != nullptr);
		struct inode *inode = inode_of(f);
		inode->i_blkbits = 10;
		KTEST_ASSERT_TRUE(t, fill(f, 0, (size_t)r.from, 'x'));
		unsigned long addr = a.map(f, 3 * PAGE_SIZE, RW, MAP_SHARED);
		KTEST_ASSERT_TRUE(t, addr != 0);
		unsigned long last = addr + (((unsigned long)r.from - 1) & PAGE_MASK);
		KTEST_EXPECT_EQ(t, a.put(last, "y", 1), 0ul);
		KTEST_EXPECT_TRUE(t, a.writable(last));
		down_write(&inode->i_rwsem);
		truncate_setsize(inode, r.to);
		up_write(&inode->i_rwsem);
		if (a.writable(last) == r.protects)
			ktest_fail(t, __FILE__, __LINE__, "%lld to %lld: entry writable %d", r.from, r.to,
				   a.writable(last));
		struct folio *folio = filemap_get_folio(f->f_mapping, (unsigned long)((r.from - 1) >> PAGE_SHIFT));
		KTEST_EXPECT_TRUE(t, !IS_ERR(folio) && folio_test_dirty(folio));
		if (!IS_ERR(folio))
			folio_put(folio);
		fput(f);
	}
}
