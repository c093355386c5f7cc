// Block devices and disks: the fields read before the block layer is built (names, for
// "%pg"). The block layer extends these structures.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

constexpr int DISK_NAME_LEN = 32;

struct timer_rand_state;
struct backing_dev_info;
struct blk_holder_ops;
struct file;
struct super_block;

struct gendisk {
	int major, first_minor;
	char disk_name[DISK_NAME_LEN];
	struct timer_rand_state *random; // event timing for the random-number generator
	struct backing_dev_info *bdi;
};

struct block_device {
	u64 bd_start_sect;
	u32 __bd_flags; // the partition number in the low 8 bits
	struct gendisk *bd_disk;
	int bd_fsfreeze_count; // filesystem freezes of the device in force
};

// Open modes of a block device.
constexpr unsigned int BLK_OPEN_READ = 1;
constexpr unsigned int BLK_OPEN_WRITE = 2;
constexpr unsigned int BLK_OPEN_RESTRICT_WRITES = 0x20;

__BEGIN_DECLS
int lookup_bdev(const char *pathname, dev_t *dev);
struct file *bdev_file_open_by_dev(dev_t dev, unsigned int mode, void *holder,
				   const struct blk_holder_ops *hops);
struct block_device *file_bdev(struct file *bdev_file);
void bdev_fput(struct file *bdev_file);
int sync_blockdev(struct block_device *bdev);
int blkdev_issue_flush(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
bool bdev_read_only(struct block_device *bdev);
bool bdev_stable_writes(struct block_device *bdev);
unsigned int block_size(struct block_device *bdev);
int sb_set_blocksize(struct super_block *sb, int size);
__END_DECLS

static inline u8 bdev_partno(const struct block_device *bdev) { return bdev->__bd_flags & 0xff; }
