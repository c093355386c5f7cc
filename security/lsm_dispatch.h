// Dispatch over the hook table's rows, shared by the framework's wrappers. Each plain
// dispatch is six flag tests in a row, each followed by a call through the slot's handler
// pointer; the own-rule wrappers walk the slots of their row instead.
#pragma once
#include <orvex/lsm_hooks.h>
#include <orvex/path.h>

// Decision dispatch: the first result other than DEFAULT, else DEFAULT.
#define LSM_SLOT_INT(NAME, DEFAULT, N, ARGS)                                         \
	if (unlikely(static_calls_table.NAME[N].active > 0)) {                        \
		__rc = static_calls_table.NAME[N].trampoline.NAME ARGS;                 \
		if (__rc != (DEFAULT))                                                 \
			break;                                                         \
	}
#define call_int_hook(NAME, DEFAULT, ARGS)                                            \
	({                                                                            \
		int __rc = (DEFAULT);                                                 \
		do {                                                                  \
			LSM_SLOT_INT(NAME, DEFAULT, 0, ARGS)                          \
			LSM_SLOT_INT(NAME, DEFAULT, 1, ARGS)                          \
			LSM_SLOT_INT(NAME, DEFAULT, 2, ARGS)                          \
			LSM_SLOT_INT(NAME, DEFAULT, 3, ARGS)                          \
			LSM_SLOT_INT(NAME, DEFAULT, 4, ARGS)                          \
			LSM_SLOT_INT(NAME, DEFAULT, 5, ARGS)                          \
		} while (0);                                                          \
		__rc;                                                                 \
	})
static_assert(MAX_LSM_COUNT == 6, "the dispatch macros test six slots");

// Broadcast dispatch: every enabled slot in order.
#define LSM_SLOT_VOID(NAME, N, ARGS)                                                  \
	if (unlikely(static_calls_table.NAME[N].active > 0))                          \
		static_calls_table.NAME[N].trampoline.NAME ARGS;
#define call_void_hook(NAME, ARGS)                                                    \
	do {                                                                          \
		LSM_SLOT_VOID(NAME, 0, ARGS)                                          \
		LSM_SLOT_VOID(NAME, 1, ARGS)                                          \
		LSM_SLOT_VOID(NAME, 2, ARGS)                                          \
		LSM_SLOT_VOID(NAME, 3, ARGS)                                          \
		LSM_SLOT_VOID(NAME, 4, ARGS)                                          \
		LSM_SLOT_VOID(NAME, 5, ARGS)                                          \
	} while (0)

// The enabled slots of a hook's row, in module order, for the own-rule wrappers.
#define lsm_for_each_hook(scall, NAME)                                                \
	for (struct lsm_static_call *scall = static_calls_table.NAME;                 \
	     scall < static_calls_table.NAME + MAX_LSM_COUNT; scall++)                \
		if (scall->active > 0)

__BEGIN_DECLS
// VFS services.
bool IS_PRIVATE(const struct inode *inode);
struct inode *d_backing_inode(const struct dentry *dentry);
__END_DECLS

// The private-inode short-cut: filesystem-internal inodes skip the hooks. A negative dentry
// (no inode) or a missing inode is not private.
static inline bool lsm_inode_private(const struct inode *inode)
{
	return inode && IS_PRIVATE(inode);
}
static inline bool lsm_dentry_private(const struct dentry *dentry)
{
	return dentry && lsm_inode_private(d_backing_inode(dentry));
}

#define PRIV_NONE false
#define PRIV_INODE(inode) lsm_inode_private(inode)
#define PRIV_DENTRY(dentry) lsm_dentry_private(dentry)
#define PRIV_PATH(path) lsm_dentry_private((path)->dentry)
#define PRIV_DENTRIES(a, b) (lsm_dentry_private(a) || lsm_dentry_private(b))
