// Readers of the kernel log from user space and from the kernel: the kmsg device (one record
// per read in the extended format, writes become records, seeking by position names), the
// syslog call with its actions and read permission, the "printk.devkmsg=" control with its
// sysctl, and the dumpers that receive the log on panic, oops, restart or shutdown.
#include "kernel/printk/internal.h"
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/kmsg_dump.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/poll.h>
#include <orvex/ratelimit.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/wait.h>

#undef pr_fmt
#define pr_fmt(fmt) "printk: " fmt
#define MODULE_PARAM_PREFIX "printk."

extern "C" {
extern struct wait_queue_head log_wait;
extern bool ignore_loglevel;
extern int dmesg_restrict;
}

// The syslog actions.
enum syslog_action {
	SYSLOG_ACTION_CLOSE = 0,
	SYSLOG_ACTION_OPEN = 1,
	SYSLOG_ACTION_READ = 2,
	SYSLOG_ACTION_READ_ALL = 3,
	SYSLOG_ACTION_READ_CLEAR = 4,
	SYSLOG_ACTION_CLEAR = 5,
	SYSLOG_ACTION_CONSOLE_OFF = 6,
	SYSLOG_ACTION_CONSOLE_ON = 7,
	SYSLOG_ACTION_CONSOLE_LEVEL = 8,
	SYSLOG_ACTION_SIZE_UNREAD = 9,
	SYSLOG_ACTION_SIZE_BUFFER = 10,
};
constexpr int SYSLOG_FROM_READER = 0;
constexpr int SYSLOG_FROM_PROC = 1;

enum devkmsg_log_masks {
	DEVKMSG_LOG_MASK_ON = 1 << 0,
	DEVKMSG_LOG_MASK_OFF = 1 << 1,
	DEVKMSG_LOG_MASK_LOCK = 1 << 2,
};

// Longest text a write to the kmsg device stores.
constexpr size_t LOG_LINE_MAX = CONSOLE_LOG_MAX;
constexpr int DEVKMSG_STR_MAX_SIZE = 10;

extern "C" {
// 0: writes rate-limited (the default).
unsigned int devkmsg_log;
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";
bool always_kmsg_dump;
}

module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

namespace
{

// The syslog reader's place inside the current record, and the time-stamp setting it was
// started with.
size_t syslog_partial __guarded_by(syslog_lock);
bool syslog_time __guarded_by(syslog_lock);
// The first record not yet cleared: written under syslog_lock, read without it (one 64-bit
// load on this machine).
u64 clear_seq;
int saved_console_loglevel = LOGLEVEL_DEFAULT;

u64 latched_clear_seq() { return __atomic_load_n(&clear_seq, __ATOMIC_ACQUIRE); }

void set_clear_seq(u64 seq) __requires_lock(syslog_lock) { __atomic_store_n(&clear_seq, seq, __ATOMIC_RELEASE); }

// The keyword's length, or -EINVAL.
int __control_devkmsg(const char *str)
{
	size_t len;

	if (!str)
		return -EINVAL;
	len = strlen("on");
	if (!strncmp(str, "on", len)) {
		devkmsg_log = DEVKMSG_LOG_MASK_ON;
		return (int)len;
	}
	len = strlen("off");
	if (!strncmp(str, "off", len)) {
		devkmsg_log = DEVKMSG_LOG_MASK_OFF;
		return (int)len;
	}
	len = strlen("ratelimit");
	if (!strncmp(str, "ratelimit", len)) {
		devkmsg_log = 0;
		return (int)len;
	}
	return -EINVAL;
}

int __init control_devkmsg(char *str)
{
	if (__control_devkmsg(str) < 0) {
		pr_warn("printk.devkmsg: bad option string '%s'\n", str);
		return 1;
	}
	// The text follows the choice; "ratelimit" is already there.
	if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
		strscpy(devkmsg_log_str, "on", sizeof(devkmsg_log_str));
	else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
		strscpy(devkmsg_log_str, "off", sizeof(devkmsg_log_str));
	// The command line's choice stands: the sysctl can no longer change it.
	devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
	return 1;
}

bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	// Reading the whole log and its size stay open to all unless restricted.
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source)
{
	// Opened through /proc/kmsg: checked at open, except the open itself.
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		goto ok;
	if (syslog_action_restricted(type) && !capable(CAP_SYSLOG))
		return -EPERM;
ok:
	return security_syslog(type);
}

} // namespace

extern "C" int devkmsg_sysctl_set_loglvl(const struct ctl_table *table, int write, void *buffer,
					 size_t *lenp, loff_t *ppos)
{
	char old_str[DEVKMSG_STR_MAX_SIZE];
	unsigned int old;
	int err;

	if (write) {
		if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
			return -EINVAL;
		old = devkmsg_log;
		strscpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
	}

	err = proc_dostring(table, write, buffer, lenp, ppos);
	if (err)
		return err;

	if (write) {
		err = __control_devkmsg(devkmsg_log_str);
		// Only the keyword and one trailing newline are taken.
		if (err < 0 || (size_t)(err + 1) != *lenp) {
			devkmsg_log = old;
			strscpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
			return -EINVAL;
		}
	}
	return 0;
}

__setup("printk.devkmsg=", control_devkmsg);

// The kmsg device.
namespace
{

// A non-zero facility keeps any level prefix inside the text as text.
__printf(3, 4) void store_user_text(int facility, int level, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk_emit(facility, level, nullptr, fmt, args);
	va_end(args);
}

void store_user_line(int facility, int level, const char *line) { store_user_text(facility, level, "%s", line); }

struct devkmsg_user {
	u64 seq;
	struct ratelimit_state rs;
	struct mutex lock;
	struct printk_buffers pbufs;
};

ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from)
{
	char *buf, *line;
	int level = default_message_loglevel;
	int facility = 1; // user space
	struct file *file = iocb->ki_filp;
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	size_t len = iov_iter_count(from);
	ssize_t ret = (ssize_t)len;

	if (len > LOG_LINE_MAX)
		return -EINVAL;

	// Switched off: taken whole, stored nowhere.
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return ret;

	if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
		if (!___ratelimit(&user->rs, get_current()->comm))
			return ret;
	}

	buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	buf[len] = '\0';
	if (_copy_from_iter(buf, len, from) != len) {
		kfree(buf);
		return -EFAULT;
	}

	// A leading "<N>" gives the level (low 3 bits) and the facility (the next 8, when not 0).
	line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned long u = simple_strtoul(line + 1, &endp, 10);

		if (endp && endp[0] == '>' && endp != line + 1) {
			level = (int)(u & 7);
			if (u >> 3)
				facility = (int)((u >> 3) & 0xff);
			endp++;
			line = endp;
		}
	}

	store_user_line(facility, level, line);
	kfree(buf);
	return ret;
}

ssize_t devkmsg_read(struct file *file, char *buf, size_t count, loff_t *)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	char *outbuf = &user->pbufs.outbuf[0];
	struct printk_message pmsg = {};
	ssize_t ret;

	pmsg.pbufs = &user->pbufs;
	ret = mutex_lock_interruptible(&user->lock);
	if (ret)
		return ret;

	if (!printk_get_next_message(&pmsg, user->seq, true, false)) {
		struct wait_queue_entry w;

		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		// The record may not be final yet: sleep until one is readable.
		init_wait_entry(&w, 0);
		for (;;) {
			long r = prepare_to_wait_event(&log_wait, &w, TASK_INTERRUPTIBLE);
			if (prb_read_valid(prb, READ_ONCE(user->seq), nullptr))
				break;
			if (r) {
				ret = r;
				break;
			}
			schedule();
		}
		finish_wait(&log_wait, &w);
		if (ret)
			goto out;
		if (!printk_get_next_message(&pmsg, user->seq, true, false)) {
			ret = -EAGAIN;
			goto out;
		}
	}

	if (pmsg.dropped) {
		// Records were lost: say so once, then go on at the oldest one.
		user->seq = pmsg.seq;
		ret = -EPIPE;
		goto out;
	}

	user->seq = pmsg.seq + 1;
	if (pmsg.outbuf_len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (copy_to_user(buf, outbuf, pmsg.outbuf_len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = pmsg.outbuf_len;
out:
	mutex_unlock(&user->lock);
	return ret;
}

// Only positions by name: 0 with SEEK_SET, SEEK_DATA or SEEK_END.
loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;

	if (offset)
		return -ESPIPE;

	switch (whence) {
	case SEEK_SET:
		user->seq = prb_first_valid_seq(prb);
		return 0;
	case SEEK_DATA:
		// The first record after the last clear (syslog action 5, dmesg -c).
		user->seq = latched_clear_seq();
		return 0;
	case SEEK_END:
		user->seq = prb_next_seq(prb);
		return 0;
	default:
		return -EINVAL;
	}
}

__poll_t devkmsg_poll(struct file *file, poll_table *wait)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	struct printk_info info;
	__poll_t ret = 0;

	poll_wait(file, &log_wait, wait);

	if (prb_read_valid_info(prb, user->seq, &info, nullptr)) {
		// Readable; a record other than the next one means some were lost.
		if (info.seq != user->seq)
			ret = 0x41 | 0x4b;
		else
			ret = 0x41;
	}
	return ret;
}

int devkmsg_open(struct inode *, struct file *file)
{
	struct devkmsg_user *user;
	int err;

	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return -EPERM;

	// Write-only opens may always log.
	if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
		err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (err)
			return err;
	}

	user = (struct devkmsg_user *)kvmalloc(sizeof(*user), GFP_KERNEL);
	if (!user)
		return -ENOMEM;

	user->rs = (struct ratelimit_state)RATELIMIT_STATE_INIT_FLAGS(user->rs, DEFAULT_RATELIMIT_INTERVAL,
								    DEFAULT_RATELIMIT_BURST,
								    RATELIMIT_MSG_ON_RELEASE);
	mutex_init(&user->lock);
	user->seq = prb_first_valid_seq(prb);
	file->private_data = user;
	return 0;
}

int devkmsg_release(struct inode *, struct file *file)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;

	if (user->rs.missed)
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", get_current()->comm,
			user->rs.missed);
	kvfree(user);
	return 0;
}

} // namespace

extern "C" {
extern const struct file_operations kmsg_fops;
const struct file_operations kmsg_fops = [] {
	struct file_operations o = {};
	o.open = devkmsg_open;
	o.read = devkmsg_read;
	o.write_iter = devkmsg_write;
	o.llseek = devkmsg_llseek;
	o.poll = devkmsg_poll;
	o.release = devkmsg_release;
	return o;
}();
}

// syslog.
namespace
{

size_t get_record_print_text_size(const struct printk_info *info, unsigned int line_count, bool syslog,
				  bool time)
{
	char prefix[PRINTK_PREFIX_MAX];
	size_t prefix_len = info_print_prefix(info, syslog, time, prefix);

	// Each line gets a prefix and a newline; the last newline was dropped when stored.
	return prefix_len * line_count + info->text_len + 1;
}

// The first record from start_seq whose formatted size, with all newer ones below max_seq,
// fits in size.
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
	struct printk_info info;
	unsigned int line_count;
	size_t len = 0;
	u64 seq;

	for (seq = start_seq; seq < max_seq; seq++) {
		if (!prb_read_valid_info(prb, seq, &info, &line_count))
			break;
		seq = info.seq;
		len += get_record_print_text_size(&info, line_count, syslog, time);
	}
	// Records that arrive meanwhile are not counted.
	if (seq < max_seq)
		max_seq = seq;

	for (seq = start_seq; seq < max_seq; seq++) {
		if (len <= size || !prb_read_valid_info(prb, seq, &info, &line_count))
			break;
		seq = info.seq;
		len -= get_record_print_text_size(&info, line_count, syslog, time);
	}
	return seq;
}

int syslog_print(char *buf, int size) __no_lock_analysis
{
	struct printk_info info;
	struct printk_record r;
	char *text;
	int len = 0;
	u64 seq;

	text = (char *)kmalloc(PRINTK_MESSAGE_MAX, GFP_KERNEL);
	if (!text)
		return -ENOMEM;

	prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);

	mutex_lock(&syslog_lock);

	// Wait until the next record is readable; syslog_seq may move while unlocked.
	do {
		struct wait_queue_entry w;
		int err = 0;

		seq = syslog_seq;
		mutex_unlock(&syslog_lock);
		init_wait_entry(&w, 0);
		for (;;) {
			long rr = prepare_to_wait_event(&log_wait, &w, TASK_INTERRUPTIBLE);
			if (prb_read_valid(prb, seq, nullptr))
				break;
			if (rr) {
				err = (int)rr;
				break;
			}
			schedule();
		}
		finish_wait(&log_wait, &w);
		if (err) {
			kfree(text);
			return err;
		}
		mutex_lock(&syslog_lock);
	} while (syslog_seq != seq);

	// Copy as many whole records as fit; a record bigger than the rest goes out in parts
	// only when nothing else was copied in this call.
	do {
		size_t n, skip;
		int err;

		if (!prb_read_valid(prb, syslog_seq, &r))
			break;

		if (r.info->seq != syslog_seq) {
			// Records were lost: go on from the oldest one left.
			syslog_seq = r.info->seq;
			syslog_partial = 0;
		}

		// The time-stamp setting stays the same over one record's parts.
		if (!syslog_partial)
			syslog_time = printk_time;

		skip = syslog_partial;
		n = record_print_text(&r, true, syslog_time);
		if (n - syslog_partial <= (size_t)size) {
			// The rest of the record fits.
			n -= syslog_partial;
			syslog_partial = 0;
			syslog_seq = r.info->seq + 1;
		} else if (!len) {
			n = (size_t)size;
			syslog_partial += n;
		} else {
			n = 0;
		}

		if (!n)
			break;

		mutex_unlock(&syslog_lock);
		err = copy_to_user(buf, text + skip, n) ? -EFAULT : 0;
		mutex_lock(&syslog_lock);

		if (err) {
			if (!len)
				len = -EFAULT;
			break;
		}

		len += (int)n;
		size -= (int)n;
		buf += n;
	} while (size);

	mutex_unlock(&syslog_lock);
	kfree(text);
	return len;
}

int syslog_print_all(char *buf, int size, bool clear) __no_lock_analysis
{
	struct printk_info info;
	struct printk_record r;
	char *text;
	int len = 0;
	u64 seq;
	bool time;

	text = (char *)kmalloc(PRINTK_MESSAGE_MAX, GFP_KERNEL);
	if (!text)
		return -ENOMEM;

	time = printk_time;
	// Newest records first: find the oldest one from which all fit.
	seq = find_first_fitting_seq(latched_clear_seq(), (u64)-1, (size_t)size, true, time);

	prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);

	for (; prb_read_valid(prb, seq, &r); seq = r.info->seq + 1) {
		int textlen = (int)record_print_text(&r, true, time);

		if (len + textlen > size) {
			// The record that does not fit stays for the next reader.
			seq = r.info->seq;
			break;
		}
		if (copy_to_user(buf + len, text, (size_t)textlen))
			len = -EFAULT;
		else
			len += textlen;
		if (len < 0)
			break;
	}

	if (clear) {
		mutex_lock(&syslog_lock);
		set_clear_seq(seq);
		mutex_unlock(&syslog_lock);
	}

	kfree(text);
	return len;
}

void syslog_clear(void)
{
	mutex_guard guard(&syslog_lock);
	set_clear_seq(prb_next_seq(prb));
}

} // namespace

extern "C" {

int do_syslog(int type, char *buf, int len, int source)
{
	struct printk_info info;
	bool clear = false;
	int error;

	error = check_syslog_permissions(type, source);
	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		break;
	case SYSLOG_ACTION_READ:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, (unsigned long)len))
			return -EFAULT;
		error = syslog_print(buf, len);
		break;
	case SYSLOG_ACTION_READ_CLEAR:
		clear = true;
		[[fallthrough]];
	case SYSLOG_ACTION_READ_ALL:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, (unsigned long)len))
			return -EFAULT;
		error = syslog_print_all(buf, len, clear);
		break;
	case SYSLOG_ACTION_CLEAR:
		syslog_clear();
		break;
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == LOGLEVEL_DEFAULT)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		break;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = LOGLEVEL_DEFAULT;
		}
		break;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		// A level set now is not undone by a later "console on".
		saved_console_loglevel = LOGLEVEL_DEFAULT;
		break;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		mutex_guard guard(&syslog_lock);
		if (!prb_read_valid_info(prb, syslog_seq, &info, nullptr))
			return 0;
		if (info.seq != syslog_seq) {
			syslog_seq = info.seq;
			syslog_partial = 0;
		}
		if (source == SYSLOG_FROM_PROC) {
			// Records, not bytes: a reader of /proc/kmsg reads one record a time.
			error = (int)(prb_next_seq(prb) - syslog_seq);
		} else {
			bool time = syslog_partial ? syslog_time : printk_time;
			unsigned int line_count;
			u64 seq;

			for (seq = syslog_seq; prb_read_valid_info(prb, seq, &info, &line_count);
			     seq = info.seq + 1) {
				error += (int)get_record_print_text_size(&info, line_count, true, time);
				time = printk_time;
			}
			error -= (int)syslog_partial;
		}
		break;
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		error = (int)log_buf_len;
		break;
	default:
		error = -EINVAL;
		break;
	}

	return error;
}

SYSCALL_DEFINE3(syslog, int, type, char *, buf, int, len)
{
	return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}

} // extern "C"

// Dumpers.
namespace
{

LIST_HEAD(dump_list);
DEFINE_SPINLOCK(dump_list_lock);

} // namespace

extern "C" {

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	if (!dumper->dump)
		return -EINVAL;

	spin_irqsave_guard guard(&dump_list_lock);
	if (dumper->registered)
		return -EBUSY;
	dumper->registered = true;
	// Published whole before walkers can reach it.
	dumper->list.next = &dump_list;
	dumper->list.prev = dump_list.prev;
	__atomic_store_n(&dump_list.prev->next, &dumper->list, __ATOMIC_RELEASE);
	dump_list.prev = &dumper->list;
	return 0;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	int err = -EINVAL;

	{
		spin_irqsave_guard guard(&dump_list_lock);
		if (dumper->registered) {
			dumper->registered = false;
			// Walkers inside the entry still find their way on through its next.
			dumper->list.prev->next = dumper->list.next;
			dumper->list.next->prev = dumper->list.prev;
			err = 0;
		}
	}
	synchronize_rcu();
	return err;
}

const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_SHUTDOWN:
		return "Shutdown";
	default:
		return "Unknown";
	}
}

void kmsg_dump_desc(enum kmsg_dump_reason reason, const char *desc)
{
	struct kmsg_dump_detail detail = { reason, desc };
	struct list_head *pos;

	rcu_read_guard guard;
	for (pos = __atomic_load_n(&dump_list.next, __ATOMIC_ACQUIRE); pos != &dump_list;
	     pos = __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE)) {
		struct kmsg_dumper *dumper = container_of(pos, struct kmsg_dumper, list);
		enum kmsg_dump_reason max_reason = dumper->max_reason;

		// Without a limit of its own a dumper takes oopses and panics, or every reason
		// with always_kmsg_dump.
		if (max_reason == KMSG_DUMP_UNDEF)
			max_reason = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
		if (reason > max_reason)
			continue;
		dumper->dump(dumper, &detail);
	}
}

bool kmsg_dump_get_line(struct kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len)
{
	u64 min_seq = latched_clear_seq();
	struct printk_info info;
	unsigned int line_count;
	struct printk_record r;
	size_t l = 0;
	bool ret = false;

	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;

	prb_rec_init_rd(&r, &info, line, (unsigned int)size);

	if (line) {
		if (!prb_read_valid(prb, iter->cur_seq, &r))
			goto out;
		l = record_print_text(&r, syslog, printk_time);
	} else {
		// Only the size is asked for.
		if (!prb_read_valid_info(prb, iter->cur_seq, &info, &line_count))
			goto out;
		l = get_record_print_text_size(&info, line_count, syslog, printk_time);
	}

	iter->cur_seq = r.info->seq + 1;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}

bool kmsg_dump_get_buffer(struct kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out)
{
	u64 min_seq = latched_clear_seq();
	struct printk_info info;
	struct printk_record r;
	u64 seq, next_seq;
	size_t len = 0;
	bool ret = false;
	bool time = printk_time;

	if (!buf || !size)
		goto out;

	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;

	if (prb_read_valid_info(prb, iter->cur_seq, &info, nullptr)) {
		if (info.seq != iter->cur_seq)
			iter->cur_seq = info.seq;
	}

	if (iter->cur_seq >= iter->next_seq)
		goto out;

	// The newest records that fit, leaving room for the terminator.
	seq = find_first_fitting_seq(iter->cur_seq, iter->next_seq, size - 1, syslog, time);
	next_seq = seq;

	prb_rec_init_rd(&r, &info, buf, (unsigned int)size);

	while (prb_read_valid(prb, seq, &r)) {
		if (r.info->seq >= iter->next_seq)
			break;
		len += record_print_text(&r, syslog, time);
		seq = r.info->seq + 1;
		// The next record goes after this one.
		prb_rec_init_rd(&r, &info, buf + len, (unsigned int)(size - len));
	}

	iter->next_seq = next_seq;
	ret = true;
out:
	if (len_out)
		*len_out = len;
	return ret;
}

void kmsg_dump_rewind(struct kmsg_dump_iter *iter)
{
	iter->cur_seq = latched_clear_seq();
	iter->next_seq = prb_next_seq(prb);
}

} // extern "C"
