// Stub standing in until block devices are built: no block device caches any page.
extern "C" unsigned long nr_blockdev_pages(void) { return 0; }
