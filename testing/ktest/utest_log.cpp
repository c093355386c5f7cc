// The output path of the user-space test programs while the serial line has no terminal
// console: a misc character device ("utest", minor UTEST_LOG_MINOR) whose writes go to the
// kernel log, one record per line, so that they reach the serial line through the early
// console. Each open file gathers its own partial line; a line longer than the buffer is
// cut into records of the buffer's size, and a partial line left at the last close is
// logged as it is.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/miscdevice.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>

namespace {

// Minor 250 of the misc major: the test image's own, away from the ones drivers claim.
constexpr int UTEST_LOG_MINOR = 250;
constexpr size_t LINE_MAX = 1024;

struct utest_line {
	struct mutex lock;
	size_t len __guarded_by(lock);
	char buf[LINE_MAX + 1] __guarded_by(lock);
};

void emit(struct utest_line *line) __requires_lock(line->lock)
{
	line->buf[line->len] = '\0';
	printk(KERN_NOTICE "%s\n", line->buf);
	line->len = 0;
}

int utest_log_open(struct inode *, struct file *file)
{
	auto *line = (struct utest_line *)kzalloc(sizeof(struct utest_line), GFP_KERNEL);
	if (!line)
		return -ENOMEM;
	mutex_init(&line->lock);
	file->private_data = line;
	return 0;
}

ssize_t utest_log_write(struct file *file, const char *ubuf, size_t count, loff_t *)
{
	auto *line = (struct utest_line *)file->private_data;
	char chunk[256];
	size_t done = 0;

	mutex_guard guard(&line->lock);
	while (done < count) {
		size_t n = min(count - done, sizeof(chunk));
		if (copy_from_user(chunk, ubuf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		for (size_t i = 0; i < n; i++) {
			if (chunk[i] == '\n') {
				emit(line);
				continue;
			}
			line->buf[line->len++] = chunk[i];
			if (line->len == LINE_MAX)
				emit(line);
		}
		done += n;
	}
	return (ssize_t)count;
}

int utest_log_release(struct inode *, struct file *file)
{
	auto *line = (struct utest_line *)file->private_data;
	{
		mutex_guard guard(&line->lock);
		if (line->len)
			emit(line);
	}
	kfree(line);
	return 0;
}

const struct file_operations utest_log_fops = {
	.write = utest_log_write,
	.open = utest_log_open,
	.release = utest_log_release,
};

struct miscdevice utest_log_dev = {
	.minor = UTEST_LOG_MINOR,
	.name = "utest",
	.fops = &utest_log_fops,
};

} // namespace

extern "C" int __init utest_log_init(void)
{
	int err = misc_register(&utest_log_dev);
	if (err)
		pr_err("utest: cannot register the output device: %d\n", err);
	return err;
}

device_initcall(utest_log_init);
