/* Shared by the exec programs: an exec in a child whose output is collected, the report a
 * program gives of how it was started, small ELF images written to files, and the kernel
 * log. */
#ifndef EXEC_UTIL_H
#define EXEC_UTIL_H
#define _GNU_SOURCE
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/klog.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include "../utest.h"

/* In this environment the programs only report how they were started. */
#define REPORT_ENV "EXEC_MODE=report"
static char *const report_env[] = { REPORT_ENV, NULL };

/* The report: one "key=value" line each for argc, every argument (its length past 64
 * bytes), the process and thread ids, the command name and the name the program was
 * executed by. */
static inline int report_main(int argc, char **argv)
{
	char comm[17] = "";
	prctl(PR_GET_NAME, comm);
	printf("argc=%d\n", argc);
	for (int i = 0; i < argc; i++) {
		if (strlen(argv[i]) > 64)
			printf("len%d=%zu\n", i, strlen(argv[i]));
		else
			printf("argv%d=%s\n", i, argv[i]);
	}
	printf("pid=%d\ntid=%ld\ncomm=%s\nexecfn=%s\n", getpid(), (long)syscall(SYS_gettid), comm,
	       (const char *)getauxval(AT_EXECFN));
	return 0;
}

static inline int is_report(void)
{
	const char *mode = getenv("EXEC_MODE");
	return mode && !strcmp(mode, "report");
}

/* One exec in a child process. */
struct run {
	int dfd;
	const char *path;
	char *const *argv;
	char *const *envp;
	int flags;
	void (*prepare)(struct run *); /* in the child, before the exec */
	void *arg;
	/* Results: the exec's errno (0 when the program ran), the wait status, the child's
	 * pid, and the output of the child and its program, after a leading newline. */
	int err;
	int status;
	pid_t pid;
	char out[8192];
};

/* Whether the output holds the line "line". */
static inline int has_line(const struct run *r, const char *line)
{
	char want[256];
	snprintf(want, sizeof(want), "\n%s\n", line);
	return strstr(r->out, want) != NULL;
}

static inline void do_exec(struct run *r)
{
	syscall(SYS_execveat, r->dfd, r->path, r->argv, r->envp, r->flags);
	printf("exec-errno=%d\n", errno);
	fflush(stdout);
	_exit(127);
}

/* Runs r's exec in a child with its output on a pipe; false when the child could not be
 * made. */
static inline int run_exec(struct run *r)
{
	int p[2];
	if (pipe(p))
		return 0;
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0)
		return 0;
	if (pid == 0) {
		close(p[0]);
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[1]);
		if (r->prepare)
			r->prepare(r);
		do_exec(r);
	}
	close(p[1]);
	r->pid = pid;
	size_t len = 1;
	ssize_t n;
	r->out[0] = '\n';
	while ((n = read(p[0], r->out + len, sizeof(r->out) - 1 - len)) > 0)
		len += (size_t)n;
	r->out[len] = '\0';
	close(p[0]);
	r->status = -1;
	if (waitpid(pid, &r->status, 0) != pid)
		return 0;
	const char *e = strstr(r->out, "\nexec-errno=");
	r->err = e ? atoi(e + 12) : 0;
	return 1;
}

/* A number of the report, by its key; -1 when it is not there. */
static inline long report_value(const struct run *r, const char *key)
{
	char want[32];
	snprintf(want, sizeof(want), "\n%s=", key);
	const char *p = strstr(r->out, want);
	return p ? atol(p + strlen(want)) : -1;
}

static inline int write_file(const char *path, const void *data, size_t len, mode_t mode)
{
	unlink(path);
	int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, data, len);
	close(fd);
	return n == (ssize_t)len ? 0 : -1;
}

static inline int write_text(const char *path, const char *text)
{
	return write_file(path, text, strlen(text), 0755);
}

/* A hand-made program: exits with argc, plus 0x80 when the stack pointer at entry is not
 * a multiple of 16. */
static const unsigned char tiny_code[] = {
	0x48, 0x8b, 0x3c, 0x24,		 /* mov (%rsp),%rdi */
	0x48, 0x89, 0xe0,		 /* mov %rsp,%rax */
	0xa8, 0x0f,			 /* test $0xf,%al */
	0x74, 0x07,			 /* je 1f */
	0x48, 0x81, 0xcf, 0x80, 0, 0, 0, /* or $0x80,%rdi */
	0xb8, 0xe7, 0x00, 0x00, 0x00,	 /* 1: mov $231,%eax (exit_group) */
	0x0f, 0x05,			 /* syscall */
};

struct tiny_layout {
	unsigned long base;	/* where the image is mapped, at a fixed address */
	int notes;		/* PT_NOTE headers beside the PT_LOAD */
	int bad_segment;	/* a second segment with more file than memory */
};

/* Writes the image to path: 0, or -1 with errno. */
static inline int write_tiny(const char *path, struct tiny_layout l)
{
	static unsigned char buf[8192];
	int nph = 1 + l.notes + (l.bad_segment ? 1 : 0);
	size_t code_off = sizeof(Elf64_Ehdr) + (size_t)nph * sizeof(Elf64_Phdr);
	size_t len = code_off + sizeof(tiny_code);
	if (len > sizeof(buf)) {
		errno = E2BIG;
		return -1;
	}
	memset(buf, 0, sizeof(buf));
	Elf64_Ehdr *eh = (Elf64_Ehdr *)buf;
	memcpy(eh->e_ident, ELFMAG, SELFMAG);
	eh->e_ident[EI_CLASS] = ELFCLASS64;
	eh->e_ident[EI_DATA] = ELFDATA2LSB;
	eh->e_ident[EI_VERSION] = EV_CURRENT;
	eh->e_type = ET_EXEC;
	eh->e_machine = EM_X86_64;
	eh->e_version = EV_CURRENT;
	eh->e_entry = l.base + code_off;
	eh->e_phoff = sizeof(Elf64_Ehdr);
	eh->e_ehsize = sizeof(Elf64_Ehdr);
	eh->e_phentsize = sizeof(Elf64_Phdr);
	eh->e_phnum = (uint16_t)nph;
	Elf64_Phdr *ph = (Elf64_Phdr *)(buf + eh->e_phoff);
	ph->p_type = PT_LOAD;
	ph->p_flags = PF_R | PF_X;
	ph->p_vaddr = ph->p_paddr = l.base;
	ph->p_filesz = ph->p_memsz = len;
	ph->p_align = 0x1000;
	ph++;
	if (l.bad_segment) {
		ph->p_type = PT_LOAD;
		ph->p_flags = PF_R | PF_W;
		ph->p_vaddr = ph->p_paddr = l.base + 0x10000;
		ph->p_filesz = 0x2000;
		ph->p_memsz = 0x1000;
		ph->p_align = 0x1000;
		ph++;
	}
	for (int i = 0; i < l.notes; i++, ph++)
		ph->p_type = PT_NOTE;
	memcpy(buf + code_off, tiny_code, sizeof(tiny_code));
	return write_file(path, buf, len, 0755);
}

/* The kernel log as it stands, in a buffer to free; NULL when it cannot be read. */
static inline char *kernel_log(void)
{
	int size = klogctl(10, NULL, 0); /* the size of the buffer */
	if (size <= 0)
		return NULL;
	char *buf = malloc((size_t)size + 1);
	if (!buf)
		return NULL;
	int n = klogctl(3, buf, size); /* read everything, leaving it in place */
	if (n < 0) {
		free(buf);
		return NULL;
	}
	buf[n] = '\0';
	return buf;
}

/* The number of log lines that hold every one of the given texts. */
static inline int log_lines_with(const char *log, const char *a, const char *b)
{
	int n = 0;
	for (const char *line = log; line && *line;) {
		const char *end = strchr(line, '\n');
		size_t len = end ? (size_t)(end - line) : strlen(line);
		char *copy = strndup(line, len);
		if (copy && strstr(copy, a) && (!b || strstr(copy, b)))
			n++;
		free(copy);
		line = end ? end + 1 : NULL;
	}
	return n;
}

#endif
