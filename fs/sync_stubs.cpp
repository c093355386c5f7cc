// Stub standing in until filesystems are built: nothing is mounted, nothing to write back.
extern "C" void emergency_sync(void) {}
