// Filesystem contexts: creation for a mount, a submount or a reconfiguration; the common
// flag keywords and the parameter chain; the legacy option page for types with only a mount
// operation; the message log; building the tree and reconfiguring a live superblock.
#include <orvex/fs_context.h>
#include <orvex/fs_parser.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/net_namespace.h>
#include <orvex/printk.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include "internal.h"


namespace {

constexpr size_t LEGACY_PAGE = 4096;

enum legacy_fs_param {
	LEGACY_FS_UNSET_PARAMS = 0,
	LEGACY_FS_MONOLITHIC_PARAMS = 1,
	LEGACY_FS_INDIVIDUAL_PARAMS = 2,
};

struct legacy_fs_context {
	char *legacy_data;
	size_t data_size;
	enum legacy_fs_param param_type;
};

const struct constant_table common_set_sb_flag[] = {
	{ "dirsync", (int)SB_DIRSYNC }, { "lazytime", (int)SB_LAZYTIME },
	{ "mand", (int)SB_MANDLOCK },   { "ro", (int)SB_RDONLY },
	{ "sync", (int)SB_SYNCHRONOUS }, { nullptr, 0 },
};

const struct constant_table common_clear_sb_flag[] = {
	{ "async", (int)SB_SYNCHRONOUS }, { "nolazytime", (int)SB_LAZYTIME },
	{ "nomand", (int)SB_MANDLOCK },   { "rw", (int)SB_RDONLY },
	{ nullptr, 0 },
};

// A common superblock-flag keyword: set or clear its bit and mark it in the mask.
int vfs_parse_sb_flag(struct fs_context *fc, const char *key)
{
	unsigned int token = (unsigned int)lookup_constant(common_set_sb_flag, key, 0);

	if (token) {
		fc->sb_flags |= token;
		fc->sb_flags_mask |= token;
		return 0;
	}
	token = (unsigned int)lookup_constant(common_clear_sb_flag, key, 0);
	if (token) {
		fc->sb_flags &= ~token;
		fc->sb_flags_mask |= token;
		return 0;
	}
	return -ENOPARAM;
}

char *vfs_parse_comma_sep(char **s) { return strsep(s, ","); }

int legacy_init_fs_context(struct fs_context *fc);

void put_fc_log(struct fs_context *fc)
{
	struct fc_log *log = fc->log.log;

	if (log && atomic_dec_and_test(&log->usage)) {
		fc->log.log = nullptr;
		for (unsigned int i = 0; i < FC_LOG_SLOTS; i++)
			if (log->need_free & (1u << i))
				kfree(log->buffer[i]);
		kfree(log);
	}
}

struct fs_context *alloc_fs_context(struct file_system_type *fs_type, struct dentry *reference,
				    unsigned int sb_flags, unsigned int sb_flags_mask,
				    enum fs_context_purpose purpose)
{
	struct fs_context *fc =
		static_cast<struct fs_context *>(kzalloc(sizeof(*fc), GFP_KERNEL_ACCOUNT));

	if (!fc)
		return static_cast<struct fs_context *>(ERR_PTR(-ENOMEM));
	fc->purpose = purpose;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	fc->fs_type = get_filesystem(fs_type);
	fc->cred = get_cred(current_cred());
	// There is one network namespace until namespaces exist.
	fc->net_ns = get_net(&init_net);
	fc->log.prefix = fs_type->name;
	mutex_init(&fc->uapi_mutex);

	switch (purpose) {
	case FS_CONTEXT_FOR_MOUNT:
		fc->user_ns = get_user_ns(fc->cred->user_ns);
		break;
	case FS_CONTEXT_FOR_SUBMOUNT:
		fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
		break;
	case FS_CONTEXT_FOR_RECONFIGURE:
		atomic_inc(&reference->d_sb->s_active);
		fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
		fc->root = dget(reference);
		break;
	}

	int (*init)(struct fs_context *) =
		fc->fs_type->init_fs_context ? fc->fs_type->init_fs_context : legacy_init_fs_context;
	int ret = init(fc);
	if (ret < 0) {
		put_fs_context(fc);
		return static_cast<struct fs_context *>(ERR_PTR(ret));
	}
	fc->need_free = true;
	return fc;
}

// ---- The legacy context ----

void legacy_fs_context_free(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = static_cast<struct legacy_fs_context *>(fc->fs_private);

	if (ctx) {
		if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS)
			kfree(ctx->legacy_data);
		kfree(ctx);
	}
}

int legacy_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	struct legacy_fs_context *src = static_cast<struct legacy_fs_context *>(src_fc->fs_private);
	struct legacy_fs_context *ctx =
		static_cast<struct legacy_fs_context *>(kmemdup(src, sizeof(*src), GFP_KERNEL));

	if (!ctx)
		return -ENOMEM;
	if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
		// A whole page, since the copy may collect further parameters of its own.
		ctx->legacy_data = static_cast<char *>(kmalloc(LEGACY_PAGE, GFP_KERNEL));
		if (!ctx->legacy_data) {
			kfree(ctx);
			return -ENOMEM;
		}
		memcpy(ctx->legacy_data, src->legacy_data, src->data_size + 1);
	}
	fc->fs_private = ctx;
	return 0;
}

int legacy_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct legacy_fs_context *ctx = static_cast<struct legacy_fs_context *>(fc->fs_private);
	size_t size = ctx->data_size, len;
	int ret;

	ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS)
		return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");

	switch (param->type) {
	case fs_value_is_string:
		len = 1 + param->size;
		break;
	case fs_value_is_flag:
		len = 0;
		break;
	default:
		return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
	}
	len += strlen(param->key);
	if (size + len + 2 > LEGACY_PAGE)
		return invalf(fc, "VFS: Legacy: Cumulative options too large");
	if (strchr(param->key, ',') ||
	    (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
		return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
	if (!ctx->legacy_data) {
		ctx->legacy_data = static_cast<char *>(kmalloc(LEGACY_PAGE, GFP_KERNEL));
		if (!ctx->legacy_data)
			return -ENOMEM;
	}
	if (size)
		ctx->legacy_data[size++] = ',';
	len = strlen(param->key);
	memcpy(ctx->legacy_data + size, param->key, len);
	size += len;
	if (param->type == fs_value_is_string) {
		ctx->legacy_data[size++] = '=';
		memcpy(ctx->legacy_data + size, param->string, param->size);
		size += param->size;
	}
	ctx->legacy_data[size] = '\0';
	ctx->data_size = size;
	ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
	return 0;
}

int legacy_parse_monolithic(struct fs_context *fc, void *data)
{
	struct legacy_fs_context *ctx = static_cast<struct legacy_fs_context *>(fc->fs_private);

	if (ctx->param_type != LEGACY_FS_UNSET_PARAMS) {
		pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
		return -EINVAL;
	}
	ctx->legacy_data = static_cast<char *>(data);
	ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
	if (!ctx->legacy_data)
		return 0;
	if (fc->fs_type->fs_flags & FS_BINARY_MOUNTDATA)
		return 0;
	return security_sb_eat_lsm_opts(ctx->legacy_data, &fc->security);
}

int legacy_get_tree(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = static_cast<struct legacy_fs_context *>(fc->fs_private);
	struct dentry *root = fc->fs_type->mount(fc->fs_type, (int)fc->sb_flags, fc->source,
						 ctx->legacy_data);

	if (IS_ERR(root))
		return (int)PTR_ERR(root);
	BUG_ON(!root->d_sb);
	fc->root = root;
	return 0;
}

int legacy_reconfigure(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = static_cast<struct legacy_fs_context *>(fc->fs_private);
	struct super_block *sb = fc->root->d_sb;

	if (!sb->s_op->remount_fs)
		return 0;
	return sb->s_op->remount_fs(sb, reinterpret_cast<int *>(&fc->sb_flags),
				    ctx ? ctx->legacy_data : nullptr);
}

constexpr struct fs_context_operations legacy_fs_context_ops = {
	.free = legacy_fs_context_free,
	.dup = legacy_fs_context_dup,
	.parse_param = legacy_parse_param,
	.parse_monolithic = legacy_parse_monolithic,
	.get_tree = legacy_get_tree,
	.reconfigure = legacy_reconfigure,
};

int legacy_init_fs_context(struct fs_context *fc)
{
	fc->fs_private = kzalloc(sizeof(struct legacy_fs_context), GFP_KERNEL_ACCOUNT);
	if (!fc->fs_private)
		return -ENOMEM;
	fc->ops = &legacy_fs_context_ops;
	return 0;
}

} // namespace

extern "C" {

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags)
{
	return alloc_fs_context(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask)
{
	return alloc_fs_context(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask,
				FS_CONTEXT_FOR_RECONFIGURE);
}

struct fs_context *fs_context_for_submount(struct file_system_type *type, struct dentry *reference)
{
	struct fs_context *fc = alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);

	if (IS_ERR(fc))
		return fc;
	int ret = security_fs_context_submount(fc, reference->d_sb);
	if (ret) {
		put_fs_context(fc);
		return static_cast<struct fs_context *>(ERR_PTR(ret));
	}
	return fc;
}

struct fs_context *vfs_dup_fs_context(struct fs_context *src_fc)
{
	if (!src_fc->ops->dup)
		return static_cast<struct fs_context *>(ERR_PTR(-EOPNOTSUPP));
	struct fs_context *fc =
		static_cast<struct fs_context *>(kmemdup(src_fc, sizeof(*src_fc), GFP_KERNEL));
	if (!fc)
		return static_cast<struct fs_context *>(ERR_PTR(-ENOMEM));

	mutex_init(&fc->uapi_mutex);
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->source = nullptr;
	fc->security = nullptr;
	// The root is taken by the copy only through its own reconfiguration; none here.
	fc->root = nullptr;
	get_filesystem(fc->fs_type);
	get_net(fc->net_ns);
	get_user_ns(fc->user_ns);
	get_cred(fc->cred);
	if (fc->log.log)
		atomic_inc(&fc->log.log->usage);

	int ret = src_fc->ops->dup(fc, src_fc);
	if (ret < 0 || (ret = security_fs_context_dup(fc, src_fc)) < 0) {
		put_fs_context(fc);
		return static_cast<struct fs_context *>(ERR_PTR(ret));
	}
	return fc;
}

void put_fs_context(struct fs_context *fc)
{
	if (fc->root) {
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	security_free_mnt_opts(&fc->security);
	put_net(fc->net_ns);
	put_user_ns(fc->user_ns);
	put_cred(fc->cred);
	put_fc_log(fc);
	put_filesystem(fc->fs_type);
	kfree(fc->source);
	kfree(fc);
}

void fc_drop_locked(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;

	dput(fc->root);
	fc->root = nullptr;
	deactivate_locked_super(sb);
}

void vfs_clean_context(struct fs_context *fc)
{
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	fc->need_free = false;
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->sb_flags = 0;
	security_free_mnt_opts(&fc->security);
	kfree(fc->source);
	fc->source = nullptr;
	fc->exclusive = false;
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

int finish_clean_context(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
		return 0;
	int (*init)(struct fs_context *) =
		fc->fs_type->init_fs_context ? fc->fs_type->init_fs_context : legacy_init_fs_context;
	int error = init(fc);
	if (error < 0) {
		fc->phase = FS_CONTEXT_FAILED;
		return error;
	}
	fc->need_free = true;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param)
{
	if (strcmp(param->key, "source") != 0)
		return -ENOPARAM;
	if (param->type != fs_value_is_string)
		return invalf(fc, "Non-string source");
	if (fc->source)
		return invalf(fc, "Multiple sources");
	fc->source = param->string;
	param->string = nullptr;
	return 0;
}

int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	int ret;

	if (!param->key)
		return invalf(fc, "Unnamed parameter\n");

	ret = vfs_parse_sb_flag(fc, param->key);
	if (ret != -ENOPARAM)
		return ret;
	ret = security_fs_context_parse_param(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	if (fc->ops->parse_param) {
		ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size)
{
	struct fs_parameter param = {};
	int ret;

	param.key = key;
	param.type = fs_value_is_flag;
	param.size = v_size;
	if (value) {
		param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
		if (!param.string)
			return -ENOMEM;
		param.type = fs_value_is_string;
	}
	ret = vfs_parse_fs_param(fc, &param);
	kfree(param.string);
	return ret;
}

int vfs_parse_monolithic_sep(struct fs_context *fc, void *data, char *(*sep)(char **))
{
	char *options = static_cast<char *>(data), *key;
	int ret = 0;

	if (!options)
		return 0;
	ret = security_sb_eat_lsm_opts(options, &fc->security);
	if (ret)
		return ret;

	while ((key = sep(&options)) != nullptr) {
		if (!*key || *key == '=')
			continue;
		size_t v_len = 0;
		char *value = strchr(key, '=');
		if (value) {
			*value++ = '\0';
			v_len = strlen(value);
		}
		ret = vfs_parse_fs_string(fc, key, value, v_len);
		if (ret < 0)
			break;
	}
	return ret;
}

int generic_parse_monolithic(struct fs_context *fc, void *data)
{
	return vfs_parse_monolithic_sep(fc, data, vfs_parse_comma_sep);
}

int parse_monolithic_mount_data(struct fs_context *fc, void *data)
{
	if (fc->ops->parse_monolithic)
		return fc->ops->parse_monolithic(fc, data);
	return generic_parse_monolithic(fc, data);
}

void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
	va_list va;
	struct va_format vaf = { fmt, &va };

	va_start(va, fmt);
	if (!log) {
		const char *sep = prefix ? ": " : "";
		const char *pfx = prefix ? prefix : "";
		switch (level) {
		case 'w':
			printk(KERN_WARNING "%s%s%pV\n", pfx, sep, &vaf);
			break;
		case 'e':
			printk(KERN_ERR "%s%s%pV\n", pfx, sep, &vaf);
			break;
		default:
			printk(KERN_NOTICE "%s%s%pV\n", pfx, sep, &vaf);
			break;
		}
	} else {
		unsigned int logsize = FC_LOG_SLOTS;
		u8 index = log->head & (logsize - 1);
		char *q = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, prefix ? prefix : "",
				    prefix ? ": " : "", &vaf);

		if ((u8)(log->head - log->tail) == logsize) {
			// Full: the oldest message makes room.
			if (log->need_free & (1u << index))
				kfree(log->buffer[index]);
			log->tail++;
		}
		log->buffer[index] = q ? q : const_cast<char *>("OOM: Can't store error string");
		if (q)
			log->need_free |= (u8)(1u << index);
		else
			log->need_free &= (u8)~(1u << index);
		log->head++;
	}
	va_end(va);
}

int vfs_get_tree(struct fs_context *fc)
{
	struct super_block *sb;
	int error;

	if (fc->root)
		return -EBUSY;
	error = fc->ops->get_tree(fc);
	if (error < 0)
		return error;
	if (!fc->root) {
		errorf(fc, "Filesystem %s get_tree() didn't set fc->root, returned %i\n",
		       fc->fs_type->name, error);
		// The superblock's lock state cannot be known now.
		BUG();
	}
	sb = fc->root->d_sb;
	WARN_ON(!sb->s_bdi);
	// Also publishes the superblock to the shrinker.
	super_wake(sb, SB_BORN);

	error = security_sb_set_mnt_opts(sb, fc->security, 0, nullptr);
	if (error) {
		fc_drop_locked(fc);
		return error;
	}
	WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n",
	     fc->fs_type->name, sb->s_maxbytes);
	return 0;
}

int reconfigure_super(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	int retval;
	bool remount_ro = false, remount_rw = false;
	bool force = fc->sb_flags & SB_FORCE;

	if (fc->sb_flags_mask & ~MS_RMT_MASK)
		return -EINVAL;
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	retval = security_sb_remount(sb, fc->security);
	if (retval)
		return retval;

	if (fc->sb_flags_mask & SB_RDONLY) {
		if (!(fc->sb_flags & SB_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
			return -EACCES;
		remount_rw = !(fc->sb_flags & SB_RDONLY) && sb_rdonly(sb);
		remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
	}

	if (remount_ro && !hlist_empty(&sb->s_pins)) {
		up_write(&sb->s_umount);
		group_pin_kill(&sb->s_pins);
		down_write(&sb->s_umount);
		if (!sb->s_root)
			return 0;
		if (sb->s_writers.frozen != SB_UNFROZEN)
			return -EBUSY;
		remount_ro = !sb_rdonly(sb);
	}
	shrink_dcache_sb(sb);
	if (remount_ro) {
		if (force) {
			__atomic_store_n(&sb->s_readonly_remount, 1, __ATOMIC_RELAXED);
		} else {
			retval = sb_prepare_remount_readonly(sb);
			if (retval)
				return retval;
		}
	} else if (remount_rw) {
		__atomic_store_n(&sb->s_readonly_remount, 1, __ATOMIC_RELAXED);
	}
	if (fc->ops->reconfigure) {
		retval = fc->ops->reconfigure(fc);
		if (retval) {
			if (!force) {
				__atomic_store_n(&sb->s_readonly_remount, 0, __ATOMIC_RELAXED);
				return retval;
			}
			WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
		}
	}
	__atomic_store_n(&sb->s_flags,
			 (sb->s_flags & ~(unsigned long)fc->sb_flags_mask) |
				 (fc->sb_flags & fc->sb_flags_mask),
			 __ATOMIC_RELAXED);
	smp_wmb();
	__atomic_store_n(&sb->s_readonly_remount, 0, __ATOMIC_RELAXED);
	// Clean pages of the device may no longer be written by anyone: drop them.
	if (remount_ro && sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	return 0;
}

int reconfigure_single(struct super_block *s, int flags, void *data)
{
	struct fs_context *fc = fs_context_for_reconfigure(s->s_root, (unsigned int)flags,
							   (unsigned int)MS_RMT_MASK);
	int ret;

	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	ret = parse_monolithic_mount_data(fc, data);
	if (ret >= 0)
		ret = reconfigure_super(fc);
	put_fs_context(fc);
	return ret;
}

} // extern "C"
