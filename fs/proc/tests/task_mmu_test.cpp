// The listing pieces of the address-space files that no user program can reach: the line
// prefix when it outgrows its column, the fixed names of mappings by their address-space
// fields, the flag mnemonics of bits that user space cannot set, and the rollup of address
// spaces without pages or without mappings.
#include "testing/ktest/ktest.h"
#include "../internal.h"
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern "C" {
void show_vma_header_prefix(struct seq_file *m, unsigned long start, unsigned long end,
			    unsigned long flags, unsigned long long pgoff, dev_t dev,
			    unsigned long ino);
void show_map_vma(struct seq_file *m, struct vm_area_struct *vma);
void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma);
int smaps_rollup_show_mm(struct seq_file *m, struct mm_struct *mm);
}

KTEST_SUITE(proc_maps, KTEST_LATE);

namespace {

// A seq_file over a kernel buffer of 4 KiB.
struct text_seq {
	struct seq_file m = {};
	char *buf = nullptr;
	bool create()
	{
		buf = (char *)kzalloc(4096, GFP_KERNEL);
		m.buf = buf;
		m.size = 4095;
		return buf != nullptr;
	}
	const char *text()
	{
		buf[m.count] = '\0';
		return buf;
	}
	void reset() { m.count = 0; }
	~text_seq() { kfree(buf); }
};

const char *name_op(struct vm_area_struct *) { return "[named]"; }
constexpr struct vm_operations_struct named_ops = [] {
	struct vm_operations_struct o = {};
	o.name = name_op;
	return o;
}();

// The prefix pads the name to column 73; a prefix longer than 72 characters (it ends with
// its own blank) is followed by one more blank only. The permission column shows "may share", not "shared".
KTEST(proc_maps, line_prefix)
{
	text_seq s;
	KTEST_ASSERT_TRUE(t, s.create());
	static const struct {
		unsigned long start, end, flags;
		unsigned long long pgoff;
		dev_t dev;
		unsigned long ino;
		const char *line;
	} rows[] = {
		{ 0x1000, 0x3000, VM_READ | VM_EXEC, 0, 0, 0,
		  "00001000-00003000 r-xp 00000000 00:00 0                                  [named]\n" },
		{ 0x400000, 0x401000, VM_READ | VM_MAYSHARE, 0x12345000ULL, (8U << 20) | 0x1f, 4242,
		  "00400000-00401000 r--s 12345000 08:1f 4242                               [named]\n" },
		{ 0x7ffff7fff000, 0x7ffffffff000, VM_WRITE | VM_SHARED, 0, (259U << 20) | 0x10001, 1,
		  "7ffff7fff000-7ffffffff000 -w-p 00000000 103:10001 1                      [named]\n" },
		{ 0xffffffffff600000, 0xffffffffff601000, VM_EXEC, 0xffffffffffffULL, (4095U << 20) | 0xfffff,
		  18446744073709551615UL,
		  "ffffffffff600000-ffffffffff601000 --xp ffffffffffff fff:fffff 18446744073709551615  [named]\n" },
	};
	struct vm_area_struct vma = {};
	vma.vm_ops = &named_ops;
	for (const auto &r : rows) {
		s.reset();
		// The prefix alone, and the whole line through a mapping named by its operations
		// (which has no file, so the test builds the prefix the same way).
		show_vma_header_prefix(&s.m, r.start, r.end, r.flags, r.pgoff, r.dev, r.ino);
		seq_pad(&s.m, ' ');
		seq_puts(&s.m, "[named]\n");
		KTEST_EXPECT_STREQ(t, s.text(), r.line);
	}
	// A real mapping without a file shows offset, device and inode 0 whatever its pgoff.
	vma.vm_start = 0x1000;
	vma.vm_end = 0x3000;
	vma.vm_flags = VM_READ | VM_EXEC;
	vma.vm_pgoff = 77;
	s.reset();
	show_map_vma(&s.m, &vma);
	KTEST_EXPECT_STREQ(t, s.text(), rows[0].line);
}

// The fixed names from the address-space fields: the heap overlaps [start_brk, brk), the
// stack holds start_stack (ends included), a mapping of no address space is the vDSO.
KTEST(proc_maps, fixed_names)
{
	text_seq s;
	KTEST_ASSERT_TRUE(t, s.create());
	static struct mm_struct mm; // only brk, start_brk and start_stack are read
	mm.start_brk = 0x600000;
	mm.brk = 0x610000;
	mm.start_stack = 0x7ffe0000;
	static const struct {
		unsigned long start, end;
		bool has_mm;
		const char *name;
	} rows[] = {
		{ 0x600000, 0x610000, true, "[heap]" },
		{ 0x5ff000, 0x601000, true, "[heap]" },	 // overlaps the start
		{ 0x60f000, 0x620000, true, "[heap]" },	 // overlaps the end
		{ 0x5f0000, 0x600000, true, "" },	 // ends where the heap starts
		{ 0x610000, 0x611000, true, "" },	 // starts at the break
		{ 0x7ffd0000, 0x7ffe0000, true, "[stack]" }, // start_stack at the end
		{ 0x7ffe0000, 0x7fff0000, true, "[stack]" }, // start_stack at the start
		{ 0x7fff0000, 0x7fff1000, true, "" },
		{ 0x1000, 0x2000, false, "[vdso]" },
	};
	for (const auto &r : rows) {
		struct vm_area_struct vma = {};
		vma.vm_start = r.start;
		vma.vm_end = r.end;
		vma.vm_flags = VM_READ | VM_WRITE;
		vma.vm_mm = r.has_mm ? &mm : nullptr;
		s.reset();
		show_map_vma(&s.m, &vma);
		const char *text = s.text();
		const char *name = *r.name ? text + 73 : text + strlen(text) - 1;
		size_t len = strlen(r.name);
		if (strncmp(name, r.name, len) || name[len] != '\n')
			ktest_fail(t, __FILE__, __LINE__, "%lx-%lx: \"%s\", expected \"%s\"", r.start,
				   r.end, text, r.name);
		// Without a name the line ends with the prefix's blank: no padding.
		if (!*r.name)
			KTEST_EXPECT_EQ(t, strlen(text), strlen("00000000-00000000 rw-p 00000000 00:00 0 \n"));
	}
}

// Every flag bit has its mnemonic or "??", in bit order.
KTEST(proc_maps, flag_mnemonics)
{
	text_seq s;
	KTEST_ASSERT_TRUE(t, s.create());
	static const struct {
		unsigned long flags;
		const char *line;
	} rows[] = {
		{ 0, "VmFlags: \n" },
		{ VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT,
		  "VmFlags: rd wr mr mw me ac \n" },
		{ 1UL << 11, "VmFlags: ?? \n" },
		{ 1UL << 27, "VmFlags: ?? \n" },
		{ VM_PFNMAP | VM_IO | VM_DONTEXPAND | VM_DONTDUMP, "VmFlags: pf io de dd \n" },
		{ VM_UFFD_MISSING | VM_UFFD_WP | VM_LOCKED | VM_LOCKONFAULT, "VmFlags: um uw lo lf \n" },
		{ VM_SEQ_READ | VM_RAND_READ | VM_DONTCOPY | VM_NORESERVE | VM_HUGETLB | VM_SYNC,
		  "VmFlags: sr rr dc nr ht sf \n" },
		{ VM_PAT | VM_WIPEONFORK | VM_MIXEDMAP | VM_HUGEPAGE | VM_NOHUGEPAGE | VM_MERGEABLE,
		  "VmFlags: ar wf mm hg nh mg \n" },
		{ VM_GROWSDOWN | VM_SHARED | VM_EXEC | VM_MAYSHARE, "VmFlags: ex sh ms gd \n" },
		{ VM_DROPPABLE | (1UL << 41) | VM_SEALED, "VmFlags: dp ?? sl \n" },
	};
	for (const auto &r : rows) {
		struct vm_area_struct vma = {};
		vma.vm_flags = r.flags;
		s.reset();
		show_smap_vma_flags(&s.m, &vma);
		KTEST_EXPECT_STREQ(t, s.text(), r.line);
	}
}

constexpr const char *ROLLUP_ZERO_LINES =
	"Rss:                   0 kB\n"
	"Pss:                   0 kB\n"
	"Pss_Dirty:             0 kB\n"
	"Pss_Anon:              0 kB\n"
	"Pss_File:              0 kB\n"
	"Pss_Shmem:             0 kB\n"
	"Shared_Clean:          0 kB\n"
	"Shared_Dirty:          0 kB\n"
	"Private_Clean:         0 kB\n"
	"Private_Dirty:         0 kB\n"
	"Referenced:            0 kB\n"
	"Anonymous:             0 kB\n"
	"KSM:                   0 kB\n"
	"LazyFree:              0 kB\n"
	"AnonHugePages:         0 kB\n"
	"ShmemPmdMapped:        0 kB\n"
	"FilePmdMapped:         0 kB\n"
	"Shared_Hugetlb:        0 kB\n"
	"Private_Hugetlb:       0 kB\n"
	"Swap:                  0 kB\n"
	"SwapPss:               0 kB\n"
	"Locked:                0 kB\n";

// An address space without mappings: start and end 0; with two mappings that were never
// touched: from the first start to the last end, every count 0.
KTEST(proc_maps, rollup_without_pages)
{
	text_seq s;
	KTEST_ASSERT_TRUE(t, s.create());
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT_TRUE(t, mm != nullptr);
	KTEST_EXPECT_EQ(t, smaps_rollup_show_mm(&s.m, mm), 0);
	char want[2048];
	strscpy(want,
		"00000000-00000000 ---p 00000000 00:00 0                                  [rollup]\n",
		sizeof(want));
	strlcat(want, ROLLUP_ZERO_LINES, sizeof(want));
	KTEST_EXPECT_STREQ(t, s.text(), want);

	static const unsigned long ranges[][2] = { { 0x10000000, 0x10004000 },
						   { 0x20000000, 0x20001000 } };
	for (const auto &r : ranges) {
		struct vm_area_struct *vma = vm_area_alloc(mm);
		KTEST_ASSERT_TRUE(t, vma != nullptr);
		vma->vm_start = r[0];
		vma->vm_end = r[1];
		vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
		mmap_write_lock(mm);
		int err = insert_vm_struct(mm, vma);
		mmap_write_unlock(mm);
		KTEST_ASSERT_EQ(t, err, 0);
	}
	s.reset();
	KTEST_EXPECT_EQ(t, smaps_rollup_show_mm(&s.m, mm), 0);
	strscpy(want,
		"10000000-20001000 ---p 00000000 00:00 0                                  [rollup]\n",
		sizeof(want));
	strlcat(want, ROLLUP_ZERO_LINES, sizeof(want));
	KTEST_EXPECT_STREQ(t, s.text(), want);
	mmput(mm);
}

} // namespace
