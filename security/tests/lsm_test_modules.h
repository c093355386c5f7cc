// Three security modules of the test image, ordered last: inert (every handler gives its
// hook's default and records nothing) until a case arms them.
#pragma once
#include <orvex/lsm_hooks.h>

enum lsm_test_hook {
	LT_SYSLOG,
	LT_SECID_TO_SECCTX,
	LT_GETPEERSEC_STREAM,
	LT_SECMARK_INC,
	LT_TASK_PRCTL,
	LT_PARSE_PARAM,
	LT_GETPROCATTR,
	LT_GETSECID_SUBJ,
	LT_TASK_ALLOC,
	LT_TASK_FREE,
	LT_INODE_FREE_RCU,
	LT_MMAP_ADDR,
	LT_MMAP_FILE,
	LT_INODE_RENAME,
	LT_SB_ALLOC,
	LT_SB_FREE,
	LT_NR_HOOKS
};

constexpr int LSM_TEST_MODULES = 3;

struct lsm_test_module {
	int rc[LT_NR_HOOKS];    // what each handler answers while armed
	int calls[LT_NR_HOOKS]; // calls while armed
	u32 secid;              // what current_getsecid_subj stores, 0: leaves it alone
	void *last_blob;        // the blob part or blob the last blob handler saw
	int live_tasks;         // task parts marked by task_alloc and not yet freed
	unsigned long reqprot, prot; // what the last mmap_file call was given
	struct inode *rename_dirs[4]; // (old, new) directory of each inode_rename call, in order
};

struct lsm_test_state {
	bool armed;
	bool fail_blob_alloc; // the next blob allocations fail
	struct lsm_test_module mod[LSM_TEST_MODULES];
	int order[32]; // modules called while armed, in call order
	int ncalls;
};

extern struct lsm_test_state lsm_test;
extern const struct lsm_id lsm_test_ids[LSM_TEST_MODULES];
extern struct lsm_blob_sizes lsm_test_blobs[LSM_TEST_MODULES];

// Sets every answer to its hook's default, clears the records and arms the modules.
void lsm_test_arm(void);
void lsm_test_disarm(void);

// Armed for one scope.
struct lsm_test_armed {
	lsm_test_armed() { lsm_test_arm(); }
	~lsm_test_armed() { lsm_test_disarm(); }
	lsm_test_armed(const lsm_test_armed &) = delete;
	lsm_test_armed &operator=(const lsm_test_armed &) = delete;
};
