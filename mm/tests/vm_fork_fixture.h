// A forked child of the test task: the test task, holding a test address space as its own
// (mmap_env), forks a process that copies that address space and runs a function in it;
// the two meet at numbered steps, so that the test can look at both sides between them.
// The page-table entry behind a user address of any address space reads back too.
#pragma once
#include "mm/tests/vm_mmap_fixture.h"
#include <orvex/completion.h>
#include <orvex/sched/task.h>
#include <orvex/uaccess.h>
#include <orvex/wait_child.h>
#include <uapi/sched.h>
#include <uapi/signal.h>

extern "C" [[noreturn]] void do_exit(long code);

namespace {

// The entry mapping addr in mm, or an empty entry.
[[maybe_unused]] pte_t user_pte(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return __pte(0);
	pud_t *pud = pud_offset((p4d_t *)pgd, addr);
	if (!pud_present(*pud))
		return __pte(0);
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		return __pte(0);
	return ptep_get(pte_offset_kernel(pmd, addr));
}

[[maybe_unused]] struct page *user_page(struct mm_struct *mm, unsigned long addr)
{
	pte_t e = user_pte(mm, addr);
	return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

// One byte through the current address space: false when the access failed.
[[maybe_unused]] bool put_ubyte(unsigned long addr, unsigned char v)
{
	return !copy_to_user(user_ptr<void>(addr), &v, 1);
}
[[maybe_unused]] int get_ubyte(unsigned long addr)
{
	unsigned char v;
	return copy_from_user(&v, user_ptr<const void>(addr), 1) ? -1 : v;
}

[[maybe_unused]] unsigned long vm_event_sum(enum vm_event_item item)
{
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}

struct fork_child {
	// Runs in the child at each step, from 0 on; after the last the child exits.
	void (*step)(fork_child *c, int n) = nullptr;
	void *arg = nullptr;
	struct mm_struct *mm = nullptr; // the child's address space while it runs
	pid_t pid = -1;
	bool quit = false;
	struct completion stepped, next;

	static int body(void *data)
	{
		auto *c = static_cast<fork_child *>(data);
		c->mm = get_current()->mm;
		for (int n = 0;; n++) {
			c->step(c, n);
			complete(&c->stepped);
			wait_for_completion(&c->next);
			if (READ_ONCE(c->quit))
				break;
		}
		do_exit(0);
	}

	// Forks and lets the child run its step 0: false when the fork failed.
	bool start()
	{
		init_completion(&stepped);
		init_completion(&next);
		struct kernel_clone_args args = {};
		args.flags = CLONE_NO_TRACE;
		args.exit_signal = SIGCHLD;
		args.fn = body;
		args.fn_arg = this;
		pid = (pid_t)kernel_clone(&args);
		if (pid < 0)
			return false;
		wait_for_completion(&stepped);
		return true;
	}
	// Lets the child run its next step.
	void advance()
	{
		complete(&next);
		wait_for_completion(&stepped);
	}
	// Lets the child finish and reaps it: its exit status, or -1.
	int finish()
	{
		if (pid < 0)
			return -1;
		WRITE_ONCE(quit, true);
		complete(&next);
		int status = 0;
		long r = kernel_wait4(pid, &status, __WALL, nullptr);
		pid = -1;
		mm = nullptr;
		return r > 0 ? status : -1;
	}
};

} // namespace
