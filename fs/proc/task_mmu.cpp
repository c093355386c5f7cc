// The address-space files of /proc/<pid>: "maps" (one line per mapping, with the binary
// mapping query), "smaps" and "smaps_rollup" (page statistics gathered by walking the
// page tables), "pagemap" (one 64-bit entry per page, with the page scan command) and
// "clear_refs" (clears accessed state or resets the peak resident size).
#include "internal.h"
#include "mm/memory_internal.h"
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/vsyscall.h>
#include <orvex/buildid.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/ioctl.h>
#include <orvex/kobj_map.h>
#include <orvex/kstrtox.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_notifier.h>
#include <orvex/pagemap.h>
#include <orvex/pagewalk.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/seq_file.h>
#include <orvex/shmem_fs.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

extern "C" {
struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
// The pieces of the listings, also used by the in-kernel tests.
void show_vma_header_prefix(struct seq_file *m, unsigned long start, unsigned long end,
			    unsigned long flags, unsigned long long pgoff, dev_t dev,
			    unsigned long ino);
void show_map_vma(struct seq_file *m, struct vm_area_struct *vma);
void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma);
// The rollup record of an address space the caller holds a user reference to.
int smaps_rollup_show_mm(struct seq_file *m, struct mm_struct *mm);
}

namespace {

// The state of an open "maps", "smaps" or "smaps_rollup" file.
struct proc_maps_private {
	struct inode *inode;
	struct task_struct *task; // held only between start and stop of one read
	struct mm_struct *mm;     // a count reference from open to release, or NULL
	struct vma_iterator iter;
};

// Seq-file positions that are not addresses.
constexpr loff_t POS_GATE = -2; // the gate mapping is next
constexpr loff_t POS_DONE = -1; // the listing is finished

bool mm_get_user(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

// Whether a task waits for the address-space lock.
bool mmap_lock_is_contended(struct mm_struct *mm)
{
	return !list_empty(&mm->mmap_lock.wait_list);
}

unsigned long vma_kernel_pagesize(struct vm_area_struct *vma)
{
	if (vma->vm_ops && vma->vm_ops->pagesize)
		return vma->vm_ops->pagesize(vma);
	return PAGE_SIZE;
}

unsigned long vma_mmu_pagesize(struct vm_area_struct *vma) { return vma_kernel_pagesize(vma); }

// The path the user opened for a mapped file: for a backing file, its user path.
const struct path *file_user_path(struct file *f)
{
	if (f->f_mode & FMODE_BACKING)
		return backing_file_user_path(f);
	return &f->f_path;
}

const struct inode *file_user_inode(struct file *f) { return file_user_path(f)->dentry->d_inode; }

// The name of a mapping: a file path (*path set) or a fixed name (*name set), or nothing.
void get_vma_name(struct vm_area_struct *vma, const struct path **path, const char **name)
{
	*path = nullptr;
	*name = nullptr;
	if (vma->vm_file) {
		*path = file_user_path(vma->vm_file);
		return;
	}
	if (vma->vm_ops && vma->vm_ops->name) {
		*name = vma->vm_ops->name(vma);
		if (*name)
			return;
	}
	*name = arch_vma_name(vma);
	if (*name)
		return;
	struct mm_struct *mm = vma->vm_mm;
	if (!mm) {
		*name = "[vdso]";
		return;
	}
	if (vma->vm_start < mm->brk && vma->vm_end > mm->start_brk) {
		*name = "[heap]";
		return;
	}
	if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
		*name = "[stack]";
}

} // namespace

void show_vma_header_prefix(struct seq_file *m, unsigned long start, unsigned long end,
			    unsigned long flags, unsigned long long pgoff, dev_t dev,
			    unsigned long ino)
{
	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	seq_put_hex_ll(m, nullptr, start, 8);
	seq_put_hex_ll(m, "-", end, 8);
	seq_putc(m, ' ');
	seq_putc(m, flags & VM_READ ? 'r' : '-');
	seq_putc(m, flags & VM_WRITE ? 'w' : '-');
	seq_putc(m, flags & VM_EXEC ? 'x' : '-');
	seq_putc(m, flags & VM_MAYSHARE ? 's' : 'p');
	seq_put_hex_ll(m, " ", pgoff, 8);
	seq_put_hex_ll(m, " ", MAJOR(dev), 2);
	seq_put_hex_ll(m, ":", MINOR(dev), 2);
	seq_put_decimal_ull(m, " ", ino);
	seq_putc(m, ' ');
}

void show_map_vma(struct seq_file *m, struct vm_area_struct *vma)
{
	dev_t dev = 0;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	if (vma->vm_file) {
		const struct inode *inode = file_user_inode(vma->vm_file);
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
	}
	show_vma_header_prefix(m, vma->vm_start, vma->vm_end, vma->vm_flags, pgoff, dev, ino);

	const struct path *path;
	const char *name;
	get_vma_name(vma, &path, &name);
	if (path) {
		seq_pad(m, ' ');
		seq_path(m, path, "\n");
	} else if (name) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
}

namespace {

// ---- Iteration: the position is the start of the next mapping to show ----

struct vm_area_struct *proc_get_vma(struct proc_maps_private *priv, loff_t *ppos)
{
	struct vm_area_struct *vma = vma_next(&priv->iter);
	if (vma) {
		*ppos = (loff_t)vma->vm_start;
	} else {
		*ppos = POS_GATE;
		vma = get_gate_vma(priv->mm);
	}
	return vma;
}

void *m_start(struct seq_file *m, loff_t *ppos)
{
	auto *priv = (struct proc_maps_private *)m->private_;
	loff_t last_addr = *ppos;
	if (last_addr == POS_DONE)
		return nullptr;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR(-ESRCH);
	struct mm_struct *mm = priv->mm;
	if (!mm || !mm_get_user(mm)) {
		put_task_struct(priv->task);
		priv->task = nullptr;
		return nullptr;
	}
	if (mmap_read_lock_killable(mm)) {
		mmput(mm);
		put_task_struct(priv->task);
		priv->task = nullptr;
		return ERR_PTR(-EINTR);
	}
	vma_iter_init(&priv->iter, mm, (unsigned long)last_addr);
	if (last_addr == POS_GATE)
		return get_gate_vma(mm);
	return proc_get_vma(priv, ppos);
}

void *m_next(struct seq_file *m, void *, loff_t *ppos)
{
	if (*ppos == POS_GATE) {
		*ppos = POS_DONE;
		return nullptr;
	}
	return proc_get_vma((struct proc_maps_private *)m->private_, ppos);
}

void m_stop(struct seq_file *m, void *)
{
	auto *priv = (struct proc_maps_private *)m->private_;
	if (!priv->task)
		return;
	mmap_read_unlock(priv->mm);
	mmput(priv->mm);
	put_task_struct(priv->task);
	priv->task = nullptr;
}

int show_map(struct seq_file *m, void *v)
{
	show_map_vma(m, (struct vm_area_struct *)v);
	return 0;
}

int proc_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	auto *priv = (struct proc_maps_private *)__seq_open_private(
		file, ops, sizeof(struct proc_maps_private));
	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		int err = (int)PTR_ERR(priv->mm);
		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

int proc_map_release(struct inode *inode, struct file *file)
{
	auto *seq = (struct seq_file *)file->private_data;
	auto *priv = (struct proc_maps_private *)seq->private_;
	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

constexpr struct seq_operations proc_pid_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_map,
};

int pid_maps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_maps_op);
}

// ---- Page statistics ----

struct mem_size_stats {
	unsigned long resident;
	unsigned long shared_clean;
	unsigned long shared_dirty;
	unsigned long private_clean;
	unsigned long private_dirty;
	unsigned long referenced;
	unsigned long anonymous;
	unsigned long lazyfree;
	unsigned long anonymous_thp;
	unsigned long shmem_thp;
	unsigned long file_thp;
	unsigned long swap;
	unsigned long shared_hugetlb;
	unsigned long private_hugetlb;
	unsigned long ksm;
	// Proportional counts: bytes shifted left by PSS_SHIFT.
	u64 pss;
	u64 pss_anon;
	u64 pss_file;
	u64 pss_shmem;
	u64 pss_dirty;
	u64 pss_locked;
	u64 swap_pss;
};

constexpr unsigned int PSS_SHIFT = 12;
constexpr unsigned long HPAGE_PMD_SIZE = 1UL << 21;

// The number of mappings of one page of a folio.
int page_precise_mapcount(const struct page *page)
{
	return atomic_read(&page->_mapcount) + 1;
}

void smaps_page_accumulate(struct mem_size_stats *mss, struct folio *folio, unsigned long size,
			   u64 pss, bool dirty, bool locked, bool priv)
{
	mss->pss += pss;
	if (folio_test_anon(folio))
		mss->pss_anon += pss;
	else if (folio_test_swapbacked(folio))
		mss->pss_shmem += pss;
	else
		mss->pss_file += pss;
	if (locked)
		mss->pss_locked += pss;
	if (dirty || folio_test_dirty(folio)) {
		mss->pss_dirty += pss;
		if (priv)
			mss->private_dirty += size;
		else
			mss->shared_dirty += size;
	} else {
		if (priv)
			mss->private_clean += size;
		else
			mss->shared_clean += size;
	}
}

void smaps_account(struct mem_size_stats *mss, struct page *page, bool compound, bool young,
		   bool dirty, bool locked, bool present)
{
	struct folio *folio = page_folio(page);
	unsigned long size = compound && folio_test_large(folio)
				     ? (unsigned long)folio_nr_pages(folio) << PAGE_SHIFT
				     : PAGE_SIZE;
	unsigned long nr = size >> PAGE_SHIFT;

	if (folio_test_anon(folio)) {
		mss->anonymous += size;
		if (!folio_test_swapbacked(folio) && !dirty && !folio_test_dirty(folio))
			mss->lazyfree += size;
	}
	mss->resident += size;
	if (young || folio_test_referenced(folio))
		mss->referenced += size;

	if (folio_ref_count(folio) == 1 || !present) {
		smaps_page_accumulate(mss, folio, size, (u64)size << PSS_SHIFT, dirty, locked,
				      present);
		return;
	}
	for (unsigned long i = 0; i < nr; i++, page++) {
		int mapcount = page_precise_mapcount(page);
		u64 pss = (u64)PAGE_SIZE << PSS_SHIFT;
		if (mapcount >= 2)
			pss /= (u64)mapcount;
		smaps_page_accumulate(mss, folio, PAGE_SIZE, pss, dirty, locked, mapcount < 2);
	}
}

// A page of a mapping, or NULL: the page of a huge entry.
struct page *pmd_normal_page(struct vm_area_struct *vma, pmd_t pmd)
{
	if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
		return nullptr;
	unsigned long pfn = pmd_pfn(pmd);
	if (!pfn_valid(pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

void smaps_pte_entry(pte_t *ptep, unsigned long addr, struct mm_walk *walk)
{
	auto *mss = (struct mem_size_stats *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	bool locked = vma->vm_flags & VM_LOCKED;
	pte_t pte = ptep_get(ptep);
	if (pte_present(pte)) {
		struct page *page = vm_normal_page(vma, addr, pte);
		if (!page)
			return;
		bool dirty = pte_val(pte) & (_PAGE_DIRTY | _PAGE_SAVED_DIRTY);
		smaps_account(mss, page, false, pte_young(pte), dirty, locked, true);
		return;
	}
	if (is_swap_pte(pte)) {
		swp_entry_t entry = pte_to_swp_entry(pte);
		// Entries of a real swap device; the special kinds carry no page here, since
		// this system makes no migration, device-private or poison entries.
		if (swp_type(entry) < MAX_SWAPFILES) {
			mss->swap += PAGE_SIZE;
			mss->swap_pss += (u64)PAGE_SIZE << PSS_SHIFT;
		}
	}
}

int smaps_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
	__no_lock_analysis
{
	struct vm_area_struct *vma = walk->vma;
	pmd_t val = pmdp_get(pmd);
	if (pmd_leaf(val)) {
		spin_lock(&walk->mm->page_table_lock);
		val = pmdp_get(pmd);
		if (pmd_leaf(val) && pmd_present(val)) {
			struct page *page = pmd_normal_page(vma, val);
			if (page) {
				auto *mss = (struct mem_size_stats *)walk->private_;
				struct folio *folio = page_folio(page);
				if (folio_test_anon(folio))
					mss->anonymous_thp += HPAGE_PMD_SIZE;
				else if (folio_test_swapbacked(folio))
					mss->shmem_thp += HPAGE_PMD_SIZE;
				else
					mss->file_thp += HPAGE_PMD_SIZE;
				smaps_account(mss, page, true, pmd_flags(val) & _PAGE_ACCESSED,
					      pmd_flags(val) & _PAGE_DIRTY,
					      vma->vm_flags & VM_LOCKED, true);
			}
		}
		spin_unlock(&walk->mm->page_table_lock);
		cond_resched();
		return 0;
	}
	spinlock_t *ptl;
	pte_t *pte = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!pte) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	pte_t *first = pte;
	for (; addr != end; pte++, addr += PAGE_SIZE)
		smaps_pte_entry(pte, addr, walk);
	pte_unmap_unlock(first, ptl);
	cond_resched();
	return 0;
}

constexpr struct mm_walk_ops smaps_walk_ops = [] {
	struct mm_walk_ops o = {};
	o.pmd_entry = smaps_pte_range;
	o.walk_lock = PGWALK_RDLOCK;
	return o;
}();

// Adds one mapping's statistics from start on. Swap is not built, so a shared-memory
// object has no swapped pages that private copies could hide: one walk serves all.
void smap_gather_stats(struct vm_area_struct *vma, struct mem_size_stats *mss,
		       unsigned long start)
{
	if (start >= vma->vm_end)
		return;
	if (!start)
		walk_page_vma(vma, &smaps_walk_ops, mss);
	else
		walk_page_range(vma->vm_mm, start, vma->vm_end, &smaps_walk_ops, mss);
}

void show_val_kb(struct seq_file *m, const char *label, unsigned long bytes)
{
	size_t len = strlen(label);
	seq_puts(m, label);
	unsigned int width = 8;
	if (len < 16) {
		for (size_t i = len; i < 16; i++)
			seq_putc(m, ' ');
	} else {
		width = (unsigned int)(24 - len);
	}
	seq_put_decimal_ull_width(m, nullptr, bytes >> 10, width);
	seq_puts(m, " kB\n");
}

void __show_smap(struct seq_file *m, const struct mem_size_stats *mss, bool rollup)
{
	show_val_kb(m, "Rss:", mss->resident);
	show_val_kb(m, "Pss:", (unsigned long)(mss->pss >> PSS_SHIFT));
	show_val_kb(m, "Pss_Dirty:", (unsigned long)(mss->pss_dirty >> PSS_SHIFT));
	if (rollup) {
		show_val_kb(m, "Pss_Anon:", (unsigned long)(mss->pss_anon >> PSS_SHIFT));
		show_val_kb(m, "Pss_File:", (unsigned long)(mss->pss_file >> PSS_SHIFT));
		show_val_kb(m, "Pss_Shmem:", (unsigned long)(mss->pss_shmem >> PSS_SHIFT));
	}
	show_val_kb(m, "Shared_Clean:", mss->shared_clean);
	show_val_kb(m, "Shared_Dirty:", mss->shared_dirty);
	show_val_kb(m, "Private_Clean:", mss->private_clean);
	show_val_kb(m, "Private_Dirty:", mss->private_dirty);
	show_val_kb(m, "Referenced:", mss->referenced);
	show_val_kb(m, "Anonymous:", mss->anonymous);
	show_val_kb(m, "KSM:", mss->ksm);
	show_val_kb(m, "LazyFree:", mss->lazyfree);
	show_val_kb(m, "AnonHugePages:", mss->anonymous_thp);
	show_val_kb(m, "ShmemPmdMapped:", mss->shmem_thp);
	show_val_kb(m, "FilePmdMapped:", mss->file_thp);
	show_val_kb(m, "Shared_Hugetlb:", mss->shared_hugetlb);
	show_val_kb(m, "Private_Hugetlb:", mss->private_hugetlb);
	show_val_kb(m, "Swap:", mss->swap);
	show_val_kb(m, "SwapPss:", (unsigned long)(mss->swap_pss >> PSS_SHIFT));
	show_val_kb(m, "Locked:", (unsigned long)(mss->pss_locked >> PSS_SHIFT));
}

// The two-letter names of the mapping flags, by bit; NULL prints "??".
constexpr const char *vm_flag_mnemonics[64] = {
	"rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", // 0-7
	"gd", "um", "pf", nullptr, "uw", "lo", "io", "sr", // 8-15
	"rr", "dc", "de", "lf", "ac", "nr", "ht", "sf", // 16-23
	"ar", "wf", "dd", nullptr, "mm", "hg", "nh", "mg", // 24-31
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 32-39
	"dp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 40-47
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 48-55
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "sl", // 56-63
};

} // namespace

void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma)
{
	seq_puts(m, "VmFlags: ");
	for (unsigned int i = 0; i < 64; i++) {
		if (!(vma->vm_flags & (1UL << i)))
			continue;
		const char *name = vm_flag_mnemonics[i];
		seq_puts(m, name ? name : "??");
		seq_putc(m, ' ');
	}
	seq_putc(m, '\n');
}

namespace {

int show_smap(struct seq_file *m, void *v)
{
	auto *vma = (struct vm_area_struct *)v;
	struct mem_size_stats mss = {};
	if (vma->vm_end)
		smap_gather_stats(vma, &mss, 0);
	show_map_vma(m, vma);
	show_val_kb(m, "Size:", vma->vm_end - vma->vm_start);
	show_val_kb(m, "KernelPageSize:", vma_kernel_pagesize(vma));
	show_val_kb(m, "MMUPageSize:", vma_mmu_pagesize(vma));
	__show_smap(m, &mss, false);
	// No transparent huge pages are built: no order is ever allowed.
	seq_puts(m, "THPeligible:    ");
	seq_put_decimal_ull_width(m, nullptr, 0, 8);
	seq_putc(m, '\n');
	show_smap_vma_flags(m, vma);
	return 0;
}

constexpr struct seq_operations proc_pid_smaps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_smap,
};

int pid_smaps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_smaps_op);
}

} // namespace

int smaps_rollup_show_mm(struct seq_file *m, struct mm_struct *mm)
{
	struct mem_size_stats mss = {};
	struct vma_iterator vmi;
	int ret = mmap_read_lock_killable(mm);
	if (ret)
		return ret;
	unsigned long vma_start = 0, last_vma_end = 0;
	vma_iter_init(&vmi, mm, 0);
	struct vm_area_struct *vma = vma_next(&vmi);
	if (vma)
		vma_start = vma->vm_start;
	for (; vma; vma = vma_next(&vmi)) {
		smap_gather_stats(vma, &mss, 0);
		last_vma_end = vma->vm_end;
		if (!mmap_lock_is_contended(mm))
			continue;
		// Let a waiting writer in, then go on from the last byte gathered: a mapping
		// that grew or merged meanwhile is gathered only beyond it.
		mas_pause(&vmi.mas);
		mmap_read_unlock(mm);
		ret = mmap_read_lock_killable(mm);
		if (ret)
			return ret;
		vma_iter_init(&vmi, mm, last_vma_end - 1);
		vma = vma_next(&vmi);
		if (!vma)
			break;
		if (vma->vm_start >= last_vma_end) {
			smap_gather_stats(vma, &mss, 0);
			last_vma_end = vma->vm_end;
		} else if (vma->vm_end > last_vma_end) {
			smap_gather_stats(vma, &mss, last_vma_end);
			last_vma_end = vma->vm_end;
		}
	}
	show_vma_header_prefix(m, vma_start, last_vma_end, 0, 0, 0, 0);
	seq_pad(m, ' ');
	seq_puts(m, "[rollup]\n");
	__show_smap(m, &mss, true);
	mmap_read_unlock(mm);
	return 0;
}

namespace {

int show_smaps_rollup(struct seq_file *m, void *)
{
	auto *priv = (struct proc_maps_private *)m->private_;
	struct task_struct *task = get_proc_task(priv->inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = priv->mm;
	int ret = -ESRCH;
	if (mm && mm_get_user(mm)) {
		ret = smaps_rollup_show_mm(m, mm);
		mmput(mm);
	}
	put_task_struct(task);
	return ret;
}

int smaps_rollup_open(struct inode *inode, struct file *file)
{
	auto *priv = (struct proc_maps_private *)kzalloc(sizeof(struct proc_maps_private),
							 GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	int ret = single_open(file, show_smaps_rollup, priv);
	if (ret)
		goto out_free;
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR_OR_NULL(priv->mm)) {
		ret = priv->mm ? (int)PTR_ERR(priv->mm) : -ESRCH;
		single_release(inode, file);
		goto out_free;
	}
	return 0;
out_free:
	kfree(priv);
	return ret;
}

int smaps_rollup_release(struct inode *inode, struct file *file)
{
	auto *seq = (struct seq_file *)file->private_data;
	auto *priv = (struct proc_maps_private *)seq->private_;
	if (priv->mm)
		mmdrop(priv->mm);
	kfree(priv);
	return single_release(inode, file);
}

// ---- The mapping query ----

struct procmap_query {
	u64 size;
	u64 query_flags;
	u64 query_addr;
	u64 vma_start;
	u64 vma_end;
	u64 vma_flags;
	u64 vma_page_size;
	u64 vma_offset;
	u64 inode;
	u32 dev_major;
	u32 dev_minor;
	u32 vma_name_size;
	u32 build_id_size;
	u64 vma_name_addr;
	u64 build_id_addr;
};
static_assert(sizeof(struct procmap_query) == 104);

constexpr u64 PROCMAP_QUERY_VMA_READABLE = 0x01;
constexpr u64 PROCMAP_QUERY_VMA_WRITABLE = 0x02;
constexpr u64 PROCMAP_QUERY_VMA_EXECUTABLE = 0x04;
constexpr u64 PROCMAP_QUERY_VMA_SHARED = 0x08;
constexpr u64 PROCMAP_QUERY_COVERING_OR_NEXT_VMA = 0x10;
constexpr u64 PROCMAP_QUERY_FILE_BACKED_VMA = 0x20;
constexpr u64 PROCMAP_QUERY_VALID_FLAGS = 0x3f;
constexpr unsigned int PROCMAP_QUERY = 0xC0686611; // read-write, 'f', 17, 104 bytes
constexpr size_t PROCMAP_QUERY_MIN_SIZE = 24;     // through query_addr

struct vm_area_struct *query_matching_vma(struct mm_struct *mm, unsigned long addr, u64 flags)
{
	for (;;) {
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (!vma)
			return (struct vm_area_struct *)ERR_PTR(-ENOENT);
		bool skip = ((flags & PROCMAP_QUERY_FILE_BACKED_VMA) && !vma->vm_file) ||
			    ((flags & PROCMAP_QUERY_VMA_READABLE) && !(vma->vm_flags & VM_READ)) ||
			    ((flags & PROCMAP_QUERY_VMA_WRITABLE) && !(vma->vm_flags & VM_WRITE)) ||
			    ((flags & PROCMAP_QUERY_VMA_EXECUTABLE) && !(vma->vm_flags & VM_EXEC)) ||
			    ((flags & PROCMAP_QUERY_VMA_SHARED) && !(vma->vm_flags & VM_MAYSHARE));
		if (!skip && (vma->vm_start <= addr || (flags & PROCMAP_QUERY_COVERING_OR_NEXT_VMA)))
			return vma;
		if (!(flags & PROCMAP_QUERY_COVERING_OR_NEXT_VMA))
			return (struct vm_area_struct *)ERR_PTR(-ENOENT);
		addr = vma->vm_end;
	}
}

int do_procmap_query(struct proc_maps_private *priv, user_ptr<void> uarg)
{
	struct procmap_query karg = {};
	u64 usize;
	if (copy_from_user(&usize, uarg.cast<const void>(), sizeof(usize)))
		return -EFAULT;
	if (usize > PAGE_SIZE)
		return -E2BIG;
	if (usize < PROCMAP_QUERY_MIN_SIZE)
		return -EINVAL;
	if (usize > sizeof(karg)) {
		int zero = check_zeroed_user((const char *)uarg.addr() + sizeof(karg),
					     usize - sizeof(karg));
		if (zero < 0)
			return zero;
		if (!zero)
			return -E2BIG;
	}
	if (copy_from_user(&karg, uarg.cast<const void>(), min_t(size_t, usize, sizeof(karg))))
		return -EFAULT;
	if (karg.query_flags & ~PROCMAP_QUERY_VALID_FLAGS)
		return -EINVAL;
	if (!!karg.vma_name_size != !!karg.vma_name_addr)
		return -EINVAL;
	if (!!karg.build_id_size != !!karg.build_id_addr)
		return -EINVAL;

	struct mm_struct *mm = priv->mm;
	if (!mm || !mm_get_user(mm))
		return -ESRCH;
	int err = mmap_read_lock_killable(mm);
	if (err) {
		mmput(mm);
		return err;
	}
	char *name_buf = nullptr;
	const char *name = nullptr;
	size_t name_sz = 0;
	unsigned char build_id_buf[BUILD_ID_SIZE_MAX];
	struct vm_area_struct *vma = query_matching_vma(mm, karg.query_addr, karg.query_flags);
	if (IS_ERR(vma)) {
		err = (int)PTR_ERR(vma);
		goto out;
	}
	karg.vma_start = vma->vm_start;
	karg.vma_end = vma->vm_end;
	karg.vma_flags = 0;
	if (vma->vm_flags & VM_READ)
		karg.vma_flags |= PROCMAP_QUERY_VMA_READABLE;
	if (vma->vm_flags & VM_WRITE)
		karg.vma_flags |= PROCMAP_QUERY_VMA_WRITABLE;
	if (vma->vm_flags & VM_EXEC)
		karg.vma_flags |= PROCMAP_QUERY_VMA_EXECUTABLE;
	if (vma->vm_flags & VM_MAYSHARE)
		karg.vma_flags |= PROCMAP_QUERY_VMA_SHARED;
	karg.vma_page_size = vma_kernel_pagesize(vma);
	if (vma->vm_file) {
		const struct inode *inode = file_user_inode(vma->vm_file);
		karg.vma_offset = (u64)vma->vm_pgoff << PAGE_SHIFT;
		karg.inode = inode->i_ino;
		karg.dev_major = MAJOR(inode->i_sb->s_dev);
		karg.dev_minor = MINOR(inode->i_sb->s_dev);
	} else {
		karg.vma_offset = 0;
		karg.inode = 0;
		karg.dev_major = 0;
		karg.dev_minor = 0;
	}
	if (karg.build_id_size) {
		u32 build_id_sz;
		if (build_id_parse(vma, build_id_buf, &build_id_sz)) {
			karg.build_id_size = 0; // none could be read: not an error
		} else {
			if (karg.build_id_size < build_id_sz) {
				err = -ENAMETOOLONG;
				goto out;
			}
			karg.build_id_size = build_id_sz;
		}
	}
	if (karg.vma_name_size) {
		size_t name_buf_sz = min_t(size_t, PAGE_SIZE, karg.vma_name_size);
		const struct path *path;
		const char *fixed;
		get_vma_name(vma, &path, &fixed);
		if (path || fixed) {
			name_buf = (char *)kmalloc(name_buf_sz, GFP_KERNEL);
			if (!name_buf) {
				err = -ENOMEM;
				goto out;
			}
		}
		if (path) {
			name = d_path(path, name_buf, (int)name_buf_sz);
			if (IS_ERR(name)) {
				err = (int)PTR_ERR(name);
				goto out;
			}
			name_sz = name_buf + name_buf_sz - name;
		} else if (fixed) {
			name_sz = strlen(fixed) + 1;
			if (name_sz > name_buf_sz) {
				err = -ENAMETOOLONG;
				goto out;
			}
			memcpy(name_buf, fixed, name_sz);
			name = name_buf;
		}
		karg.vma_name_size = (u32)name_sz;
	}
	mmap_read_unlock(mm);
	mmput(mm);

	if (karg.vma_name_size &&
	    copy_to_user((void *)karg.vma_name_addr, name, karg.vma_name_size)) {
		kfree(name_buf);
		return -EFAULT;
	}
	kfree(name_buf);
	if (karg.build_id_size &&
	    copy_to_user((void *)karg.build_id_addr, build_id_buf, karg.build_id_size))
		return -EFAULT;
	if (copy_to_user(uarg, &karg, min_t(size_t, sizeof(karg), usize)))
		return -EFAULT;
	return 0;
out:
	mmap_read_unlock(mm);
	mmput(mm);
	kfree(name_buf);
	return err;
}

long procfs_procmap_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *seq = (struct seq_file *)file->private_data;
	auto *priv = (struct proc_maps_private *)seq->private_;
	switch (cmd) {
	case PROCMAP_QUERY:
		return do_procmap_query(priv, user_ptr<void>(arg));
	default:
		return -ENOIOCTLCMD;
	}
}

// ---- pagemap ----

constexpr u64 PM_ENTRY_BYTES = sizeof(u64);
constexpr unsigned int PM_PFRAME_BITS = 55;
constexpr u64 PM_PFRAME_MASK = (1ULL << PM_PFRAME_BITS) - 1;
constexpr u64 PM_MMAP_EXCLUSIVE = 1ULL << 56;
constexpr u64 PM_FILE = 1ULL << 61;
constexpr u64 PM_SWAP = 1ULL << 62;
constexpr u64 PM_PRESENT = 1ULL << 63;
constexpr unsigned int PAGEMAP_WALK_SIZE = 1U << 21; // one PMD's worth of pages
constexpr unsigned long PAGEMAP_WALK_MASK = ~((unsigned long)PAGEMAP_WALK_SIZE - 1);
constexpr int PM_END_OF_BUFFER = 1;

struct pagemapread {
	unsigned int pos, len; // entries held and capacity
	u64 *buffer;
	bool show_pfn;
};

u64 make_pme(u64 frame, u64 flags) { return (frame & PM_PFRAME_MASK) | flags; }

int add_to_pagemap(u64 pme, struct pagemapread *pm)
{
	pm->buffer[pm->pos++] = pme;
	if (pm->pos >= pm->len)
		return PM_END_OF_BUFFER;
	return 0;
}

int pagemap_pte_hole(unsigned long start, unsigned long end, int, struct mm_walk *walk)
{
	auto *pm = (struct pagemapread *)walk->private_;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		int err = add_to_pagemap(0, pm);
		if (err)
			return err;
	}
	return 0;
}

u64 pte_to_pagemap_entry(struct pagemapread *pm, struct vm_area_struct *vma, unsigned long addr,
			 pte_t pte)
{
	u64 frame = 0, flags = 0;
	struct page *page = nullptr;
	if (pte_present(pte)) {
		if (pm->show_pfn)
			frame = pte_pfn(pte);
		flags |= PM_PRESENT;
		page = vm_normal_page(vma, addr, pte);
	} else if (is_swap_pte(pte)) {
		swp_entry_t entry = pte_to_swp_entry(pte);
		if (pm->show_pfn)
			frame = swp_type(entry) | (swp_offset(entry) << MAX_SWAPFILES_SHIFT);
		flags |= PM_SWAP;
	}
	if (page) {
		if (!folio_test_anon(page_folio(page)))
			flags |= PM_FILE;
		if ((flags & PM_PRESENT) && page_precise_mapcount(page) == 1)
			flags |= PM_MMAP_EXCLUSIVE;
	}
	return make_pme(frame, flags);
}

int pagemap_pmd_range(pmd_t *pmdp, unsigned long addr, unsigned long end, struct mm_walk *walk)
	__no_lock_analysis
{
	struct vm_area_struct *vma = walk->vma;
	auto *pm = (struct pagemapread *)walk->private_;
	int err = 0;
	pmd_t val = pmdp_get(pmdp);
	if (pmd_leaf(val)) {
		spin_lock(&walk->mm->page_table_lock);
		val = pmdp_get(pmdp);
		if (pmd_leaf(val)) {
			u64 flags = 0, frame = 0;
			struct page *page = nullptr;
			if (pmd_present(val)) {
				flags |= PM_PRESENT;
				page = pmd_normal_page(vma, val);
				if (pm->show_pfn)
					frame = pmd_pfn(val) + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
			}
			if (page && !folio_test_anon(page_folio(page)))
				flags |= PM_FILE;
			for (; addr != end; addr += PAGE_SIZE) {
				u64 cur = flags;
				if (page && (flags & PM_PRESENT)) {
					struct page *p = page + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
					if (page_precise_mapcount(p) == 1)
						cur |= PM_MMAP_EXCLUSIVE;
				}
				err = add_to_pagemap(make_pme(frame, cur), pm);
				if (err)
					break;
				if (pm->show_pfn && (flags & PM_PRESENT))
					frame++;
			}
			spin_unlock(&walk->mm->page_table_lock);
			return err;
		}
		spin_unlock(&walk->mm->page_table_lock);
	}
	spinlock_t *ptl;
	pte_t *orig = __pte_offset_map_lock(walk->mm, pmdp, addr, &ptl);
	if (!orig) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	pte_t *pte = orig;
	for (; addr < end; pte++, addr += PAGE_SIZE) {
		err = add_to_pagemap(pte_to_pagemap_entry(pm, vma, addr, ptep_get(pte)), pm);
		if (err)
			break;
	}
	pte_unmap_unlock(orig, ptl);
	cond_resched();
	return err;
}

constexpr struct mm_walk_ops pagemap_ops = [] {
	struct mm_walk_ops o = {};
	o.pmd_entry = pagemap_pmd_range;
	o.pte_hole = pagemap_pte_hole;
	o.walk_lock = PGWALK_RDLOCK;
	return o;
}();

ssize_t pagemap_read(struct file *file, char *ubuf, size_t count, loff_t *ppos)
{
	auto *mm = (struct mm_struct *)file->private_data;
	if (!mm || !mm_get_user(mm))
		return 0;
	ssize_t ret = -EINVAL;
	struct pagemapread pm = {};
	unsigned long src = (unsigned long)*ppos;
	unsigned long svpfn, start_vaddr, end_vaddr;
	size_t copied = 0;
	if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
		goto out_mm;
	ret = 0;
	if (!count)
		goto out_mm;
	pm.show_pfn = file_ns_capable(file, &init_user_ns, CAP_SYS_ADMIN);
	pm.len = PAGEMAP_WALK_SIZE >> PAGE_SHIFT;
	pm.buffer = (u64 *)kmalloc_array(pm.len, PM_ENTRY_BYTES, GFP_KERNEL);
	ret = -ENOMEM;
	if (!pm.buffer)
		goto out_mm;

	svpfn = src / PM_ENTRY_BYTES;
	end_vaddr = mm->task_size;
	if (svpfn <= (ULONG_MAX >> PAGE_SHIFT)) {
		ret = mmap_read_lock_killable(mm);
		if (ret)
			goto out_free;
		start_vaddr = svpfn << PAGE_SHIFT;
		mmap_read_unlock(mm);
		unsigned long span = (count / PM_ENTRY_BYTES) << PAGE_SHIFT;
		unsigned long end = start_vaddr + span;
		if (span / PAGE_SIZE == count / PM_ENTRY_BYTES && end >= start_vaddr &&
		    end < mm->task_size)
			end_vaddr = end;
	} else {
		start_vaddr = end_vaddr;
	}
	if (start_vaddr > mm->task_size)
		start_vaddr = end_vaddr;

	ret = 0;
	while (count && start_vaddr < end_vaddr) {
		unsigned long end = (start_vaddr + PAGEMAP_WALK_SIZE) & PAGEMAP_WALK_MASK;
		pm.pos = 0;
		if (end < start_vaddr || end > end_vaddr)
			end = end_vaddr;
		ret = mmap_read_lock_killable(mm);
		if (ret)
			goto out_free;
		ret = walk_page_range(mm, start_vaddr, end, &pagemap_ops, &pm);
		mmap_read_unlock(mm);
		start_vaddr = end;

		size_t len = min_t(size_t, count, (size_t)pm.pos * PM_ENTRY_BYTES);
		if (copy_to_user(ubuf, pm.buffer, len)) {
			ret = -EFAULT;
			goto out_free;
		}
		ubuf += len;
		count -= len;
		copied += len;
		if (ret && ret != PM_END_OF_BUFFER)
			break;
	}
	*ppos += (loff_t)copied;
	if (!ret || ret == PM_END_OF_BUFFER)
		ret = (ssize_t)copied;
out_free:
	kfree(pm.buffer);
out_mm:
	mmput(mm);
	return ret;
}

int pagemap_open(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	if (!mm)
		return -ESRCH;
	file->private_data = mm;
	return 0;
}

int pagemap_release(struct inode *, struct file *file)
{
	auto *mm = (struct mm_struct *)file->private_data;
	if (mm)
		mmdrop(mm);
	return 0;
}

// ---- The page scan command ----

constexpr u64 PAGE_IS_WPALLOWED = 1ULL << 0;
constexpr u64 PAGE_IS_WRITTEN = 1ULL << 1;
constexpr u64 PAGE_IS_FILE = 1ULL << 2;
constexpr u64 PAGE_IS_PRESENT = 1ULL << 3;
constexpr u64 PAGE_IS_SWAPPED = 1ULL << 4;
constexpr u64 PAGE_IS_PFNZERO = 1ULL << 5;
constexpr u64 PAGE_IS_HUGE = 1ULL << 6;
constexpr u64 PM_SCAN_CATEGORIES = 0xff;
constexpr u64 PM_SCAN_WP_MATCHING = 0x1;
constexpr u64 PM_SCAN_CHECK_WPASYNC = 0x2;
constexpr u64 PM_SCAN_FLAGS = PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC;
constexpr unsigned int PAGEMAP_SCAN = 0xC0606610; // read-write, 'f', 16, 96 bytes
constexpr unsigned long PAGEMAP_WALK_REGIONS = 512;

struct page_region {
	u64 start;
	u64 end;
	u64 categories;
};
static_assert(sizeof(struct page_region) == 24);

struct pm_scan_arg {
	u64 size;
	u64 flags;
	u64 start;
	u64 end;
	u64 walk_end;
	u64 vec;
	u64 vec_len;
	u64 max_pages;
	u64 category_inverted;
	u64 category_mask;
	u64 category_anyof_mask;
	u64 return_mask;
};
static_assert(sizeof(struct pm_scan_arg) == 96);

struct pagemap_scan_private {
	struct pm_scan_arg arg;
	u64 masks_of_interest, cur_vma_category;
	struct page_region *vec_buf;
	unsigned long vec_buf_len, vec_buf_index, found_pages;
	u64 vec_out; // user address of the next element
};

bool pagemap_scan_is_interesting_page(u64 categories, const struct pagemap_scan_private *p)
{
	categories ^= p->arg.category_inverted;
	if ((categories & p->arg.category_mask) != p->arg.category_mask)
		return false;
	if (p->arg.category_anyof_mask && !(categories & p->arg.category_anyof_mask))
		return false;
	return true;
}

u64 pagemap_page_category(struct pagemap_scan_private *p, struct vm_area_struct *vma,
			  unsigned long addr, pte_t pte)
{
	u64 categories = 0;
	if (pte_present(pte)) {
		categories |= PAGE_IS_PRESENT | PAGE_IS_WRITTEN;
		if (p->masks_of_interest & PAGE_IS_FILE) {
			struct page *page = vm_normal_page(vma, addr, pte);
			if (page && !folio_test_anon(page_folio(page)))
				categories |= PAGE_IS_FILE;
		}
		if (is_zero_pfn(pte_pfn(pte)))
			categories |= PAGE_IS_PFNZERO;
	} else if (is_swap_pte(pte)) {
		categories |= PAGE_IS_SWAPPED | PAGE_IS_WRITTEN;
	}
	return categories;
}

int pagemap_scan_test_walk(unsigned long, unsigned long, struct mm_walk *walk)
{
	auto *p = (struct pagemap_scan_private *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	// No mapping supports asynchronous write protection.
	if (p->arg.flags & PM_SCAN_CHECK_WPASYNC)
		return -EPERM;
	if (p->arg.flags & PM_SCAN_WP_MATCHING)
		return 1;
	if (vma->vm_flags & VM_PFNMAP)
		return 1;
	if ((p->arg.category_mask & PAGE_IS_WPALLOWED) &&
	    !(p->arg.category_inverted & PAGE_IS_WPALLOWED))
		return 1;
	p->cur_vma_category = 0;
	return 0;
}

bool pagemap_scan_push_range(u64 categories, struct pagemap_scan_private *p,
			     unsigned long addr, unsigned long end)
{
	struct page_region *cur = &p->vec_buf[p->vec_buf_index];
	categories &= p->arg.return_mask;
	if (cur->start != cur->end && cur->end == addr && cur->categories == categories) {
		cur->end = end;
		return true;
	}
	if (cur->start != cur->end) {
		if (p->vec_buf_index >= p->vec_buf_len - 1)
			return false;
		cur = &p->vec_buf[++p->vec_buf_index];
	}
	cur->start = addr;
	cur->end = end;
	cur->categories = categories;
	return true;
}

int pagemap_scan_output(u64 categories, struct pagemap_scan_private *p, unsigned long addr,
			unsigned long *end)
{
	int ret = 0;
	if (!p->vec_buf)
		return 0;
	unsigned long n_pages = (*end - addr) / PAGE_SIZE;
	unsigned long total;
	if (__builtin_add_overflow(p->found_pages, n_pages, &total) || total > p->arg.max_pages) {
		n_pages = p->arg.max_pages - p->found_pages;
		*end = addr + n_pages * PAGE_SIZE;
		ret = -ENOSPC;
	}
	if (!pagemap_scan_push_range(categories, p, addr, *end)) {
		*end = addr;
		n_pages = 0;
		ret = -ENOSPC;
	}
	p->found_pages += n_pages;
	if (ret)
		p->arg.walk_end = *end;
	return ret;
}

int pagemap_scan_pmd_entry(pmd_t *pmd, unsigned long start, unsigned long end,
			   struct mm_walk *walk) __no_lock_analysis
{
	auto *p = (struct pagemap_scan_private *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	int ret = 0;
	pmd_t val = pmdp_get(pmd);
	if (pmd_leaf(val)) {
		spin_lock(&walk->mm->page_table_lock);
		val = pmdp_get(pmd);
		if (pmd_leaf(val)) {
			u64 categories = PAGE_IS_HUGE;
			if (pmd_present(val)) {
				categories |= PAGE_IS_PRESENT | PAGE_IS_WRITTEN;
				struct page *page = pmd_normal_page(vma, val);
				if ((p->masks_of_interest & PAGE_IS_FILE) && page &&
				    !folio_test_anon(page_folio(page)))
					categories |= PAGE_IS_FILE;
			}
			if (pagemap_scan_is_interesting_page(categories, p))
				ret = pagemap_scan_output(categories, p, start, &end);
			spin_unlock(&walk->mm->page_table_lock);
			return ret;
		}
		spin_unlock(&walk->mm->page_table_lock);
	}
	spinlock_t *ptl;
	pte_t *start_pte = __pte_offset_map_lock(walk->mm, pmd, start, &ptl);
	if (!start_pte) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	pte_t *pte = start_pte;
	unsigned long addr;
	if (!p->arg.category_anyof_mask && !p->arg.category_inverted &&
	    p->arg.category_mask == PAGE_IS_WRITTEN && p->arg.return_mask == PAGE_IS_WRITTEN) {
		// Every page here counts as written: report the whole range at once.
		ret = pagemap_scan_output(PAGE_IS_WRITTEN, p, start, &end);
		goto out;
	}
	for (addr = start; addr != end; pte++, addr += PAGE_SIZE) {
		u64 categories = p->cur_vma_category |
				 pagemap_page_category(p, vma, addr, ptep_get(pte));
		unsigned long next = addr + PAGE_SIZE;
		if (!pagemap_scan_is_interesting_page(categories, p))
			continue;
		ret = pagemap_scan_output(categories, p, addr, &next);
		if (next == addr)
			break;
		if (ret)
			break;
	}
out:
	pte_unmap_unlock(start_pte, ptl);
	cond_resched();
	return ret;
}

int pagemap_scan_pte_hole(unsigned long addr, unsigned long end, int depth, struct mm_walk *walk)
{
	auto *p = (struct pagemap_scan_private *)walk->private_;
	// Ranges outside mappings are not reported.
	if (!walk->vma || depth < 0)
		return 0;
	if (!pagemap_scan_is_interesting_page(p->cur_vma_category, p))
		return 0;
	return pagemap_scan_output(p->cur_vma_category, p, addr, &end);
}

constexpr struct mm_walk_ops pagemap_scan_ops = [] {
	struct mm_walk_ops o = {};
	o.pmd_entry = pagemap_scan_pmd_entry;
	o.pte_hole = pagemap_scan_pte_hole;
	o.test_walk = pagemap_scan_test_walk;
	o.walk_lock = PGWALK_RDLOCK;
	return o;
}();

int pagemap_scan_get_args(struct pm_scan_arg *arg, unsigned long uarg)
{
	if (copy_from_user(arg, (const void *)uarg, sizeof(*arg)))
		return -EFAULT;
	if (arg->size != sizeof(struct pm_scan_arg))
		return -EINVAL;
	if ((arg->flags & ~PM_SCAN_FLAGS) || (arg->category_inverted & ~PM_SCAN_CATEGORIES) ||
	    (arg->category_mask & ~PM_SCAN_CATEGORIES) ||
	    (arg->category_anyof_mask & ~PM_SCAN_CATEGORIES) ||
	    (arg->return_mask & ~PM_SCAN_CATEGORIES))
		return -EINVAL;
	if (arg->start & ~PAGE_MASK)
		return -EINVAL;
	if (arg->end < arg->start || !access_ok((const void *)arg->start, arg->end - arg->start))
		return -EFAULT;
	if (!arg->vec && arg->vec_len)
		return -EINVAL;
	if (arg->vec) {
		u64 bytes;
		if (__builtin_mul_overflow(arg->vec_len, (u64)sizeof(struct page_region), &bytes) ||
		    !access_ok((const void *)arg->vec, bytes))
			return -EFAULT;
	}
	arg->end = ALIGN(arg->end, PAGE_SIZE);
	arg->walk_end = 0;
	if (!arg->max_pages)
		arg->max_pages = ULONG_MAX;
	return 0;
}

int pagemap_scan_init_bounce_buffer(struct pagemap_scan_private *p)
{
	if (!p->arg.vec_len)
		return 0;
	p->vec_buf_len = min_t(unsigned long, PAGEMAP_WALK_REGIONS, p->arg.vec_len);
	p->vec_buf = (struct page_region *)kmalloc_array(p->vec_buf_len, sizeof(*p->vec_buf),
							  GFP_KERNEL);
	if (!p->vec_buf)
		return -ENOMEM;
	p->vec_buf->start = p->vec_buf->end = 0;
	p->vec_out = p->arg.vec;
	return 0;
}

long pagemap_scan_flush_buffer(struct pagemap_scan_private *p)
{
	const struct page_region *buf = p->vec_buf;
	if (!p->vec_buf)
		return 0;
	long n = (long)p->vec_buf_index;
	if (buf[n].end != buf[n].start)
		n++;
	if (!n)
		return 0;
	if (copy_to_user((void *)p->vec_out, buf, (unsigned long)n * sizeof(*buf)))
		return -EFAULT;
	p->arg.vec_len -= (u64)n;
	p->vec_out += (u64)n * sizeof(*buf);
	p->vec_buf_index = 0;
	p->vec_buf_len = min_t(unsigned long, p->vec_buf_len, p->arg.vec_len);
	p->vec_buf->start = p->vec_buf->end = 0;
	return n;
}

long do_pagemap_scan(struct mm_struct *mm, unsigned long uarg)
{
	struct pagemap_scan_private p = {};
	int ret = pagemap_scan_get_args(&p.arg, uarg);
	if (ret)
		return ret;
	p.masks_of_interest = p.arg.category_mask | p.arg.category_anyof_mask | p.arg.return_mask;
	ret = pagemap_scan_init_bounce_buffer(&p);
	if (ret)
		return ret;

	long total = 0;
	for (unsigned long walk_start = p.arg.start; walk_start < p.arg.end;
	     walk_start = p.arg.walk_end) {
		if (fatal_signal_pending(get_current())) {
			ret = -EINTR;
			break;
		}
		ret = mmap_read_lock_killable(mm);
		if (ret)
			break;
		struct mmu_notifier_range range;
		if (p.arg.flags & PM_SCAN_WP_MATCHING) {
			mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0, mm,
						walk_start, p.arg.end);
			mmu_notifier_invalidate_range_start(&range);
		}
		ret = walk_page_range(mm, walk_start, p.arg.end, &pagemap_scan_ops, &p);
		if (p.arg.flags & PM_SCAN_WP_MATCHING)
			mmu_notifier_invalidate_range_end(&range);
		mmap_read_unlock(mm);

		long n = pagemap_scan_flush_buffer(&p);
		if (n < 0) {
			ret = (int)n;
			break;
		}
		total += n;
		if (ret != -ENOSPC || !p.arg.vec_len || p.found_pages >= p.arg.max_pages)
			break;
	}
	long result = ret;
	if (!ret || ret == -ENOSPC)
		result = total;
	if (!p.arg.walk_end)
		p.arg.walk_end = p.arg.end;
	if (copy_to_user((char *)uarg + offsetof(struct pm_scan_arg, walk_end), &p.arg.walk_end,
			 sizeof(p.arg.walk_end)))
		result = -EFAULT;
	kfree(p.vec_buf);
	return result;
}

long do_pagemap_cmd(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *mm = (struct mm_struct *)file->private_data;
	switch (cmd) {
	case PAGEMAP_SCAN:
		return do_pagemap_scan(mm, arg);
	default:
		return -EINVAL;
	}
}

// ---- clear_refs ----

enum clear_refs_types {
	CLEAR_REFS_ALL = 1,
	CLEAR_REFS_ANON,
	CLEAR_REFS_MAPPED,
	CLEAR_REFS_SOFT_DIRTY,
	CLEAR_REFS_MM_HIWATER_RSS,
	CLEAR_REFS_LAST,
};

struct clear_refs_private {
	enum clear_refs_types type;
};

int clear_refs_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
			 struct mm_walk *walk) __no_lock_analysis
{
	struct vm_area_struct *vma = walk->vma;
	pmd_t val = pmdp_get(pmd);
	if (pmd_leaf(val)) {
		spin_lock(&walk->mm->page_table_lock);
		val = pmdp_get(pmd);
		if (pmd_leaf(val) && pmd_present(val)) {
			struct page *page = pmd_normal_page(vma, val);
			if (page) {
				pmdp_test_and_clear_young(vma, addr, pmd);
				folio_clear_referenced(page_folio(page));
			}
		}
		spin_unlock(&walk->mm->page_table_lock);
		return 0;
	}
	spinlock_t *ptl;
	pte_t *orig = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!orig) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	pte_t *pte = orig;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = ptep_get(pte);
		if (!pte_present(ptent))
			continue;
		struct page *page = vm_normal_page(vma, addr, ptent);
		if (!page)
			continue;
		// Clear the accessed bit and the referenced flag: no TLB flush is needed for
		// a bit the processor only ever sets.
		ptep_test_and_clear_young(vma, addr, pte);
		folio_clear_referenced(page_folio(page));
	}
	pte_unmap_unlock(orig, ptl);
	cond_resched();
	return 0;
}

int clear_refs_test_walk(unsigned long, unsigned long, struct mm_walk *walk)
{
	auto *cp = (struct clear_refs_private *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	if (vma->vm_flags & VM_PFNMAP)
		return 1;
	if (cp->type == CLEAR_REFS_ANON && vma->vm_file)
		return 1;
	if (cp->type == CLEAR_REFS_MAPPED && !vma->vm_file)
		return 1;
	return 0;
}

constexpr struct mm_walk_ops clear_refs_walk_ops = [] {
	struct mm_walk_ops o = {};
	o.pmd_entry = clear_refs_pte_range;
	o.test_walk = clear_refs_test_walk;
	o.walk_lock = PGWALK_WRLOCK;
	return o;
}();

// The text of a buffer without its leading and trailing blanks (cut in place).
char *strip_blanks(char *s)
{
	while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f')
		s++;
	size_t len = strlen(s);
	while (len && (s[len - 1] == ' ' || s[len - 1] == '\t' || s[len - 1] == '\n' ||
		       s[len - 1] == '\r' || s[len - 1] == '\v' || s[len - 1] == '\f'))
		s[--len] = '\0';
	return s;
}

void reset_mm_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = 0;
	static const int resident[] = { MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES };
	for (int i : resident) {
		long v = get_mm_counter(mm, i);
		rss += v > 0 ? (unsigned long)v : 0;
	}
	mm->hiwater_rss = rss;
}

ssize_t clear_refs_write(struct file *file, const char *ubuf, size_t count, loff_t *)
{
	char buffer[13] = {};
	size_t len = min_t(size_t, count, sizeof(buffer) - 1);
	if (copy_from_user(buffer, ubuf, len))
		return -EFAULT;
	int itype;
	int rv = kstrtoint(strip_blanks(buffer), 10, &itype);
	if (rv < 0)
		return rv;
	if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST) {
		pr_debug("proc: clear_refs: bad value %d\n", itype);
		return -EINVAL;
	}
	auto type = (enum clear_refs_types)itype;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		struct clear_refs_private cp = { type };
		if (mmap_write_lock_killable(mm)) {
			count = (size_t)-EINTR;
			goto out_mm;
		}
		if (type == CLEAR_REFS_MM_HIWATER_RSS) {
			reset_mm_hiwater_rss(mm);
		} else if (type == CLEAR_REFS_SOFT_DIRTY) {
			// No soft-dirty state exists: the walk finds nothing to change, but the
			// notifications and the flush happen as for a real clear.
			struct mmu_notifier_range range;
			atomic_inc(&mm->tlb_flush_pending);
			mmu_notifier_range_init(&range, MMU_NOTIFY_SOFT_DIRTY, 0, mm, 0, -1UL);
			mmu_notifier_invalidate_range_start(&range);
			mmu_notifier_invalidate_range_end(&range);
			flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, PAGE_SHIFT, false);
			atomic_dec(&mm->tlb_flush_pending);
		} else {
			walk_page_range(mm, 0, -1UL, &clear_refs_walk_ops, &cp);
		}
		mmap_write_unlock(mm);
	out_mm:
		mmput(mm);
	}
	put_task_struct(task);
	return (ssize_t)count;
}

} // namespace

extern "C" {

const struct file_operations proc_pid_maps_operations = [] {
	struct file_operations o = {};
	o.open = pid_maps_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = proc_map_release;
	o.unlocked_ioctl = procfs_procmap_ioctl;
	o.compat_ioctl = compat_ptr_ioctl;
	return o;
}();

const struct file_operations proc_pid_smaps_operations = [] {
	struct file_operations o = {};
	o.open = pid_smaps_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = proc_map_release;
	return o;
}();

const struct file_operations proc_pid_smaps_rollup_operations = [] {
	struct file_operations o = {};
	o.open = smaps_rollup_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = smaps_rollup_release;
	return o;
}();

const struct file_operations proc_pagemap_operations = [] {
	struct file_operations o = {};
	o.llseek = mem_lseek;
	o.read = pagemap_read;
	o.open = pagemap_open;
	o.release = pagemap_release;
	o.unlocked_ioctl = do_pagemap_cmd;
	o.compat_ioctl = do_pagemap_cmd;
	return o;
}();

const struct file_operations proc_clear_refs_operations = [] {
	struct file_operations o = {};
	o.write = clear_refs_write;
	o.llseek = noop_llseek;
	return o;
}();

} // extern "C"
