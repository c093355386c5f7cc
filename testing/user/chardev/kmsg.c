/* The kernel log from user space: records written to and read from /dev/kmsg, its
 * position names and lost records, the syslog call's actions with busybox dmesg beside
 * them, the read restriction, the write control and the time-stamp parameter. */
#define _GNU_SOURCE
#include <sys/klog.h>
#include "chardev.h"

#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

/* One record as read from /dev/kmsg: "<prio>,<seq>,<usec>,<flags>;<text>\n". */
struct record {
	unsigned int prio;
	unsigned long long seq, usec;
	char flags;
	char text[2048];
};

static char log_buf[1 << 21];
static int log_size;

/* Reads one record into r: 1, or 0 with errno set when the read failed or did not parse. */
static int read_record(int fd, struct record *r)
{
	char raw[4096];
	ssize_t n = read(fd, raw, sizeof(raw) - 1);
	int used = 0;

	if (n <= 0)
		return 0;
	raw[n] = '\0';
	if (sscanf(raw, "%u,%llu,%llu,%c;%n", &r->prio, &r->seq, &r->usec, &r->flags, &used) != 4 ||
	    !used || raw[n - 1] != '\n') {
		errno = EBADMSG;
		return 0;
	}
	raw[n - 1] = '\0';
	snprintf(r->text, sizeof(r->text), "%s", raw + used);
	return 1;
}

/* Reads on until the record whose text is `text`; 1 when found. Records others log in
 * between are passed over. */
static int find_record(int fd, const char *text, struct record *r)
{
	while (read_record(fd, r))
		if (!strcmp(r->text, text))
			return 1;
	return 0;
}

/* A reader at the end of the log, non-blocking so that a search ends at the log's end. */
static int open_reader_at_end(void)
{
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);

	if (fd >= 0 && lseek(fd, 0, SEEK_END) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static ssize_t kmsg_write(const char *text, size_t len)
{
	int fd = open("/dev/kmsg", O_WRONLY);
	ssize_t n;
	int saved;

	if (fd < 0)
		return -1;
	n = write(fd, text, len);
	saved = errno;
	close(fd);
	errno = saved;
	return n;
}

/* Writes one line through its own open: 1 when taken whole. */
static int kmsg_puts(const char *line)
{
	return kmsg_write(line, strlen(line)) == (ssize_t)strlen(line);
}

static int run(const char *command) { return system(command); }

/* Busybox dmesg reads the whole log with the syslog call: the boot records are there. */
static void dmesg_boot(void)
{
	char out[1 << 16];
	int n;

	UTEST_CHECK("dmesg_boot", run("dmesg > /tmp/dmesg.out 2>&1") == 0);
	UTEST_CHECK("dmesg_boot", read_text("/tmp/dmesg.out", out, sizeof(out)) > 0);
	UTEST_CHECK("dmesg_boot", strstr(out, "Orvex version ") && strstr(out, "Run /init as init process"));
	log_size = klogctl(SYSLOG_ACTION_SIZE_BUFFER, NULL, 0);
	UTEST_CHECK("dmesg_boot", log_size >= 4096 && !(log_size & (log_size - 1)));
	UTEST_CHECK("dmesg_boot", (size_t)log_size <= sizeof(log_buf));
	n = klogctl(SYSLOG_ACTION_READ_ALL, log_buf, log_size);
	UTEST_CHECK("dmesg_boot", n > 0 && n <= log_size);
	log_buf[n] = '\0';
	/* Syslog lines carry the priority and, by default, the time. */
	UTEST_CHECK("dmesg_boot", strstr(log_buf, "] Orvex version ") && log_buf[0] == '<');
	UTEST_CHECK("dmesg_boot", klogctl(SYSLOG_ACTION_SIZE_UNREAD, NULL, 0) >= 0);
	errno = 0;
	UTEST_CHECK("dmesg_boot", klogctl(SYSLOG_ACTION_READ_ALL, NULL, 16) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("dmesg_boot", klogctl(SYSLOG_ACTION_READ_ALL, log_buf, -1) == -1 && errno == EINVAL);
	UTEST_CHECK("dmesg_boot", klogctl(SYSLOG_ACTION_READ_ALL, log_buf, 0) == 0);
	errno = 0;
	UTEST_CHECK("dmesg_boot", klogctl(11, NULL, 0) == -1 && errno == EINVAL);
	utest_ok("dmesg_boot");
}

/* What a write stores: the prefix's facility and level, or the text as it stands. */
static void write_prefixes(void)
{
	static const struct {
		const char *written, *text;
		unsigned int prio;
	} rows[] = {
		{ "<5>kmsg-level-five\n", "kmsg-level-five", 13 },	/* facility 1, level 5 */
		{ "<3>kmsg-level-three\n", "kmsg-level-three", 11 },
		{ "<14x kmsg-not-a-prefix\n", "<14x kmsg-not-a-prefix", 12 }, /* the default level */
		{ "<> kmsg-empty-prefix\n", "<> kmsg-empty-prefix", 12 },
		{ "<30>kmsg-daemon-info\n", "kmsg-daemon-info", 30 },	/* facility 3 */
		{ "kmsg-escape-\x1b-byte\n", "kmsg-escape-\\x1b-byte", 12 },
	};
	struct record r;
	int fd = open_reader_at_end();

	UTEST_CHECK("write_prefixes", fd >= 0);
	/* The shell's redirection, as a user would write it. */
	UTEST_CHECK("write_prefixes", run("echo '<14>hello' > /dev/kmsg") == 0);
	UTEST_CHECK("write_prefixes", find_record(fd, "hello", &r));
	UTEST_CHECK("write_prefixes", r.prio == 14 && r.flags == '-');
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		size_t len = strlen(rows[i].written);

		UTEST_CHECK("write_prefixes", kmsg_write(rows[i].written, len) == (ssize_t)len);
		if (!find_record(fd, rows[i].text, &r) || r.prio != rows[i].prio) {
			utest_fail("write_prefixes", "'%s': not read back as %u,...;%s", rows[i].written,
				   rows[i].prio, rows[i].text);
			close(fd);
			return;
		}
	}
	close(fd);
	utest_ok("write_prefixes");
}

static void record_format(void)
{
	char raw[256];
	int fd = open_reader_at_end();
	unsigned long long seq = 0, usec = 0;
	int used = 0;
	ssize_t n;

	UTEST_CHECK("record_format", fd >= 0);
	UTEST_CHECK("record_format", kmsg_puts("<14>kmsg-format-row\n"));
	/* The raw text of the record: "14,<seq>,<usec>,-;kmsg-format-row\n". */
	for (;;) {
		n = read(fd, raw, sizeof(raw) - 1);
		UTEST_CHECK("record_format", n > 0);
		raw[n] = '\0';
		if (strstr(raw, ";kmsg-format-row"))
			break;
	}
	UTEST_CHECK("record_format", sscanf(raw, "14,%llu,%llu,-;%n", &seq, &usec, &used) == 2);
	UTEST_CHECK("record_format", used > 0 && !strcmp(raw + used, "kmsg-format-row\n"));
	UTEST_CHECK("record_format", usec > 0);
	close(fd);
	utest_ok("record_format");
}

static void size_limits(void)
{
	static char big[1025];
	struct record r;
	char small[10];
	unsigned long long first;
	int fd = open_reader_at_end();

	UTEST_CHECK("size_limits", fd >= 0);
	memset(big, 'b', sizeof(big));
	errno = 0;
	UTEST_CHECK("size_limits", kmsg_write(big, 1025) == -1 && errno == EINVAL);
	memcpy(big, "<7>kmsg-size-", 13);
	big[1023] = '\n';
	UTEST_CHECK("size_limits", kmsg_write(big, 1024) == 1024);
	big[1023] = '\0';
	UTEST_CHECK("size_limits", find_record(fd, big + 3, &r));

	/* A buffer too small for the record: EINVAL, and the record is passed over. */
	UTEST_CHECK("size_limits", kmsg_puts("<14>kmsg-too-big-one\n"));
	UTEST_CHECK("size_limits", kmsg_puts("<14>kmsg-after-it\n"));
	UTEST_CHECK("size_limits", find_record(fd, "kmsg-too-big-one", &r));
	first = r.seq;
	close(fd);
	fd = open_reader_at_end();
	UTEST_CHECK("size_limits", fd >= 0);
	/* Back to the record before it, by reading from the start. */
	UTEST_CHECK("size_limits", lseek(fd, 0, SEEK_SET) == 0);
	while (read_record(fd, &r) && r.seq + 1 < first)
		;
	UTEST_CHECK("size_limits", r.seq + 1 == first);
	errno = 0;
	UTEST_CHECK("size_limits", read(fd, small, sizeof(small)) == -1 && errno == EINVAL);
	UTEST_CHECK("size_limits", read_record(fd, &r) && r.seq == first + 1);
	close(fd);
	utest_ok("size_limits");
}

/* SEEK_SET: the oldest record; SEEK_DATA: the first after the last clear; SEEK_END: past
 * the newest. Other offsets and whences are refused. */
static void positions(void)
{
	struct record r, before, after;
	int fd = open_reader_at_end();

	UTEST_CHECK("positions", fd >= 0);
	UTEST_CHECK("positions", kmsg_puts("<14>kmsg-before-clear\n"));
	UTEST_CHECK("positions", find_record(fd, "kmsg-before-clear", &before));
	UTEST_CHECK("positions", klogctl(SYSLOG_ACTION_CLEAR, NULL, 0) == 0);
	UTEST_CHECK("positions", kmsg_puts("<14>kmsg-after-clear\n"));
	UTEST_CHECK("positions", find_record(fd, "kmsg-after-clear", &after));

	UTEST_CHECK("positions", lseek(fd, 0, SEEK_DATA) == 0);
	UTEST_CHECK("positions", read_record(fd, &r));
	UTEST_CHECK("positions", r.seq > before.seq && r.seq <= after.seq);
	UTEST_CHECK("positions", lseek(fd, 0, SEEK_SET) == 0);
	UTEST_CHECK("positions", read_record(fd, &r) && r.seq < before.seq);
	UTEST_CHECK("positions", lseek(fd, 0, SEEK_END) == 0);
	errno = 0;
	if (read_record(fd, &r))
		UTEST_CHECK("positions", r.seq > after.seq);
	else
		UTEST_CHECK("positions", errno == EAGAIN);
	errno = 0;
	UTEST_CHECK("positions", lseek(fd, 1, SEEK_SET) == -1 && errno == ESPIPE);
	errno = 0;
	UTEST_CHECK("positions", lseek(fd, 0, SEEK_CUR) == -1 && errno == EINVAL);
	close(fd);
	utest_ok("positions");
}

static int console_level(void)
{
	char text[64];

	if (read_text("/proc/sys/kernel/printk", text, sizeof(text)) <= 0)
		return -1;
	return atoi(text);
}

/* The console level and its switches, put back as they were; then a read-and-clear, after
 * which a whole read has only what came later. */
static void syslog_actions(void)
{
	char saved[64];
	int level, n;

	UTEST_CHECK("syslog_actions", read_text("/proc/sys/kernel/printk", saved, sizeof(saved)) > 0);
	level = console_level();
	UTEST_CHECK("syslog_actions", level > 1);
	errno = 0;
	UTEST_CHECK("syslog_actions", klogctl(SYSLOG_ACTION_CONSOLE_LEVEL, NULL, 9) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("syslog_actions", klogctl(SYSLOG_ACTION_CONSOLE_LEVEL, NULL, 0) == -1 && errno == EINVAL);
	UTEST_CHECK("syslog_actions", console_level() == level);
	UTEST_CHECK("syslog_actions", klogctl(SYSLOG_ACTION_CONSOLE_LEVEL, NULL, 1) == 0);
	n = console_level();
	write_text("/proc/sys/kernel/printk", saved);
	UTEST_CHECK("syslog_actions", n == 1);
	UTEST_CHECK("syslog_actions", console_level() == level);
	UTEST_CHECK("syslog_actions", klogctl(SYSLOG_ACTION_CONSOLE_OFF, NULL, 0) == 0);
	n = console_level();
	UTEST_CHECK("syslog_actions", klogctl(SYSLOG_ACTION_CONSOLE_ON, NULL, 0) == 0);
	UTEST_CHECK("syslog_actions", n == 1 && console_level() == level);

	n = klogctl(SYSLOG_ACTION_READ_CLEAR, log_buf, log_size);
	UTEST_CHECK("syslog_actions", n > 0);
	log_buf[n] = '\0';
	UTEST_CHECK("syslog_actions", strstr(log_buf, "kmsg-after-clear"));
	UTEST_CHECK("syslog_actions", kmsg_puts("<14>kmsg-after-read-clear\n"));
	n = klogctl(SYSLOG_ACTION_READ_ALL, log_buf, log_size);
	UTEST_CHECK("syslog_actions", n > 0);
	log_buf[n] = '\0';
	UTEST_CHECK("syslog_actions", strstr(log_buf, "kmsg-after-read-clear\n"));
	UTEST_CHECK("syslog_actions", !strstr(log_buf, "kmsg-after-clear\n"));
	UTEST_CHECK("syslog_actions", !strstr(log_buf, "Orvex version"));
	utest_ok("syslog_actions");
}

/* In the child: busybox dmesg's exit status, its output in /tmp/user/dmesg.out. */
static int dmesg_unprivileged(void) { return WEXITSTATUS(run("dmesg > /tmp/user/dmesg.out 2>&1")); }

static int read_all_unprivileged(void)
{
	errno = 0;
	if (klogctl(SYSLOG_ACTION_READ_ALL, log_buf, log_size) >= 0)
		return 0;
	return errno;
}

static int open_kmsg_unprivileged(void)
{
	int fd = open("/dev/kmsg", O_RDONLY);

	if (fd >= 0) {
		close(fd);
		return 0;
	}
	return errno;
}

/* "dmesg_restrict" 1 keeps the log from users without the syslog right. */
static void dmesg_restrict(void)
{
	char out[4096];
	int status;

	UTEST_CHECK("dmesg_restrict", read_text("/proc/sys/kernel/dmesg_restrict", out, sizeof(out)) > 0);
	UTEST_CHECK("dmesg_restrict", !strcmp(out, "0\n"));
	mkdir("/tmp/user", 0777);
	UTEST_CHECK("dmesg_restrict", chmod("/tmp/user", 01777) == 0);
	UTEST_CHECK("dmesg_restrict", as_unprivileged(dmesg_unprivileged) == 0);
	UTEST_CHECK("dmesg_restrict", as_unprivileged(read_all_unprivileged) == 0);
	UTEST_CHECK("dmesg_restrict", as_unprivileged(open_kmsg_unprivileged) == 0);

	UTEST_CHECK("dmesg_restrict", write_text("/proc/sys/kernel/dmesg_restrict", "1\n") == 2);
	status = as_unprivileged(dmesg_unprivileged);
	read_text("/tmp/user/dmesg.out", out, sizeof(out));
	int read_all = as_unprivileged(read_all_unprivileged);
	int open_kmsg = as_unprivileged(open_kmsg_unprivileged);
	/* Root keeps both. */
	int root_read = klogctl(SYSLOG_ACTION_READ_ALL, log_buf, log_size);
	int root_open = open_kmsg_unprivileged();
	errno = 0;
	int bad = write_text("/proc/sys/kernel/dmesg_restrict", "2\n") == -1 && errno == EINVAL;
	write_text("/proc/sys/kernel/dmesg_restrict", "0\n");
	UTEST_CHECK("dmesg_restrict", status != 0 && strstr(out, "Operation not permitted"));
	UTEST_CHECK("dmesg_restrict", read_all == EPERM && open_kmsg == EPERM);
	UTEST_CHECK("dmesg_restrict", root_read > 0 && root_open == 0);
	UTEST_CHECK("dmesg_restrict", bad);
	utest_ok("dmesg_restrict");
}

/* "printk_devkmsg": a keyword and one newline are taken, anything else leaves it as it was. */
static void devkmsg_control(void)
{
	const char *path = "/proc/sys/kernel/printk_devkmsg";
	char text[32];
	int fd;

	UTEST_CHECK("devkmsg_control", read_text(path, text, sizeof(text)) > 0);
	UTEST_CHECK("devkmsg_control", !strcmp(text, "ratelimit\n"));
	UTEST_CHECK("devkmsg_control", write_text(path, "on\n") == 3);
	UTEST_CHECK("devkmsg_control", read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "on\n"));
	errno = 0;
	UTEST_CHECK("devkmsg_control", write_text(path, "onx\n") == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("devkmsg_control", write_text(path, "bogus\n") == -1 && errno == EINVAL);
	UTEST_CHECK("devkmsg_control", read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "on\n"));

	/* Off: the device no longer opens, for reading or writing. */
	UTEST_CHECK("devkmsg_control", write_text(path, "off\n") == 4);
	errno = 0;
	fd = open("/dev/kmsg", O_RDONLY);
	int read_err = fd < 0 ? errno : 0;
	if (fd >= 0)
		close(fd);
	errno = 0;
	fd = open("/dev/kmsg", O_WRONLY);
	int write_err = fd < 0 ? errno : 0;
	if (fd >= 0)
		close(fd);
	UTEST_CHECK("devkmsg_control", write_text(path, "on\n") == 3);
	UTEST_CHECK("devkmsg_control", read_err == EPERM && write_err == EPERM);
	fd = open("/dev/kmsg", O_RDONLY);
	UTEST_CHECK("devkmsg_control", fd >= 0);
	close(fd);
	utest_ok("devkmsg_control");
}

/* The line of the whole log that ends in `text`, or NULL. */
static const char *log_line(const char *text)
{
	static char line[512];
	size_t want = strlen(text);
	int n = klogctl(SYSLOG_ACTION_READ_ALL, log_buf, log_size);

	if (n <= 0)
		return NULL;
	log_buf[n] = '\0';
	for (char *p = log_buf, *end; *p; p = end + 1) {
		end = strchr(p, '\n');
		if (!end)
			break;
		if ((size_t)(end - p) >= want && !memcmp(end - want, text, want)) {
			snprintf(line, sizeof(line), "%.*s", (int)(end - p), p);
			return line;
		}
	}
	return NULL;
}

/* The "time" parameter of the log: "Y" puts a time stamp before each line, "N" none. */
static void time_parameter(void)
{
	const char *path = "/sys/module/printk/parameters/time";
	const char *line;
	char text[16];
	struct stat st;

	UTEST_CHECK("time_parameter", read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "Y\n"));
	UTEST_CHECK("time_parameter", stat(path, &st) == 0 && (st.st_mode & 07777) == 0644);
	UTEST_CHECK("time_parameter", kmsg_puts("<14>kmsg-time-on\n"));
	line = log_line("kmsg-time-on");
	UTEST_CHECK("time_parameter", line && !strncmp(line, "<14>[", 5));

	/* Everything is checked once the stamps are back on. */
	int set_ok = write_text(path, "N") == 1;
	int reads_n = read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "N\n");
	int put_ok = kmsg_puts("<14>kmsg-time-off\n");
	line = log_line("kmsg-time-off");
	int off_ok = line && !strcmp(line, "<14>kmsg-time-off");
	errno = 0;
	int bad = write_text(path, "maybe") == -1 && errno == EINVAL;
	UTEST_CHECK("time_parameter", write_text(path, "Y\n") == 2);
	UTEST_CHECK("time_parameter", set_ok && reads_n && put_ok);
	UTEST_CHECK("time_parameter", off_ok && bad);
	UTEST_CHECK("time_parameter", read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "Y\n"));
	utest_ok("time_parameter");
}

/* A built-in parameter shows as a file with its mode; one of mode 0 has none. */
static void parameter_files(void)
{
	struct stat st;

	UTEST_CHECK("parameter_files", stat("/sys/module/printk/parameters", &st) == 0 && S_ISDIR(st.st_mode));
	UTEST_CHECK("parameter_files", stat("/sys/module/ktest_params/parameters/count", &st) == 0);
	UTEST_CHECK("parameter_files", (st.st_mode & 07777) == 0444);
	errno = 0;
	UTEST_CHECK("parameter_files", stat("/sys/module/ktest_params/parameters/danger", &st) == -1 &&
					       errno == ENOENT);
	utest_ok("parameter_files");
}

/* A reader left at the oldest record while the ring wraps: one EPIPE, then the records
 * from the oldest still kept. */
static void lost_records(void)
{
	static char fill[1000];
	struct record r, oldest;
	int reader = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	int fresh;
	ssize_t n;

	UTEST_CHECK("lost_records", reader >= 0 && lseek(reader, 0, SEEK_SET) == 0);
	UTEST_CHECK("lost_records", read_record(reader, &oldest));
	/* Writes are taken whole with the control "on" (set by devkmsg_control); debug level
	 * keeps them off the console. */
	memset(fill, 'w', sizeof(fill));
	memcpy(fill, "<7>", 3);
	fill[sizeof(fill) - 1] = '\n';
	for (int i = 0; i < 2 * log_size / (int)sizeof(fill) + 64; i++)
		UTEST_CHECK("lost_records", kmsg_write(fill, sizeof(fill)) == (ssize_t)sizeof(fill));
	errno = 0;
	n = read(reader, r.text, sizeof(r.text));
	UTEST_CHECK("lost_records", n == -1 && errno == EPIPE);
	UTEST_CHECK("lost_records", read_record(reader, &r));
	fresh = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	UTEST_CHECK("lost_records", fresh >= 0 && read_record(fresh, &oldest));
	/* The record after the EPIPE was the oldest at that time: no newer than the oldest now. */
	UTEST_CHECK("lost_records", r.seq > 0 && r.seq <= oldest.seq);
	UTEST_CHECK("lost_records", read_record(reader, &oldest) && oldest.seq == r.seq + 1);
	close(fresh);
	close(reader);
	utest_ok("lost_records");
}

int main(void)
{
	utest_start("kmsg");
	chardev_setup();
	dmesg_boot();
	write_prefixes();
	record_format();
	size_limits();
	positions();
	syslog_actions();
	dmesg_restrict();
	devkmsg_control();
	time_parameter();
	parameter_files();
	lost_records();
	write_text("/proc/sys/kernel/printk_devkmsg", "ratelimit\n");
	return utest_end();
}
