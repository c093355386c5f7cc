// Gives the calling task this processor to itself for the duration of a case that counts
// switches or run-queue lengths: the tick is held, so that no timer wakes another task
// (the grace-period thread, workers), and tasks already runnable get their turn until they
// sleep. held() says whether the caller is then the only runnable task.
#pragma once
#include "kernel/sched/sched.h"
#include "kernel/time/tests/hw_clocks_aside.h"

extern "C" void yield(void);

class sole_runnable
{
      public:
	sole_runnable()
	{
		for (int i = 0; i < 1000 && READ_ONCE(this_rq()->nr_running) > 1; i++)
			yield();
	}
	bool held() const { return READ_ONCE(this_rq()->nr_running) == 1; }
	sole_runnable(const sole_runnable &) = delete;
	sole_runnable &operator=(const sole_runnable &) = delete;

      private:
	tick_held tick_;
};
