// /proc/tty: "drivers" lists every registered terminal driver with its device numbers,
// "ldiscs" the line disciplines, and "driver/" holds one status file per driver that
// reports one.
#include "internal.h"
#include <orvex/kobj_map.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/tty.h>
#include <orvex/tty_ldisc.h>

namespace {

constinit struct proc_dir_entry *proc_tty_driver;

void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case TTYDRV_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == SYSTEM_SUBTYPE_TTY)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_SUBTYPE_CONSOLE)
			seq_puts(m, ":vtmaster");
		else if (p->subtype == SYSTEM_SUBTYPE_SYSCONS)
			seq_puts(m, ":console");
		break;
	case TTYDRV_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTYDRV_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTYDRV_TYPE_PTY:
		if (p->subtype == PTY_SUBTYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == PTY_SUBTYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

// The lines of the devices every system has, printed before the first driver.
struct fixed_line {
	const char *path, *name;
	int major, minor;
	const char *type;
};

constexpr fixed_line fixed_lines[] = {
	{ "/dev/tty", "tty", 5, 0, "system:/dev/tty\n" },
	{ "/dev/console", "console", 5, 1, "system:console\n" },
	{ "/dev/ptmx", "ptmx", 5, 2, "system\n" },
	{ "/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n" },
};

int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry((struct list_head *)v, struct tty_driver, tty_drivers);
	dev_t from = MKDEV((unsigned int)p->major, (unsigned int)p->minor_start);
	dev_t to = from + p->num;

	if (&p->tty_drivers == tty_drivers.next) {
		for (const fixed_line &l : fixed_lines) {
			seq_printf(m, "%-20s /dev/%-8s ", l.path, l.name);
			seq_printf(m, "%3d %7d ", l.major, l.minor);
			seq_puts(m, l.type);
		}
	}
	// A range is shown as one line per major number it touches.
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, (int)(next - from));
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, (int)(to - from));
	return 0;
}

// The listing holds the driver list's mutex from start to stop.
void *t_start(struct seq_file *, loff_t *pos) __no_lock_analysis
{
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

void *t_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

void t_stop(struct seq_file *, void *) __no_lock_analysis { mutex_unlock(&tty_mutex); }

const struct seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

// A driver's status file: its report with the driver as the record.
int tty_driver_proc_show(struct seq_file *m, void *)
{
	auto *driver = (struct tty_driver *)m->private_;
	return driver->ops->proc_show(m, driver);
}

} // namespace

extern "C" {

void proc_tty_register_driver(struct tty_driver *driver)
{
	if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_show)
		return;
	// Without the directory (its creation failed) the file would land in /proc itself.
	if (!proc_tty_driver)
		return;
	driver->proc_entry = proc_create_single_data(driver->driver_name, 0444, proc_tty_driver,
						     tty_driver_proc_show, driver);
}

void proc_tty_unregister_driver(struct tty_driver *driver)
{
	if (!driver->proc_entry)
		return;
	remove_proc_entry(driver->driver_name, proc_tty_driver);
	driver->proc_entry = nullptr;
}

void proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	// Status files may hold what only the administrator should see.
	proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
	proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
	proc_create_seq("tty/drivers", 0, nullptr, &tty_drivers_op);
}

} // extern "C"
