// Stubs standing in until the per-process directories and /proc/tty are built: no process
// directory is found or listed, and no terminal driver gets a /proc/tty/driver file.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>

struct tty_driver;

extern "C" {

// Not a live process number: the root looks among the registered entries.
struct dentry *proc_pid_lookup(struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

// No processes to list after the registered entries.
int proc_pid_readdir(struct file *, struct dir_context *) { return 0; }

void set_proc_pid_nlink(void) {}
void proc_tty_init(void) {}
void proc_tty_register_driver(struct tty_driver *) {}
void proc_tty_unregister_driver(struct tty_driver *) {}

} // extern "C"
