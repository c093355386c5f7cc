// Supplementary groups: the sorted group list of a credential, its allocation and search,
// getgroups and setgroups, and the membership tests of permission checks.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

// The largest supplementary group list.
constexpr unsigned int NGROUPS_MAX = 65536;

namespace {

int gid_cmp(const void *a, const void *b)
{
	u32 x = ((const kgid_t *)a)->val, y = ((const kgid_t *)b)->val;
	return x > y ? 1 : (x < y ? -1 : 0);
}

int groups_to_user(gid_t *grouplist, const struct group_info *group_info)
{
	struct user_namespace *user_ns = current_user_ns();

	for (int i = 0; i < group_info->ngroups; i++) {
		gid_t gid = from_kgid_munged(user_ns, group_info->gid[i]);
		if (put_user(gid, grouplist + i))
			return -EFAULT;
	}
	return 0;
}

int groups_from_user(struct group_info *group_info, const gid_t *grouplist)
{
	struct user_namespace *user_ns = current_user_ns();

	for (int i = 0; i < group_info->ngroups; i++) {
		gid_t gid;
		if (get_user(gid, grouplist + i))
			return -EFAULT;
		kgid_t kgid = make_kgid(user_ns, gid);
		if (!gid_valid(kgid))
			return -EINVAL;
		group_info->gid[i] = kgid;
	}
	return 0;
}

} // namespace

extern "C" {

struct group_info *groups_alloc(int gidsetsize)
{
	struct group_info *gi = (struct group_info *)kvmalloc(
		sizeof(struct group_info) + sizeof(kgid_t) * (size_t)gidsetsize, GFP_KERNEL_ACCOUNT);
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(struct group_info *group_info) { kvfree(group_info); }

void groups_sort(struct group_info *group_info)
{
	sort(group_info->gid, (size_t)group_info->ngroups, sizeof(*group_info->gid), gid_cmp, nullptr);
}

int groups_search(const struct group_info *group_info, kgid_t grp)
{
	if (!group_info)
		return 0;
	unsigned int left = 0, right = (unsigned int)group_info->ngroups;
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		if (grp.val > group_info->gid[mid].val)
			left = mid + 1;
		else if (grp.val < group_info->gid[mid].val)
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(struct cred *new_, struct group_info *group_info)
{
	put_group_info(new_->group_info);
	get_group_info(group_info);
	new_->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
	const struct cred *old = current_cred();
	struct cred *new_ = prepare_creds();

	if (!new_)
		return -ENOMEM;
	set_groups(new_, group_info);
	int retval = security_task_fix_setgroups(new_, old);
	if (retval < 0) {
		abort_creds(new_);
		return retval;
	}
	return commit_creds(new_);
}

bool may_setgroups(void)
{
	struct user_namespace *user_ns = current_user_ns();

	return ns_capable_setid(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

bool in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();

	if (gid_eq(grp, cred->fsgid))
		return true;
	return groups_search(cred->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();

	if (gid_eq(grp, cred->egid))
		return true;
	return groups_search(cred->group_info, grp);
}

} // extern "C"

SYSCALL_DEFINE2(getgroups, int, gidsetsize, gid_t *, grouplist)
{
	const struct cred *cred = current_cred();
	int i;

	if (gidsetsize < 0)
		return -EINVAL;
	i = cred->group_info->ngroups;
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		if (groups_to_user(grouplist, cred->group_info))
			return -EFAULT;
	}
	return i;
}

SYSCALL_DEFINE2(setgroups, int, gidsetsize, const gid_t *, grouplist)
{
	struct group_info *group_info;
	int retval;

	if (!may_setgroups())
		return -EPERM;
	if ((unsigned)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	group_info = groups_alloc(gidsetsize);
	if (!group_info)
		return -ENOMEM;
	retval = groups_from_user(group_info, grouplist);
	if (retval) {
		put_group_info(group_info);
		return retval;
	}
	groups_sort(group_info);
	retval = set_current_groups(group_info);
	put_group_info(group_info);
	return retval;
}
