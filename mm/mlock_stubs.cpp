// Stub standing in until memory locking is built: only the test of whether the caller may
// lock memory at all (a locked-memory limit, or the right to ignore it) is answered.
#include <orvex/cred.h>
#include <orvex/sched/signal.h>

extern "C" bool can_do_mlock(void)
{
	constexpr int CAP_IPC_LOCK = 14;
	return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}
