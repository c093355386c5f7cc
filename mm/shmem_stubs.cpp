// Stub standing in until tmpfs is built: the root filesystem is ramfs until then.
extern "C" void shmem_init(void) {}
