// Stubs standing in until network namespaces are built: one initial namespace, never freed,
// which every task's namespace set holds; entering it through setns changes nothing.
#include <orvex/types.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/panic.h>
#include <orvex/proc_ns.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>

// There is one network namespace, never freed, so its references need no count.
struct net {
	struct ns_common ns;
};

extern "C" {

extern const struct proc_ns_operations netns_operations;
struct net init_net = { { nullptr, &netns_operations, 0, REFCOUNT_INIT(1) } };

// The initial namespace's inode number, which its nsfs file and /proc/<pid>/ns/net show.
void net_ns_init(void)
{
	if (proc_alloc_inum(&init_net.ns.inum))
		panic("Could not allocate the initial network namespace's inode number\n");
}
struct net *get_net(struct net *net) { return net; }
void put_net(struct net *) {}

} // extern "C"

namespace {

struct ns_common *netns_get(struct task_struct *) { return &init_net.ns; }
void netns_put(struct ns_common *) {}
struct user_namespace *netns_owner(struct ns_common *) { return &init_user_ns; }

int netns_install(struct nsset *nsset, struct ns_common *)
{
	if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	nsset->nsproxy->net_ns = &init_net;
	return 0;
}

} // namespace

extern "C" const struct proc_ns_operations netns_operations = {
	.name = "net",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_NET,
	.get = netns_get,
	.put = netns_put,
	.install = netns_install,
	.owner = netns_owner,
	.get_parent = nullptr,
};
