// Stubs standing in until pid namespaces and capabilities are built: a task has the
// capabilities of its effective set, in every namespace.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/types.h>

struct pid;
struct pid_namespace;
struct user_namespace;

extern "C" {

// No capability sets are checked yet: every task acts with every capability.
bool capable(int) { return true; }
// Namespaces are not told apart yet; the effective set is (every task has the full set
// unless its credentials were narrowed).
bool ns_capable(struct user_namespace *, int cap)
{
	return cap >= 0 && cap < 64 && ((current_cred()->cap_effective.val >> cap) & 1);
}

// The initial namespace: the caller goes on with the request.
int reboot_pid_ns(struct pid_namespace *, int) { return 0; }

} // extern "C"
