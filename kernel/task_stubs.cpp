// Stubs standing in until pid namespaces are built.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/types.h>

struct pid;
struct pid_namespace;
struct user_namespace;

extern "C" {

// The initial namespace: the caller goes on with the request.
int reboot_pid_ns(struct pid_namespace *, int) { return 0; }

} // extern "C"
