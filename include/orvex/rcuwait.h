// A single sleeping task waiting for a condition; the waker reads the task pointer without a
// lock, so the waiter's exit from the wait is published with release ordering.
#pragma once
#include <orvex/types.h>

struct task_struct;

struct rcuwait {
	struct task_struct *task;
};

#define __RCUWAIT_INITIALIZER(name) { nullptr }

__BEGIN_DECLS
// After a full barrier, wakes the task recorded in w, if any; the wake-up's result (0 when none).
int rcuwait_wake_up(struct rcuwait *w);
// Ends a wait: clears the task and sets the current task running.
void finish_rcuwait(struct rcuwait *w);
__END_DECLS

static inline void rcuwait_init(struct rcuwait *w) { w->task = nullptr; }
