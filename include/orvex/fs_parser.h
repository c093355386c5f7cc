// Mount-parameter tables: a filesystem describes the parameters it accepts, and the parser
// matches a parameter to a row, converts its value and returns the row's token.
#pragma once
#include <orvex/fs_context.h>

struct path;

// A name table: sorted by name for lookup, ended by a row with a null name.
struct constant_table {
	const char *name;
	int value;
};

struct fs_parameter_spec;
struct fs_parse_result;
typedef int fs_param_type(struct p_log *log, const struct fs_parameter_spec *p,
			  struct fs_parameter *param, struct fs_parse_result *result);

__BEGIN_DECLS
fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64,
	fs_param_is_enum, fs_param_is_string, fs_param_is_blob, fs_param_is_blockdev,
	fs_param_is_path, fs_param_is_fd, fs_param_is_uid, fs_param_is_gid;
__END_DECLS

struct fs_parameter_spec {
	const char *name;
	fs_param_type *type; // null: a flag
	u8 opt;
	unsigned short flags;
	const void *data;
};

constexpr unsigned short fs_param_neg_with_no = 0x0002;
constexpr unsigned short fs_param_can_be_empty = 0x0004;
constexpr unsigned short fs_param_deprecated = 0x0008;

struct fs_parse_result {
	bool negated;
	union {
		bool boolean;
		int int_32;
		unsigned int uint_32;
		u64 uint_64;
		kuid_t uid;
		kgid_t gid;
	};
};

__BEGIN_DECLS
extern const struct constant_table bool_names[];

int __fs_parse(struct p_log *log, const struct fs_parameter_spec *desc,
	       struct fs_parameter *param, struct fs_parse_result *result);
int lookup_constant(const struct constant_table *tbl, const char *name, int not_found);
int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev,
		    unsigned int flags, struct path *path);
bool validate_constant_table(const struct constant_table *tbl, size_t tbl_size, int low,
			     int high, int special);
bool fs_validate_description(const char *name, const struct fs_parameter_spec *desc);
__END_DECLS

static inline int fs_parse(struct fs_context *fc, const struct fs_parameter_spec *desc,
			   struct fs_parameter *param, struct fs_parse_result *result)
{
	return __fs_parse(&fc->log, desc, param, result);
}

// Rows of a parameter table.
#define __fsparam(TYPE, NAME, OPT, FLAGS, DATA) \
	{ NAME, TYPE, (u8)(OPT), (unsigned short)(FLAGS), DATA }
#define fsparam_flag(NAME, OPT) __fsparam(nullptr, NAME, OPT, 0, nullptr)
#define fsparam_flag_no(NAME, OPT) __fsparam(nullptr, NAME, OPT, fs_param_neg_with_no, nullptr)
#define fsparam_bool(NAME, OPT) __fsparam(fs_param_is_bool, NAME, OPT, 0, nullptr)
#define fsparam_u32(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, nullptr)
#define fsparam_u32oct(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, (const void *)8)
#define fsparam_s32(NAME, OPT) __fsparam(fs_param_is_s32, NAME, OPT, 0, nullptr)
#define fsparam_u64(NAME, OPT) __fsparam(fs_param_is_u64, NAME, OPT, 0, nullptr)
#define fsparam_enum(NAME, OPT, ARRAY) __fsparam(fs_param_is_enum, NAME, OPT, 0, ARRAY)
#define fsparam_string(NAME, OPT) __fsparam(fs_param_is_string, NAME, OPT, 0, nullptr)
#define fsparam_blob(NAME, OPT) __fsparam(fs_param_is_blob, NAME, OPT, 0, nullptr)
#define fsparam_bdev(NAME, OPT) __fsparam(fs_param_is_blockdev, NAME, OPT, 0, nullptr)
#define fsparam_path(NAME, OPT) __fsparam(fs_param_is_path, NAME, OPT, 0, nullptr)
#define fsparam_fd(NAME, OPT) __fsparam(fs_param_is_fd, NAME, OPT, 0, nullptr)
#define fsparam_uid(NAME, OPT) __fsparam(fs_param_is_uid, NAME, OPT, 0, nullptr)
#define fsparam_gid(NAME, OPT) __fsparam(fs_param_is_gid, NAME, OPT, 0, nullptr)
#define fsparam_end {}
