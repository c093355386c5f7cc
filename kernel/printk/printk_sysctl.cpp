// The kernel log's "kernel" tunables: console levels, the message rate limit, the delay
// after each message, and the restrictions on reading the log and printing addresses.
#include "kernel/printk/internal.h"
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sysctl.h>

extern "C" {
extern struct ratelimit_state printk_ratelimit_state;
extern int kptr_restrict;
// Reading the log needs the syslog capability when set.
int dmesg_restrict;
// The kmsg device's write control as text (log_readers.cpp).
extern char devkmsg_log_str[10];
int devkmsg_sysctl_set_loglvl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
}

namespace {

constexpr int ten_thousand = 10000;

constinit const struct ctl_table printk_sysctls[] = {
	{ "printk", &console_printk, 4 * sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
	  nullptr },
	{ "printk_ratelimit", &printk_ratelimit_state.interval, sizeof(int), 0644,
	  proc_dointvec_jiffies, nullptr, nullptr, nullptr },
	{ "printk_ratelimit_burst", &printk_ratelimit_state.burst, sizeof(int), 0644, proc_dointvec,
	  nullptr, nullptr, nullptr },
	{ "printk_delay", &printk_delay_msec, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	  SYSCTL_ZERO, (void *)&ten_thousand },
	{ "printk_devkmsg", devkmsg_log_str, sizeof(devkmsg_log_str), 0644, devkmsg_sysctl_set_loglvl,
	  nullptr, nullptr, nullptr },
	{ "dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin,
	  nullptr, SYSCTL_ZERO, SYSCTL_ONE },
	{ "kptr_restrict", &kptr_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin,
	  nullptr, SYSCTL_ZERO, SYSCTL_TWO },
};

} // namespace

extern "C" void printk_sysctl_init(void)
{
	register_sysctl_init("kernel", printk_sysctls);
}
