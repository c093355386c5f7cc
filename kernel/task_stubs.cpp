// Stubs standing in until task exit, pid namespaces, signals and capabilities are built: every
// task has full privilege in the initial namespaces, and no signal can be sent.
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/types.h>

struct pid;
struct pid_namespace;
struct user_namespace;

extern "C" {

// No capability sets are checked yet: every task acts with every capability.
bool capable(int) { return true; }
bool ns_capable(struct user_namespace *, int) { return true; }

// The initial namespace: the caller goes on with the request.
int reboot_pid_ns(struct pid_namespace *, int) { return 0; }

int kill_pid(struct pid *, int, int) { return -ESRCH; }

} // extern "C"
