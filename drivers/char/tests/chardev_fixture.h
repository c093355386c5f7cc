// Helpers for the character-device suites: running a body without any capability, and
// opening a node by path with the error as a number.
#pragma once
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/tests/user_pages.h"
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

// A few user pages at the start of the test slot, with one page left out as a hole;
// reached by the kernel through their own kernel views.
struct user_area {
	user_pages up;
	bool create(unsigned int n, unsigned int hole)
	{
		if (!up.create(user_pages::SLOT_BASE))
			return false;
		for (unsigned int k = 0; k < n; k++)
			if (k != hole && !up.map(user_pages::SLOT_BASE + k * PAGE_SIZE))
				return false;
		// The test may move to another processor, whose TLB may still hold an earlier
		// test's pages at these addresses.
		flush_tlb_all();
		return true;
	}
	~user_area()
	{
		up.destroy();
		flush_tlb_all();
	}
	void *uaddr(unsigned long off) const { return (void *)(user_pages::SLOT_BASE + off); }
	u8 *kaddr(unsigned long off) const { return (u8 *)up.kernel_view(user_pages::SLOT_BASE + off); }
};

} // namespace chardev_fixture
