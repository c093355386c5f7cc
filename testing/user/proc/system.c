/* The system status files: the meminfo line layout and totals, the uptime format, the devices
 * sections, the boot command line, the cpu line of stat against its processors, and a
 * non-blocking kmsg read with nothing unread. */
#include <sys/sysinfo.h>
#include "proc_util.h"

static char buf[65536];

static void meminfo(void)
{
	struct sysinfo si;
	unsigned long total = 0, value;
	int lines = 0, nfs = 0, chunk = 0;

	UTEST_CHECK("meminfo", utest_read_text("/proc/meminfo", buf, sizeof(buf)) > 0);
	UTEST_CHECK("meminfo", !strncmp(buf, "MemTotal:", 9));
	for (char *l = strtok(buf, "\n"); l; l = strtok(NULL, "\n"), lines++) {
		/* 16 columns of label, 8 of number, " kB" */
		UTEST_CHECK("meminfo", strlen(l) >= 27 && !strcmp(l + strlen(l) - 3, " kB"));
		UTEST_CHECK("meminfo", l[15] == ' ' && strchr(l, ':') && strchr(l, ':') < l + 16);
		UTEST_CHECK("meminfo", sscanf(l + 16, "%lu", &value) == 1);
		if (!strncmp(l, "MemTotal:", 9))
			total = value;
		if (!strncmp(l, "NFS_Unstable:   ", 16))
			nfs = value == 0 && !strcmp(l + 16, "       0 kB");
		if (!strncmp(l, "VmallocChunk:   ", 16))
			chunk = value == 0;
	}
	UTEST_CHECK("meminfo", lines >= 40 && nfs && chunk);
	/* Compared with sysinfo where the call exists. */
	if (sysinfo(&si) == 0)
		UTEST_CHECK("meminfo", total == (unsigned long)si.totalram * si.mem_unit / 1024);
	else
		UTEST_CHECK("meminfo", errno == ENOSYS && total > 0);
	utest_ok("meminfo");
}

static void uptime_and_devices(void)
{
	unsigned long a, b, c, d;
	char tail;

	UTEST_CHECK("uptime", utest_read_text("/proc/uptime", buf, sizeof(buf)) > 0);
	UTEST_CHECK("uptime", sscanf(buf, "%lu.%2lu %lu.%2lu%c", &a, &b, &c, &d, &tail) == 5);
	UTEST_CHECK("uptime", tail == '\n' && strchr(buf, '.')[3] == ' ');
	UTEST_CHECK("uptime", strrchr(buf, '.')[3] == '\n');
	utest_ok("uptime");

	UTEST_CHECK("devices", utest_read_text("/proc/devices", buf, sizeof(buf)) > 0);
	UTEST_CHECK("devices", !strncmp(buf, "Character devices:\n", 19));
	char *blk = strstr(buf, "Block devices:\n");
	UTEST_CHECK("devices", blk && blk - buf > 2 && blk[-1] == '\n' && blk[-2] == '\n');
	UTEST_CHECK("devices", blk[-3] != '\n' && strstr(buf, "\n\n") == blk - 2);
	UTEST_CHECK("devices", strstr(buf, "  1 mem\n") != NULL);
	utest_ok("devices");
}

static void cmdline(void)
{
	UTEST_CHECK("cmdline", utest_read_text("/proc/cmdline", buf, sizeof(buf)) > 0);
	UTEST_CHECK("cmdline", !strcmp(buf, "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 "
					    "no_timer_check panic=-1\n"));
	utest_ok("cmdline");
}

static void stat_sums(void)
{
	unsigned long long total[10], sum[10] = { 0 }, v[10];
	int cpus = 0;

	UTEST_CHECK("stat_cpu", utest_read_text("/proc/stat", buf, sizeof(buf)) > 0);
	char *l = strtok(buf, "\n");
	UTEST_CHECK("stat_cpu", l && !strncmp(l, "cpu  ", 5));
	UTEST_CHECK("stat_cpu", sscanf(l + 5, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
				       &total[0], &total[1], &total[2], &total[3], &total[4],
				       &total[5], &total[6], &total[7], &total[8], &total[9]) == 10);
	for (l = strtok(NULL, "\n"); l && !strncmp(l, "cpu", 3); l = strtok(NULL, "\n")) {
		int n;
		UTEST_CHECK("stat_cpu", sscanf(l, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
					       &n, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
					       &v[7], &v[8], &v[9]) == 11);
		UTEST_CHECK("stat_cpu", n == cpus);
		for (int k = 0; k < 10; k++)
			sum[k] += v[k];
		cpus++;
	}
	UTEST_CHECK("stat_cpu", cpus == (int)sysconf(_SC_NPROCESSORS_ONLN));
	/* The processors' lines are read after the totals: they may be ahead by the ticks
	 * counted meanwhile; each line's own rounding to whole ticks may leave them behind by
	 * less than one tick per processor. */
	for (int k = 0; k < 10; k++) {
		if (sum[k] + cpus <= total[k] || sum[k] > total[k] + 5ULL * cpus) {
			utest_fail("stat_cpu", "column %d: total %llu, processors %llu", k, total[k],
				   sum[k]);
			return;
		}
	}
	UTEST_CHECK("stat_cpu", l && !strncmp(l, "intr ", 5));
	utest_ok("stat_cpu");
}

static void kmsg(void)
{
	int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	ssize_t n = 0;

	UTEST_CHECK("kmsg", fd >= 0);
	/* Reading consumes: drain what is there, then nothing is left. */
	for (int i = 0; i < 100000 && (n = read(fd, buf, sizeof(buf))) > 0; i++)
		;
	UTEST_CHECK("kmsg", n == -1 && errno == EAGAIN);
	close(fd);
	utest_ok("kmsg");
}

int main(void)
{
	utest_start("proc_system");
	proc_mount();
	meminfo();
	uptime_and_devices();
	cmdline();
	stat_sums();
	kmsg();
	return utest_end();
}
