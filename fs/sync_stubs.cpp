// Stub standing in until filesystems are built: nothing is mounted, nothing to write back.
extern "C" void emergency_sync(void) {}

struct super_block;
// No filesystem has dirty data to write back yet.
extern "C" int sync_filesystem(struct super_block *) { return 0; }
