// tmpfs: what its three files (mounts, inodes, file data) share among themselves.
#pragma once
#include <orvex/shmem_fs.h>

struct kmem_cache;

__BEGIN_DECLS
extern struct kmem_cache *shmem_inode_cachep;
extern const struct super_operations shmem_ops;
extern const struct export_operations shmem_export_ops;
extern const struct xattr_handler *const shmem_xattr_handlers[];

struct inode *shmem_alloc_inode(struct super_block *sb);
void shmem_destroy_inode(struct inode *inode);
void shmem_free_in_core_inode(struct inode *inode);
void shmem_evict_inode(struct inode *inode);
void shmem_init_inode(void *foo);
long shmem_unused_huge_scan(struct super_block *sb, struct shrink_control *sc);
__END_DECLS

// The maximal file size and its last page index.
constexpr loff_t SHMEM_MAX_BYTES = 0x7fffffffffffffffLL;
constexpr unsigned long SHMEM_MAX_INDEX = (unsigned long)SHMEM_MAX_BYTES >> 12;

// Whether a mount limits its inodes (and so counts inode space).
static inline bool shmem_has_ilimit(const struct shmem_sb_info *sbinfo)
{
	return sbinfo->max_inodes != 0;
}
