// Process control: the argument checks and effects of the options as rows, each in a child
// process, the child-subreaper role with an orphaned grandchild, and personality.
#include "testing/ktest/ktest.h"
#include "kernel/tests/ns_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/mm_struct.h>
#include <orvex/mman.h>
#include <orvex/security.h>
#include "kernel/sched/policy.h"

KTEST_SUITE(prctl, KTEST_LATE);

extern "C" {
long __do_sys_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5);
long __do_sys_personality(unsigned int personality);
}

namespace {

struct ktest *pt;
user_test_pages *pages;

// Runs fn (the argument) in a child process with user pages of its own.
int with_pages(void *arg)
{
	return with_user_pages(&pages, (int (*)(void *))arg);
}

long prctl(int option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0,
	   unsigned long a5 = 0)
{
	return __do_sys_prctl(option, a2, a3, a4, a5);
}

int option_rows(void *)
{
	struct ktest *t = pt;
	struct task_struct *me = get_current();

	static const struct {
		int option;
		unsigned long a2, a3, a4;
		long ret;
	} rows[] = {
		{ 1, 65, 0, 0, -EINVAL },	   // no signal 65
		{ 1, 9, 0, 0, 0 },
		{ 1, 0, 0, 0, 0 },		   // clears it
		{ 4, 2, 0, 0, -EINVAL },	   // dumpable is 0 or 1
		{ 14, 1, 0, 0, -EINVAL },	   // one timing method
		{ 33, 1, 3, 0, -EINVAL },	   // no such machine-check policy
		{ 33, 0, 1, 0, -EINVAL },
		{ 34, 1, 0, 0, -EINVAL },
		{ 35, 14, 0x1000, 1, -EINVAL },	   // whole-map forms are refused
		{ 35, 15, 0x1000, 1, -EINVAL },
		{ 35, 1, 0x1000, 1, -EINVAL },	   // a fourth argument only for 12, 14, 15
		{ 35, 99, 0x400000, 0, -EINVAL },  // no such descriptor
		{ 38, 2, 0, 0, -EINVAL },
		{ 65, 2, 0, 0, -EINVAL },	   // not passing on alone means nothing
		{ 65, 4, 0, 0, -EINVAL },
		{ 1000, 0, 0, 0, -EINVAL },
		{ 0x41555856, 0, 0, 1, -EINVAL },
	};
	for (const auto &r : rows) {
		long ret = prctl(r.option, r.a2, r.a3, r.a4);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "prctl(%d, %lu, %#lx, %lu): %ld, expected %ld",
				   r.option, r.a2, r.a3, r.a4, ret, r.ret);
	}
	KTEST_EXPECT_EQ(t, me->pdeath_signal, 0);

	// A name of 20 characters keeps 15.
	memcpy(pages->kaddr(0), "abcdefghijklmnopqrst", 21);
	KTEST_EXPECT_EQ(t, prctl(15, (unsigned long)pages->uaddr(0)), 0L);
	KTEST_EXPECT_STREQ(t, me->comm, "abcdefghijklmno");
	memset(pages->kaddr(100), 'x', 16);
	KTEST_EXPECT_EQ(t, prctl(16, (unsigned long)pages->uaddr(100)), 0L);
	KTEST_EXPECT_STREQ(t, (const char *)pages->kaddr(100), "abcdefghijklmno");
	KTEST_EXPECT_EQ(t, prctl(15, (unsigned long)pages->uaddr(PAGE_SIZE)), (long)-EFAULT);

	// Machine-check policy: early, late, default.
	KTEST_EXPECT_EQ(t, prctl(34), 2L);
	KTEST_EXPECT_EQ(t, prctl(33, 1, 1), 0L);
	KTEST_EXPECT_EQ(t, prctl(34), 1L);
	KTEST_EXPECT_EQ(t, prctl(33, 1, 0), 0L);
	KTEST_EXPECT_EQ(t, prctl(34), 0L);
	KTEST_EXPECT_EQ(t, prctl(33, 0, 0), 0L);
	KTEST_EXPECT_EQ(t, prctl(34), 2L);

	// No new privileges: once set, it stays.
	KTEST_EXPECT_EQ(t, prctl(39), 0L);
	KTEST_EXPECT_EQ(t, prctl(38, 1), 0L);
	KTEST_EXPECT_EQ(t, prctl(39), 1L);

	// The auxiliary vector: its size, nothing copied for size 0.
	memset(pages->kaddr(200), 0x5a, 32);
	KTEST_EXPECT_EQ(t, prctl(0x41555856, (unsigned long)pages->uaddr(200), 0), 416L);
	KTEST_EXPECT_EQ(t, pages->kaddr(200)[0], 0x5a);
	KTEST_EXPECT_EQ(t, prctl(0x41555856, (unsigned long)pages->uaddr(200), 8), 416L);
	if (me->mm)
		KTEST_EXPECT_EQ(t, *(unsigned long *)pages->kaddr(200), me->mm->saved_auxv[0]);

	// Timer slack: a value, then 0 for the default.
	u64 def = me->default_timer_slack_ns;
	KTEST_EXPECT_EQ(t, prctl(29, 12345), 0L);
	KTEST_EXPECT_EQ(t, prctl(30), 12345L);
	KTEST_EXPECT_EQ(t, prctl(29, 0), 0L);
	KTEST_EXPECT_EQ(t, prctl(30), (long)def);
	// A real-time task keeps its slack.
	struct sched_param sp = { 1 };
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(me, SCHED_FIFO, &sp), 0);
	long rt_slack = prctl(30);
	KTEST_EXPECT_EQ(t, prctl(29, 999), 0L);
	KTEST_EXPECT_EQ(t, prctl(30), rt_slack);

	// The capability module answers its own options through the call.
	KTEST_EXPECT_EQ(t, prctl(28, current_cred()->securebits), security_task_prctl(28, current_cred()->securebits, 0, 0, 0));
	KTEST_EXPECT_EQ(t, prctl(47, 1, 7), 0L); // ambient capability 7 is not raised
	KTEST_EXPECT_EQ(t, prctl(47, 9, 7), (long)-EINVAL);

	// personality: 0xffffffff only reads.
	unsigned int p = me->personality;
	KTEST_EXPECT_EQ(t, __do_sys_personality(0xffffffff), (long)p);
	KTEST_EXPECT_EQ(t, me->personality, p);
	KTEST_EXPECT_EQ(t, __do_sys_personality(0x20000), (long)p);
	KTEST_EXPECT_EQ(t, __do_sys_personality(0xffffffff), 0x20000L);
	return 0;
}

// Write-xor-execute changes the address space: the child has a copy of its own.
int mdwe_rows(void *)
{
	struct ktest *t = pt;
	KTEST_EXPECT_EQ(t, prctl(66), 0L);
	KTEST_EXPECT_EQ(t, prctl(65, 1), 0L);
	KTEST_EXPECT_EQ(t, prctl(65, 3), (long)-EPERM);
	KTEST_EXPECT_EQ(t, prctl(65, 1), 0L);
	KTEST_EXPECT_EQ(t, prctl(65, 0), (long)-EPERM);
	KTEST_EXPECT_EQ(t, prctl(66), 1L);
	return 0;
}

int orphan_maker(ns_child *c)
{
	// The middle process leaves its child behind and ends.
	static ns_child grandchild;
	grandchild = ns_child();
	c->arg = &grandchild;
	return grandchild.start() > 0 ? 7 : 1;
}

int subreaper(void *)
{
	struct ktest *t = pt;
	struct task_struct *me = get_current();
	auto *up = pages;
	int *flag = (int *)up->uaddr(0);

	KTEST_EXPECT_EQ(t, prctl(36, 1), 0L);
	KTEST_EXPECT_EQ(t, prctl(37, (unsigned long)flag), 0L);
	KTEST_EXPECT_EQ(t, *(int *)up->kaddr(0), 1);

	ns_child middle;
	middle.setup = orphan_maker;
	KTEST_EXPECT_TRUE(t, middle.start() > 0);
	int status = 0;
	KTEST_EXPECT_EQ(t, kernel_wait4(middle.pid, &status, __WALL, nullptr), (long)middle.pid);
	KTEST_EXPECT_EQ(t, (status >> 8) & 0xff, 7);
	auto *grandchild = static_cast<ns_child *>(middle.arg);
	put_task_struct(middle.task);
	// The orphan came to the subreaper, which reaps it.
	KTEST_EXPECT_TRUE(t, grandchild->task->real_parent == me);
	KTEST_EXPECT_EQ(t, grandchild->finish(), 0);
	return 0;
}

struct mdwe_run {
	struct mm_struct *mm;
	struct completion done;
};

// A kernel thread borrows a fresh address space for the rows.
int mdwe_thread(void *data)
{
	auto *r = static_cast<mdwe_run *>(data);
	kthread_use_mm(r->mm);
	mdwe_rows(nullptr);
	kthread_unuse_mm(r->mm);
	complete(&r->done);
	return 0;
}

} // namespace

KTEST(prctl, options)
{
	pt = t;
	KTEST_EXPECT_EQ(t, in_child(with_pages, (void *)option_rows), 0);
}

KTEST(prctl, write_xor_execute_is_fixed_once_set)
{
	pt = t;
	static mdwe_run r;
	r.mm = mm_alloc();
	KTEST_ASSERT_TRUE(t, r.mm != nullptr);
	init_completion(&r.done);
	struct task_struct *k = kthread_run(mdwe_thread, &r, "kt-mdwe");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&r.done);
	KTEST_EXPECT_TRUE(t, (r.mm->flags >> MMF_HAS_MDWE) & 1);
	mmput(r.mm);
}

KTEST(prctl, subreaper_adopts_orphans)
{
	pt = t;
	KTEST_EXPECT_EQ(t, in_child(with_pages, (void *)subreaper), 0);
}
