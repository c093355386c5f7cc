// The test image's security modules: registered at boot like any module, placed after the
// built-in ones. Module 0 implements every test hook, module 1 all but the stream peer
// label, the mapping address and the superblock hooks, module 2 neither the deferred inode
// free, the mapping hooks, rename nor the superblock hooks, so that some rows skip a module
// while their slots stay a prefix.
#include "security/tests/lsm_test_modules.h"
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/string.h>

struct lsm_test_state lsm_test;

const struct lsm_id lsm_test_ids[LSM_TEST_MODULES] = {
	{ "lsmtest_a", 900 },
	{ "lsmtest_b", 901 },
	{ "lsmtest_c", 902 },
};

// Requests rewritten into offsets at boot.
struct lsm_blob_sizes lsm_test_blobs[LSM_TEST_MODULES] = {
	{ .lbs_file = 8, .lbs_inode = 8, .lbs_task = 4 },
	{ .lbs_inode = 4, .lbs_task = 12 },
	{ .lbs_task = 8 },
};

// In the order of lsm_test_hook.
static const int defaults[LT_NR_HOOKS] = {
	0,            // syslog
	-EOPNOTSUPP,  // secid_to_secctx
	-ENOPROTOOPT, // socket_getpeersec_stream
	0,            // secmark_refcount_inc
	-ENOSYS,      // task_prctl
	-ENOPARAM,    // fs_context_parse_param
	0,            // getprocattr
	0,            // current_getsecid_subj
	0,            // task_alloc
	0,            // task_free
	0,            // inode_free_security_rcu
	0,            // mmap_addr
	0,            // mmap_file
	0,            // inode_rename
	0,            // sb_alloc_security
	0,            // sb_free_security
};
static_assert(LT_NR_HOOKS == 16);

void lsm_test_arm(void)
{
	memset(&lsm_test, 0, sizeof(lsm_test));
	for (auto &m : lsm_test.mod)
		memcpy(m.rc, defaults, sizeof(defaults));
	lsm_test.armed = true;
}

void lsm_test_disarm(void)
{
	lsm_test.armed = false;
	lsm_test.fail_blob_alloc = false;
}

// The failure-injection point of the blob allocator.
bool lsm_blob_alloc_fail_injected(void)
{
	return lsm_test.fail_blob_alloc;
}

namespace {

// Records the call and gives the answer, or the default while disarmed.
template <int M> int answer(lsm_test_hook h)
{
	if (!lsm_test.armed)
		return defaults[h];
	lsm_test.mod[M].calls[h]++;
	if (lsm_test.ncalls < (int)ARRAY_SIZE(lsm_test.order))
		lsm_test.order[lsm_test.ncalls++] = M;
	return lsm_test.mod[M].rc[h];
}

template <int M> char *task_part(struct task_struct *task)
{
	return (char *)task->security + lsm_test_blobs[M].lbs_task;
}

template <int M> int t_syslog(int) { return answer<M>(LT_SYSLOG); }
template <int M> int t_secid_to_secctx(u32, char **, u32 *) { return answer<M>(LT_SECID_TO_SECCTX); }
template <int M> int t_getpeersec_stream(struct socket *, char *, int *, unsigned int)
{
	return answer<M>(LT_GETPEERSEC_STREAM);
}
template <int M> void t_secmark_inc(void) { answer<M>(LT_SECMARK_INC); }
template <int M> int t_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return answer<M>(LT_TASK_PRCTL);
}
template <int M> int t_parse_param(struct fs_context *, struct fs_parameter *)
{
	return answer<M>(LT_PARSE_PARAM);
}
template <int M> int t_getprocattr(struct task_struct *, const char *, char **)
{
	return answer<M>(LT_GETPROCATTR);
}
template <int M> void t_getsecid_subj(u32 *secid)
{
	answer<M>(LT_GETSECID_SUBJ);
	if (lsm_test.armed && lsm_test.mod[M].secid)
		*secid = lsm_test.mod[M].secid;
}
// A task part is marked while its module holds state for it.
template <int M> int t_task_alloc(struct task_struct *task, unsigned long)
{
	int rc = answer<M>(LT_TASK_ALLOC);
	if (!lsm_test.armed)
		return rc;
	lsm_test.mod[M].last_blob = task_part<M>(task);
	if (rc == 0) {
		*task_part<M>(task) = 1;
		lsm_test.mod[M].live_tasks++;
	}
	return rc;
}
template <int M> void t_task_free(struct task_struct *task)
{
	answer<M>(LT_TASK_FREE);
	if (!lsm_test.armed || !task->security)
		return;
	if (*task_part<M>(task) == 1) {
		*task_part<M>(task) = 0;
		lsm_test.mod[M].live_tasks--;
	}
}
template <int M> void t_inode_free_rcu(void *inode_security)
{
	answer<M>(LT_INODE_FREE_RCU);
	if (lsm_test.armed)
		lsm_test.mod[M].last_blob = inode_security;
}
template <int M> int t_mmap_addr(unsigned long) { return answer<M>(LT_MMAP_ADDR); }
template <int M> int t_mmap_file(struct file *, unsigned long reqprot, unsigned long prot,
				 unsigned long)
{
	if (lsm_test.armed) {
		lsm_test.mod[M].reqprot = reqprot;
		lsm_test.mod[M].prot = prot;
	}
	return answer<M>(LT_MMAP_FILE);
}
// The objects are only compared, never used.
template <int M> int t_inode_rename(struct inode *old_dir, struct dentry *, struct inode *new_dir,
				    struct dentry *)
{
	int n = lsm_test.armed ? lsm_test.mod[M].calls[LT_INODE_RENAME] : 2;
	if (n < 2) {
		lsm_test.mod[M].rename_dirs[2 * n] = old_dir;
		lsm_test.mod[M].rename_dirs[2 * n + 1] = new_dir;
	}
	return answer<M>(LT_INODE_RENAME);
}

template <int M> int t_sb_alloc(struct super_block *) { return answer<M>(LT_SB_ALLOC); }
template <int M> void t_sb_free(struct super_block *) { answer<M>(LT_SB_FREE); }

#define TEST_HOOKS_COMMON(M)                                                             \
	LSM_HOOK_INIT(syslog, t_syslog<M>), LSM_HOOK_INIT(secid_to_secctx, t_secid_to_secctx<M>), \
		LSM_HOOK_INIT(secmark_refcount_inc, t_secmark_inc<M>),                  \
		LSM_HOOK_INIT(task_prctl, t_task_prctl<M>),                             \
		LSM_HOOK_INIT(fs_context_parse_param, t_parse_param<M>),                \
		LSM_HOOK_INIT(getprocattr, t_getprocattr<M>),                           \
		LSM_HOOK_INIT(current_getsecid_subj, t_getsecid_subj<M>),               \
		LSM_HOOK_INIT(task_alloc, t_task_alloc<M>), LSM_HOOK_INIT(task_free, t_task_free<M>)

struct security_hook_list hooks_a[] = {
	TEST_HOOKS_COMMON(0),
	LSM_HOOK_INIT(socket_getpeersec_stream, t_getpeersec_stream<0>),
	LSM_HOOK_INIT(inode_free_security_rcu, t_inode_free_rcu<0>),
	LSM_HOOK_INIT(mmap_addr, t_mmap_addr<0>),
	LSM_HOOK_INIT(mmap_file, t_mmap_file<0>),
	LSM_HOOK_INIT(inode_rename, t_inode_rename<0>),
	LSM_HOOK_INIT(sb_alloc_security, t_sb_alloc<0>),
	LSM_HOOK_INIT(sb_free_security, t_sb_free<0>),
};
struct security_hook_list hooks_b[] = {
	TEST_HOOKS_COMMON(1),
	LSM_HOOK_INIT(inode_free_security_rcu, t_inode_free_rcu<1>),
	LSM_HOOK_INIT(mmap_file, t_mmap_file<1>),
	LSM_HOOK_INIT(inode_rename, t_inode_rename<1>),
};
struct security_hook_list hooks_c[] = {
	TEST_HOOKS_COMMON(2),
	LSM_HOOK_INIT(socket_getpeersec_stream, t_getpeersec_stream<2>),
};

int init_a(void)
{
	security_add_hooks(hooks_a, ARRAY_SIZE(hooks_a), &lsm_test_ids[0]);
	return 0;
}
int init_b(void)
{
	security_add_hooks(hooks_b, ARRAY_SIZE(hooks_b), &lsm_test_ids[1]);
	return 0;
}
int init_c(void)
{
	security_add_hooks(hooks_c, ARRAY_SIZE(hooks_c), &lsm_test_ids[2]);
	return 0;
}

} // namespace

DEFINE_LSM(lsmtest_a, 91) = { "lsmtest_a", LSM_ORDER_LAST, 0, nullptr, init_a, &lsm_test_blobs[0] };
DEFINE_LSM(lsmtest_b, 92) = { "lsmtest_b", LSM_ORDER_LAST, 0, nullptr, init_b, &lsm_test_blobs[1] };
DEFINE_LSM(lsmtest_c, 93) = { "lsmtest_c", LSM_ORDER_LAST, 0, nullptr, init_c, &lsm_test_blobs[2] };
