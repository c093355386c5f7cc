/* Threads of one process: four threads pass a token around under a mutex and a condition
 * variable an exact number of times, and a robust mutex whose owner exits is reported and
 * made consistent again. */
#include <errno.h>
#include <pthread.h>
#include "../utest.h"

enum { THREADS = 4, ROUNDS = 500 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
static int turn;
static int passes[THREADS];

static void *ping(void *arg)
{
	int me = (int)(long)arg;
	for (int i = 0; i < ROUNDS; i++) {
		pthread_mutex_lock(&lock);
		while (turn % THREADS != me)
			pthread_cond_wait(&turn_changed, &lock);
		passes[me]++;
		turn++;
		pthread_cond_broadcast(&turn_changed);
		pthread_mutex_unlock(&lock);
	}
	return NULL;
}

static void ping_pong(void)
{
	pthread_t t[THREADS];
	for (long i = 0; i < THREADS; i++)
		UTEST_CHECK("ping_pong", pthread_create(&t[i], NULL, ping, (void *)i) == 0);
	for (int i = 0; i < THREADS; i++)
		UTEST_CHECK("ping_pong", pthread_join(t[i], NULL) == 0);
	UTEST_CHECK("ping_pong", turn == THREADS * ROUNDS);
	for (int i = 0; i < THREADS; i++)
		UTEST_CHECK("ping_pong", passes[i] == ROUNDS);
	utest_ok("ping_pong");
}

static pthread_mutex_t robust;

static void *take_and_leave(void *arg)
{
	(void)arg;
	pthread_mutex_lock(&robust);
	return NULL;
}

static void robust_owner_dies(void)
{
	pthread_mutexattr_t attr;
	pthread_t t;

	UTEST_CHECK("robust", pthread_mutexattr_init(&attr) == 0);
	UTEST_CHECK("robust", pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0);
	UTEST_CHECK("robust", pthread_mutex_init(&robust, &attr) == 0);
	UTEST_CHECK("robust", pthread_create(&t, NULL, take_and_leave, NULL) == 0);
	UTEST_CHECK("robust", pthread_join(t, NULL) == 0);
	UTEST_CHECK("robust", pthread_mutex_lock(&robust) == EOWNERDEAD);
	UTEST_CHECK("robust", pthread_mutex_consistent(&robust) == 0);
	UTEST_CHECK("robust", pthread_mutex_unlock(&robust) == 0);
	UTEST_CHECK("robust", pthread_mutex_lock(&robust) == 0);
	UTEST_CHECK("robust", pthread_mutex_unlock(&robust) == 0);
	utest_ok("robust");
}

int main(void)
{
	utest_start("threads");
	ping_pong();
	robust_owner_dies();
	return utest_end();
}
