// tmpfs mounts: the "tmpfs" type, its options and their parsing, the superblock with its
// size and inode limits, remounting, statistics, inode numbers and inode space, the internal
// mount, and the unlinked tmpfs files other parts of the kernel keep their memory in.
#include <orvex/capability.h>
#include <orvex/cmdline.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/exportfs.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/fs_parser.h>
#include <orvex/init.h>
#include <orvex/kobj_map.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/statfs.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include "mm/shmem_internal.h"

namespace {

// The private data of a mount context.
struct shmem_options {
	unsigned long long blocks;
	unsigned long long inodes;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	bool full_inums;
	int huge;
	int seen;
	bool noswap;
};
constexpr int SHMEM_SEEN_BLOCKS = 0x1;
constexpr int SHMEM_SEEN_INODES = 0x2;
constexpr int SHMEM_SEEN_HUGE = 0x4;
constexpr int SHMEM_SEEN_INUMS = 0x8;
constexpr int SHMEM_SEEN_NOSWAP = 0x10;

constexpr unsigned long long SHMEM_MAX_INODES = (1ULL << 54) - 1;

unsigned long shmem_default_max_blocks() { return totalram_pages() / 2; }

unsigned long shmem_default_max_inodes()
{
	return min(totalram_pages() / 2, (unsigned long)SHMEM_MAX_INODES);
}

enum shmem_param {
	Opt_gid,
	Opt_huge,
	Opt_mode,
	Opt_mpol,
	Opt_nr_blocks,
	Opt_nr_inodes,
	Opt_size,
	Opt_uid,
	Opt_inode32,
	Opt_inode64,
	Opt_noswap,
};

constinit const struct constant_table shmem_param_enums_huge[] = {
	{ "never", SHMEM_HUGE_NEVER },
	{ "always", SHMEM_HUGE_ALWAYS },
	{ "within_size", SHMEM_HUGE_WITHIN_SIZE },
	{ "advise", SHMEM_HUGE_ADVISE },
	{},
};

const char *shmem_format_huge(int huge)
{
	switch (huge) {
	case SHMEM_HUGE_NEVER:
		return "never";
	case SHMEM_HUGE_ALWAYS:
		return "always";
	case SHMEM_HUGE_WITHIN_SIZE:
		return "within_size";
	case SHMEM_HUGE_ADVISE:
		return "advise";
	case SHMEM_HUGE_DENY:
		return "deny";
	case SHMEM_HUGE_FORCE:
		return "force";
	default:
		return "bad_val";
	}
}

} // namespace

extern "C" {

// Set by shmem_init: the internal mount, or the error that kept it from being made.
struct vfsmount *shm_mnt;
int shmem_huge = SHMEM_HUGE_NEVER;
struct kmem_cache *shmem_inode_cachep;

// Not constinit: the enum table and the octal base ride in data pointers clang does not fold.
const struct fs_parameter_spec shmem_fs_parameters[] = {
	fsparam_gid("gid", Opt_gid),
	fsparam_enum("huge", Opt_huge, shmem_param_enums_huge),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_string("mpol", Opt_mpol),
	fsparam_string("nr_blocks", Opt_nr_blocks),
	fsparam_string("nr_inodes", Opt_nr_inodes),
	fsparam_string("size", Opt_size),
	fsparam_uid("uid", Opt_uid),
	fsparam_flag("inode32", Opt_inode32),
	fsparam_flag("inode64", Opt_inode64),
	fsparam_flag("noswap", Opt_noswap),
	fsparam_end,
};

// A "size=" value: bytes with an optional suffix, or a percentage of RAM. False for trailing
// characters, or for a percentage whose product with the RAM size does not fit 64 bits.
static bool shmem_parse_size(const char *value, unsigned long long *bytes)
{
	char *rest;
	unsigned long long size = memparse(value, &rest);

	if (*rest == '%') {
		unsigned long long scaled;
		if (__builtin_mul_overflow(size, (unsigned long long)PAGE_SIZE, &scaled) ||
		    __builtin_mul_overflow(scaled, (unsigned long long)totalram_pages(), &scaled))
			return false;
		size = scaled / 100;
		rest++;
	}
	if (*rest)
		return false;
	*bytes = size;
	return true;
}

static int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct shmem_options *)fc->fs_private;
	struct fs_parse_result result;
	unsigned long long size;
	char *rest;
	int opt = fs_parse(fc, shmem_fs_parameters, param, &result);

	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_size:
		if (!shmem_parse_size(param->string, &size))
			goto bad_value;
		ctx->blocks = (size + PAGE_SIZE - 1) / PAGE_SIZE;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_blocks:
		ctx->blocks = memparse(param->string, &rest);
		if (*rest || ctx->blocks > (unsigned long long)S64_MAX)
			goto bad_value;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_inodes:
		ctx->inodes = memparse(param->string, &rest);
		if (*rest || ctx->inodes > SHMEM_MAX_INODES)
			goto bad_value;
		ctx->seen |= SHMEM_SEEN_INODES;
		break;
	case Opt_mode:
		ctx->mode = (umode_t)(result.uint_32 & 07777);
		break;
	case Opt_uid:
		if (from_kuid(fc->user_ns, result.uid) == (uid_t)-1)
			goto bad_value;
		ctx->uid = result.uid;
		break;
	case Opt_gid:
		if (from_kgid(fc->user_ns, result.gid) == (gid_t)-1)
			goto bad_value;
		ctx->gid = result.gid;
		break;
	case Opt_huge:
		ctx->huge = result.int_32;
		ctx->seen |= SHMEM_SEEN_HUGE;
		break;
	case Opt_mpol:
		// Memory policies are not part of this system.
		return invalfc(fc, "Unsupported parameter '%s'", param->key);
	case Opt_inode32:
		ctx->full_inums = false;
		ctx->seen |= SHMEM_SEEN_INUMS;
		break;
	case Opt_inode64:
		ctx->full_inums = true;
		ctx->seen |= SHMEM_SEEN_INUMS;
		break;
	case Opt_noswap:
		if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
			return invalfc(fc, "Turning off swap in unprivileged tmpfs mounts unsupported");
		ctx->noswap = true;
		ctx->seen |= SHMEM_SEEN_NOSWAP;
		break;
	}
	return 0;

bad_value:
	return invalfc(fc, "Bad value for '%s'", param->key);
}

// The next option of a legacy string: a comma ends it unless a digit follows (node lists).
static char *shmem_next_opt(char **s)
{
	char *opt = *s;

	if (!opt)
		return nullptr;
	char *p = opt;
	for (;;) {
		p = strchr(p, ',');
		if (!p) {
			*s = nullptr;
			break;
		}
		if (p[1] >= '0' && p[1] <= '9') {
			p++;
			continue;
		}
		*p = '\0';
		*s = p + 1;
		break;
	}
	return opt;
}

static int shmem_parse_options(struct fs_context *fc, void *data)
{
	return vfs_parse_monolithic_sep(fc, data, shmem_next_opt);
}

// A remount: only the huge policy, the inode-number width and the two limits may change,
// and none of them below what the mount already uses.
static int shmem_reconfigure(struct fs_context *fc)
{
	auto *ctx = (struct shmem_options *)fc->fs_private;
	struct shmem_sb_info *sbinfo = SHMEM_SB(fc->root->d_sb);
	const char *err;

	raw_spin_lock(&sbinfo->stat_lock);
	unsigned long used_isp = sbinfo->max_inodes * BOGO_INODE_SIZE - sbinfo->free_ispace;

	if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
		if (!sbinfo->max_blocks) {
			err = "Cannot retroactively limit size";
			goto out;
		}
		if (percpu_counter_compare(&sbinfo->used_blocks, (s64)ctx->blocks) > 0) {
			err = "Too small a size for current use";
			goto out;
		}
	}
	if ((ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
		if (!sbinfo->max_inodes) {
			err = "Cannot retroactively limit inodes";
			goto out;
		}
		if (ctx->inodes * BOGO_INODE_SIZE < used_isp) {
			err = "Too few inodes for current use";
			goto out;
		}
	}
	if ((ctx->seen & SHMEM_SEEN_INUMS) && !ctx->full_inums && sbinfo->next_ino > UINT_MAX) {
		err = "Current inum too high to switch to 32-bit inums";
		goto out;
	}
	if ((ctx->seen & SHMEM_SEEN_NOSWAP) && ctx->noswap && !sbinfo->noswap) {
		err = "Cannot disable swap on remount";
		goto out;
	}

	if (ctx->seen & SHMEM_SEEN_HUGE)
		sbinfo->huge = (unsigned char)ctx->huge;
	if (ctx->seen & SHMEM_SEEN_INUMS)
		sbinfo->full_inums = ctx->full_inums;
	if (ctx->seen & SHMEM_SEEN_BLOCKS)
		sbinfo->max_blocks = (unsigned long)ctx->blocks;
	if (ctx->seen & SHMEM_SEEN_INODES) {
		sbinfo->max_inodes = (unsigned long)ctx->inodes;
		sbinfo->free_ispace = (unsigned long)ctx->inodes * BOGO_INODE_SIZE - used_isp;
	}
	raw_spin_unlock(&sbinfo->stat_lock);
	return 0;
out:
	raw_spin_unlock(&sbinfo->stat_lock);
	return invalfc(fc, "%s", err);
}

static int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);

	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (0777 | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", sbinfo->mode);
	if (sbinfo->uid.val != 0)
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (sbinfo->gid.val != 0)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	if (sbinfo->full_inums)
		seq_printf(seq, ",inode%d", 64);
	if (sbinfo->huge)
		seq_printf(seq, ",huge=%s", shmem_format_huge(sbinfo->huge));
	if (sbinfo->noswap)
		seq_printf(seq, ",noswap");
	return 0;
}

static int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	buf->f_type = (long)TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = 255;
	if (sbinfo->max_blocks) {
		s64 used = percpu_counter_sum(&sbinfo->used_blocks);
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - (unsigned long)used;
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		raw_spin_lock(&sbinfo->stat_lock);
		buf->f_ffree = sbinfo->free_ispace / BOGO_INODE_SIZE;
		raw_spin_unlock(&sbinfo->stat_lock);
	}
	u64 halves[2];
	memcpy(halves, sb->s_uuid, sizeof(halves));
	u64 id = halves[0] ^ halves[1];
	buf->f_fsid.val[0] = (int)(u32)id;
	buf->f_fsid.val[1] = (int)(u32)(id >> 32);
	return 0;
}

static void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (!sbinfo)
		return;
	free_percpu(sbinfo->ino_batch);
	percpu_counter_destroy(&sbinfo->used_blocks);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

constinit const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.destroy_inode = shmem_destroy_inode,
	.free_inode = shmem_free_in_core_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.show_options = shmem_show_options,
	.nr_cached_objects = [](struct super_block *sb, struct shrink_control *sc) -> long {
		return (long)shmem_unused_huge_count(sb, sc);
	},
	.free_cached_objects = shmem_unused_huge_scan,
};

static int shmem_fill_super(struct super_block *sb, struct fs_context *fc)
{
	auto *ctx = (struct shmem_options *)fc->fs_private;
	auto *sbinfo = (struct shmem_sb_info *)kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL);
	int error = -ENOMEM;

	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;

	// A mount from user space gets the default limits for what it did not ask; the internal
	// mount stays unlimited and cannot be mounted from user space.
	if (!(sb->s_flags & SB_KERNMOUNT)) {
		if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
			ctx->blocks = shmem_default_max_blocks();
		if (!(ctx->seen & SHMEM_SEEN_INODES))
			ctx->inodes = shmem_default_max_inodes();
		if (!(ctx->seen & SHMEM_SEEN_INUMS))
			ctx->full_inums = false;
		sbinfo->noswap = ctx->noswap;
	} else {
		sb->s_flags |= SB_NOUSER;
	}
	sb->s_export_op = &shmem_export_ops;
	sb->s_flags |= SB_NOSEC | SB_I_VERSION;

	sbinfo->max_blocks = (unsigned long)ctx->blocks;
	sbinfo->max_inodes = (unsigned long)ctx->inodes;
	raw_spin_lock_init(&sbinfo->stat_lock);
	raw_spin_lock(&sbinfo->stat_lock);
	sbinfo->free_ispace = sbinfo->max_inodes * BOGO_INODE_SIZE;
	sbinfo->next_ino = 1;
	raw_spin_unlock(&sbinfo->stat_lock);
	if (sb->s_flags & SB_KERNMOUNT) {
		sbinfo->ino_batch = alloc_percpu(unsigned long);
		if (!sbinfo->ino_batch)
			goto failed;
	}
	sbinfo->uid = ctx->uid;
	sbinfo->gid = ctx->gid;
	sbinfo->full_inums = ctx->full_inums;
	sbinfo->mode = ctx->mode;
	sbinfo->huge = (unsigned char)ctx->huge;

	if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL))
		goto failed;
	spin_lock_init(&sbinfo->shrinklist_lock);
	spin_lock(&sbinfo->shrinklist_lock);
	INIT_LIST_HEAD(&sbinfo->shrinklist);
	spin_unlock(&sbinfo->shrinklist_lock);

	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	sb->s_xattr = shmem_xattr_handlers;
	sb->s_flags |= SB_POSIXACL;
	get_random_bytes(sb->s_uuid, sizeof(sb->s_uuid));
	sb->s_uuid_len = sizeof(sb->s_uuid);

	{
		struct inode *inode = __shmem_get_inode(&nop_mnt_idmap, sb, nullptr,
							S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
		if (IS_ERR(inode)) {
			error = (int)PTR_ERR(inode);
			goto failed;
		}
		inode->i_uid = sbinfo->uid;
		inode->i_gid = sbinfo->gid;
		sb->s_root = d_make_root(inode);
		if (!sb->s_root)
			goto failed;
	}
	return 0;

failed:
	shmem_put_super(sb);
	return error;
}

static int shmem_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

static void shmem_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

constinit const struct fs_context_operations shmem_fs_context_ops = {
	.free = shmem_free_fc,
	.parse_param = shmem_parse_one,
	.parse_monolithic = shmem_parse_options,
	.get_tree = shmem_get_tree,
	.reconfigure = shmem_reconfigure,
};

int shmem_init_fs_context(struct fs_context *fc)
{
	auto *ctx = (struct shmem_options *)kzalloc(sizeof(struct shmem_options), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	ctx->mode = 0777 | S_ISVTX;
	ctx->uid = current_cred()->fsuid;
	ctx->gid = current_cred()->fsgid;
	fc->fs_private = ctx;
	fc->ops = &shmem_fs_context_ops;
	return 0;
}

struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT | FS_ALLOW_IDMAP,
	.init_fs_context = shmem_init_fs_context,
	.parameters = shmem_fs_parameters,
	.kill_sb = kill_litter_super,
};

// ---- Inode numbers and inode space ----

int shmem_reserve_inode(struct super_block *sb, unsigned long *inop)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (!(sb->s_flags & SB_KERNMOUNT)) {
		raw_spin_lock(&sbinfo->stat_lock);
		if (shmem_has_ilimit(sbinfo)) {
			if (sbinfo->free_ispace < BOGO_INODE_SIZE) {
				raw_spin_unlock(&sbinfo->stat_lock);
				return -ENOSPC;
			}
			sbinfo->free_ispace -= BOGO_INODE_SIZE;
		}
		if (inop) {
			unsigned long ino = sbinfo->next_ino++;
			if (!(u32)ino)
				ino = sbinfo->next_ino++;
			if (!sbinfo->full_inums && ino > UINT_MAX) {
				// Numbers wrap: they may now collide with live inodes, which is
				// what inode64 avoids.
				pr_warn("%s: inode number overflow on device %d, consider using inode64 mount option\n",
					__func__, MINOR(sb->s_dev));
				sbinfo->next_ino = 1;
				ino = sbinfo->next_ino++;
			}
			*inop = ino;
		}
		raw_spin_unlock(&sbinfo->stat_lock);
	} else if (inop) {
		// The internal mount hands numbers out per processor, taking a fresh batch from
		// the mount once per SHMEM_INO_BATCH numbers.
		unsigned long *next_ino = get_cpu_ptr(sbinfo->ino_batch);
		unsigned long ino = *next_ino;

		if (!(ino % SHMEM_INO_BATCH)) {
			raw_spin_lock(&sbinfo->stat_lock);
			ino = sbinfo->next_ino;
			sbinfo->next_ino += SHMEM_INO_BATCH;
			raw_spin_unlock(&sbinfo->stat_lock);
			if (!(u32)ino)
				ino++;
		}
		*inop = ino;
		*next_ino = ++ino;
		put_cpu_ptr(next_ino);
	}
	return 0;
}

void shmem_free_inode(struct super_block *sb, size_t freed_ispace)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (!shmem_has_ilimit(sbinfo))
		return;
	raw_spin_lock(&sbinfo->stat_lock);
	sbinfo->free_ispace += BOGO_INODE_SIZE + freed_ispace;
	raw_spin_unlock(&sbinfo->stat_lock);
}

// ---- Unlinked files for the rest of the kernel ----

// Without VM_NORESERVE a file's whole size is charged to the commit limit up front.
static int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (flags & VM_NORESERVE)
		return 0;
	return security_vm_enough_memory_mm(get_current()->mm,
					    (long)(((unsigned long)size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

static void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & VM_NORESERVE))
		vm_unacct_memory((long)(((unsigned long)size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

static struct file *__shmem_file_setup(struct vfsmount *mnt, const char *name, loff_t size,
				       unsigned long flags, unsigned int i_flags)
{
	if (!mnt)
		return (struct file *)ERR_PTR(-EINVAL);
	if (IS_ERR(mnt))
		return ERR_CAST<struct file>(mnt);
	if (size < 0 || size > SHMEM_MAX_BYTES)
		return (struct file *)ERR_PTR(-EINVAL);
	if (shmem_acct_size(flags, size))
		return (struct file *)ERR_PTR(-ENOMEM);
	if (mnt->mnt_idmap != &nop_mnt_idmap) {
		shmem_unacct_size(flags, size);
		return (struct file *)ERR_PTR(-EINVAL);
	}

	struct inode *inode = __shmem_get_inode(&nop_mnt_idmap, mnt->mnt_sb, nullptr,
						S_IFREG | S_IRWXUGO, 0, flags);
	if (IS_ERR(inode)) {
		shmem_unacct_size(flags, size);
		return ERR_CAST<struct file>(inode);
	}
	inode->i_flags |= i_flags;
	inode->i_size = size;
	clear_nlink(inode); // an unlinked file: its last reference frees it
	struct file *res = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_operations);
	if (IS_ERR(res))
		iput(inode); // eviction gives the commit charge back
	return res;
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, S_PRIVATE);
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, 0);
}

struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size,
				       unsigned long flags)
{
	return __shmem_file_setup(mnt, name, size, flags, 0);
}

// A shared anonymous mapping lives in a kernel tmpfs file of its own size.
int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	struct file *file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);

	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_anon_vm_ops;
	return 0;
}

// ---- Start-up ----

void __init shmem_init(void)
{
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info),
					       0, SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);
	int error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		return;
	}
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		error = (int)PTR_ERR(shm_mnt);
		pr_err("Could not kern_mount tmpfs\n");
		unregister_filesystem(&shmem_fs_type);
		return;
	}
	// Huge pages are "never" here: the internal mount takes the boot policy as it is.
	if (shmem_huge >= SHMEM_HUGE_NEVER)
		SHMEM_SB(shm_mnt->mnt_sb)->huge = (unsigned char)shmem_huge;
	else
		shmem_huge = SHMEM_HUGE_NEVER;
}

} // extern "C"
