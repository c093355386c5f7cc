/* SMT off from the command line on a machine whose second threads never started (only two
 * processors were brought up at boot): such a thread may still come up once, for its own
 * start-up, and once it has run it stays down while the control is off. */
#define _GNU_SOURCE
#include <sys/mount.h>
#include <sys/stat.h>
#include "../utest.h"

#define CPU_DIR "/sys/devices/system/cpu"

static char text[256];

static const char *rd(const char *path)
{
	if (utest_read_text(path, text, sizeof(text)) < 0)
		snprintf(text, sizeof(text), "<errno %d>", errno);
	size_t n = strlen(text);
	if (n && text[n - 1] == '\n')
		text[n - 1] = '\0';
	return text;
}

static int same(const char *path, const char *want) { return strcmp(rd(path), want) == 0; }
static int wr(const char *path, const char *value) { return utest_write_text(path, value) ? errno : 0; }

#define EXPECT(tcase, cond)                                                                \
	do {                                                                               \
		if (!(cond)) {                                                             \
			utest_fail(tcase, "line %d: %s (last read '%s')", __LINE__, #cond, text); \
			return;                                                            \
		}                                                                          \
	} while (0)

static void never_started_thread(void)
{
	const char *tc = "never_started_thread";
	/* Cores 0-1 and 2-3; "maxcpus=2" started the first threads 0 and 2 only. */
	EXPECT(tc, same(CPU_DIR "/smt/control", "off"));
	EXPECT(tc, same(CPU_DIR "/online", "0,2"));
	EXPECT(tc, same(CPU_DIR "/present", "0-3"));
	EXPECT(tc, wr(CPU_DIR "/cpu1/online", "1") == 0);
	EXPECT(tc, same(CPU_DIR "/online", "0-2"));
	EXPECT(tc, wr(CPU_DIR "/cpu1/online", "0") == 0);
	EXPECT(tc, same(CPU_DIR "/online", "0,2"));
	/* It has run once now. */
	EXPECT(tc, wr(CPU_DIR "/cpu1/online", "1") == EPERM);
	EXPECT(tc, same(CPU_DIR "/online", "0,2"));
	/* A first thread is never held back. */
	EXPECT(tc, wr(CPU_DIR "/cpu2/online", "0") == 0);
	EXPECT(tc, wr(CPU_DIR "/cpu2/online", "1") == 0);
	/* Switching SMT on brings every present thread up. */
	EXPECT(tc, wr(CPU_DIR "/smt/control", "on") == 0);
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));
	EXPECT(tc, same(CPU_DIR "/smt/active", "1"));
	utest_ok(tc);
}

int main(void)
{
	utest_start("nosmt");
	mkdir("/sys", 0755);
	if (access(CPU_DIR, F_OK) != 0)
		mount("sysfs", "/sys", "sysfs", 0, NULL);
	never_started_thread();
	return utest_end();
}
