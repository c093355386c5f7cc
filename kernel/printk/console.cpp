// Console registration and selection: which registered consoles are enabled, which one is
// the preferred console (the list head, backing /dev/console), where a new console starts
// reading the log, how boot consoles are retired when a real console takes over, and how
// the "console=" choices of the command line are recorded and matched.
#define pr_fmt(fmt) "printk: " fmt
#define MODULE_PARAM_PREFIX "printk."
#include <orvex/cpuhotplug.h>
#include "kernel/printk/internal.h"
#include <orvex/tty_ldisc.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/sprintf.h>
#include <orvex/srcu.h>
#include <orvex/string.h>
#include <asm/head64.h>

extern "C" {

// Changes of the list and of flags of listed consoles hold console_mutex; printers walk it
// under console_srcu.
DEFINE_MUTEX(console_mutex);
DEFINE_SRCU(console_srcu);
struct console *console_list;

bool have_legacy_console;
bool have_nbcon_console;
bool have_boot_console;

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int preferred_console = -1;
int console_set_on_cmdline;

int console_msg_format = MSG_FORMAT_DEFAULT;
int keep_bootcon;
bool console_suspend_enabled = true;
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

// The lock wrappers themselves: the lock stays held between the two calls.
void console_list_lock(void) __no_lock_analysis
{
	mutex_lock(&console_mutex);
}

void console_list_unlock(void) __no_lock_analysis
{
	mutex_unlock(&console_mutex);
}

int console_srcu_read_lock(void)
{
	return srcu_read_lock(&console_srcu);
}

void console_srcu_read_unlock(int cookie)
{
	srcu_read_unlock(&console_srcu, cookie);
}

#define con_printk(lvl, con, fmt, ...)                                                  \
	printk(lvl pr_fmt("%s%sconsole [%s%d] " fmt), ((con)->flags & CON_NBCON) ? "" : "legacy ", \
	       ((con)->flags & CON_BOOT) ? "boot" : "", (con)->name, (con)->index, ##__VA_ARGS__)

static bool cmdline_entry_used(const struct console_cmdline *c)
{
	return c->name[0] || c->devname[0];
}

static void set_user_specified(struct console_cmdline *c, bool user_specified)
{
	if (!user_specified)
		return;
	c->user_specified = true;
	console_set_on_cmdline = 1;
}

int __add_preferred_console(const char *name, const short idx, const char *devname,
			    char *options, char *brl_options, bool user_specified)
{
	struct console_cmdline *c;
	int i;

	if (!name && !devname)
		return -EINVAL;
	if (name && idx < 0)
		return -EINVAL;

	// The same console again only becomes the preferred one.
	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && cmdline_entry_used(c);
	     i++, c++) {
		if ((name && !strcmp(c->name, name) && c->index == idx) ||
		    (devname && !strcmp(c->devname, devname))) {
			if (!brl_options)
				preferred_console = i;
			set_user_specified(c, user_specified);
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;

	if (!brl_options)
		preferred_console = i;
	if (name)
		strscpy(c->name, name, sizeof(c->name));
	if (devname)
		strscpy(c->devname, devname, sizeof(c->devname));
	c->options = options;
	set_user_specified(c, user_specified);
	c->index = idx;
	return 0;
}

int add_preferred_console(const char *name, const short idx, char *options)
{
	return __add_preferred_console(name, idx, nullptr, options, nullptr, false);
}

// One "console=" choice: "null" or empty, a device name holding a colon (bound later), or a
// driver name with its index (a bare number meaning ttyS), each with options after a comma.
int __init console_setup(char *str)
{
	char buf[sizeof(console_cmdline[0].devname)];
	char *devname = nullptr;
	char *ttyname = nullptr;
	char *options;
	short idx = -1;

	if (str[0] == '\0' || !strcmp(str, "null")) {
		__add_preferred_console("ttynull", 0, nullptr, nullptr, nullptr, true);
		return 1;
	}

	options = strchr(str, ',');
	if (options)
		*options++ = '\0';

	if (strchr(str, ':')) {
		devname = buf;
		strscpy(buf, str, sizeof(buf));
	} else {
		ttyname = buf;
		if (isdigit(str[0]))
			scnprintf(buf, sizeof(buf), "ttyS%s", str);
		else
			strscpy(buf, str, sizeof(buf));

		char *s = buf;
		while (*s && !isdigit(*s) && *s != ',')
			s++;
		idx = (short)simple_strtoul(s, nullptr, 10);
		*s = '\0';
	}

	__add_preferred_console(ttyname, idx, devname, options, nullptr, true);
	return 1;
}
__setup("console=", console_setup);

int match_devname_and_update_preferred_console(const char *devname, const char *name,
					       const short idx)
{
	struct console_cmdline *c;
	int i, ret = -ENOENT;

	if (!devname || !*devname || !name || !*name || idx < 0)
		return -EINVAL;

	console_list_lock();
	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && cmdline_entry_used(c);
	     i++, c++) {
		if (!strcmp(devname, c->devname)) {
			pr_info("associate the preferred console \"%s\" with \"%s%d\"\n", devname,
				name, idx);
			strscpy(c->name, name, sizeof(c->name));
			c->index = idx;
			ret = 0;
			break;
		}
	}
	console_list_unlock();
	return ret;
}

static int __init keep_bootcon_setup(char *)
{
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init console_msg_format_setup(char *str)
{
	if (!strcmp(str, "syslog"))
		console_msg_format = MSG_FORMAT_SYSLOG;
	if (!strcmp(str, "default"))
		console_msg_format = MSG_FORMAT_DEFAULT;
	return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

static int __init console_suspend_disable(char *)
{
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

// The driver's set-up, under the console lock so that it does not race with printing.
static int console_call_setup(struct console *newcon, char *options)
{
	int err;

	if (!newcon->setup)
		return 0;
	console_lock();
	err = newcon->setup(newcon, options);
	console_unlock();
	return err;
}

int try_enable_preferred_console(struct console *newcon, bool user_specified)
{
	struct console_cmdline *c;
	int i, err;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && cmdline_entry_used(c);
	     i++, c++) {
		// A device name not bound to a driver yet.
		if (!c->name[0])
			continue;
		if (c->user_specified != user_specified)
			continue;
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			static_assert(sizeof(c->name) == sizeof(newcon->name));
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = (short)c->index;
			err = console_call_setup(newcon, c->options);
			if (err)
				return err;
		}
		newcon->flags |= CON_ENABLED;
		if (i == preferred_console)
			newcon->flags |= CON_CONSDEV;
		return 0;
	}

	// A console its driver enabled itself is taken among the platform defaults only,
	// after the user's choices had their chance to match and set it up.
	if ((newcon->flags & CON_ENABLED) && !user_specified)
		return 0;
	return -ENOENT;
}

static void try_enable_default_console(struct console *newcon)
{
	if (newcon->index < 0)
		newcon->index = 0;
	if (console_call_setup(newcon, nullptr) != 0)
		return;
	newcon->flags |= CON_ENABLED;
	if (newcon->device)
		newcon->flags |= CON_CONSDEV;
}

static bool console_is_registered_locked(const struct console *con)
{
	const struct console *c;

	for_each_console(c) {
		if (c == con)
			return true;
	}
	return false;
}

// Where a new console starts reading the log.
static u64 get_init_console_seq(struct console *newcon, bool bootcon_registered)
{
	struct console *con;
	bool handover;
	u64 init_seq;

	if (newcon->flags & (CON_PRINTBUFFER | CON_BOOT)) {
		// The oldest record not yet read by syslog: the log is replayed.
		mutex_guard guard(&syslog_lock);
		return syslog_seq;
	}

	init_seq = prb_next_seq(prb);
	if (!bootcon_registered || keep_bootcon)
		return init_seq;

	// A boot console about to retire may be this very device and behind: flush them all,
	// then start where the consoles got to; if that fails, at the boot console furthest
	// behind.
	console_lock();
	if (!console_flush_all(true, &init_seq, &handover)) {
		// After a hand-over this context no longer holds the lock.
		if (handover)
			console_lock();
		init_seq = prb_next_seq(prb);
		for_each_console(con) {
			if (!(con->flags & CON_BOOT) || !(con->flags & CON_ENABLED))
				continue;
			u64 seq = (con->flags & CON_NBCON) ? nbcon_seq_read(con) : con->seq;
			if (seq < init_seq)
				init_seq = seq;
		}
	}
	console_unlock();
	return init_seq;
}

// List changes; the caller holds the console list lock. A console is published only with
// its fields set.
static void console_list_add_head(struct console *con)
{
	con->node.next = console_list;
	__atomic_store_n(&console_list, con, __ATOMIC_RELEASE);
}

static void console_list_add_behind(struct console *con, struct console *prev)
{
	con->node.next = prev->node.next;
	__atomic_store_n(&prev->node.next, con, __ATOMIC_RELEASE);
}

// Unlinks con; its own link stays, so that walkers on it can go on.
static void console_list_del(struct console *con)
{
	struct console **pp = &console_list;

	while (*pp && *pp != con)
		pp = &(*pp)->node.next;
	if (*pp)
		__atomic_store_n(pp, con->node.next, __ATOMIC_RELEASE);
}

void register_console(struct console *newcon)
{
	bool use_device_lock = (newcon->flags & CON_NBCON) && newcon->write_atomic;
	bool bootcon_registered = false;
	bool realcon_registered = false;
	struct console *con;
	unsigned long flags;
	u64 init_seq;
	int err;

	console_list_lock();

	for_each_console(con) {
		if (WARN(con == newcon, "console '%s%d' already registered\n", con->name,
				con->index))
			goto unlock;
		if (con->flags & CON_BOOT)
			bootcon_registered = true;
		else
			realcon_registered = true;
	}

	if ((newcon->flags & CON_BOOT) && realcon_registered) {
		pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
		goto unlock;
	}

	if (newcon->flags & CON_NBCON) {
		if (!nbcon_alloc(newcon))
			goto unlock;
	}

	// Without a choice of console, the first real console with a tty wins; others may be
	// enabled before it is found.
	if (preferred_console < 0) {
		struct console *first = console_first();
		if (!first || !first->device || (first->flags & CON_BOOT))
			try_enable_default_console(newcon);
	}

	err = try_enable_preferred_console(newcon, true);
	if (err == -ENOENT)
		err = try_enable_preferred_console(newcon, false);

	// Braille consoles are never printed to.
	if (err || (newcon->flags & CON_BRL)) {
		if (newcon->flags & CON_NBCON)
			nbcon_free(newcon);
		goto unlock;
	}

	// A real console replacing a boot console is likely the same device: do not print
	// the log on it twice.
	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
		newcon->flags &= ~CON_PRINTBUFFER;

	newcon->dropped = 0;
	init_seq = get_init_console_seq(newcon, bootcon_registered);

	if (newcon->flags & CON_NBCON) {
		have_nbcon_console = true;
		nbcon_seq_force(newcon, init_seq);
	} else {
		have_legacy_console = true;
		newcon->seq = init_seq;
	}
	if (newcon->flags & CON_BOOT)
		have_boot_console = true;

	if (use_device_lock)
		newcon->device_lock(newcon, &flags);
	if (!console_list) {
		// The head always has CON_CONSDEV.
		newcon->flags |= CON_CONSDEV;
		console_list_add_head(newcon);
	} else if (newcon->flags & CON_CONSDEV) {
		struct console *first = console_first();
		console_srcu_write_flags(first, first->flags & ~CON_CONSDEV);
		console_list_add_head(newcon);
	} else {
		console_list_add_behind(newcon, console_first());
	}
	if (use_device_lock)
		newcon->device_unlock(newcon, flags);

	console_sysfs_notify();
	con_printk(KERN_INFO, newcon, "enabled\n");

	// The real console has taken over: retire the boot consoles.
	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV &&
	    !keep_bootcon) {
		con = console_first();
		while (con) {
			struct console *next = console_next(con);
			if (con->flags & CON_BOOT)
				unregister_console_locked(con);
			con = next;
		}
	}

	printk_kthreads_check_locked();
unlock:
	console_list_unlock();
}

int unregister_console_locked(struct console *console)
{
	bool use_device_lock = (console->flags & CON_NBCON) && console->write_atomic;
	bool found_legacy_con = false, found_nbcon_con = false, found_boot_con = false;
	unsigned long flags;
	struct console *c;
	int res = 0;

	con_printk(KERN_INFO, console, "disabled\n");

	if (!console_is_registered_locked(console))
		res = -ENODEV;
	else if (console_is_usable(console, console->flags, true))
		__pr_flush(console, 1000, true);

	console_srcu_write_flags(console, console->flags & ~CON_ENABLED);
	if (res < 0)
		return res;

	if (use_device_lock)
		console->device_lock(console, &flags);
	console_list_del(console);
	if (use_device_lock)
		console->device_unlock(console, flags);

	if (console_list && (console->flags & CON_CONSDEV)) {
		struct console *first = console_first();
		console_srcu_write_flags(first, first->flags | CON_CONSDEV);
	}

	// No walker can see the console any more once this returns.
	synchronize_srcu(&console_srcu);
	console->node.next = nullptr;

	if (console->flags & CON_NBCON)
		nbcon_free(console);
	console_sysfs_notify();
	if (console->exit)
		res = console->exit(console);

	for_each_console(c) {
		if (c->flags & CON_BOOT)
			found_boot_con = true;
		if (c->flags & CON_NBCON)
			found_nbcon_con = true;
		else
			found_legacy_con = true;
	}
	if (!found_boot_con)
		have_boot_console = false;
	if (!found_legacy_con)
		have_legacy_console = false;
	if (!found_nbcon_con)
		have_nbcon_console = false;

	printk_kthreads_check_locked();
	return res;
}

int unregister_console(struct console *console)
{
	mutex_guard guard(&console_mutex);
	return unregister_console_locked(console);
}

void console_force_preferred_locked(struct console *con)
{
	struct console *cur_pref_con;

	if (!console_is_registered_locked(con))
		return;
	cur_pref_con = console_first();
	if (cur_pref_con == con)
		return;

	// Out of the list and back in at the head once no walker is on it.
	console_list_del(con);
	synchronize_srcu(&console_srcu);
	con->flags |= CON_CONSDEV;
	WARN(!con->device, "preferred console %s%d has no tty device\n", con->name,
		    con->index);
	console_srcu_write_flags(cur_pref_con, cur_pref_con->flags & ~CON_CONSDEV);
	console_list_add_head(con);
}

struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;
	struct console *c;

	console_lock();
	int cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
	return driver;
}

void __init console_init(void)
{
	n_tty_init();
	for (initcall_entry_t *ce = __con_initcall_start; ce < __con_initcall_end; ce++)
		initcall_from_entry(ce)();
}

static bool init_section_contains(const void *addr, size_t size)
{
	const char *p = (const char *)addr;
	return p >= __init_begin && p + size <= __init_end;
}

static bool init_section_intersects(const void *addr, size_t size)
{
	const char *p = (const char *)addr;
	return p < __init_end && p + size > __init_begin;
}

// Boot consoles that live in init memory cannot outlive it.
int __init printk_late_init(void)
{
	console_list_lock();
	struct console *con = console_first();
	while (con) {
		struct console *next = console_next(con);

		if ((con->flags & CON_BOOT) &&
		    (init_section_intersects(con, sizeof(*con)) ||
		     init_section_contains((const void *)con->write, 0) ||
		     init_section_contains((const void *)con->read, 0) ||
		     init_section_contains((const void *)con->device, 0) ||
		     init_section_contains((const void *)con->unblank, 0) ||
		     init_section_contains(con->data, 0))) {
			pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
				con->name, con->index);
			unregister_console_locked(con);
		}
		con = next;
	}
	console_list_unlock();
	printk_sysctl_init();

	// A processor that comes or goes may have left records for the consoles to print.
	int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr,
					    console_cpu_notify);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify,
					nullptr);
	WARN_ON(ret < 0);
	return 0;
}
late_initcall(printk_late_init);

} // extern "C"
