// Security blobs with the test image's modules: their parts at the offsets laid out at boot,
// the task blob's allocation and release around the task hooks, an allocation failure, a
// refusing module, and the deferred free of an inode blob.
#include "testing/ktest/ktest.h"
#include "security/tests/lsm_test_modules.h"
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(lsm_blobs, KTEST_LATE);

namespace {

bool all_zero(const void *p, size_t n)
{
	const u8 *b = (const u8 *)p;
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

} // namespace

// Module parts start on 8-byte boundaries after the earlier modules' parts; inode parts
// start after the 16 bytes of the deferred-free head. The image has no other module, so the
// test modules' parts are the whole blobs.
KTEST(lsm_blobs, offsets_from_boot)
{
	static const struct {
		const char *kind;
		const int lsm_blob_sizes::*field;
		int offsets[LSM_TEST_MODULES]; // -1: no part
		int total;
	} cases[] = {
		{ "task", &lsm_blob_sizes::lbs_task, { 0, 8, 24 }, 32 },
		{ "inode", &lsm_blob_sizes::lbs_inode, { 16, 24, -1 }, 28 },
		{ "file", &lsm_blob_sizes::lbs_file, { 0, -1, -1 }, 8 },
		{ "cred", &lsm_blob_sizes::lbs_cred, { -1, -1, -1 }, 0 },
	};
	for (const auto &c : cases) {
		for (int m = 0; m < LSM_TEST_MODULES; m++) {
			int got = lsm_test_blobs[m].*c.field;
			if (c.offsets[m] >= 0 && got != c.offsets[m])
				ktest_fail(t, __FILE__, __LINE__, "%s: module %d at %d, expected %d",
					   c.kind, m, got, c.offsets[m]);
			if (c.offsets[m] >= 0 && got % 8)
				ktest_fail(t, __FILE__, __LINE__, "%s: module %d at %d", c.kind, m, got);
		}
		if (blob_sizes.*c.field != c.total)
			ktest_fail(t, __FILE__, __LINE__, "%s total %d, expected %d", c.kind,
				   blob_sizes.*c.field, c.total);
	}
	// The two caches exist because their totals are not 0.
	KTEST_ASSERT_TRUE(t, lsm_file_cache && lsm_inode_cache);
	KTEST_EXPECT_GE(t, kmem_cache_size(lsm_file_cache), 8u);
	KTEST_EXPECT_GE(t, kmem_cache_size(lsm_inode_cache), 28u);
	// The boot task got its blob at start-up.
	KTEST_EXPECT_TRUE(t, init_task.security != nullptr);
}

KTEST(lsm_blobs, task_alloc_and_free)
{
	lsm_test_armed armed;
	struct task_struct task = {};

	KTEST_ASSERT_EQ(t, security_task_alloc(&task, 0), 0);
	KTEST_ASSERT_TRUE(t, task.security != nullptr);
	for (int m = 0; m < LSM_TEST_MODULES; m++) {
		KTEST_EXPECT_EQ(t, lsm_test.mod[m].calls[LT_TASK_ALLOC], 1);
		// Each handler found its part at its offset in this task's blob.
		KTEST_EXPECT_TRUE(t, lsm_test.mod[m].last_blob ==
					     (char *)task.security + lsm_test_blobs[m].lbs_task);
		KTEST_EXPECT_EQ(t, lsm_test.mod[m].live_tasks, 1);
	}
	// Zeroed apart from the marks the handlers set in their parts.
	char *blob = (char *)task.security;
	for (int m = 0; m < LSM_TEST_MODULES; m++) {
		KTEST_EXPECT_EQ(t, blob[lsm_test_blobs[m].lbs_task], 1);
		blob[lsm_test_blobs[m].lbs_task] = 0;
	}
	KTEST_EXPECT_TRUE(t, all_zero(blob, (size_t)blob_sizes.lbs_task));
	for (int m = 0; m < LSM_TEST_MODULES; m++)
		blob[lsm_test_blobs[m].lbs_task] = 1;

	security_task_free(&task);
	KTEST_EXPECT_TRUE(t, task.security == nullptr);
	for (int m = 0; m < LSM_TEST_MODULES; m++) {
		KTEST_EXPECT_EQ(t, lsm_test.mod[m].calls[LT_TASK_FREE], 1);
		KTEST_EXPECT_EQ(t, lsm_test.mod[m].live_tasks, 0);
	}
}

KTEST(lsm_blobs, allocation_failure)
{
	lsm_test_armed armed;
	struct task_struct task = {};
	task.security = (void *)0x1; // overwritten with null on failure

	lsm_test.fail_blob_alloc = true;
	KTEST_EXPECT_EQ(t, security_task_alloc(&task, 0), -ENOMEM);
	KTEST_EXPECT_TRUE(t, task.security == nullptr);
	// No hook ran: there is no module state to undo.
	KTEST_EXPECT_EQ(t, lsm_test.ncalls, 0);

	void *tun = (void *)0x1;
	KTEST_EXPECT_EQ(t, security_tun_dev_alloc_security(&tun), 0); // no tun part: no blob
	KTEST_EXPECT_TRUE(t, tun == nullptr);
}

// A refusal is returned after every module's task_free ran once and the blob was released.
KTEST(lsm_blobs, refusing_task_alloc)
{
	static const struct {
		int rc[LSM_TEST_MODULES];
		int allocs[LSM_TEST_MODULES]; // task_alloc calls per module
	} cases[] = {
		{ { 0, -EPERM, 0 }, { 1, 1, 0 } },
		{ { -EACCES, 0, 0 }, { 1, 0, 0 } },
		{ { 0, 0, -ENOMEM }, { 1, 1, 1 } },
	};
	for (const auto &c : cases) {
		lsm_test_armed armed;
		for (int m = 0; m < LSM_TEST_MODULES; m++)
			lsm_test.mod[m].rc[LT_TASK_ALLOC] = c.rc[m];
		struct task_struct task = {};
		int want = c.rc[0] ? c.rc[0] : c.rc[1] ? c.rc[1] : c.rc[2];

		KTEST_EXPECT_EQ(t, security_task_alloc(&task, 0), want);
		KTEST_EXPECT_TRUE(t, task.security == nullptr);
		for (int m = 0; m < LSM_TEST_MODULES; m++) {
			KTEST_EXPECT_EQ(t, lsm_test.mod[m].calls[LT_TASK_ALLOC], c.allocs[m]);
			KTEST_EXPECT_EQ(t, lsm_test.mod[m].calls[LT_TASK_FREE], 1);
			// Whatever a module set up before the refusal was released.
			KTEST_EXPECT_EQ(t, lsm_test.mod[m].live_tasks, 0);
		}
	}
}

// After many allocations and frees, refused or not, no module holds task state any more.
KTEST(lsm_blobs, counts_back_to_baseline)
{
	lsm_test_armed armed;
	// Sixteen task records do not fit on a 16 KiB task stack.
	static struct task_struct tasks[16];
	int live = 0;

	memset(tasks, 0, sizeof(tasks));

	for (int i = 0; i < 16; i++) {
		lsm_test.mod[2].rc[LT_TASK_ALLOC] = (i % 3 == 0) ? -EPERM : 0;
		if (security_task_alloc(&tasks[i], 0) == 0)
			live++;
	}
	KTEST_EXPECT_EQ(t, live, 10);
	KTEST_EXPECT_EQ(t, lsm_test.mod[0].live_tasks, 10);
	for (auto &task : tasks)
		if (task.security)
			security_task_free(&task);
	for (int m = 0; m < LSM_TEST_MODULES; m++)
		KTEST_EXPECT_EQ(t, lsm_test.mod[m].live_tasks, 0);
}

// The inode blob outlives its inode by a grace period: the modules' rcu handlers see it only
// after the quiescent point, then it goes back to its cache.
KTEST(lsm_blobs, deferred_inode_free)
{
	lsm_test_armed armed;
	void *blob = kmem_cache_zalloc(lsm_inode_cache, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, blob != nullptr);

	call_rcu((struct rcu_head *)blob, inode_free_by_rcu);
	KTEST_EXPECT_EQ(t, lsm_test.ncalls, 0);
	rcu_stub_quiescent();
	KTEST_EXPECT_EQ(t, lsm_test.mod[0].calls[LT_INODE_FREE_RCU], 1);
	KTEST_EXPECT_EQ(t, lsm_test.mod[1].calls[LT_INODE_FREE_RCU], 1);
	KTEST_EXPECT_EQ(t, lsm_test.mod[2].calls[LT_INODE_FREE_RCU], 0);
	KTEST_EXPECT_TRUE(t, lsm_test.mod[0].last_blob == blob && lsm_test.mod[1].last_blob == blob);
}
