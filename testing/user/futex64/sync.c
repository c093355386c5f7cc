/* The C library's synchronisation on futexes: four threads pass a token an exact number of
 * times through a semaphore each; process-shared mutexes, condition variables and
 * semaphores in shared anonymous memory work across fork; a robust process-shared mutex
 * whose owner process exits while another process waits for it is handed on with
 * EOWNERDEAD and made consistent again, as is one whose owner executes a new program. */
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include "../utest.h"

enum { THREADS = 4, ROUNDS = 2000 };

static sem_t turn[THREADS];
static int passes[THREADS];
static int token;

static void *pass_on(void *arg)
{
	int me = (int)(long)arg;
	for (int i = 0; i < ROUNDS; i++) {
		while (sem_wait(&turn[me]) != 0)
			;
		passes[me]++;
		token++;
		sem_post(&turn[(me + 1) % THREADS]);
	}
	return NULL;
}

static void semaphore_ring(void)
{
	pthread_t t[THREADS];
	for (int i = 0; i < THREADS; i++)
		UTEST_CHECK("semaphore_ring", sem_init(&turn[i], 0, i == 0) == 0);
	for (long i = 0; i < THREADS; i++)
		UTEST_CHECK("semaphore_ring", pthread_create(&t[i], NULL, pass_on, (void *)i) == 0);
	for (int i = 0; i < THREADS; i++)
		UTEST_CHECK("semaphore_ring", pthread_join(t[i], NULL) == 0);
	UTEST_CHECK("semaphore_ring", token == THREADS * ROUNDS);
	for (int i = 0; i < THREADS; i++)
		UTEST_CHECK("semaphore_ring", passes[i] == ROUNDS);
	/* The token is back with the first thread's semaphore. */
	int v = -1;
	UTEST_CHECK("semaphore_ring", sem_getvalue(&turn[0], &v) == 0 && v == 1);
	utest_ok("semaphore_ring");
}

/* The shared page of the cross-process cases. */
struct shared {
	pthread_mutex_t lock;
	pthread_cond_t changed;
	int turn;
	int counts[2];
	sem_t ping, pong;
	pthread_mutex_t robust;
	volatile int owner_has_it;
};

static struct shared *shared_page(void)
{
	void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? NULL : p;
}

/* Two processes take turns under a shared mutex and condition variable. */
static int take_turns(struct shared *s, int me)
{
	for (int i = 0; i < ROUNDS; i++) {
		if (pthread_mutex_lock(&s->lock) != 0)
			return -1;
		while (s->turn % 2 != me)
			pthread_cond_wait(&s->changed, &s->lock);
		s->counts[me]++;
		s->turn++;
		pthread_cond_broadcast(&s->changed);
		pthread_mutex_unlock(&s->lock);
	}
	return 0;
}

static void mutex_across_fork(void)
{
	struct shared *s = shared_page();
	UTEST_CHECK("mutex_across_fork", s != NULL);
	pthread_mutexattr_t ma;
	pthread_condattr_t ca;
	UTEST_CHECK("mutex_across_fork", pthread_mutexattr_init(&ma) == 0 &&
		    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
		    pthread_mutex_init(&s->lock, &ma) == 0);
	UTEST_CHECK("mutex_across_fork", pthread_condattr_init(&ca) == 0 &&
		    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED) == 0 &&
		    pthread_cond_init(&s->changed, &ca) == 0);
	pid_t pid = fork();
	UTEST_CHECK("mutex_across_fork", pid >= 0);
	if (pid == 0)
		_exit(take_turns(s, 1) == 0 ? 0 : 1);
	UTEST_CHECK("mutex_across_fork", take_turns(s, 0) == 0);
	int status;
	UTEST_CHECK("mutex_across_fork", waitpid(pid, &status, 0) == pid && status == 0);
	UTEST_CHECK("mutex_across_fork", s->turn == 2 * ROUNDS);
	UTEST_CHECK("mutex_across_fork", s->counts[0] == ROUNDS && s->counts[1] == ROUNDS);
	munmap(s, 4096);
	utest_ok("mutex_across_fork");
}

static void semaphore_across_fork(void)
{
	struct shared *s = shared_page();
	UTEST_CHECK("semaphore_across_fork", s != NULL);
	UTEST_CHECK("semaphore_across_fork", sem_init(&s->ping, 1, 0) == 0 &&
		    sem_init(&s->pong, 1, 0) == 0);
	pid_t pid = fork();
	UTEST_CHECK("semaphore_across_fork", pid >= 0);
	if (pid == 0) {
		for (int i = 0; i < ROUNDS; i++) {
			while (sem_wait(&s->ping) != 0)
				;
			s->counts[1]++;
			sem_post(&s->pong);
		}
		_exit(0);
	}
	for (int i = 0; i < ROUNDS; i++) {
		s->counts[0]++;
		sem_post(&s->ping);
		while (sem_wait(&s->pong) != 0)
			;
		UTEST_CHECK("semaphore_across_fork", s->counts[1] == i + 1);
	}
	int status;
	UTEST_CHECK("semaphore_across_fork", waitpid(pid, &status, 0) == pid && status == 0);
	UTEST_CHECK("semaphore_across_fork", s->counts[0] == ROUNDS && s->counts[1] == ROUNDS);
	munmap(s, 4096);
	utest_ok("semaphore_across_fork");
}

/* The owner process takes the robust mutex and exits holding it while the parent is
 * blocked in pthread_mutex_lock: the exit's robust-list walk marks the word and wakes the
 * parent, in another address space. */
static void robust_owner_process_dies(void)
{
	struct shared *s = shared_page();
	UTEST_CHECK("robust_owner_process_dies", s != NULL);
	pthread_mutexattr_t ma;
	UTEST_CHECK("robust_owner_process_dies", pthread_mutexattr_init(&ma) == 0 &&
		    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
		    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
		    pthread_mutex_init(&s->robust, &ma) == 0);
	UTEST_CHECK("robust_owner_process_dies", sem_init(&s->ping, 1, 0) == 0 &&
		    sem_init(&s->pong, 1, 0) == 0);
	pid_t pid = fork();
	UTEST_CHECK("robust_owner_process_dies", pid >= 0);
	if (pid == 0) {
		if (pthread_mutex_lock(&s->robust) != 0)
			_exit(1);
		sem_post(&s->pong);
		/* Hold the mutex until the parent is (very likely) asleep on it; the
		 * result is the same if it is not yet. */
		while (sem_wait(&s->ping) != 0)
			;
		struct timespec nap = { 0, 50 * 1000 * 1000 };
		nanosleep(&nap, NULL);
		_exit(0);
	}
	while (sem_wait(&s->pong) != 0)
		;
	sem_post(&s->ping);
	int r = pthread_mutex_lock(&s->robust);
	if (r != EOWNERDEAD) {
		utest_fail("robust_owner_process_dies", "lock gave %d, wanted EOWNERDEAD", r);
		waitpid(pid, NULL, 0);
		return;
	}
	UTEST_CHECK("robust_owner_process_dies", pthread_mutex_consistent(&s->robust) == 0);
	UTEST_CHECK("robust_owner_process_dies", pthread_mutex_unlock(&s->robust) == 0);
	int status;
	UTEST_CHECK("robust_owner_process_dies", waitpid(pid, &status, 0) == pid && status == 0);
	/* Consistent again: an ordinary lock and unlock. */
	UTEST_CHECK("robust_owner_process_dies", pthread_mutex_lock(&s->robust) == 0);
	UTEST_CHECK("robust_owner_process_dies", pthread_mutex_unlock(&s->robust) == 0);

	/* A second owner that dies with nobody waiting: the next locker still learns. */
	pid = fork();
	UTEST_CHECK("robust_owner_process_dies", pid >= 0);
	if (pid == 0)
		_exit(pthread_mutex_lock(&s->robust) == 0 ? 0 : 1);
	UTEST_CHECK("robust_owner_process_dies", waitpid(pid, &status, 0) == pid && status == 0);
	UTEST_CHECK("robust_owner_process_dies", pthread_mutex_lock(&s->robust) == EOWNERDEAD);
	UTEST_CHECK("robust_owner_process_dies", pthread_mutex_consistent(&s->robust) == 0);
	UTEST_CHECK("robust_owner_process_dies", pthread_mutex_unlock(&s->robust) == 0);
	munmap(s, 4096);
	utest_ok("robust_owner_process_dies");
}

/* The owner process replaces its program while holding the robust mutex: the old image's
 * robust list is walked at exec, so the waiter learns of it while the new program still
 * runs (a long sleep, killed afterwards). */
static void robust_owner_execs(void)
{
	struct shared *s = shared_page();
	UTEST_CHECK("robust_owner_execs", s != NULL);
	pthread_mutexattr_t ma;
	UTEST_CHECK("robust_owner_execs", pthread_mutexattr_init(&ma) == 0 &&
		    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
		    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
		    pthread_mutex_init(&s->robust, &ma) == 0);
	UTEST_CHECK("robust_owner_execs", sem_init(&s->pong, 1, 0) == 0);
	pid_t pid = fork();
	UTEST_CHECK("robust_owner_execs", pid >= 0);
	if (pid == 0) {
		if (pthread_mutex_lock(&s->robust) != 0)
			_exit(1);
		sem_post(&s->pong);
		execl("/bin/busybox", "sleep", "60", (char *)NULL);
		_exit(127);
	}
	while (sem_wait(&s->pong) != 0)
		;
	int r = pthread_mutex_lock(&s->robust);
	int status;
	pid_t gone = waitpid(pid, &status, WNOHANG);
	kill(pid, SIGKILL);
	if (gone == 0)
		waitpid(pid, &status, 0);
	if (r != EOWNERDEAD) {
		utest_fail("robust_owner_execs", "lock gave %d, wanted EOWNERDEAD", r);
		return;
	}
	if (gone != 0) {
		utest_fail("robust_owner_execs", "the mutex was handed on only when the owner ended");
		return;
	}
	UTEST_CHECK("robust_owner_execs", pthread_mutex_consistent(&s->robust) == 0);
	UTEST_CHECK("robust_owner_execs", pthread_mutex_unlock(&s->robust) == 0);
	munmap(s, 4096);
	utest_ok("robust_owner_execs");
}

int main(void)
{
	utest_start("sync");
	semaphore_ring();
	mutex_across_fork();
	semaphore_across_fork();
	robust_owner_process_dies();
	robust_owner_execs();
	return utest_end();
}
