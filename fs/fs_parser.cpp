// The mount-parameter parser: table lookup, value conversion by row type, name tables, and
// the start-up checks of both kinds of table.
#include <orvex/fs_parser.h>
#include <orvex/cred.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/err.h>
#include "internal.h"

extern "C" {

const struct constant_table bool_names[] = {
	{ "0", false }, { "1", true }, { "false", false },
	{ "no", false }, { "true", true }, { "yes", true },
	{ nullptr, 0 },
};

int lookup_constant(const struct constant_table *tbl, const char *name, int not_found)
{
	for (const struct constant_table *p = tbl; p->name; p++)
		if (strcmp(p->name, name) == 0)
			return p->value;
	return not_found;
}

} // extern "C"

namespace {

const struct constant_table *lookup_constant_row(const struct constant_table *tbl,
						 const char *name)
{
	for (const struct constant_table *p = tbl; p->name; p++)
		if (strcmp(p->name, name) == 0)
			return p;
	return nullptr;
}

int fs_param_bad_value(struct p_log *log, struct fs_parameter *param)
{
	return inval_plog(log, "Bad value for '%s'", param->key);
}

bool is_string(const struct fs_parameter *param)
{
	return param->type == fs_value_is_string && param->string;
}

// An empty string that the row accepts as empty: the result stays as cleared.
bool empty_accepted(const struct fs_parameter_spec *p, const struct fs_parameter *param)
{
	return (p->flags & fs_param_can_be_empty) && is_string(param) && !param->string[0];
}

// The row for the parameter's key: a row of the parameter's own kind (flag or typed) at once,
// else "no" + the name of a negatable flag, else the last row of the other kind.
const struct fs_parameter_spec *fs_lookup_key(const struct fs_parameter_spec *desc,
					      struct fs_parameter *param, bool *negated)
{
	const struct fs_parameter_spec *other = nullptr;
	bool want_flag = param->type == fs_value_is_flag;

	*negated = false;
	for (const struct fs_parameter_spec *p = desc; p->name; p++) {
		if (strcmp(p->name, param->key) != 0)
			continue;
		if ((p->type == nullptr) == want_flag)
			return p;
		other = p;
	}
	if (want_flag && strlen(param->key) >= 3 && param->key[0] == 'n' && param->key[1] == 'o') {
		for (const struct fs_parameter_spec *p = desc; p->name; p++) {
			if (strcmp(p->name, param->key + 2) == 0 && (p->flags & fs_param_neg_with_no)) {
				*negated = true;
				return p;
			}
		}
	}
	return other;
}

// Unsigned 32-bit conversion in the given base, shared by the u32 and id rows.
int parse_u32(struct p_log *log, struct fs_parameter *param, unsigned int base, unsigned int *res)
{
	if (!is_string(param) || kstrtouint(param->string, base, res) < 0)
		return fs_param_bad_value(log, param);
	return 0;
}

} // namespace

extern "C" {

int __fs_parse(struct p_log *log, const struct fs_parameter_spec *desc,
	       struct fs_parameter *param, struct fs_parse_result *result)
{
	const struct fs_parameter_spec *p;

	// Every byte of the union, not only its first member.
	memset(result, 0, sizeof(*result));
	p = fs_lookup_key(desc, param, &result->negated);
	if (!p)
		return -ENOPARAM;

	if (p->flags & fs_param_deprecated)
		warn_plog(log, "Deprecated parameter '%s'", param->key);

	if (!p->type) {
		if (param->type != fs_value_is_flag)
			return inval_plog(log, "Unexpected value for '%s'", param->key);
		result->boolean = !result->negated;
	} else {
		int ret = p->type(log, p, param, result);
		if (ret)
			return ret;
	}
	return p->opt;
}

int fs_param_is_bool(struct p_log *log, const struct fs_parameter_spec *p,
		     struct fs_parameter *param, struct fs_parse_result *result)
{
	if (!is_string(param))
		return fs_param_bad_value(log, param);
	if (empty_accepted(p, param))
		return 0;
	const struct constant_table *row = lookup_constant_row(bool_names, param->string);
	if (!row)
		return fs_param_bad_value(log, param);
	result->boolean = row->value;
	return 0;
}

int fs_param_is_u32(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	if (empty_accepted(p, param))
		return 0;
	return parse_u32(log, param, (unsigned int)(unsigned long)p->data, &result->uint_32);
}

int fs_param_is_s32(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	if (empty_accepted(p, param))
		return 0;
	if (!is_string(param) || kstrtoint(param->string, 0, &result->int_32) < 0)
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_u64(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	if (empty_accepted(p, param))
		return 0;
	unsigned long long v;
	if (!is_string(param) || kstrtoull(param->string, 0, &v) < 0)
		return fs_param_bad_value(log, param);
	result->uint_64 = v;
	return 0;
}

int fs_param_is_enum(struct p_log *log, const struct fs_parameter_spec *p,
		     struct fs_parameter *param, struct fs_parse_result *result)
{
	if (!is_string(param))
		return fs_param_bad_value(log, param);
	if (empty_accepted(p, param))
		return 0;
	const struct constant_table *row =
		lookup_constant_row(static_cast<const struct constant_table *>(p->data), param->string);
	if (!row)
		return fs_param_bad_value(log, param);
	result->uint_32 = row->value;
	return 0;
}

int fs_param_is_string(struct p_log *log, const struct fs_parameter_spec *p,
		       struct fs_parameter *param, struct fs_parse_result *)
{
	if (!is_string(param) || (!param->string[0] && !(p->flags & fs_param_can_be_empty)))
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_blob(struct p_log *log, const struct fs_parameter_spec *,
		     struct fs_parameter *param, struct fs_parse_result *)
{
	if (param->type != fs_value_is_blob)
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_fd(struct p_log *log, const struct fs_parameter_spec *,
		   struct fs_parameter *param, struct fs_parse_result *result)
{
	switch (param->type) {
	case fs_value_is_string: {
		unsigned int fd;
		if (!param->string || !param->string[0] || kstrtouint(param->string, 0, &fd) < 0 ||
		    fd > 2147483647u)
			break;
		result->uint_32 = fd;
		return 0;
	}
	case fs_value_is_file:
		if (param->dirfd < 0)
			break;
		result->uint_32 = (unsigned int)param->dirfd;
		return 0;
	default:
		break;
	}
	return fs_param_bad_value(log, param);
}

int fs_param_is_uid(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	unsigned int v;

	if (empty_accepted(p, param))
		return 0;
	if (int ret = parse_u32(log, param, 0, &v))
		return ret;
	kuid_t uid = make_kuid(current_user_ns(), v);
	if (!uid_valid(uid))
		return inval_plog(log, "Invalid uid '%s'", param->string);
	result->uid = uid;
	return 0;
}

int fs_param_is_gid(struct p_log *log, const struct fs_parameter_spec *p,
		    struct fs_parameter *param, struct fs_parse_result *result)
{
	unsigned int v;

	if (empty_accepted(p, param))
		return 0;
	if (int ret = parse_u32(log, param, 0, &v))
		return ret;
	kgid_t gid = make_kgid(current_user_ns(), v);
	if (!gid_valid(gid))
		return inval_plog(log, "Invalid gid '%s'", param->string);
	result->gid = gid;
	return 0;
}

// The filesystem resolves these values itself, with fs_lookup_param.
int fs_param_is_blockdev(struct p_log *, const struct fs_parameter_spec *, struct fs_parameter *,
			 struct fs_parse_result *)
{
	return 0;
}

int fs_param_is_path(struct p_log *, const struct fs_parameter_spec *, struct fs_parameter *,
		     struct fs_parse_result *)
{
	return 0;
}

int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev,
		    unsigned int flags, struct path *path)
{
	struct filename *f;
	bool put_f;
	int ret;

	switch (param->type) {
	case fs_value_is_string:
		f = getname_kernel(param->string);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		put_f = true;
		break;
	case fs_value_is_filename:
		f = param->name;
		put_f = false;
		break;
	default:
		return invalf(fc, "%s: not usable as path", param->key);
	}

	ret = filename_lookup(param->dirfd, f, flags, path, nullptr);
	if (ret < 0) {
		errorf(fc, "%s: Lookup failure for '%s'", param->key, f->name);
		goto out;
	}
	if (want_bdev && !d_is_block(path->dentry)) {
		path_put(path);
		path->dentry = nullptr;
		path->mnt = nullptr;
		errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, f->name);
		ret = -ENOTBLK;
	}
out:
	if (put_f)
		putname(f);
	return ret;
}

bool validate_constant_table(const struct constant_table *tbl, size_t tbl_size, int low,
			     int high, int special)
{
	bool good = true;

	if (tbl_size == 0) {
		pr_warn("VALIDATE C-TBL: Empty\n");
		return true;
	}
	for (size_t i = 0; i < tbl_size; i++) {
		if (!tbl[i].name) {
			pr_err("VALIDATE C-TBL[%zu]: Null\n", i);
			good = false;
		}
		if (i > 0 && tbl[i].name && tbl[i - 1].name) {
			int c = strcmp(tbl[i - 1].name, tbl[i].name);
			if (c == 0) {
				pr_err("VALIDATE C-TBL[%zu]: Duplicate %s\n", i, tbl[i].name);
				good = false;
			}
			if (c > 0) {
				pr_err("VALIDATE C-TBL[%zu]: Missorted %s>=%s\n", i, tbl[i - 1].name,
				       tbl[i].name);
				good = false;
			}
		}
		if (tbl[i].value != special && (tbl[i].value < low || tbl[i].value > high)) {
			pr_err("VALIDATE C-TBL[%zu]: %s->%d const out of range (%d-%d)\n", i,
			       tbl[i].name, tbl[i].value, low, high);
			good = false;
		}
	}
	return good;
}

bool fs_validate_description(const char *name, const struct fs_parameter_spec *desc)
{
	bool good = true;

	for (const struct fs_parameter_spec *param = desc; param->name; param++) {
		for (const struct fs_parameter_spec *p = desc; p != param; p++) {
			if (strcmp(param->name, p->name) == 0 && (!param->type == !p->type)) {
				pr_err("VALIDATE %s: PARAM[%s]: Duplicate\n", name, param->name);
				good = false;
			}
		}
	}
	return good;
}

} // extern "C"
