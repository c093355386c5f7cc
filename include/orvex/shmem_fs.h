// tmpfs: the per-inode and per-mount records, the lookup intents of its folio lookup, the
// internal mount and the calls that make unlinked tmpfs files for the rest of the kernel.
#pragma once
#include <orvex/fs.h>
#include <orvex/libfs.h>
#include <orvex/list.h>
#include <orvex/mm_fault.h>
#include <orvex/percpu_counter.h>
#include <orvex/spinlock.h>
#include <orvex/xattr.h>

struct vm_area_struct;
struct vm_fault;
struct vfsmount;
struct file;
struct folio;

// One tmpfs inode; the VFS inode is embedded at the end.
struct shmem_inode_info {
	spinlock_t lock;
	unsigned int seals;  // file seals
	unsigned long flags; // VM_NORESERVE, VM_LOCKED
	unsigned long alloced __guarded_by(lock); // pages charged: in the cache or on swap
	unsigned long swapped __guarded_by(lock); // pages on swap
	union {
		struct offset_ctx dir_offsets; // directories
		struct {
			struct list_head shrinklist; // on the superblock's huge-tail list
			struct list_head swaplist;   // on the list of inodes with pages on swap
		};
	};
	struct timespec64 i_crtime;
	struct simple_xattrs xattrs;
	unsigned long fallocend; // end of the furthest range fallocate preallocated
	unsigned int fsflags;	 // file attribute flags
	atomic_t stop_eviction;
	struct address_space i_data;
	struct inode vfs_inode;
};

// One tmpfs mount.
struct shmem_sb_info {
	unsigned long max_blocks; // page limit; 0 = unlimited
	struct percpu_counter used_blocks;
	unsigned long max_inodes; // inode limit; 0 = unlimited
	unsigned long free_ispace __guarded_by(stat_lock); // inode space left, in bytes
	raw_spinlock_t stat_lock;
	umode_t mode; // of the root directory
	unsigned char huge;
	kuid_t uid;
	kgid_t gid;
	bool full_inums;
	bool noswap;
	unsigned long next_ino __guarded_by(stat_lock);
	unsigned long *ino_batch; // internal mount only
	spinlock_t shrinklist_lock;
	struct list_head shrinklist __guarded_by(shrinklist_lock);
	unsigned long shrinklist_len;
} __attribute__((aligned(64)));

// What a folio lookup is for; SGP_CACHE and below refuse an index at or beyond the size.
enum sgp_type {
	SGP_READ = 0,	 // a hole gives no folio
	SGP_NOALLOC = 1, // a hole gives -ENOENT
	SGP_CACHE = 2,	 // allocate, zero, up to date
	SGP_WRITE = 3,	 // allocate; the writer fills it
	SGP_FALLOC = 4,	 // allocate for preallocation; stays not up to date
};

// The mount's huge-page policy.
constexpr int SHMEM_HUGE_NEVER = 0;
constexpr int SHMEM_HUGE_ALWAYS = 1;
constexpr int SHMEM_HUGE_WITHIN_SIZE = 2;
constexpr int SHMEM_HUGE_ADVISE = 3;
constexpr int SHMEM_HUGE_DENY = -1;
constexpr int SHMEM_HUGE_FORCE = -2;

constexpr unsigned long TMPFS_MAGIC = 0x01021994;
// Inode space one inode costs.
constexpr unsigned long BOGO_INODE_SIZE = 1024;
// Directory size one entry adds.
constexpr loff_t BOGO_DIRENT_SIZE = 20;
// Link targets up to this size with their zero live in memory.
constexpr size_t SHORT_SYMLINK_LEN = 128;
// Inode numbers an internal mount's processor takes at once.
constexpr unsigned long SHMEM_INO_BATCH = 1024;

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}
static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return (struct shmem_sb_info *)sb->s_fs_info;
}

__BEGIN_DECLS
extern struct vfsmount *shm_mnt;
extern struct file_system_type shmem_fs_type;
extern const struct address_space_operations shmem_aops;
extern const struct file_operations shmem_file_operations;
extern const struct vm_operations_struct shmem_vm_ops;
extern const struct vm_operations_struct shmem_anon_vm_ops;
extern int shmem_huge;

void shmem_init(void);
int shmem_init_fs_context(struct fs_context *fc);

// Unlinked files: an open file or an error pointer.
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size,
				       unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);

bool shmem_mapping(struct address_space *mapping);
bool vma_is_shmem(const struct vm_area_struct *vma);
bool vma_is_anon_shmem(const struct vm_area_struct *vma);

// The folio at index, as sgp asks: 0 with *foliop locked (or NULL for a hole), or an error.
int shmem_get_folio(struct inode *inode, unsigned long index, loff_t write_end,
		    struct folio **foliop, enum sgp_type sgp);
int shmem_get_folio_gfp(struct inode *inode, unsigned long index, loff_t write_end,
			struct folio **foliop, enum sgp_type sgp, gfp_t gfp, struct vm_fault *vmf,
			vm_fault_t *fault_type);
struct folio *shmem_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
unsigned long shmem_unused_huge_count(struct super_block *sb, struct shrink_control *sc);

// Block and inode-space accounting.
int shmem_inode_acct_blocks(struct inode *inode, long pages);
void shmem_inode_unacct_blocks(struct inode *inode, long pages);
void shmem_recalc_inode(struct inode *inode, long alloced, long swapped);
int shmem_reserve_inode(struct super_block *sb, unsigned long *inop);
void shmem_free_inode(struct super_block *sb, size_t freed_ispace);
struct inode *__shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb,
				struct inode *dir, umode_t mode, dev_t dev, unsigned long flags);
__END_DECLS
