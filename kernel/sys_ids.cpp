// The user and group identity calls: the getters, and the setters that prepare a copy of the
// credentials, change the ids by the real/effective/saved rules, let the security modules fix
// the capabilities up, move the per-user records and commit.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/user.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

extern "C" {

int overflowuid = 65534;
int overflowgid = 65534;
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

} // extern "C"

namespace {

// The kinds of id change the security modules are told about.
constexpr int LSM_SETID_ID = 1, LSM_SETID_RE = 2, LSM_SETID_RES = 4, LSM_SETID_FS = 8;

// A new real uid takes its own per-user record.
int set_user(struct cred *new_)
{
	struct user_struct *new_user = alloc_uid(new_->uid);

	if (!new_user)
		return -EAGAIN;
	free_uid(new_->user);
	new_->user = new_user;
	return 0;
}

// The process-limit flag that exec tests follows a change of per-user counts.
void flag_nproc_exceeded(struct cred *new_)
{
	if (new_->ucounts == current_cred()->ucounts)
		return;
	struct task_struct *cur = get_current();
	if (is_rlimit_overlimit(new_->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC)) &&
	    new_->user != &root_user)
		cur->flags |= PF_NPROC_EXCEEDED;
	else
		cur->flags &= ~PF_NPROC_EXCEEDED;
}

// The common tail of the user-id setters: the security check, the counts, the commit.
long commit_uid_change(struct cred *new_, const struct cred *old, int kind)
{
	long retval = security_task_fix_setuid(new_, old, kind);
	if (retval < 0)
		goto error;
	retval = set_cred_ucounts(new_);
	if (retval < 0)
		goto error;
	flag_nproc_exceeded(new_);
	return commit_creds(new_);
error:
	abort_creds(new_);
	return retval;
}

long commit_gid_change(struct cred *new_, const struct cred *old, int kind)
{
	long retval = security_task_fix_setgid(new_, old, kind);
	if (retval < 0) {
		abort_creds(new_);
		return retval;
	}
	return commit_creds(new_);
}

bool uid_in3(kuid_t id, const struct cred *c)
{
	return uid_eq(id, c->uid) || uid_eq(id, c->euid) || uid_eq(id, c->suid);
}

bool gid_in3(kgid_t id, const struct cred *c)
{
	return gid_eq(id, c->gid) || gid_eq(id, c->egid) || gid_eq(id, c->sgid);
}

} // namespace

extern "C" {

long __sys_setuid(uid_t uid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old = current_cred();
	kuid_t kuid = make_kuid(ns, uid);

	if (!uid_valid(kuid))
		return -EINVAL;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	long retval = -EPERM;
	if (ns_capable_setid(old->user_ns, CAP_SETUID)) {
		new_->suid = new_->uid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			retval = set_user(new_);
			if (retval < 0)
				goto error;
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, new_->suid)) {
		goto error;
	}
	new_->fsuid = new_->euid = kuid;
	return commit_uid_change(new_, old, LSM_SETID_ID);
error:
	abort_creds(new_);
	return retval;
}

long __sys_setreuid(uid_t ruid, uid_t euid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old = current_cred();
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);

	if (ruid != (uid_t)-1 && !uid_valid(kruid))
		return -EINVAL;
	if (euid != (uid_t)-1 && !uid_valid(keuid))
		return -EINVAL;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	long retval = -EPERM;
	if (ruid != (uid_t)-1) {
		new_->uid = kruid;
		if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) &&
		    !ns_capable_setid(old->user_ns, CAP_SETUID))
			goto error;
	}
	if (euid != (uid_t)-1) {
		new_->euid = keuid;
		if (!uid_in3(keuid, old) && !ns_capable_setid(old->user_ns, CAP_SETUID))
			goto error;
	}
	if (!uid_eq(new_->uid, old->uid)) {
		retval = set_user(new_);
		if (retval < 0)
			goto error;
	}
	if (ruid != (uid_t)-1 || (euid != (uid_t)-1 && !uid_eq(keuid, old->uid)))
		new_->suid = new_->euid;
	new_->fsuid = new_->euid;
	return commit_uid_change(new_, old, LSM_SETID_RE);
error:
	abort_creds(new_);
	return retval;
}

long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old = current_cred();
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
	bool ruid_new, euid_new, suid_new;

	if (ruid != (uid_t)-1 && !uid_valid(kruid))
		return -EINVAL;
	if (euid != (uid_t)-1 && !uid_valid(keuid))
		return -EINVAL;
	if (suid != (uid_t)-1 && !uid_valid(ksuid))
		return -EINVAL;

	ruid_new = ruid != (uid_t)-1 && !uid_eq(kruid, old->uid);
	euid_new = euid != (uid_t)-1 && !(uid_eq(keuid, old->euid) && uid_eq(keuid, old->fsuid));
	suid_new = suid != (uid_t)-1 && !uid_eq(ksuid, old->suid);
	// Nothing would change: no new credentials at all.
	if (!ruid_new && !euid_new && !suid_new)
		return 0;

	ruid_new = ruid_new && !uid_in3(kruid, old);
	euid_new = euid_new && !uid_in3(keuid, old);
	suid_new = suid_new && !uid_in3(ksuid, old);
	if ((ruid_new || euid_new || suid_new) && !ns_capable_setid(old->user_ns, CAP_SETUID))
		return -EPERM;

	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	if (ruid != (uid_t)-1) {
		new_->uid = kruid;
		if (!uid_eq(kruid, old->uid)) {
			long retval = set_user(new_);
			if (retval < 0) {
				abort_creds(new_);
				return retval;
			}
		}
	}
	if (euid != (uid_t)-1)
		new_->euid = keuid;
	if (suid != (uid_t)-1)
		new_->suid = ksuid;
	new_->fsuid = new_->euid;
	return commit_uid_change(new_, old, LSM_SETID_RES);
}

long __sys_setfsuid(uid_t uid)
{
	const struct cred *old = current_cred();
	uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	kuid_t kuid = make_kuid(old->user_ns, uid);

	if (!uid_valid(kuid))
		return old_fsuid;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return old_fsuid;
	if (uid_in3(kuid, old) || uid_eq(kuid, old->fsuid) ||
	    ns_capable_setid(old->user_ns, CAP_SETUID)) {
		if (!uid_eq(kuid, old->fsuid)) {
			new_->fsuid = kuid;
			if (security_task_fix_setuid(new_, old, LSM_SETID_FS) == 0) {
				commit_creds(new_);
				return old_fsuid;
			}
		}
	}
	abort_creds(new_);
	return old_fsuid;
}

long __sys_setgid(gid_t gid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old = current_cred();
	kgid_t kgid = make_kgid(ns, gid);

	if (!gid_valid(kgid))
		return -EINVAL;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	if (ns_capable_setid(old->user_ns, CAP_SETGID)) {
		new_->gid = new_->egid = new_->sgid = new_->fsgid = kgid;
	} else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
		new_->egid = new_->fsgid = kgid;
	} else {
		abort_creds(new_);
		return -EPERM;
	}
	return commit_gid_change(new_, old, LSM_SETID_ID);
}

long __sys_setregid(gid_t rgid, gid_t egid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old = current_cred();
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);

	if (rgid != (gid_t)-1 && !gid_valid(krgid))
		return -EINVAL;
	if (egid != (gid_t)-1 && !gid_valid(kegid))
		return -EINVAL;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	if (rgid != (gid_t)-1) {
		if (gid_eq(old->gid, krgid) || gid_eq(old->egid, krgid) ||
		    ns_capable_setid(old->user_ns, CAP_SETGID))
			new_->gid = krgid;
		else
			goto error;
	}
	if (egid != (gid_t)-1) {
		if (gid_in3(kegid, old) || ns_capable_setid(old->user_ns, CAP_SETGID))
			new_->egid = kegid;
		else
			goto error;
	}
	if (rgid != (gid_t)-1 || (egid != (gid_t)-1 && !gid_eq(kegid, old->gid)))
		new_->sgid = new_->egid;
	new_->fsgid = new_->egid;
	return commit_gid_change(new_, old, LSM_SETID_RE);
error:
	abort_creds(new_);
	return -EPERM;
}

long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old = current_cred();
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
	bool rgid_new, egid_new, sgid_new;

	if (rgid != (gid_t)-1 && !gid_valid(krgid))
		return -EINVAL;
	if (egid != (gid_t)-1 && !gid_valid(kegid))
		return -EINVAL;
	if (sgid != (gid_t)-1 && !gid_valid(ksgid))
		return -EINVAL;

	rgid_new = rgid != (gid_t)-1 && !gid_eq(krgid, old->gid);
	egid_new = egid != (gid_t)-1 && !(gid_eq(kegid, old->egid) && gid_eq(kegid, old->fsgid));
	sgid_new = sgid != (gid_t)-1 && !gid_eq(ksgid, old->sgid);
	if (!rgid_new && !egid_new && !sgid_new)
		return 0;

	rgid_new = rgid_new && !gid_in3(krgid, old);
	egid_new = egid_new && !gid_in3(kegid, old);
	sgid_new = sgid_new && !gid_in3(ksgid, old);
	if ((rgid_new || egid_new || sgid_new) && !ns_capable_setid(old->user_ns, CAP_SETGID))
		return -EPERM;

	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	if (rgid != (gid_t)-1)
		new_->gid = krgid;
	if (egid != (gid_t)-1)
		new_->egid = kegid;
	if (sgid != (gid_t)-1)
		new_->sgid = ksgid;
	new_->fsgid = new_->egid;
	return commit_gid_change(new_, old, LSM_SETID_RES);
}

long __sys_setfsgid(gid_t gid)
{
	const struct cred *old = current_cred();
	gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	kgid_t kgid = make_kgid(old->user_ns, gid);

	if (!gid_valid(kgid))
		return old_fsgid;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return old_fsgid;
	if (gid_in3(kgid, old) || gid_eq(kgid, old->fsgid) ||
	    ns_capable_setid(old->user_ns, CAP_SETGID)) {
		if (!gid_eq(kgid, old->fsgid)) {
			new_->fsgid = kgid;
			if (security_task_fix_setgid(new_, old, LSM_SETID_FS) == 0) {
				commit_creds(new_);
				return old_fsgid;
			}
		}
	}
	abort_creds(new_);
	return old_fsgid;
}

} // extern "C"

SYSCALL_DEFINE0(getuid) { return from_kuid_munged(current_user_ns(), current_cred()->uid); }
SYSCALL_DEFINE0(geteuid) { return from_kuid_munged(current_user_ns(), current_cred()->euid); }
SYSCALL_DEFINE0(getgid) { return from_kgid_munged(current_user_ns(), current_cred()->gid); }
SYSCALL_DEFINE0(getegid) { return from_kgid_munged(current_user_ns(), current_cred()->egid); }

SYSCALL_DEFINE1(setuid, uid_t, uid) { return __sys_setuid(uid); }
SYSCALL_DEFINE2(setreuid, uid_t, ruid, uid_t, euid) { return __sys_setreuid(ruid, euid); }
SYSCALL_DEFINE3(setresuid, uid_t, ruid, uid_t, euid, uid_t, suid) { return __sys_setresuid(ruid, euid, suid); }
SYSCALL_DEFINE1(setfsuid, uid_t, uid) { return __sys_setfsuid(uid); }
SYSCALL_DEFINE1(setgid, gid_t, gid) { return __sys_setgid(gid); }
SYSCALL_DEFINE2(setregid, gid_t, rgid, gid_t, egid) { return __sys_setregid(rgid, egid); }
SYSCALL_DEFINE3(setresgid, gid_t, rgid, gid_t, egid, gid_t, sgid) { return __sys_setresgid(rgid, egid, sgid); }
SYSCALL_DEFINE1(setfsgid, gid_t, gid) { return __sys_setfsgid(gid); }

SYSCALL_DEFINE3(getresuid, uid_t *, ruidp, uid_t *, euidp, uid_t *, suidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;
	uid_t ruid = from_kuid_munged(ns, cred->uid), euid = from_kuid_munged(ns, cred->euid),
	      suid = from_kuid_munged(ns, cred->suid);

	if (put_user(ruid, ruidp) || put_user(euid, euidp) || put_user(suid, suidp))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE3(getresgid, gid_t *, rgidp, gid_t *, egidp, gid_t *, sgidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;
	gid_t rgid = from_kgid_munged(ns, cred->gid), egid = from_kgid_munged(ns, cred->egid),
	      sgid = from_kgid_munged(ns, cred->sgid);

	if (put_user(rgid, rgidp) || put_user(egid, egidp) || put_user(sgid, sgidp))
		return -EFAULT;
	return 0;
}
