// Boot options at start-up: the copies of the command line, the early pass, the fallback for
// words that no parameter claims (they become the first program's arguments and environment),
// the start-up code's own options and the initcall blacklist.
#include <orvex/init.h>
#include <orvex/cmdline.h>
#include <orvex/config.h>
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/memblock.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/utsname.h>

// Temporary: the symbol lookup of the kernel symbol table, until its header exists.
__BEGIN_DECLS
int sprint_symbol_no_offset(char *buffer, unsigned long address);
__END_DECLS
// Room for a symbol name (511 characters), a module suffix " [name]" and the terminator.
static constexpr size_t BLACKLIST_SYM_LEN = 512 + 56 + 4;

// Boot-memory copies are cache-line aligned.
static constexpr size_t BOOT_COPY_ALIGN = 64;

// Console log levels set by "quiet" and "debug".
static constexpr int QUIET_LOGLEVEL = 4;
static constexpr int DEBUG_LOGLEVEL = 10;

// The default program of the initial archive, writable like the "rdinit=" values that
// replace it.
static char default_ramdisk_init[] = "/init";

extern "C" {

const char *argv_init[MAX_INIT_ARGS + 2] = { "init", nullptr };
const char *envp_init[MAX_INIT_ENVS + 2] = { "HOME=/", "TERM=orvex", nullptr };
char *execute_command;
char *ramdisk_execute_command = default_ramdisk_init;
const char *panic_later;
const char *panic_param;

char *saved_command_line __ro_after_init;
unsigned int saved_command_line_len __ro_after_init;
char *static_command_line;

bool rodata_enabled __ro_after_init = true;
unsigned int reset_devices;
bool initcall_debug;
bool randomize_kstack_offset __ro_after_init;

} // extern "C"

core_param(initcall_debug, initcall_debug, bool, 0644);

namespace {

// Appends a word to argv_init after its last used slot; false when slots 1 to 32 are full.
bool append_init_arg(const char *word)
{
	for (unsigned int i = 1; i <= MAX_INIT_ARGS; i++) {
		if (!argv_init[i]) {
			argv_init[i] = word;
			return true;
		}
	}
	return false;
}

void clear_init_args()
{
	for (unsigned int i = 1; i <= MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
}

} // namespace

extern "C" {

void __init setup_command_line(char *command_line)
{
	size_t saved_len = strnlen(boot_command_line, COMMAND_LINE_SIZE - 1);
	size_t static_len = strnlen(command_line, COMMAND_LINE_SIZE - 1);

	saved_command_line = (char *)memblock_alloc(saved_len + 1, BOOT_COPY_ALIGN);
	if (!saved_command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, saved_len + 1);
	static_command_line = (char *)memblock_alloc(static_len + 1, BOOT_COPY_ALIGN);
	if (!static_command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, static_len + 1);

	memcpy(saved_command_line, boot_command_line, saved_len);
	saved_command_line[saved_len] = '\0';
	memcpy(static_command_line, command_line, static_len);
	static_command_line[static_len] = '\0';
	saved_command_line_len = (unsigned int)saved_len;
}

int __init do_early_param(char *param, char *val, const char *, void *)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		bool match = (p->early && parameq(param, p->str)) ||
			     (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0);
		if (!match || !p->setup_func)
			continue;
		if (p->setup_func(val) != 0)
			pr_warn("Malformed early option '%s'\n", param);
	}
	return 0;
}

void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void __init parse_early_param(void)
{
	static bool done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;
	strscpy(tmp_cmdline, boot_command_line);
	parse_early_options(tmp_cmdline);
	done = true;
}

// Joins a name and value that the splitter cut apart back into "name=value".
void __init repair_env_string(char *param, char *val)
{
	if (!val)
		return;
	size_t len = strlen(param);
	if (val == param + len + 1) {
		val[-1] = '=';
	} else if (val == param + len + 2) {
		// A quoted value: the opening quote was dropped, leaving two terminators.
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	} else {
		panic("repair_env_string: value not beside its name");
	}
}

bool __init obsolete_checksetup(char *line)
{
	bool had_early_param = false;

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			// Already handled by the early pass, when it is the whole name.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

int __init unknown_bootoption(char *param, char *val, const char *, void *)
{
	size_t name_len = strlen(param);

	if (sysctl_is_alias(param))
		return 0;

	repair_env_string(param, val);

	// Added by boot loaders.
	if (strncmp(param, "BOOT_IMAGE=", 11) == 0 || strncmp(param, "kexec", 5) == 0)
		return 0;

	if (obsolete_checksetup(param))
		return 0;

	// An unused module-style parameter.
	if (strnchr(param, name_len, '.'))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		// An environment string: a later one of the same name replaces the earlier.
		unsigned int i;
		for (i = 0; envp_init[i]; i++) {
			if (strncmp(param, envp_init[i], name_len + 1) == 0)
				break;
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
				return 0;
			}
		}
		envp_init[i] = param;
	} else if (!append_init_arg(param)) {
		panic_later = "init";
		panic_param = param;
	}
	return 0;
}

int __init set_init_arg(char *param, char *val, const char *, void *)
{
	if (panic_later)
		return 0;
	repair_env_string(param, val);
	if (!append_init_arg(param)) {
		panic_later = "init";
		panic_param = param;
	}
	return 0;
}

void __init print_unknown_bootoptions(void)
{
	const char *const *p;
	size_t len = 1;

	if (panic_later || (!argv_init[1] && !envp_init[2]))
		return;

	for (p = &argv_init[1]; *p; p++)
		len += strlen(*p) + 1;
	for (p = &envp_init[2]; *p; p++)
		len += strlen(*p) + 1;

	char *unknown = (char *)memblock_alloc(len, BOOT_COPY_ALIGN);
	if (!unknown) {
		pr_err("%s: Failed to allocate %zu bytes\n", __func__, len);
		return;
	}
	char *end = unknown;
	for (p = &argv_init[1]; *p; p++)
		end += sprintf(end, " %s", *p);
	for (p = &envp_init[2]; *p; p++)
		end += sprintf(end, " %s", *p);

	pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
		  &unknown[1]);
	memblock_free(unknown, len);
}

} // extern "C"

// The start-up code's own options.

static int __init set_debug_rodata(char *str)
{
	if (str && strcmp(str, "on") == 0)
		rodata_enabled = true;
	else if (str && strcmp(str, "off") == 0)
		rodata_enabled = false;
	else
		pr_warn("Invalid option string for rodata: '%s'\n", str ?: "");
	return 0;
}
early_param("rodata", set_debug_rodata);

static int __init early_randomize_kstack_offset(char *buf)
{
	bool on;
	if (!buf)
		return -EINVAL;
	int ret = kstrtobool(buf, &on);
	if (ret)
		return ret;
	randomize_kstack_offset = on;
	return 0;
}
early_param("randomize_kstack_offset", early_randomize_kstack_offset);

static int __init warn_bootconfig(char *)
{
	pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
	return 0;
}
early_param("bootconfig", warn_bootconfig);

static int __init loglevel(char *str)
{
	int newlevel;

	// Only a number is taken: a malformed value must not silence the console.
	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char *)
{
	console_loglevel = QUIET_LOGLEVEL;
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char *)
{
	console_loglevel = DEBUG_LOGLEVEL;
	return 0;
}
early_param("debug", debug_kernel);

static int __init early_hostname(char *arg)
{
	constexpr size_t bufsize = sizeof(init_uts_ns.name.nodename);

	if (!arg)
		return -EINVAL;
	if (strscpy(init_uts_ns.name.nodename, arg, bufsize) < 0)
		pr_warn("hostname parameter exceeds %zd characters and will be truncated",
			(ssize_t)(bufsize - 1));
	return 0;
}
early_param("hostname", early_hostname);

static int __init init_setup(char *str)
{
	execute_command = str;
	// Words given before "init=" are dropped.
	clear_init_args();
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	clear_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init set_reset_devices(char *)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

// The initcall blacklist: function names whose initcalls are skipped. Entries come from boot
// memory and stay for good, since module initcalls are checked too.
extern "C" {

struct blacklist_entry *blacklisted_initcalls;

int __init initcall_blacklist(char *str)
{
	char *str_entry;

	// A comma-separated list; every piece, empty ones included, becomes an entry.
	while ((str_entry = strsep(&str, ",")) != nullptr) {
		pr_debug("blacklisting initcall %s\n", str_entry);
		size_t size = sizeof(struct blacklist_entry) + strlen(str_entry) + 1;
		auto *entry = (struct blacklist_entry *)memblock_alloc(size, BOOT_COPY_ALIGN);
		if (!entry)
			panic("%s: Failed to allocate %zu bytes\n", __func__, size);
		strcpy(entry->buf, str_entry);
		entry->next = blacklisted_initcalls;
		blacklisted_initcalls = entry;
	}
	return 1;
}

bool initcall_blacklisted(initcall_t fn)
{
	char fn_name[BLACKLIST_SYM_LEN];

	if (!blacklisted_initcalls)
		return false;

	sprint_symbol_no_offset(fn_name, (unsigned long)fn);
	// Drop a " [module]" suffix.
	char *space = strchr(fn_name, ' ');
	if (space)
		*space = '\0';

	for (struct blacklist_entry *entry = blacklisted_initcalls; entry; entry = entry->next) {
		if (strcmp(fn_name, entry->buf) == 0) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

} // extern "C"

__setup("initcall_blacklist=", initcall_blacklist);
