// Mounting a kernfs hierarchy: one superblock per root and namespace tag, its statfs,
// option and path answers, the dentry of a node in a superblock, and kernfs start-up.
#include "kernfs_internal.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/exportfs.h>
#include <orvex/fs_context.h>
#include <orvex/libfs.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/statfs.h>
#include <orvex/string.h>
#include <orvex/uuid.h>
#include "../namei.h"

extern "C" {

static int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_root *root = kernfs_root(kernfs_dentry_node(dentry));
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

static int kernfs_sop_show_path(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_node *node = kernfs_dentry_node(dentry);
	struct kernfs_root *root = kernfs_root(node);
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->show_path)
		return scops->show_path(sf, node, root);
	seq_dentry(sf, dentry, " \t\n\\");
	return 0;
}

static int kernfs_test_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	struct kernfs_super_info *info = static_cast<struct kernfs_super_info *>(fc->s_fs_info);
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	// The new superblock owns the tag's reference from here on.
	kfc->ns_tag = nullptr;
	return set_anon_super_fc(sb, fc);
}

// File handles carry the node's 64-bit id in two words. Handles of the generic types 1 and 2
// (32-bit inode number, then 32-bit generation) hold the same eight bytes.
constexpr int FILEID_KERNFS = 0xfe;

static int kernfs_encode_fh(struct inode *inode, u32 *fh, int *max_len, struct inode *)
{
	if (*max_len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	memcpy(fh, &kn->id, sizeof(kn->id));
	*max_len = 2;
	return FILEID_KERNFS;
}

static struct dentry *__kernfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
					    int fh_type, bool get_parent)
{
	struct kernfs_super_info *info = kernfs_info(sb);

	if (fh_len < 2)
		return nullptr;
	if (fh_type != FILEID_KERNFS && fh_type != FILEID_INO32_GEN &&
	    fh_type != FILEID_INO32_GEN_PARENT)
		return nullptr;
	// Words 0 and 1 are the id's low and high halves in every accepted type.
	u64 id = (u64)fid->raw[1] << 32 | fid->raw[0];
	struct kernfs_node *kn = kernfs_find_and_get_node_by_id(info->root, id);
	if (!kn)
		return (struct dentry *)ERR_PTR(-ESTALE);
	if (get_parent) {
		struct kernfs_node *parent = kernfs_get_parent(kn);
		kernfs_put(kn);
		kn = parent;
		if (!kn)
			return (struct dentry *)ERR_PTR(-ESTALE);
	}
	struct inode *inode;
	{
		rwsem_read_guard guard(&info->root->kernfs_rwsem);
		inode = kernfs_get_inode(sb, kn);
	}
	kernfs_put(kn);
	// d_obtain_alias turns a missing inode into -ESTALE.
	return d_obtain_alias(inode);
}

static struct dentry *kernfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
					  int fh_type)
{
	return __kernfs_fh_to_dentry(sb, fid, fh_len, fh_type, false);
}

static struct dentry *kernfs_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len,
					  int fh_type)
{
	return __kernfs_fh_to_dentry(sb, fid, fh_len, fh_type, true);
}

static struct dentry *kernfs_get_parent_dentry(struct dentry *child)
{
	struct kernfs_node *kn = kernfs_dentry_node(child);
	struct kernfs_root *root = kernfs_root(kn);
	struct kernfs_node *parent = kernfs_get_parent(kn);
	if (!parent)
		return (struct dentry *)ERR_PTR(-ESTALE);
	struct inode *inode;
	{
		rwsem_read_guard guard(&root->kernfs_rwsem);
		inode = kernfs_get_inode(child->d_sb, parent);
	}
	kernfs_put(parent);
	return d_obtain_alias(inode);
}

static const struct export_operations kernfs_export_ops = {
	.encode_fh = kernfs_encode_fh,
	.fh_to_dentry = kernfs_fh_to_dentry,
	.fh_to_parent = kernfs_fh_to_parent,
	.get_parent = kernfs_get_parent_dentry,
};

static int kernfs_fill_super(struct super_block *sb, struct kernfs_fs_context *kfc)
{
	struct kernfs_super_info *info = kernfs_info(sb);

	info->sb = sb;
	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = kfc->magic;
	sb->s_op = &kernfs_sops;
	sb->s_xattr = kernfs_xattr_handlers;
	if (info->root->flags & KERNFS_ROOT_SUPPORT_EXPORTOP)
		sb->s_export_op = &kernfs_export_ops;
	sb->s_time_gran = 1;

	struct inode *inode;
	{
		rwsem_read_guard guard(&info->root->kernfs_rwsem);
		inode = kernfs_get_inode(sb, info->root->kn);
	}
	if (!inode) {
		pr_debug("kernfs: could not get root inode\n");
		return -ENOMEM;
	}
	struct dentry *root = d_make_root(inode);
	if (!root) {
		pr_debug("%s: could not get root dentry!\n", "kernfs_fill_super");
		return -ENOMEM;
	}
	sb->s_root = root;
	sb->s_d_op = &kernfs_dops;
	return 0;
}

// The ancestor of child just below parent.
static struct kernfs_node *find_next_ancestor(struct kernfs_node *child, struct kernfs_node *parent)
{
	if (child == parent) {
		printk_once(KERN_CRIT "BUG in find_next_ancestor: called with parent == child");
		return nullptr;
	}
	while (child->parent != parent) {
		if (!child->parent)
			return nullptr;
		child = child->parent;
	}
	return child;
}

} // extern "C"

extern "C" {

struct kernfs_global_locks *kernfs_locks;

int kernfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	simple_statfs(dentry, buf);
	u64 lo, hi;
	memcpy(&lo, dentry->d_sb->s_uuid, 8);
	memcpy(&hi, dentry->d_sb->s_uuid + 8, 8);
	u64 id = lo ^ hi;
	buf->f_fsid.val[0] = (int)(u32)id;
	buf->f_fsid.val[1] = (int)(u32)(id >> 32);
	return 0;
}

// A kernfs inode with the address space its mappings are tracked in: removing a mapped
// file unmaps them all through it.
struct kernfs_inode {
	struct inode vfs_inode;
	struct address_space data;
};

static constinit struct kmem_cache *kernfs_inode_cachep;

static struct inode *kernfs_alloc_inode(struct super_block *)
{
	auto *ki = static_cast<struct kernfs_inode *>(kmem_cache_alloc(kernfs_inode_cachep, GFP_KERNEL));
	if (!ki)
		return nullptr;
	memset((void *)ki, 0, sizeof(*ki));
	inode_init_once(&ki->vfs_inode);
	address_space_init_once(&ki->data);
	return &ki->vfs_inode;
}

static void kernfs_free_inode(struct inode *inode)
{
	kmem_cache_free(kernfs_inode_cachep, container_of(inode, struct kernfs_inode, vfs_inode));
}

struct address_space *kernfs_inode_mapping(struct inode *inode)
{
	return &container_of(inode, struct kernfs_inode, vfs_inode)->data;
}

const struct super_operations kernfs_sops = [] {
	struct super_operations o = {};
	o.alloc_inode = kernfs_alloc_inode;
	o.free_inode = kernfs_free_inode;
	o.drop_inode = generic_delete_inode;
	o.evict_inode = kernfs_evict_inode;
	o.statfs = kernfs_statfs;
	o.show_options = kernfs_sop_show_options;
	o.show_path = kernfs_sop_show_path;
	return o;
}();

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	if (sb->s_op == &kernfs_sops)
		return kernfs_info(sb)->root;
	return nullptr;
}

const void *kernfs_super_ns(struct super_block *sb) { return kernfs_info(sb)->ns; }

struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb)
{
	BUG_ON(sb->s_op != &kernfs_sops);
	struct dentry *dentry = dget(sb->s_root);
	struct kernfs_node *knparent = kernfs_root(kn)->kn;
	if (!kn->parent)
		return dentry;
	for (;;) {
		struct kernfs_node *kntmp = find_next_ancestor(kn, knparent);
		if (WARN_ON(!kntmp)) {
			dput(dentry);
			return (struct dentry *)ERR_PTR(-EINVAL);
		}
		struct dentry *dtmp = lookup_positive_unlocked(kntmp->name, dentry, (int)strlen(kntmp->name));
		dput(dentry);
		if (IS_ERR(dtmp))
			return dtmp;
		knparent = kntmp;
		dentry = dtmp;
		if (kntmp == kn)
			return dentry;
	}
}

int kernfs_get_tree(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	info->root = kfc->root;
	info->ns = kfc->ns_tag;
	INIT_LIST_HEAD(&info->node);
	fc->s_fs_info = info;

	struct super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);

	if (!sb->s_root) {
		kfc->new_sb_created = true;
		int error = kernfs_fill_super(sb, kfc);
		if (error) {
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_flags |= SB_ACTIVE;
		generate_random_uuid(sb->s_uuid);
		sb->s_uuid_len = 16;
		rwsem_write_guard guard(&info->root->kernfs_supers_rwsem);
		list_add(&info->node, &info->root->supers);
	}
	fc->root = dget(sb->s_root);
	return 0;
}

void kernfs_free_fs_context(struct fs_context *fc)
{
	// Left over when an existing superblock was shared.
	kfree(fc->s_fs_info);
	fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	{
		rwsem_write_guard guard(&info->root->kernfs_supers_rwsem);
		list_del(&info->node);
	}
	kill_anon_super(sb);
	kfree(info);
}

void kernfs_init(void)
{
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
					      SLAB_PANIC, nullptr);
	kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0,
						SLAB_PANIC, nullptr);
	kernfs_inode_cachep = kmem_cache_create("kernfs_inode_cache", sizeof(struct kernfs_inode), 0,
						SLAB_PANIC, nullptr);
	kernfs_locks = static_cast<struct kernfs_global_locks *>(
		kmalloc(sizeof(struct kernfs_global_locks), GFP_KERNEL));
	WARN_ON(!kernfs_locks);
	if (kernfs_locks)
		for (auto &m : kernfs_locks->open_file_mutex)
			mutex_init(&m);
}

} // extern "C"
