// Hand-made file mappings over a test page cache: the fault operation hands out the cache's
// folios, and a mapping is linked into the file's tree as mmap would link it. One file is the
// faulting one at a time (`vm_file`), set by the test that maps it.
#pragma once
#include "mm/tests/vm_fixture.h"
#include "mm/tests/filemap_fixture.h"
#include <orvex/err.h>

namespace {

test_mapping *vm_file;

vm_fault_t vm_file_fault(struct vm_fault *vmf)
{
	struct folio *folio = read_cache_folio(&vm_file->mapping, vmf->pgoff, nullptr, nullptr);
	if (IS_ERR(folio))
		return VM_FAULT_SIGBUS;
	vmf->page = folio_page(folio, vmf->pgoff - folio->index);
	return 0;
}

constinit const struct vm_operations_struct vm_file_ops = {
	.fault = vm_file_fault,
};

[[maybe_unused]] struct vm_area_struct *add_file_vma(test_mm &tm, unsigned long start, unsigned long pages,
						     unsigned long flags, unsigned long pgoff)
{
	struct vm_area_struct *vma = tm.add(start, pages, flags, &vm_file_ops, pgoff);
	if (vma) {
		down_write(&vm_file->mapping.i_mmap_rwsem);
		vma_interval_tree_insert(vma, &vm_file->mapping.i_mmap);
		up_write(&vm_file->mapping.i_mmap_rwsem);
	}
	return vma;
}

[[maybe_unused]] void remove_file_vma(struct vm_area_struct *vma)
{
	down_write(&vm_file->mapping.i_mmap_rwsem);
	vma_interval_tree_remove(vma, &vm_file->mapping.i_mmap);
	up_write(&vm_file->mapping.i_mmap_rwsem);
}

} // namespace
