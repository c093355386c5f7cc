/* Copy-on-write across fork, from both sides: for each kind of mapping (private anonymous,
 * private file, shared anonymous, shared file) and each choice of writer (neither, the
 * parent, the child, both) the two processes take turns over two pipes, write their own
 * byte into a page and compare the whole page with what they should see. A private page
 * gives each writer its own copy and leaves the other side the old bytes; a shared page is
 * one page for both. A private file mapping never reaches the file; a shared one does.
 * After the child has gone the parent writes again and reads its own bytes back. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include "../utest.h"

enum kind { PRIVATE_ANON, PRIVATE_FILE, SHARED_ANON, SHARED_FILE, KINDS };
enum { NEITHER, PARENT, CHILD, BOTH, WRITERS };
enum { PAGES = 3, PAGE = 4096, LEN = PAGES * PAGE };

static const char *const kind_names[] = { "private_anon", "private_file", "shared_anon",
					  "shared_file" };
static const char *const writer_names[] = { "neither", "parent", "child", "both" };

static int shared(int kind) { return kind == SHARED_ANON || kind == SHARED_FILE; }
static int file_backed(int kind) { return kind == PRIVATE_FILE || kind == SHARED_FILE; }

/* Whether all LEN bytes hold c. */
static int all(const unsigned char *p, unsigned char c)
{
	for (int i = 0; i < LEN; i++)
		if (p[i] != c)
			return 0;
	return 1;
}

/* What one side sees at the end: its own write when it wrote; on a shared page the last
 * write of either (the parent writes after the child); else the bytes from before fork. */
static unsigned char expected(int kind, int writers, int parent_side)
{
	int pw = writers == PARENT || writers == BOTH;
	int cw = writers == CHILD || writers == BOTH;
	if (shared(kind))
		return pw ? 'P' : cw ? 'C' : 'A';
	if (parent_side)
		return pw ? 'P' : 'A';
	return cw ? 'C' : 'A';
}

static void one(int kind, int writers)
{
	char name[64];
	snprintf(name, sizeof(name), "%s.%s", kind_names[kind], writer_names[writers]);
	int fd = -1;
	unsigned char *p;

	if (file_backed(kind)) {
		fd = open("/tmp/cow-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
		UTEST_CHECK(name, fd >= 0);
		static unsigned char fill[LEN];
		memset(fill, 'A', sizeof(fill));
		UTEST_CHECK(name, write(fd, fill, LEN) == LEN);
		p = mmap(NULL, LEN, PROT_READ | PROT_WRITE,
			 kind == SHARED_FILE ? MAP_SHARED : MAP_PRIVATE, fd, 0);
	} else {
		p = mmap(NULL, LEN, PROT_READ | PROT_WRITE,
			 (kind == SHARED_ANON ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
	}
	UTEST_CHECK(name, p != MAP_FAILED);
	/* Every page resident and written before fork (a private file page becomes the
	 * process's own anonymous copy here). */
	memset(p, 'A', LEN);

	int to_parent[2], to_child[2];
	UTEST_CHECK(name, pipe(to_parent) == 0 && pipe(to_child) == 0);
	pid_t pid = fork();
	UTEST_CHECK(name, pid >= 0);
	if (pid == 0) {
		char c = 0;
		if (writers == CHILD || writers == BOTH)
			memset(p, 'C', LEN);
		if (write(to_parent[1], "c", 1) != 1 || read(to_child[0], &c, 1) != 1)
			_exit(3);
		_exit(all(p, expected(kind, writers, 0)) ? 0 : 1);
	}
	char c = 0;
	UTEST_CHECK(name, read(to_parent[0], &c, 1) == 1);
	if (writers == PARENT || writers == BOTH)
		memset(p, 'P', LEN);
	UTEST_CHECK(name, write(to_child[1], "p", 1) == 1);
	int status;
	UTEST_CHECK(name, waitpid(pid, &status, 0) == pid);
	close(to_parent[0]);
	close(to_parent[1]);
	close(to_child[0]);
	close(to_child[1]);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		utest_fail(name, "the child saw other bytes (status %#x), wanted '%c'", status,
			   expected(kind, writers, 0));
		return;
	}
	if (!all(p, expected(kind, writers, 1))) {
		utest_fail(name, "the parent sees '%c', wanted '%c'", p[0],
			   expected(kind, writers, 1));
		return;
	}
	if (file_backed(kind)) {
		static unsigned char back[LEN];
		UTEST_CHECK(name, pread(fd, back, LEN, 0) == LEN);
		/* A private mapping never writes the file. */
		unsigned char want = kind == SHARED_FILE ? expected(kind, writers, 1) : 'A';
		if (!all(back, want)) {
			utest_fail(name, "the file holds '%c', wanted '%c'", back[0], want);
			return;
		}
	}
	/* With the child gone, the parent writes its page again and reads it back. */
	memset(p, 'R', LEN);
	UTEST_CHECK(name, all(p, 'R'));
	UTEST_CHECK(name, munmap(p, LEN) == 0);
	if (fd >= 0) {
		close(fd);
		unlink("/tmp/cow-file");
	}
	utest_ok(name);
}

/* A child that writes every page of a large private mapping and exits, many times over:
 * the parent's bytes stay its own throughout. */
static void rounds(void)
{
	enum { BIG = 4 << 20 };
	unsigned char *p = mmap(NULL, BIG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
				-1, 0);
	UTEST_CHECK("rounds", p != MAP_FAILED);
	for (int i = 0; i < BIG; i += PAGE)
		p[i] = (unsigned char)(i / PAGE);
	for (int round = 0; round < 20; round++) {
		pid_t pid = fork();
		UTEST_CHECK("rounds", pid >= 0);
		if (pid == 0) {
			for (int i = 0; i < BIG; i += PAGE)
				p[i] = 0xee;
			_exit(0);
		}
		int status;
		UTEST_CHECK("rounds", waitpid(pid, &status, 0) == pid && status == 0);
		for (int i = 0; i < BIG; i += PAGE)
			UTEST_CHECK("rounds", p[i] == (unsigned char)(i / PAGE + round));
		for (int i = 0; i < BIG; i += PAGE)
			p[i]++;
	}
	munmap(p, BIG);
	utest_ok("rounds");
}

int main(void)
{
	utest_start("cow");
	for (int kind = 0; kind < KINDS; kind++)
		for (int writers = 0; writers < WRITERS; writers++)
			one(kind, writers);
	rounds();
	return utest_end();
}
