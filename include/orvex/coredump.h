// The rendezvous of a core dump: while one thread writes the dump, the process's other
// threads stop in their exit, so that their registers and the address space hold still.
#pragma once
#include <orvex/atomic.h>
#include <orvex/completion.h>

struct task_struct;

// One thread held in its exit; the dumper lets it go on by clearing task.
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

// Set in the process's signal record (core_state) while a dump is in progress.
struct core_state {
	atomic_t nr_threads;	   // threads that have yet to reach the rendezvous
	struct core_thread dumper; // dumper.task: the dumping thread; dumper.next: the held ones
	struct completion startup; // completed when nr_threads comes to 0
};
