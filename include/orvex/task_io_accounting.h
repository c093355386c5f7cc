// A task's I/O counters, as the read and write paths keep them.
#pragma once
#include <orvex/types.h>

struct task_io_accounting {
	u64 rchar; // bytes read
	u64 wchar; // bytes written
	u64 syscr; // read calls that reached the file's operation
	u64 syscw; // write calls that reached the file's operation
};

// Adds a thread's counters to a group's.
static inline void task_io_accounting_add(struct task_io_accounting *dst,
					  const struct task_io_accounting *src)
{
	dst->rchar += src->rchar;
	dst->wchar += src->wchar;
	dst->syscr += src->syscr;
	dst->syscw += src->syscw;
}
