// sysfs files for the user-space test programs, made only when the boot asks for them with
// "utest_sysfs", all root's:
// - /sys/kernel/utest_warn: writing "1" raises one WARN, so that a program can watch
//   /sys/kernel/warn_count rise; any other text is refused.
// - /sys/kernel/utest_map: a binary file of two pages that can be read, written and mapped;
//   the pages start as "utest page 0" and "utest page 1", each filled up with its digit.
// - /sys/kernel/utest_map_remove: writing "1" removes utest_map, so that a program can see
//   what becomes of its mappings and open files.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_insert.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/sysfs.h>

namespace {

constexpr unsigned int MAP_PAGES = 2;

bool wanted;
struct page *map_pages[MAP_PAGES];
DEFINE_MUTEX(map_lock);
bool map_present;

ssize_t utest_warn_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (!sysfs_streq(buf, "1"))
		return -EINVAL;
	WARN(1, "utest: warning asked for by a test program\n");
	return (ssize_t)count;
}

struct kobj_attribute utest_warn_attr = { { "utest_warn", 0200 }, nullptr, utest_warn_store };

ssize_t map_read(struct file *, struct kobject *, const struct bin_attribute *, char *buf, loff_t off,
		 size_t count)
{
	for (size_t done = 0; done < count;) {
		size_t pos = (size_t)off + done;
		size_t n = min(count - done, PAGE_SIZE - pos % PAGE_SIZE);
		memcpy(buf + done, (char *)page_address(map_pages[pos / PAGE_SIZE]) + pos % PAGE_SIZE, n);
		done += n;
	}
	return (ssize_t)count;
}

ssize_t map_write(struct file *, struct kobject *, const struct bin_attribute *, char *buf, loff_t off,
		  size_t count)
{
	for (size_t done = 0; done < count;) {
		size_t pos = (size_t)off + done;
		size_t n = min(count - done, PAGE_SIZE - pos % PAGE_SIZE);
		memcpy((char *)page_address(map_pages[pos / PAGE_SIZE]) + pos % PAGE_SIZE, buf + done, n);
		done += n;
	}
	return (ssize_t)count;
}

// The pages go into the mapping at once, as device memory would; nothing faults them in.
int map_mmap(struct file *, struct kobject *, const struct bin_attribute *, struct vm_area_struct *vma)
{
	unsigned long pages = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	if (vma->vm_pgoff + pages > MAP_PAGES)
		return -EINVAL;
	for (unsigned long i = 0; i < pages; i++) {
		int err = remap_pfn_range(vma, vma->vm_start + (i << PAGE_SHIFT),
					  page_to_pfn(map_pages[vma->vm_pgoff + i]), PAGE_SIZE,
					  vma->vm_page_prot);
		if (err)
			return err;
	}
	return 0;
}

const struct bin_attribute utest_map_attr = [] {
	struct bin_attribute a = {};
	a.attr = { "utest_map", 0600 };
	a.size = MAP_PAGES * PAGE_SIZE;
	a.read = map_read;
	a.write = map_write;
	a.mmap = map_mmap;
	return a;
}();

ssize_t utest_map_remove_store(struct kobject *kobj, struct kobj_attribute *, const char *buf,
			       size_t count)
{
	if (!sysfs_streq(buf, "1"))
		return -EINVAL;
	mutex_guard guard(&map_lock);
	if (!map_present)
		return -ENOENT;
	sysfs_remove_bin_file(kobj, &utest_map_attr);
	map_present = false;
	return (ssize_t)count;
}

struct kobj_attribute utest_map_remove_attr = { { "utest_map_remove", 0200 }, nullptr,
						utest_map_remove_store };

} // namespace

static int __init utest_sysfs_setup(char *)
{
	wanted = true;
	return 1;
}
__setup("utest_sysfs", utest_sysfs_setup);

extern "C" int __init utest_sysfs_init(void)
{
	if (!wanted)
		return 0;
	for (unsigned int i = 0; i < MAP_PAGES; i++) {
		map_pages[i] = alloc_page(GFP_KERNEL);
		if (!map_pages[i])
			return -ENOMEM;
		char *p = (char *)page_address(map_pages[i]);
		memset(p, '0' + (int)i, PAGE_SIZE);
		memcpy(p, "utest page ", 11);
	}
	int err = sysfs_create_file(kernel_kobj, &utest_warn_attr.attr);
	if (!err)
		err = sysfs_create_bin_file(kernel_kobj, &utest_map_attr);
	if (!err) {
		map_present = true;
		err = sysfs_create_file(kernel_kobj, &utest_map_remove_attr.attr);
	}
	if (err)
		pr_err("utest: cannot create the test files of /sys/kernel: %d\n", err);
	return err;
}

late_initcall(utest_sysfs_init);
