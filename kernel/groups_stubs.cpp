// Stand-in until the identity system calls are built: group membership is the filesystem
// group id or one of the supplementary groups of the current credentials.
#include <orvex/cred.h>

extern "C" {

bool in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();

	if (grp.val == cred->fsgid.val)
		return true;
	for (int i = 0; i < cred->group_info->ngroups; i++)
		if (cred->group_info->gid[i].val == grp.val)
			return true;
	return false;
}

} // extern "C"
