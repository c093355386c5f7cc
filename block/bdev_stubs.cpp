// Stubs standing in until the block layer is built: there are no block devices, so no name
// resolves to one, no device number can be opened and no device caches any page.
#include <orvex/blkdev.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>

extern "C" {

unsigned long nr_blockdev_pages(void) { return 0; }

int lookup_bdev(const char *pathname, dev_t *)
{
	if (!pathname || !*pathname)
		return -EINVAL;
	return -ENOENT;
}

struct file *bdev_file_open_by_dev(dev_t, unsigned int, void *, const struct blk_holder_ops *)
{
	return static_cast<struct file *>(ERR_PTR(-ENXIO));
}

struct block_device *file_bdev(struct file *) { return nullptr; }
void bdev_fput(struct file *) {}
int sync_blockdev(struct block_device *) { return 0; }
int blkdev_issue_flush(struct block_device *) { return 0; }
void invalidate_bdev(struct block_device *) {}
bool bdev_read_only(struct block_device *) { return false; }
bool bdev_stable_writes(struct block_device *) { return false; }
unsigned int block_size(struct block_device *) { return 512; }

// Sizes from 512 bytes to a page, powers of two.
int sb_set_blocksize(struct super_block *sb, int size)
{
	if (size < 512 || size > 4096 || (size & (size - 1)))
		return 0;
	sb->s_blocksize = (unsigned long)size;
	sb->s_blocksize_bits = (unsigned char)__builtin_ctz((unsigned int)size);
	return size;
}

} // extern "C"

extern "C" {
// No block device caches a page: nothing to write back.
int sync_blockdev_nowait(struct block_device *) { return 0; }
void sync_bdevs(bool) {}
}
