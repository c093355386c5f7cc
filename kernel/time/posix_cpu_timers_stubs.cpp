// Stubs standing in until CPU-time clocks and timers are built: no task has a CPU-time
// timer, so the tick finds none expired; the CPU-time clocks (ids 2 and 3 and the negative
// per-task ids) and the CPU interval timers answer -EINVAL.
#include <orvex/errno.h>
#include <orvex/posix_timers.h>

namespace {

int cpu_clock_off(const int, struct timespec64 *) { return -EINVAL; }
int cpu_timer_create_off(struct k_itimer *) { return -EINVAL; }
int cpu_nsleep_off(const int, int, const struct timespec64 *) { return -EINVAL; }

constexpr struct k_clock cpu_clock_stub = {
	.clock_getres = cpu_clock_off,
	.clock_get_timespec = cpu_clock_off,
	.timer_create = cpu_timer_create_off,
	.nsleep = cpu_nsleep_off,
};

} // namespace

extern "C" {

const struct k_clock clock_posix_cpu = cpu_clock_stub;
const struct k_clock clock_process = cpu_clock_stub;
const struct k_clock clock_thread = cpu_clock_stub;

void run_posix_cpu_timers(void) {}
void posix_cputimers_init_work(void) {}

int get_cpu_itimer(struct task_struct *, unsigned int, struct itimerspec64 *) { return -EINVAL; }
int set_cpu_itimer(struct task_struct *, unsigned int, const struct itimerspec64 *,
		   struct itimerspec64 *)
{
	return -EINVAL;
}

} // extern "C"
