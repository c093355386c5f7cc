// Stub standing in until backing devices are built: every superblock shares the one no-op
// backing device, which has no writeback and no readahead parameters of its own.
#include <orvex/errno.h>
#include <stdarg.h>

struct address_space;

struct backing_dev_info {
	int unused;
};

extern "C" {
struct backing_dev_info noop_backing_dev_info;
}

extern "C" {
// Only the no-op device exists, and it is never freed.
struct backing_dev_info *bdi_get(struct backing_dev_info *bdi) { return bdi; }
void bdi_put(struct backing_dev_info *) {}
// No backing device can be made before the writeback machinery exists.
struct backing_dev_info *bdi_alloc(int) { return nullptr; }
int bdi_register_va(struct backing_dev_info *, const char *, va_list) { return -ENODEV; }
void bdi_unregister(struct backing_dev_info *) {}
// The no-op device writes nothing back: no mapping's dirty data is accounted to writeback.
bool mapping_can_writeback(struct address_space *) { return false; }
}

extern "C" {
// The no-op device has nothing to set up.
int bdi_init(struct backing_dev_info *) { return 0; }
}
