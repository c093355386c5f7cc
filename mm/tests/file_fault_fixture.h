// Test fixture for faults on file mappings: a private ramfs or tmpfs mount whose files are
// opened for reading and writing (ramfs files read through a read_folio that counts its
// calls), and test address spaces each used by a kernel thread of its own.
#pragma once
#include "mm/tests/vm_fixture.h"
#include "fs/namei.h"
#include "fs/ramfs/internal.h"
#include <asm/uaccess_64.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/file.h>
#include <orvex/kthread.h>
#include <orvex/libfs.h>
#include <orvex/mman.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/readahead.h>
#include <orvex/sched/signal.h>
#include <orvex/shmem_fs.h>
#include <orvex/sprintf.h>
#include <orvex/swap.h>
#include <orvex/uaccess.h>
#include <uapi/mman.h>

// Each test file has its own copy: whatever it leaves unused goes without a warning.
namespace {

// The RAM operations with a read_folio that counts its calls and a launder_folio that
// cleans; and without read_folio, for a file that cannot be mapped.
struct counting_aops_set {
	struct address_space_operations ops;
	struct address_space_operations no_read;
};
atomic_t ff_reads;
atomic_t ff_laundered;

__maybe_unused int counting_read_folio(struct file *file, struct folio *folio)
{
	atomic_inc(&ff_reads);
	return simple_read_folio(file, folio);
}

__maybe_unused int cleaning_launder_folio(struct folio *folio)
{
	atomic_inc(&ff_laundered);
	folio_clear_dirty(folio);
	return 0;
}

__maybe_unused counting_aops_set make_aops()
{
	counting_aops_set s = { ram_aops, ram_aops };
	s.ops.read_folio = counting_read_folio;
	s.ops.launder_folio = cleaning_launder_folio;
	s.no_read.read_folio = nullptr;
	return s;
}
counting_aops_set ff_aops;

// A private ramfs (or tmpfs) mount whose files are opened for reading and writing.
struct ff_fs {
	struct vfsmount *mnt = nullptr;
	bool tmpfs = false;

	bool mount(bool use_tmpfs = false)
	{
		ff_aops = make_aops();
		tmpfs = use_tmpfs;
		struct vfsmount *m = vfs_kern_mount(tmpfs ? &shmem_fs_type : &ramfs_fs_type, 0,
						    "ktest", nullptr);
		if (IS_ERR(m))
			return false;
		mnt = m;
		return true;
	}
	~ff_fs()
	{
		if (mnt)
			mntput(mnt);
	}
	// A new empty file; counting: reads go through counting_read_folio (ramfs only: tmpfs
	// files keep their own operations).
	struct file *create(const char *name, bool counting = true)
	{
		struct dentry *root = mnt->mnt_root;
		struct inode *dir = d_inode(root);
		struct dentry *d = d_alloc_name(root, name);
		if (!d)
			return nullptr;
		down_write(&dir->i_rwsem);
		dir->i_op->lookup(dir, d, 0);
		int err = dir->i_op->create(&nop_mnt_idmap, dir, d, S_IFREG | 0644, true);
		up_write(&dir->i_rwsem);
		if (err) {
			dput(d);
			return nullptr;
		}
		if (counting && !tmpfs)
			d_inode(d)->i_mapping->a_ops = &ff_aops.ops;
		struct path p = { mnt, d };
		struct file *f = dentry_open(&p, O_RDWR, current_cred());
		dput(d);
		return IS_ERR(f) ? nullptr : f;
	}
};

__maybe_unused struct inode *inode_of(struct file *f) { return file_inode(f); }

// Sets the size through the attribute path, as truncate(2) does.
__maybe_unused int set_size(struct file *f, loff_t size)
{
	return do_truncate(&nop_mnt_idmap, f->f_path.dentry, size, 0, nullptr);
}

// Writes bytes of the pattern byte value at pos through the write path.
__maybe_unused bool fill(struct file *f, loff_t pos, size_t len, unsigned char value)
{
	static unsigned char buf[PAGE_SIZE];
	memset(buf, value, sizeof(buf));
	while (len) {
		size_t n = min(len, sizeof(buf));
		if (__kernel_write(f, buf, n, &pos) != (ssize_t)n)
			return false;
		len -= n;
	}
	return true;
}

// The cached byte at pos, or -1 without a folio there.
__maybe_unused int cached_byte(struct file *f, loff_t pos)
{
	struct folio *folio = filemap_get_folio(f->f_mapping, (unsigned long)(pos >> PAGE_SHIFT));
	if (IS_ERR(folio))
		return -1;
	int v = static_cast<unsigned char *>(folio_address(folio))[pos - folio_pos(folio)];
	folio_put(folio);
	return v;
}

// Whether bytes [from, to) of the cache all hold value.
__maybe_unused bool cached_all(struct file *f, loff_t from, loff_t to, int value)
{
	for (loff_t p = from; p < to; p++)
		if (cached_byte(f, p) != value)
			return false;
	return true;
}

// A test address space laid out as a new program's, used by a kernel thread of its own.
struct space {
	test_mm tm;

	bool create()
	{
		if (!tm.create())
			return false;
		struct rlimit stack = { 8UL << 20, RLIM_INFINITY };
		arch_pick_mmap_layout(tm.mm, &stack);
		return true;
	}
	~space() { tm.destroy(); }

	// Runs f in a new kernel thread that has adopted this space, and waits for it.
	template <typename F> void run(F f)
	{
		struct job {
			struct mm_struct *mm;
			F *f;
			struct completion done;
		} j = { tm.mm, &f, {} };
		init_completion(&j.done);
		auto body = [](void *arg) -> int {
			auto *jp = static_cast<job *>(arg);
			kthread_use_mm(jp->mm);
			(*jp->f)();
			kthread_unuse_mm(jp->mm);
			complete(&jp->done);
			return 0;
		};
		struct task_struct *k = kthread_run(+body, &j, "file_fault");
		if (!IS_ERR(k))
			wait_for_completion(&j.done);
	}

	// A mapping of len bytes of f from offset 0 made by the space's thread; 0 on failure.
	unsigned long map(struct file *f, unsigned long len, unsigned long prot, unsigned long flags,
			  unsigned long hint = 0)
	{
		unsigned long addr = 0;
		run([&] {
			addr = vm_mmap(f, hint, len, prot, flags, 0);
		});
		return IS_ERR_VALUE(addr) ? 0 : addr;
	}
	// Copies through the space's user mapping; the bytes not copied.
	unsigned long put(unsigned long addr, const void *src, unsigned long n)
	{
		unsigned long left = n;
		run([&] {
			left = copy_to_user((void *)addr, src, n);
		});
		return left;
	}
	unsigned long get(void *dst, unsigned long addr, unsigned long n)
	{
		unsigned long left = n;
		run([&] {
			left = copy_from_user(dst, (const void *)addr, n);
		});
		return left;
	}
	bool present(unsigned long addr) const { return pte_present(tm.pte(addr)); }
	bool writable(unsigned long addr) const { return pte_write(tm.pte(addr)); }
	unsigned int present_pages(unsigned long addr, unsigned long pages) const
	{
		unsigned int n = 0;
		for (unsigned long i = 0; i < pages; i++)
			n += present(addr + i * PAGE_SIZE);
		return n;
	}
};

constexpr unsigned long RW = PROT_READ | PROT_WRITE;

} // namespace
