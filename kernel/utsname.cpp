// The initial system identity.
#include <orvex/utsname.h>
#include <orvex/config.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>

struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = UTS_SYSNAME,
		.nodename = "(none)",
		.release = UTS_RELEASE,
		.version = UTS_VERSION,
		.machine = "x86_64",
		.domainname = "(none)",
	},
	.ns = { nullptr, &utsns_operations, PROC_UTS_INIT_INO, REFCOUNT_INIT(2) },
};

namespace {

// There is one UTS namespace, owned by the initial user namespace, and it is never freed.
struct ns_common *utsns_get(struct task_struct *) { return &init_uts_ns.ns; }
void utsns_put(struct ns_common *) {}
struct user_namespace *utsns_owner(struct ns_common *) { return &init_user_ns; }

} // namespace

extern "C" const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_UTS,
	.get = utsns_get,
	.put = utsns_put,
	.install = nullptr,
	.owner = utsns_owner,
	.get_parent = nullptr,
};
