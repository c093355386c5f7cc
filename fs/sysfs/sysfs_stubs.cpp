// Stub standing in until sysfs is built: there is no sysfs to register.
extern "C" int sysfs_init(void) { return 0; }
