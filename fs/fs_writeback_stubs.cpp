// Stubs standing in until inode writeback is built: there are no writeback contexts, so a
// dirtied inode joins no dirty list.
struct inode;

extern "C" void __mark_inode_dirty(struct inode *, int) {}

struct super_block;
// Nothing is on a dirty list: there is nothing to start, wait for or wake a flusher for.
extern "C" void writeback_inodes_sb(struct super_block *, int) {}
extern "C" void sync_inodes_sb(struct super_block *) {}
extern "C" void wakeup_flusher_threads(int) {}
// No inode is ever queued dirty, so there is no record to write.
extern "C" int sync_inode_metadata(struct inode *, int) { return 0; }
