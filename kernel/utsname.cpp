// UTS namespaces: the system identity that uname reports, with a host and domain name of
// its own per namespace; the calls that read and set them, the kernel sysctl entries that
// show them, and the release that programs asking for a 2.6 kernel are shown.
#define pr_fmt(fmt) "utsname: " fmt
#include <orvex/utsname.h>
#include <orvex/capability.h>
#include <orvex/config.h>
#include <orvex/ctype.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/nsproxy.h>
#include <orvex/personality.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>

extern "C" {

struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = UTS_SYSNAME,
		.nodename = "(none)",
		.release = UTS_RELEASE,
		.version = UTS_VERSION,
		.machine = "x86_64",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = { nullptr, &utsns_operations, PROC_UTS_INIT_INO, REFCOUNT_INIT(2) },
};

DECLARE_RWSEM(uts_sem);

} // extern "C"

namespace {

struct kmem_cache *uts_ns_cache;

struct uts_namespace *to_uts_ns(struct ns_common *ns) { return container_of(ns, struct uts_namespace, ns); }

struct uts_namespace *clone_uts_ns(struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
	struct ucounts *ucounts = inc_ucount(user_ns, current_cred()->euid, UCOUNT_UTS_NAMESPACES);
	if (!ucounts)
		return (struct uts_namespace *)ERR_PTR(-ENOSPC);

	struct uts_namespace *ns = (struct uts_namespace *)kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL);
	int err = -ENOMEM;
	if (!ns)
		goto fail_dec;
	refcount_set(&ns->ns.count, 1);
	ns->ns.stashed = nullptr;
	err = proc_alloc_inum(&ns->ns.inum);
	if (err)
		goto fail_free;
	ns->ucounts = ucounts;
	ns->ns.ops = &utsns_operations;
	{
		rwsem_read_guard guard(&uts_sem);
		memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	}
	ns->user_ns = get_user_ns(user_ns);
	return ns;

fail_free:
	kmem_cache_free(uts_ns_cache, ns);
fail_dec:
	dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
	return (struct uts_namespace *)ERR_PTR(err);
}

struct ns_common *utsns_get(struct task_struct *task)
{
	struct uts_namespace *ns = nullptr;

	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

void utsns_put(struct ns_common *ns) { put_uts_ns(to_uts_ns(ns)); }

int utsns_install(struct nsset *nsset, struct ns_common *new_)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct uts_namespace *ns = to_uts_ns(new_);

	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

struct user_namespace *utsns_owner(struct ns_common *ns) { return to_uts_ns(ns)->user_ns; }

} // namespace

extern "C" {

const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_UTS,
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
	.owner = utsns_owner,
	.get_parent = nullptr,
};

struct uts_namespace *copy_utsname(u64 flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns)
{
	get_uts_ns(old_ns);
	if (!(flags & CLONE_NEW_UTS))
		return old_ns;
	struct uts_namespace *new_ns = clone_uts_ns(user_ns, old_ns);
	put_uts_ns(old_ns);
	return new_ns;
}

void free_uts_ns(struct uts_namespace *ns)
{
	dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->ns.inum);
	kmem_cache_free(uts_ns_cache, ns);
}

struct new_utsname *utsname(void) { return &get_current()->nsproxy->uts_ns->name; }

void __init uts_ns_init(void)
{
	// Only the names may be copied to and from user space directly.
	uts_ns_cache = kmem_cache_create_usercopy("uts_namespace", sizeof(struct uts_namespace), 0,
						  SLAB_PANIC | SLAB_ACCOUNT,
						  __builtin_offsetof(struct uts_namespace, name),
						  sizeof(struct new_utsname), nullptr);
}

} // extern "C"

// ---- The calls ----

namespace {

constexpr unsigned int UNAME26_MINOR = 72;

// For a task that asked for a 2.6 release: the kernel's release with its leading numbers
// (up to the third dot) replaced by "2.6.72", cut to len bytes with the NUL, written over
// the user's release field. 0 or -EFAULT.
int override_release(char *release, size_t len)
{
	if (!(get_current()->personality & UNAME26))
		return 0;
	const char *rest = UTS_RELEASE;
	int ndots = 0;
	for (; *rest; rest++) {
		if (*rest == '.' && ++ndots >= 3)
			break;
		if (!isdigit(*rest) && *rest != '.')
			break;
	}
	char buf[65] = {};
	snprintf(buf, len < sizeof(buf) ? len : sizeof(buf), "2.6.%u%s", UNAME26_MINOR, rest);
	size_t copy = strlen(buf) + 1;
	return copy_to_user(release, buf, copy) ? -EFAULT : 0;
}

// A 32-bit program sees the 32-bit machine name.
void machine_for_personality(char *machine, size_t len)
{
	if (personality_type(get_current()->personality) == PER_32BIT) {
		memset(machine, 0, len);
		memcpy(machine, "i686", 4);
	}
}

// uname and newuname: the leading fields of the caller's names, in the layout U.
template <typename U> long copy_names(U *name)
{
	U tmp;
	{
		rwsem_read_guard guard(&uts_sem);
		memcpy(&tmp, utsname(), sizeof(tmp));
	}
	machine_for_personality(tmp.machine, sizeof(tmp.machine));
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	return override_release(name->release, sizeof(tmp.release));
}

} // namespace

SYSCALL_DEFINE1(newuname, struct new_utsname *, name)
{
	return copy_names(name);
}

SYSCALL_DEFINE1(uname, struct old_utsname *, name)
{
	if (!name)
		return -EFAULT;
	return copy_names(name);
}

SYSCALL_DEFINE1(olduname, struct oldold_utsname *, name)
{
	struct oldold_utsname tmp = {};

	if (!name)
		return -EFAULT;
	{
		rwsem_read_guard guard(&uts_sem);
		const struct new_utsname *u = utsname();
		memcpy(tmp.sysname, u->sysname, 8);
		memcpy(tmp.nodename, u->nodename, 8);
		memcpy(tmp.release, u->release, 8);
		memcpy(tmp.version, u->version, 8);
		memcpy(tmp.machine, u->machine, 8);
	}
	machine_for_personality(tmp.machine, sizeof(tmp.machine));
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	return override_release(name->release, sizeof(tmp.release));
}

SYSCALL_DEFINE2(gethostname, char *, name, int, len)
{
	char tmp[__NEW_UTS_LEN + 1];
	int i;

	if (len < 0)
		return -EINVAL;
	{
		rwsem_read_guard guard(&uts_sem);
		const struct new_utsname *u = utsname();
		i = 1 + (int)strlen(u->nodename);
		if (i > len)
			i = len;
		memcpy(tmp, u->nodename, (size_t)i);
	}
	return copy_to_user(name, tmp, (unsigned long)i) ? -EFAULT : 0;
}

namespace {

// sethostname and setdomainname: len bytes from user space into one field of the caller's
// namespace, the rest of it zeroed.
long set_uts_field(const char *name, int len, size_t offset, enum uts_proc proc)
{
	char tmp[__NEW_UTS_LEN];

	if (!ns_capable(get_current()->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if ((unsigned int)len > __NEW_UTS_LEN)
		return -EINVAL;
	if (copy_from_user(tmp, name, (unsigned long)len))
		return -EFAULT;
	add_device_randomness(tmp, (size_t)len);
	{
		rwsem_write_guard guard(&uts_sem);
		char *field = (char *)utsname() + offset;
		memcpy(field, tmp, (size_t)len);
		memset(field + len, 0, __NEW_UTS_LEN + 1 - (size_t)len);
	}
	uts_proc_notify(proc);
	return 0;
}

} // namespace

SYSCALL_DEFINE2(sethostname, char *, name, int, len)
{
	return set_uts_field(name, len, __builtin_offsetof(struct new_utsname, nodename), UTS_PROC_HOSTNAME);
}

SYSCALL_DEFINE2(setdomainname, char *, name, int, len)
{
	return set_uts_field(name, len, __builtin_offsetof(struct new_utsname, domainname),
			     UTS_PROC_DOMAINNAME);
}

// ---- The kernel sysctl entries ----

namespace {

DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

} // namespace

extern "C" int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer,
				  size_t *lenp, loff_t *ppos);

namespace {

constinit struct ctl_table uts_kern_table[] = {
	{ "arch", init_uts_ns.name.machine, sizeof(init_uts_ns.name.machine), 0444,
	  proc_do_uts_string, nullptr, nullptr, nullptr },
	{ "ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444,
	  proc_do_uts_string, nullptr, nullptr, nullptr },
	{ "osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444,
	  proc_do_uts_string, nullptr, nullptr, nullptr },
	{ "version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444,
	  proc_do_uts_string, nullptr, nullptr, nullptr },
	{ "hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644,
	  proc_do_uts_string, &hostname_poll, nullptr, nullptr },
	{ "domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644,
	  proc_do_uts_string, &domainname_poll, nullptr, nullptr },
};

// The same field of the caller's own namespace as the entry's field of the initial one.
char *get_uts(const struct ctl_table *table)
{
	char *which = (char *)table->data;
	return which - (char *)&init_uts_ns + (char *)get_current()->nsproxy->uts_ns;
}

} // namespace

extern "C" {

int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos)
{
	struct ctl_table uts_table;
	char tmp_data[__NEW_UTS_LEN + 1];
	int r;

	memcpy(&uts_table, table, sizeof(uts_table));
	uts_table.data = tmp_data;
	{
		rwsem_read_guard guard(&uts_sem);
		memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
	}
	r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		add_device_randomness(tmp_data, sizeof(tmp_data));
		{
			rwsem_write_guard guard(&uts_sem);
			memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
		}
		proc_sys_poll_notify(table->poll);
	}
	return r;
}

void uts_proc_notify(enum uts_proc proc)
{
	proc_sys_poll_notify(uts_kern_table[proc].poll);
}

} // extern "C"

extern "C" int __init utsname_sysctl_init(void)
{
	register_sysctl("kernel", uts_kern_table);
	return 0;
}

device_initcall(utsname_sysctl_init);
