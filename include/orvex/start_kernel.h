// The generic start-up sequence: start_kernel, the first threads and the initcall levels.
#pragma once
#include <orvex/types.h>
#include <orvex/init.h>
#include <orvex/completion.h>

// What the system is doing; other subsystems test it to know whether they may sleep, free
// init data or print boot-only messages. Values 4 to 7 belong to shutdown.
enum system_states {
	SYSTEM_BOOTING = 0,
	SYSTEM_SCHEDULING = 1,
	SYSTEM_FREEING_INITMEM = 2,
	SYSTEM_RUNNING = 3,
	SYSTEM_HALT = 4,
	SYSTEM_POWER_OFF = 5,
	SYSTEM_RESTART = 6,
	SYSTEM_SUSPEND = 7,
};


__BEGIN_DECLS

extern enum system_states system_state;
// True from the start of start_kernel until interrupts are first enabled.
extern bool early_boot_irqs_disabled;

// "Orvex version <release> (<user>@<host>) (<compiler>) <version>\n"
extern const char orvex_banner[];
// The same line as a format: system name, release and version string are "%s".
extern const char orvex_proc_banner[];

// Initcall level boundaries (nine: the start of each level, then the end of the last) and
// the level names, both in init data.
extern initcall_entry_t *initcall_levels[9];
extern const char *initcall_level_names[8];

// Completed by rest_init once kthreadd exists; kernel_init waits for it.
extern struct completion kthreadd_done;

// The architecture's late time hook, set by time_init and run once from start_kernel.
extern void (*late_time_init)(void);

[[noreturn]] void start_kernel(void);
[[noreturn]] void rest_init(void);
int kernel_init(void *unused);
void kernel_init_freeable(void);
void do_initcalls(void);
int do_one_initcall(initcall_t fn);
int run_init_process(const char *init_filename);
void console_on_rootfs(void);

// Boot-configuration trailer: when [start, end) ends in "#BOOTCONFIG\n" (possibly followed by
// up to three bytes of padding) with a valid size and checksum before it, returns the start of
// the configuration data, which becomes the new end of the archive; otherwise returns end.
unsigned long bootconfig_strip_trailer(unsigned long start, unsigned long end);

__END_DECLS
