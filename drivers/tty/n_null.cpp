// The null discipline: the last resort when no other discipline can be opened. It takes
// no input (its receive room stays 0, so received characters wait in the flip buffer) and
// refuses reads and writes.
#include <orvex/tty.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/bug.h>

extern "C" {

static ssize_t n_null_read(struct tty_struct *, struct file *, u8 *, size_t, void **, unsigned long)
{
	return -EOPNOTSUPP;
}

static ssize_t n_null_write(struct tty_struct *, struct file *, const u8 *, size_t) { return -EOPNOTSUPP; }

static constinit struct tty_ldisc_ops null_ldisc = {
	.name = "n_null",
	.num = N_NULL,
	.read = n_null_read,
	.write = n_null_write,
};

} // extern "C"

extern "C" int n_null_init(void)
{
	BUG_ON(tty_register_ldisc(&null_ldisc));
	return 0;
}
device_initcall(n_null_init);

extern "C" void n_null_exit(void) { tty_unregister_ldisc(&null_ldisc); }
