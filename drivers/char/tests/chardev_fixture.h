// Helpers for the character-device suites: running a body without any capability, and
// opening a node by path with the error as a number.
#pragma once
#include "testing/ktest/ktest.h"
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/file.h>

namespace chardev_fixture {

// Runs fn with no capability in effect; false when the credentials could not be made.
template <typename F> inline bool unprivileged(F fn)
{
	struct cred *c = prepare_creds();
	if (!c)
		return false;
	c->cap_effective.val = 0;
	const struct cred *old = override_creds(c);
	fn();
	revert_creds(old);
	put_cred(c);
	return true;
}

// The open file, or nullptr with *err set.
inline struct file *open_node(const char *path, int flags, long *err)
{
	struct file *f = filp_open(path, flags, 0);
	if (IS_ERR(f)) {
		*err = PTR_ERR(f);
		return nullptr;
	}
	*err = 0;
	return f;
}

} // namespace chardev_fixture
