// /proc/consoles: one line per registered console with its abilities, flags and terminal.
#include "internal.h"
#include <orvex/console.h>
#include <orvex/init.h>
#include <orvex/kobj_map.h>
#include <orvex/seq_file.h>
#include <orvex/tty.h>

extern "C" {

int show_console_dev(struct seq_file *m, void *v)
{
	static constexpr struct {
		short flag;
		char name;
	} con_flags[] = {
		{ CON_ENABLED, 'E' }, { CON_CONSDEV, 'C' }, { CON_BOOT, 'B' },	 { CON_NBCON, 'N' },
		{ CON_PRINTBUFFER, 'p' }, { CON_BRL, 'b' }, { CON_ANYTIME, 'a' },
	};
	char flags[ARRAY_SIZE(con_flags) + 1];
	struct console *con = (struct console *)v;
	unsigned int a;
	dev_t dev = 0;

	if (con->device) {
		int index;
		console_lock();
		const struct tty_driver *driver = con->device(con, &index);
		console_unlock();
		if (driver)
			dev = MKDEV((unsigned int)driver->major, (unsigned int)(driver->minor_start + index));
	}
	short cflags = console_srcu_read_flags(con);
	for (a = 0; a < ARRAY_SIZE(con_flags); a++)
		flags[a] = (cflags & con_flags[a].flag) ? con_flags[a].name : ' ';
	flags[a] = 0;

	seq_setwidth(m, 21 - 1);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-',
		   ((cflags & CON_NBCON) || con->write) ? 'W' : '-', con->unblank ? 'U' : '-',
		   flags);
	if (dev)
		seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
	seq_putc(m, '\n');
	return 0;
}

} // extern "C"

namespace {

void *c_start(struct seq_file *, loff_t *pos) __no_lock_analysis
{
	struct console *con;
	loff_t off = 0;

	// The list lock is held from start to stop.
	console_list_lock();
	for_each_console(con)
		if (off++ == *pos)
			break;
	return con;
}

void *c_next(struct seq_file *, void *v, loff_t *pos)
{
	++*pos;
	return console_next((struct console *)v);
}

void c_stop(struct seq_file *, void *) __no_lock_analysis { console_list_unlock(); }

constexpr struct seq_operations consoles_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_console_dev,
};

} // namespace

extern "C" int proc_consoles_init(void)
{
	proc_create_seq("consoles", 0, nullptr, &consoles_op);
	return 0;
}
fs_initcall(proc_consoles_init);
