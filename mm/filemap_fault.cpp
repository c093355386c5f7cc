// Faults on mappings of page-cache files: a fault finds the folio behind the page in the
// file's cache, reading it when it is not there, and hands it locked to the generic fault
// code; a write to a shared page dirties its folio. Read-around and fault-around are not
// done: each fault brings in its own page.
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/err.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>

namespace {

vm_fault_t filemap_fault(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	unsigned long index = vmf->pgoff;

	unsigned long max_idx = (unsigned long)((READ_ONCE(inode->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (index >= max_idx)
		return VM_FAULT_SIGBUS;

	struct folio *folio = read_cache_folio(mapping, index, nullptr, file);
	if (IS_ERR(folio))
		return PTR_ERR(folio) == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	folio_lock(folio);
	// Truncated meanwhile: the page is gone from the file.
	if (folio->mapping != mapping ||
	    index >= (unsigned long)((READ_ONCE(inode->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT)) {
		folio_unlock(folio);
		folio_put(folio);
		return VM_FAULT_SIGBUS;
	}
	vmf->page = folio_page(folio, index - folio->index);
	return VM_FAULT_LOCKED;
}

vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf)
{
	struct folio *folio = page_folio(vmf->page);
	struct inode *inode = vmf->vma->vm_file->f_mapping->host;
	folio_lock(folio);
	if (folio->mapping != inode->i_mapping) {
		folio_unlock(folio);
		return VM_FAULT_NOPAGE;
	}
	folio_mark_dirty(folio);
	return VM_FAULT_LOCKED;
}

} // namespace

extern "C" {

constinit const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!file->f_mapping->a_ops->read_folio)
		return -ENOEXEC;
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}

} // extern "C"
