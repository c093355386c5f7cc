/* Where the first mappings go, seen in /proc/self/maps: a new anonymous mapping sits right
 * below the vDSO's data pages, the mappings from there up to the vDSO's end are contiguous,
 * and with "norandmaps" on the command line that end is the layout's fixed base (128 MiB
 * below the top of the address space, for the 8 MiB stack limit). */
#include "procmaps.h"

static char text[1 << 16];
static struct map_line lines[256];

int main(void)
{
	utest_start("layout");
	maps_mount_proc();
	static char cmdline[4096];
	int norand = utest_read_text("/proc/cmdline", cmdline, sizeof(cmdline)) > 0 &&
		     strstr(cmdline, "norandmaps");
	const char *tcase = norand ? "first_mapping_norandmaps" : "first_mapping";
	char *p = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED || utest_read_text("/proc/self/maps", text, sizeof(text)) < 0) {
		utest_fail(tcase, "errno %d", errno);
		return utest_end();
	}
	int n = map_lines(text, lines, 256), at = -1, vdso = -1, vvar = -1;
	for (int i = 0; i < n; i++) {
		if (lines[i].start <= (unsigned long)p && (unsigned long)p < lines[i].end)
			at = i;
		if (!strcmp(lines[i].name, "[vdso]"))
			vdso = i;
		if (!strcmp(lines[i].name, "[vvar]"))
			vvar = i;
	}
	int ok = at >= 0 && vvar == at + 1 && vdso == vvar + 1;
	for (int i = at; ok && i < vdso; i++)
		ok = lines[i].end == lines[i + 1].start;
	if (ok && norand)
		ok = lines[vdso].end == 0x7ffff7fff000UL;
	if (ok)
		utest_ok(tcase);
	else
		utest_fail(tcase, "mapping at %p, lines %d %d %d: %s", (void *)p, at, vvar, vdso,
			   at >= 0 ? lines[at].text : "");
	munmap(p, PAGE);
	return utest_end();
}
