// The process-creation calls' argument handling: the clone3 record read from user memory
// (sizes, trailing bytes, pid lists, faults) and its flag and stack checks, the clone3
// entry refusing before anything is made, and set_tid_address.
#include <testing/ktest/ktest.h>
#include "arch/x86/mm/tests/user_pages.h"
#include <asm/pgtable_64_types.h>
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/string.h>
#include <uapi/sched.h>

KTEST_SUITE(fork_calls, KTEST_LATE);

extern "C" long __x64_sys_clone3(const struct pt_regs *regs);
extern "C" long __x64_sys_set_tid_address(const struct pt_regs *regs);

namespace {

constexpr unsigned long ARGS_PAGE = user_pages::SLOT_BASE + 0x10000;
// The record fills at most the first page; the pid list sits on the second.
constexpr unsigned long TIDS = ARGS_PAGE + PAGE_SIZE + 0x800;
constexpr unsigned long RECORD = ARGS_PAGE;
constexpr unsigned long UNMAPPED = ARGS_PAGE + 0x100000;

struct arg_row {
	const char *what;
	struct clone_args args;
	size_t size;
	u8 trailing; // written at byte 90 of the record (for sizes above 88)
	int want;
};

} // namespace

KTEST(fork_calls, clone3_record_copy)
{
	user_pages up;
	KTEST_ASSERT_TRUE(t, up.create(ARGS_PAGE));
	char *page = (char *)up.map(ARGS_PAGE);
	char *next = (char *)up.map(ARGS_PAGE + PAGE_SIZE);
	if (!page || !next) {
		up.destroy();
		KTEST_ASSERT_TRUE(t, false);
	}
	pid_t *tids = (pid_t *)up.kernel_view(TIDS);
	tids[0] = 4000;
	tids[1] = 7;

	const arg_row rows[] = {
		{ "first version", { .exit_signal = 17 }, 64, 0, 0 },
		{ "63 bytes", {}, 63, 0, -EINVAL },
		{ "4097 bytes", {}, 4097, 0, -E2BIG },
		{ "4096 bytes, all zero beyond", {}, 4096, 0, 0 },
		{ "72 bytes, zero extra", {}, 72, 0, 0 },
		{ "96 bytes with a stray byte", {}, 96, 1, -E2BIG },
		{ "set_tid_size 33", { .set_tid = TIDS, .set_tid_size = 33 }, 88, 0, -EINVAL },
		{ "set_tid_size 1 without a list", { .set_tid_size = 1 }, 88, 0, -EINVAL },
		{ "a list of none", { .set_tid = TIDS }, 88, 0, -EINVAL },
		{ "two numbers", { .set_tid = TIDS, .set_tid_size = 2 }, 88, 0, 0 },
		{ "a list that faults", { .set_tid = UNMAPPED, .set_tid_size = 2 }, 88, 0, -EFAULT },
		{ "exit signal 64", { .exit_signal = 64 }, 64, 0, 0 },
		{ "exit signal 65", { .exit_signal = 65 }, 64, 0, -EINVAL },
		{ "cgroup in an 80-byte record", { .flags = CLONE_TARGET_CGROUP }, 80, 0, -EINVAL },
		{ "cgroup above INT_MAX", { .flags = CLONE_TARGET_CGROUP, .cgroup = 0x80000000ULL }, 88,
		  0, -EINVAL },
		{ "cgroup 3", { .flags = CLONE_TARGET_CGROUP, .cgroup = 3 }, 88, 0, 0 },
	};
	for (const auto &r : rows) {
		memset(page, 0, PAGE_SIZE);
		memset(next, 0, PAGE_SIZE);
		tids[0] = 4000;
		tids[1] = 7;
		memcpy(page, &r.args, sizeof(r.args));
		if (r.trailing)
			page[90] = (char)r.trailing;
		struct kernel_clone_args k;
		memset(&k, 0x5a, sizeof(k));
		pid_t kset[32] = {};
		int got = copy_clone_args_from_user(&k, kset, user_ptr<const struct clone_args>(RECORD),
						    r.size);
		if (got != r.want) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", r.what, got, r.want);
			continue;
		}
		if (got)
			continue;
		KTEST_EXPECT_EQ(t, k.flags, r.args.flags);
		KTEST_EXPECT_EQ(t, (u64)k.exit_signal, r.args.exit_signal);
		KTEST_EXPECT_EQ(t, (u64)k.set_tid_size, r.args.set_tid_size);
		KTEST_EXPECT_TRUE(t, !k.fn && !k.kthread && !k.name);
		if (r.args.set_tid_size) {
			KTEST_EXPECT_TRUE(t, k.set_tid == kset);
			KTEST_EXPECT_EQ(t, kset[0], 4000);
			KTEST_EXPECT_EQ(t, kset[1], 7);
		}
	}

	// The whole record unreadable.
	struct kernel_clone_args k;
	pid_t kset[32];
	KTEST_EXPECT_EQ(t, copy_clone_args_from_user(&k, kset, user_ptr<const struct clone_args>(UNMAPPED),
						     88), -EFAULT);
	up.destroy();
}

KTEST(fork_calls, clone3_checks)
{
	struct row {
		const char *what;
		u64 flags;
		int exit_signal;
		unsigned long stack, stack_size;
		bool ok;
		unsigned long want_sp;
	} rows[] = {
		{ "plain fork", 0, 17, 0, 0, true, 0 },
		{ "bit 34", 1ULL << 34, 17, 0, 0, false, 0 },
		{ "bit 33 (cgroup)", CLONE_TARGET_CGROUP, 17, 0, 0, true, 0 },
		{ "new time namespace (clone3 only)", CLONE_NEW_TIME, 17, 0, 0, true, 0 },
		{ "detached", CLONE_LEGACY_DETACHED, 17, 0, 0, false, 0 },
		{ "a signal in the flags", 0x11, 0, 0, 0, false, 0 },
		{ "reset and share handlers", CLONE_RESET_SIGHAND | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM,
		  0, 0, 0, false, 0 },
		{ "thread with an exit signal", CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM,
		  17, 0, 0, false, 0 },
		{ "sibling with an exit signal", CLONE_SIBLING, 17, 0, 0, false, 0 },
		{ "thread", CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM, 0, 0, 0, true, 0 },
		{ "stack without size", 0, 17, 0x10000, 0, false, 0 },
		{ "size without stack", 0, 17, 0, 4096, false, 0 },
		{ "stack", 0, 17, 0x10000, 0x4000, true, 0x14000 },
		{ "stack to the top", 0, 17, TASK_SIZE_MAX - 0x4000, 0x4000, true, TASK_SIZE_MAX },
		{ "stack past the top", 0, 17, TASK_SIZE_MAX - 0x4000, 0x5000, false, 0 },
		{ "stack that wraps", 0, 17, ~0UL - 0xfff, 0x2000, false, 0 },
	};
	for (const auto &r : rows) {
		struct kernel_clone_args k = {};
		k.flags = r.flags;
		k.exit_signal = r.exit_signal;
		k.stack = r.stack;
		k.stack_size = r.stack_size;
		bool ok = clone3_args_valid(&k);
		if (ok != r.ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %s, expected %s", r.what,
				   ok ? "valid" : "refused", r.ok ? "valid" : "refused");
		else if (ok && r.stack)
			KTEST_EXPECT_EQ(t, k.stack, r.want_sp);
	}
}

KTEST(fork_calls, clone3_entry_refuses_before_making_anything)
{
	user_pages up;
	KTEST_ASSERT_TRUE(t, up.create(ARGS_PAGE));
	char *page = (char *)up.map(ARGS_PAGE);
	if (!page) {
		up.destroy();
		KTEST_ASSERT_TRUE(t, false);
	}
	struct clone_args a = {};
	a.flags = CLONE_LEGACY_DETACHED;
	a.exit_signal = 17;
	memcpy(page, &a, sizeof(a));
	unsigned long forks = total_forks;

	struct pt_regs regs = {};
	regs.di = RECORD;
	regs.si = 88;
	KTEST_EXPECT_EQ(t, __x64_sys_clone3(&regs), -EINVAL);
	regs.si = 63;
	KTEST_EXPECT_EQ(t, __x64_sys_clone3(&regs), -EINVAL);
	regs.si = 5000;
	KTEST_EXPECT_EQ(t, __x64_sys_clone3(&regs), -E2BIG);
	regs.di = UNMAPPED;
	regs.si = 88;
	KTEST_EXPECT_EQ(t, __x64_sys_clone3(&regs), -EFAULT);
	KTEST_EXPECT_EQ(t, total_forks, forks);
	up.destroy();
}

KTEST(fork_calls, set_tid_address_keeps_the_word)
{
	struct task_struct *cur = get_current();
	unsigned long saved = cur->clear_child_tid;
	struct pt_regs regs = {};
	regs.di = 0x7f0000001000UL;
	long tid = __x64_sys_set_tid_address(&regs);
	KTEST_EXPECT_EQ(t, tid, (long)pid_vnr(cur->thread_pid));
	KTEST_EXPECT_EQ(t, tid, (long)cur->pid);
	KTEST_EXPECT_EQ(t, cur->clear_child_tid, 0x7f0000001000UL);
	cur->clear_child_tid = saved;
}
