// The per-network-namespace tree behind /proc/net: an anchor entry that is never registered,
// with its "stat" directory, for the initial namespace (the only one until the network
// namespace code can run per-namespace set-up).
#include "internal.h"
#include <orvex/net_namespace.h>
#include <orvex/user_namespace.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// The anchor is reached through /proc/<pid>/net, which brings its own operations; these only
// mark it as a directory that takes entries.
constexpr struct inode_operations proc_net_anchor_iops = {};

struct proc_dir_entry *init_net_proc_net;
struct proc_dir_entry *init_net_proc_net_stat;

// Fills the anchor of a namespace; its parent pointer names the root, its data the namespace.
int proc_net_ns_init(struct net *net)
{
	struct proc_dir_entry *netd, *net_statd;

	netd = (struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
	if (!netd)
		return -ENOMEM;
	netd->subdir = RB_ROOT;
	netd->data = net;
	netd->nlink = 2;
	netd->namelen = 3;
	netd->parent = &proc_root;
	netd->name = netd->inline_name;
	memcpy(netd->name, "net", 4);
	netd->uid = KUIDT_INIT(0);
	netd->gid = KGIDT_INIT(0);
	netd->mode = S_IFDIR | S_IRUGO_XUGO;
	netd->proc_dops = &proc_net_dentry_ops;
	netd->proc_iops = &proc_net_anchor_iops;
	refcount_set(&netd->refcnt, 1);
	spin_lock_init(&netd->pde_unload_lock);
	INIT_LIST_HEAD(&netd->pde_openers);

	net_statd = _proc_mkdir("stat", 0, netd, net, true);
	if (!net_statd) {
		pde_free(netd);
		return -EEXIST;
	}
	init_net_proc_net = netd;
	init_net_proc_net_stat = net_statd;
	return 0;
}

} // namespace

extern "C" int proc_net_init(void)
{
	proc_symlink("net", nullptr, "self/net");
	return proc_net_ns_init(&init_net);
}
