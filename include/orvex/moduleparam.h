// Typed parameters: named variables set from the kernel command line or a module's argument
// string, each with a type that turns text into a value and back.
#pragma once
#include <orvex/types.h>
#include <orvex/kernel.h>

struct module;
struct kernel_param;

// The longest component prefix of a built-in parameter name, its "." included.
constexpr unsigned int MAX_PARAM_PREFIX_LEN = 64 - sizeof(unsigned long);

// kernel_param_ops.flags: the parameter may be given without a value (set sees NULL).
constexpr unsigned int KERNEL_PARAM_OPS_FL_NOARG = 1u << 0;

// kernel_param.flags.
constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1u << 0; // setting it taints the kernel
constexpr u8 KERNEL_PARAM_FL_HWPARAM = 1u << 1; // refused under module-parameter lockdown

// Longest value a charp parameter accepts.
constexpr size_t PARAM_CHARP_MAX = 1024;

__BEGIN_DECLS

// A parameter type. get writes into the page-aligned 4096-byte page that holds its buffer,
// never past that page's end, and returns the number of characters written.
struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

// A fixed-size string buffer; maxlen counts the terminating zero.
struct kparam_string {
	unsigned int maxlen;
	char *string;
};

// An array of elements of one type, set from a comma-separated list.
struct kparam_array {
	unsigned int max;      // capacity in elements
	unsigned int elemsize; // bytes per element
	unsigned int *num;     // elements set; may be NULL
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

// The built-in parameter table (linker section "__param").
extern const struct kernel_param __start___param[], __stop___param[];

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);

bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);
void destroy_params(const struct kernel_param *params, unsigned num);

extern const struct kernel_param_ops param_ops_byte;
extern const struct kernel_param_ops param_ops_short;
extern const struct kernel_param_ops param_ops_ushort;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_ullong;
extern const struct kernel_param_ops param_ops_hexint;
extern const struct kernel_param_ops param_ops_charp;
extern const struct kernel_param_ops param_ops_string;
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_bool_enable_only;
extern const struct kernel_param_ops param_ops_invbool;
extern const struct kernel_param_ops param_ops_bint;
extern const struct kernel_param_ops param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_hexint(const char *val, const struct kernel_param *kp);
int param_get_hexint(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_array_set(const char *val, const struct kernel_param *kp);
int param_array_get(char *buffer, const struct kernel_param *kp);
void param_array_free(void *arg);

__END_DECLS

// Registration. A file that registers component parameters defines MODULE_PARAM_PREFIX as its
// component name and a "." (for example "printk.") before including this header; core
// parameters have no prefix. Built-in parameters are all at level -1.

#define ___module_param_call(prefix, pname, ops_, member, value, perm_, level_, flags_)    \
	static_assert(sizeof(prefix) - 1 <= MAX_PARAM_PREFIX_LEN, "parameter prefix too long"); \
	static const char __param_str_##pname[] = prefix #pname;                              \
	static const struct kernel_param __param_##pname __used __section("__param")         \
		__aligned(sizeof(void *)) = { .name = __param_str_##pname,                   \
					      .mod = nullptr,                                \
					      .ops = (ops_),                                 \
					      .perm = (u16)(perm_),                          \
					      .level = (level_),                             \
					      .flags = (flags_),                             \
					      .member = (value) }
#define __module_param_call(prefix, name, ops, value, perm, level, flags) \
	___module_param_call(prefix, name, ops, arg, value, perm, level, flags)

// A component parameter with its own type table.
#define module_param_cb(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, KERNEL_PARAM_FL_UNSAFE)

// Compile-time check that a variable has the C type of a standard parameter type.
#define __param_check(name, p, type)                                                      \
	static_assert(__is_same(__typeof__(p), type *),                                     \
		      "parameter " #name " is not of type " #type)
#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_ullong(name, p) __param_check(name, p, unsigned long long)
#define param_check_hexint(name, p) __param_check(name, p, unsigned int)
#define param_check_charp(name, p) __param_check(name, p, char *)
#define param_check_bool(name, p) __param_check(name, p, bool)
#define param_check_bool_enable_only(name, p) __param_check(name, p, bool)
#define param_check_invbool(name, p) __param_check(name, p, bool)
#define param_check_bint(name, p) __param_check(name, p, int)

// A component parameter "<prefix>name" stored in the variable value of a standard type.
#define module_param_named(name, value, type, perm)  \
	param_check_##type(name, &(value));          \
	module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_named_unsafe(name, value, type, perm) \
	param_check_##type(name, &(value));                \
	module_param_cb_unsafe(name, &param_ops_##type, &(value), perm)
#define module_param_unsafe(name, type, perm) module_param_named_unsafe(name, name, type, perm)

// A parameter that describes hardware (an I/O port, an interrupt line): refused while module
// parameters are locked down.
#define module_param_hw_named(name, value, type, perm)                                     \
	param_check_##type(name, &(value));                                                 \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_##type, &(value), perm, -1, \
			    KERNEL_PARAM_FL_HWPARAM)
#define module_param_hw(name, type, perm) module_param_hw_named(name, name, type, perm)

// A core parameter: no component prefix.
#define core_param(name, var, type, perm)   \
	param_check_##type(name, &(var));   \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)
#define core_param_cb(name, ops, arg, perm) __module_param_call("", name, ops, arg, perm, -1, 0)

// A parameter copied into the fixed buffer string of len bytes.
#define module_param_string(name, string, len, perm)                                       \
	static const struct kparam_string __param_string_##name = { len, string };          \
	___module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string, str,             \
			     &__param_string_##name, perm, -1, 0)

// An array parameter: comma-separated elements of a standard type; nump (may be NULL)
// receives the number of elements given.
#define module_param_array_named(name, array, type, nump, perm)                           \
	param_check_##type(name, &(array)[0]);                                              \
	static const struct kparam_array __param_arr_##name = {                             \
		.max = ARRAY_SIZE(array), .elemsize = sizeof((array)[0]), .num = (nump),    \
		.ops = &param_ops_##type, .elem = (array)                                   \
	};                                                                                  \
	___module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops, arr,              \
			     &__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm) \
	module_param_array_named(name, name, type, nump, perm)
