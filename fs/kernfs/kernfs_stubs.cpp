// Stub standing in until kernfs is built: nothing to set up.
extern "C" void kernfs_init(void) {}
