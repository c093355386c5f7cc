// Stub standing in until backing devices are built: every superblock shares the one no-op
// backing device, which has no writeback and no readahead parameters of its own.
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
}
