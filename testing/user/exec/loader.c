/* The program loader as a program sees it. This file is built three ways: static at a fixed
 * address ("loader"), static and position-independent ("loader-pie") and position-independent
 * with the C library's dynamic loader as its interpreter ("loader-dyn"). Run without
 * arguments it executes itself again with known arguments and environment; the second image
 * checks its initial stack and auxiliary vector, and prints one "exec-aux:" line with its
 * load address and vector entries, one "exec-brk:" line with the start of its break and
 * one "exec-obj:" line per loaded object, which the test runner compares with
 * `readelf -lh` of the same file. */
#define _GNU_SOURCE
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include "../utest.h"

/* The ELF header of this program, where the linker placed it: the load address. */
extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));
extern char _start[];

static const char *const second_argv[] = { NULL, "one", "two words", "", NULL };
static char *const second_envp[] = { "A=1", "B=two words", NULL };

static int print_object(struct dl_phdr_info *info, size_t size, void *data)
{
	(void)size;
	printf("exec-obj: %s %#lx %s\n", (const char *)data, (unsigned long)info->dlpi_addr,
	       info->dlpi_name[0] ? info->dlpi_name : "-");
	return 0;
}

struct found {
	const char *name;
	unsigned long addr;
	int seen;
};

/* The object loaded from the path the program asked for as its interpreter. */
static int find_interp(struct dl_phdr_info *info, size_t size, void *data)
{
	struct found *f = data;
	(void)size;
	if (!strcmp(info->dlpi_name, f->name)) {
		f->addr = info->dlpi_addr;
		f->seen++;
	}
	return 0;
}

static void stack_layout(int argc, char **argv, char **envp)
{
	/* At entry the stack pointer addresses argc, with argv just above it. */
	unsigned long sp = (unsigned long)(argv - 1);
	UTEST_CHECK("stack", sp % 16 == 0);
	UTEST_CHECK("stack", *(long *)sp == argc);
	UTEST_CHECK("stack", envp == argv + argc + 1);
	/* The vector follows the environment's terminator, and is the one the C library
	 * reads (but for the hardware capabilities, which it replaces with its own). */
	char **e = envp;
	while (*e)
		e++;
	ElfW(auxv_t) *v = (ElfW(auxv_t) *)(e + 1);
	int n = 0;
	for (; v[n].a_type != AT_NULL && n < 64; n++) {
		if (v[n].a_type == AT_HWCAP || v[n].a_type == AT_HWCAP2 ||
		    getauxval(v[n].a_type) == v[n].a_un.a_val)
			continue;
		utest_fail("stack", "entry %lu is %#lx on the stack, %#lx from getauxval",
			   (unsigned long)v[n].a_type, (unsigned long)v[n].a_un.a_val,
			   getauxval(v[n].a_type));
		return;
	}
	UTEST_CHECK("stack", n > 10 && n < 64);
	utest_ok("stack");
}

static void arguments(int argc, char **argv, char **envp)
{
	UTEST_CHECK("arguments", argc == 4);
	UTEST_CHECK("arguments", !strcmp(argv[0], (const char *)getauxval(AT_EXECFN)));
	for (int i = 1; i < 4; i++)
		UTEST_CHECK("arguments", !strcmp(argv[i], second_argv[i]));
	UTEST_CHECK("arguments", argv[4] == NULL);
	UTEST_CHECK("arguments", envp[0] && !strcmp(envp[0], "A=1"));
	UTEST_CHECK("arguments", envp[1] && !strcmp(envp[1], "B=two words"));
	UTEST_CHECK("arguments", envp[2] == NULL);
	/* The strings lie above the pointer arrays, in order and packed. */
	UTEST_CHECK("arguments", argv[1] > (char *)(envp + 3));
	UTEST_CHECK("arguments", argv[1] == argv[0] + strlen(argv[0]) + 1);
	UTEST_CHECK("arguments", envp[0] == argv[3] + 1);
	utest_ok("arguments");
}

static void vector(char **argv)
{
	const ElfW(Ehdr) *eh = &__ehdr_start;
	unsigned long sp = (unsigned long)(argv - 1);

	UTEST_CHECK("vector", getauxval(AT_PAGESZ) == 4096);
	UTEST_CHECK("vector", getauxval(AT_PHENT) == sizeof(ElfW(Phdr)));
	UTEST_CHECK("vector", getauxval(AT_PHNUM) == eh->e_phnum);
	UTEST_CHECK("vector", getauxval(AT_PHDR) == (unsigned long)eh + eh->e_phoff);
	UTEST_CHECK("vector", getauxval(AT_ENTRY) == (unsigned long)_start);
	const char *platform = (const char *)getauxval(AT_PLATFORM);
	UTEST_CHECK("vector", platform && !strcmp(platform, "x86_64"));
	/* Sixteen random bytes on the stack, above the pointer arrays. */
	const unsigned char *rnd = (const unsigned char *)getauxval(AT_RANDOM);
	UTEST_CHECK("vector", rnd && (unsigned long)rnd > sp);
	int zero = 0;
	for (int i = 0; i < 16; i++)
		zero += !rnd[i];
	UTEST_CHECK("vector", zero < 8);
	const unsigned char *vdso = (const unsigned char *)getauxval(AT_SYSINFO_EHDR);
	UTEST_CHECK("vector", vdso && !memcmp(vdso, ELFMAG, SELFMAG));
	UTEST_CHECK("vector", ((const ElfW(Ehdr) *)vdso)->e_type == ET_DYN);
	UTEST_CHECK("vector", (unsigned long)vdso % 4096 == 0);
	UTEST_CHECK("vector", getauxval(AT_SECURE) == 0);
	utest_ok("vector");
}

static void interpreter(void)
{
	const ElfW(Phdr) *ph = (const ElfW(Phdr) *)getauxval(AT_PHDR);
	unsigned long n = getauxval(AT_PHNUM), bias = 0;
	const char *interp = NULL;
	for (unsigned long i = 0; i < n; i++)
		if (ph[i].p_type == PT_PHDR)
			bias = (unsigned long)ph - ph[i].p_vaddr;
	for (unsigned long i = 0; i < n; i++)
		if (ph[i].p_type == PT_INTERP)
			interp = (const char *)(bias + ph[i].p_vaddr);
	unsigned long base = getauxval(AT_BASE);
	if (!interp) {
		UTEST_CHECK("interpreter", base == 0);
	} else {
		struct found f = { interp, 0, 0 };
		dl_iterate_phdr(find_interp, &f);
		UTEST_CHECK("interpreter", base && base % 4096 == 0);
		UTEST_CHECK("interpreter", f.seen == 1 && f.addr == base);
		UTEST_CHECK("interpreter", base != (unsigned long)&__ehdr_start);
	}
	utest_ok("interpreter");
}

/* Field n (from 1) of /proc/self/stat, as a number; 0 when it cannot be read. */
static unsigned long stat_field(int n)
{
	char buf[1024];
	FILE *f = fopen("/proc/self/stat", "r");
	if (!f)
		return 0;
	size_t len = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[len] = '\0';
	/* The command name in parentheses may hold blanks: count from its end. */
	char *p = strrchr(buf, ')');
	for (int i = 2; p && i < n; i++)
		p = strchr(p + 1, ' ');
	return p ? strtoul(p + 1, NULL, 10) : 0;
}

int main(int argc, char **argv, char **envp)
{
	const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
	utest_start(name);
	if (argc == 1) {
		const char *args[5];
		memcpy(args, second_argv, sizeof(args));
		args[0] = argv[0];
		fflush(stdout);
		execve(argv[0], (char *const *)args, second_envp);
		utest_fail("exec", "execve %s: errno %d", argv[0], errno);
		return utest_end();
	}
	stack_layout(argc, argv, envp);
	arguments(argc, argv, envp);
	vector(argv);
	interpreter();
	/* Where the break started: field 47 of the process's stat file. */
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	printf("exec-brk: %s start_brk=%#lx\n", name, stat_field(47));
	printf("exec-aux: %s load=%#lx phdr=%#lx phnum=%lu phent=%lu entry=%#lx base=%#lx "
	       "pagesz=%lu platform=%s execfn=%s sysinfo=%#lx random=%#lx sp=%#lx argc=%d\n",
	       name, (unsigned long)&__ehdr_start, getauxval(AT_PHDR), getauxval(AT_PHNUM),
	       getauxval(AT_PHENT), getauxval(AT_ENTRY), getauxval(AT_BASE), getauxval(AT_PAGESZ),
	       (const char *)getauxval(AT_PLATFORM), (const char *)getauxval(AT_EXECFN),
	       getauxval(AT_SYSINFO_EHDR), getauxval(AT_RANDOM), (unsigned long)(argv - 1), argc);
	dl_iterate_phdr(print_object, (void *)name);
	return utest_end();
}
