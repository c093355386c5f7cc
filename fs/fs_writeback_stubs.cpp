// Stubs standing in until inode writeback is built: there are no writeback contexts, so a
// dirtied inode joins no dirty list.
struct inode;

extern "C" void __mark_inode_dirty(struct inode *, int) {}
