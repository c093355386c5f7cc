/* What the per-process file programs share: the path of a process's file, and a child
 * that sleeps in a pipe read until its parent lets it go. */
#ifndef PROCINFO_H
#define PROCINFO_H

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../utest.h"

static char path[128];

/* "/proc/<pid>/<name>", in one buffer that the next call reuses. */
static inline const char *pidfile(pid_t pid, const char *name)
{
	snprintf(path, sizeof(path), "/proc/%d/%s", (int)pid, name);
	return path;
}

/* A child blocked in a read of fds[0]; returns once it sleeps there ("S" in stat is set
 * before the task leaves its run queue, a wait channel only once it has), so that its run
 * time no longer moves. -1 when no pipe could be made. */
static inline pid_t blocked_child(int fds[2])
{
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(fds[1]);
		read(fds[0], &c, 1);
		_exit(0);
	}
	close(fds[0]);
	for (int i = 0; i < 100000; i++) {
		char st[512];
		if (utest_read_text(pidfile(pid, "stat"), st, sizeof(st)) > 0) {
			char *p = strrchr(st, ')');
			if (p && p[2] == 'S' && utest_read_text(pidfile(pid, "wchan"), st, sizeof(st)) > 0 &&
			    strcmp(st, "0"))
				break;
		}
		sched_yield();
	}
	return pid;
}

/* Lets the child of blocked_child go and reaps it. */
static inline void end_blocked_child(pid_t pid, int fds[2])
{
	close(fds[1]);
	waitpid(pid, NULL, 0);
}

#endif
