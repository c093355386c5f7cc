// What the page-cache files share: the pair of locks a removal from the cache takes.
#pragma once
#include <orvex/fs.h>

// Takes the host's i_lock, then the i_pages lock with interrupts off.
void filemap_removal_lock(struct address_space *mapping);
// Drops both; an inode whose cache may now be reclaimed with it goes to the inode LRU.
void filemap_removal_unlock(struct address_space *mapping);
