// Typed parameters: the name=value argument parser shared by the kernel command line and
// module argument strings, and the standard parameter types.
#include <orvex/moduleparam.h>
#include <orvex/cmdline.h>
#include <orvex/config.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/string_helpers.h>

#include <asm/irqflags.h>

// Temporary: the general heap's interface and its sleeping allocation flags, until the heap's
// header exists.
__BEGIN_DECLS
void *__kmalloc_noprof(size_t size, gfp_t flags);
void kfree(const void *ptr);
bool slab_is_available(void);
__END_DECLS
static constexpr gfp_t PARAMS_GFP_KERNEL = 0xcc0;

namespace {

// The parameter lock of built-in code. Loadable modules, which would each have their own,
// are not built: every parameter has no module and takes this one.
DEFINE_MUTEX(param_lock);

bool param_lock_is_held(struct module *)
{
	return mutex_is_locked(&param_lock);
}

// Stub until the security layer exists: module parameters are never locked down.
bool params_locked_down()
{
	return false;
}

void params_taint_user()
{
	add_taint(TAINT_USER, LOCKDEP_STILL_OK);
}

} // namespace

// Whether the parameter may be set now; an unsafe one taints the kernel first.
extern "C" bool param_check_unsafe(const struct kernel_param *kp)
{
	if ((kp->flags & KERNEL_PARAM_FL_HWPARAM) && params_locked_down())
		return false;
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		params_taint_user();
	}
	return true;
}

namespace {

// A fatal assertion: the array operations must run under the parameter lock.
void check_kparam_locked(const struct kernel_param *kp)
{
	if (!param_lock_is_held(kp->mod))
		panic("kernel_param: parameter lock not held for %s", kp->name);
}

char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
	      unsigned num_params, s16 min_level, s16 max_level, void *arg,
	      parse_unknown_fn handle_unknown)
{
	for (unsigned i = 0; i < num_params; i++) {
		const struct kernel_param *kp = &params[i];
		if (!parameq(param, kp->name))
			continue;
		if (kp->level < min_level || kp->level > max_level)
			return 0;
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		int err;
		kernel_param_lock(kp->mod);
		if (param_check_unsafe(kp))
			err = kp->ops->set(val, kp);
		else
			err = -EPERM;
		kernel_param_unlock(kp->mod);
		return err;
	}
	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

// get functions write into the page that holds their buffer: the sysfs page itself, or a
// position inside it when an array joins its elements.
__printf(2, 3) int param_emit(char *buffer, const char *fmt, ...)
{
	size_t room = PAGE_SIZE - ((unsigned long)buffer & ~PAGE_MASK);
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buffer, room, fmt, args);
	va_end(args);
	return len;
}

} // namespace

extern "C" {

bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	}
	return true;
}

bool parameq(const char *a, const char *b)
{
	return parameqn(a, b, strlen(a) + 1);
}

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown)
{
	char *param, *val;
	char *err = nullptr;

	args = skip_spaces(args);

	while (*args) {
		args = next_arg(args, &param, &val);
		// A bare "--" ends the arguments meant for us.
		if (!val && strcmp(param, "--") == 0)
			return err ?: args;

		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		err = (char *)ERR_PTR(ret);
	}
	return err;
}

// Taken and dropped by different calls: beyond the lock analysis.
void kernel_param_lock(struct module *) __no_lock_analysis
{
	mutex_lock(&param_lock);
}

void kernel_param_unlock(struct module *) __no_lock_analysis
{
	mutex_unlock(&param_lock);
}

void destroy_params(const struct kernel_param *params, unsigned num)
{
	for (unsigned i = 0; i < num; i++) {
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
	}
}

} // extern "C"

// Integer types: automatic base, a leading "+" and one trailing newline accepted.
#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                                  \
	extern "C" int param_set_##name(const char *val, const struct kernel_param *kp)    \
	{                                                                                   \
		if (!val)                                                                   \
			return -EINVAL;                                                     \
		return strtolfn(val, 0, (type *)kp->arg);                                   \
	}                                                                                   \
	extern "C" int param_get_##name(char *buffer, const struct kernel_param *kp)       \
	{                                                                                   \
		return param_emit(buffer, format "\n", *((type *)kp->arg));                 \
	}                                                                                   \
	extern "C" const struct kernel_param_ops param_ops_##name = {                      \
		.flags = 0, .set = param_set_##name, .get = param_get_##name, .free = nullptr \
	}

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint);

namespace {

// Heap copies of charp values. The variable points at text, just past the node's link, so a
// value is recognised as ours by finding its node on the list.
struct kmalloced_param {
	struct kmalloced_param *next;
	char val[];
};

struct kmalloced_param *kmalloced_params;

// Guards kmalloced_params, held only to insert or remove a node.
DEFINE_SPINLOCK(kmalloced_params_lock);

char *kmalloc_parameter(size_t size)
{
	auto *p = (struct kmalloced_param *)__kmalloc_noprof(sizeof(struct kmalloced_param) + size,
							      PARAMS_GFP_KERNEL);
	if (!p)
		return nullptr;
	spin_guard guard(&kmalloced_params_lock);
	p->next = kmalloced_params;
	kmalloced_params = p;
	return p->val;
}

// Frees a value only if it is one of our heap copies: it may point into the command line.
void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *found = nullptr;

	{
		spin_guard guard(&kmalloced_params_lock);
		for (struct kmalloced_param **pp = &kmalloced_params; *pp; pp = &(*pp)->next) {
			if ((*pp)->val == param) {
				found = *pp;
				*pp = found->next;
				break;
			}
		}
	}
	if (found)
		kfree(found);
}

} // namespace

extern "C" {

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max)
{
	unsigned int num;
	if (!val)
		return -EINVAL;
	int ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	if (num < min || num > max)
		return -EINVAL;
	*((unsigned int *)kp->arg) = num;
	return 0;
}

int param_set_charp(const char *val, const struct kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	size_t len = strnlen(val, PARAM_CHARP_MAX + 1);
	if (len > PARAM_CHARP_MAX) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}

	char **var = (char **)kp->arg;
	maybe_kfree_parameter(*var);

	// Before the heap works, point into the command line, which lives for good.
	if (!slab_is_available()) {
		*var = (char *)val;
		return 0;
	}
	*var = kmalloc_parameter(len + 1);
	if (!*var)
		return -ENOMEM;
	memcpy(*var, val, len + 1);
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return param_emit(buffer, "%s\n", *((char **)kp->arg));
}

void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*((char **)arg));
}

const struct kernel_param_ops param_ops_charp = {
	.flags = 0, .set = param_set_charp, .get = param_get_charp, .free = param_free_charp
};

// Boolean types take a missing value as true.
int param_set_bool(const char *val, const struct kernel_param *kp)
{
	return kstrtobool(val ?: "1", (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return param_emit(buffer, "%c\n", *((bool *)kp->arg) ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool, .get = param_get_bool,
	.free = nullptr
};

// Can be switched on, never off again.
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool *var = (bool *)kp->arg;
	bool v;
	int err = kstrtobool(val ?: "1", &v);
	if (err)
		return err;
	if (v) {
		*var = true;
		return 0;
	}
	return *var ? -EROFS : 0;
}

const struct kernel_param_ops param_ops_bool_enable_only = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool_enable_only,
	.get = param_get_bool, .free = nullptr
};

// The variable holds the negation of what was given.
int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool v;
	int err = kstrtobool(val ?: "1", &v);
	if (!err)
		*(bool *)kp->arg = !v;
	return err;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return param_emit(buffer, "%c\n", *((bool *)kp->arg) ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {
	.flags = 0, .set = param_set_invbool, .get = param_get_invbool, .free = nullptr
};

// A boolean stored as the int 0 or 1.
int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool v;
	int err = kstrtobool(val ?: "1", &v);
	if (!err)
		*(int *)kp->arg = v;
	return err;
}

const struct kernel_param_ops param_ops_bint = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bint, .get = param_get_int,
	.free = nullptr
};

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;
	if (!val)
		return -EINVAL;
	if (strnlen(val, kps->maxlen) >= kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return param_emit(buffer, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = {
	.flags = 0, .set = param_set_copystring, .get = param_get_string, .free = nullptr
};

// Elements are cut apart in place at each ",".
int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int scratch;
	unsigned int *num = arr->num ?: &scratch;
	struct kernel_param elem_kp = *kp;
	char *p = (char *)val;
	char *elem = (char *)arr->elem;
	char save;

	if (!p)
		return -EINVAL;
	*num = 0;
	do {
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
			return -EINVAL;
		}
		size_t len = strcspn(p, ",");
		save = p[len];
		p[len] = '\0';
		check_kparam_locked(kp);
		elem_kp.arg = elem;
		int ret = arr->ops->set(p, &elem_kp);
		if (ret)
			return ret;
		elem += arr->elemsize;
		(*num)++;
		p += len + 1;
	} while (save == ',');
	return 0;
}

// Elements are joined by ","; the output stops at the end of the page.
int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int n = arr->num ? *arr->num : arr->max;
	size_t room = PAGE_SIZE - ((unsigned long)buffer & ~PAGE_MASK);
	struct kernel_param elem_kp = *kp;
	size_t off = 0;

	check_kparam_locked(kp);
	for (unsigned int i = 0; i < n && off + 1 < room; i++) {
		// Replace the previous element's newline.
		if (i)
			buffer[off - 1] = ',';
		elem_kp.arg = (char *)arr->elem + (size_t)arr->elemsize * i;
		int ret = arr->ops->get(buffer + off, &elem_kp);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return (int)off;
}

void param_array_free(void *arg)
{
	const struct kparam_array *arr = (const struct kparam_array *)arg;
	if (!arr->ops->free)
		return;
	unsigned int n = arr->num ? *arr->num : arr->max;
	for (unsigned int i = 0; i < n; i++)
		arr->ops->free((char *)arr->elem + (size_t)arr->elemsize * i);
}

const struct kernel_param_ops param_array_ops = {
	.flags = 0, .set = param_array_set, .get = param_array_get, .free = param_array_free
};

} // extern "C"
