// Init sections, boot-parameter registration and initcall levels.
#pragma once
#include <orvex/types.h>

#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __head __section(".head.text")
#define __ro_after_init __section(".data..ro_after_init")
#define __page_aligned_data __section(".data..page_aligned") __aligned(4096)
#define __page_aligned_bss __section(".bss..page_aligned") __aligned(4096)

__BEGIN_DECLS

typedef int (*initcall_t)(void);
// A 32-bit offset from the entry's own address to the function.
typedef int initcall_entry_t;

static inline initcall_t initcall_from_entry(const initcall_entry_t *entry)
{
	return (initcall_t)((unsigned long)entry + *entry);
}

extern initcall_entry_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
	__initcall6_start[], __initcall7_start[], __initcall_end[];
extern initcall_entry_t __con_initcall_start[], __con_initcall_end[];

// One boot-option entry of the table between __setup_start and __setup_end.
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

extern const struct obs_kernel_param __setup_start[], __setup_end[];

extern char boot_command_line[];
extern char *saved_command_line;
extern unsigned int saved_command_line_len;

void parse_early_param(void);
void parse_early_options(char *cmdline);

__END_DECLS

// The level tables are sorted by section name: ".initcall<level>.<key>.init", where the key
// orders the entries of one level explicitly; entries with the same key keep link order.
#define ___define_initcall(fn, secname)                                                  \
	static_assert(sizeof(&fn) != 0);                                                    \
	__asm__(".pushsection \"" secname "\", \"a\"\n"                                    \
		".balign 4\n"                                                               \
		".long " #fn " - .\n"                                                       \
		".popsection\n")

#define __define_initcall_order(fn, level, key) \
	___define_initcall(fn, ".initcall" #level "." #key ".init")
#define __define_initcall(fn, level) __define_initcall_order(fn, level, 500)

#define early_initcall(fn) ___define_initcall(fn, ".initcallearly.500.init")
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define rootfs_initcall(fn) __define_initcall_order(fn, 5, 900)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
#define console_initcall(fn) ___define_initcall(fn, ".con_initcall.init")
// Explicit ordering inside a level: keys 000 to 999, default 500.
#define core_initcall_order(fn, key) __define_initcall_order(fn, 1, key)
#define arch_initcall_order(fn, key) __define_initcall_order(fn, 3, key)
#define subsys_initcall_order(fn, key) __define_initcall_order(fn, 4, key)
#define fs_initcall_order(fn, key) __define_initcall_order(fn, 5, key)
#define device_initcall_order(fn, key) __define_initcall_order(fn, 6, key)
#define late_initcall_order(fn, key) __define_initcall_order(fn, 7, key)

#define __setup_param(str, unique_id, fn, early)                                         \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;         \
	static const struct obs_kernel_param __setup_##unique_id __used                     \
		__section(".init.setup") __aligned(8) = { __setup_str_##unique_id, fn, early }

// A normal boot option: the handler returns 1 when it consumed the word.
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
// An early boot option: the handler returns 0 on success.
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

// Boot-option dispatch at start-up and the first program's vectors.

// Arguments and environment strings for the first program beyond slot 0; each vector has one
// more slot for its terminating NULL.
constexpr unsigned int MAX_INIT_ARGS = 32;
constexpr unsigned int MAX_INIT_ENVS = 32;

__BEGIN_DECLS

extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern char *execute_command;
extern char *ramdisk_execute_command;
// Set when the line had too many init arguments ("init") or environment strings ("env");
// start-up panics once the console works.
extern const char *panic_later;
extern const char *panic_param;
// The architecture's copy of the command line, cut up in place by the normal dispatch.
extern char *static_command_line;

extern bool rodata_enabled;
extern unsigned int reset_devices;
extern bool initcall_debug;
extern bool randomize_kstack_offset;

void setup_command_line(char *command_line);
int do_early_param(char *param, char *val, const char *unused, void *arg);
int unknown_bootoption(char *param, char *val, const char *unused, void *arg);
bool obsolete_checksetup(char *line);
int set_init_arg(char *param, char *val, const char *unused, void *arg);
void repair_env_string(char *param, char *val);
void print_unknown_bootoptions(void);

// The initcall blacklist, newest entry first.
struct blacklist_entry {
	struct blacklist_entry *next;
	char buf[]; // the function name
};
extern struct blacklist_entry *blacklisted_initcalls;

int initcall_blacklist(char *str);
bool initcall_blacklisted(initcall_t fn);

__END_DECLS
