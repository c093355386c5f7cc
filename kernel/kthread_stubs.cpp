// Stub standing in until kernel threads are built: no thread can be created, so creation
// fails as out of memory and callers take their failure path.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/types.h>

struct task_struct;

extern "C" struct task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char[],
						      ...)
{
	return (struct task_struct *)ERR_PTR(-ENOMEM);
}
