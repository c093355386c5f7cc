// Another process's memory from the kernel and through the vector copy calls: a forked test
// process, stopped between steps, whose argument area, stack and mappings are read and
// written from outside.
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/cred.h>
#include <orvex/mm_remote.h>
#include <orvex/pid.h>
#include <orvex/uio.h>

KTEST_SUITE(vm_remote, KTEST_LATE);

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }

struct remote_area {
	unsigned long args, stack;
	unsigned char seen[4];
};

void remote_step(fork_child *c, int n)
{
	auto *s = static_cast<remote_area *>(c->arg);
	if (n == 1)
		for (int i = 0; i < 4; i++)
			s->seen[i] = (unsigned char)get_ubyte(s->args + 2 * PAGE_SIZE - 2 + (unsigned long)i);
}

void put_ubytes(unsigned long addr, const void *src, size_t n)
{
	(void)copy_to_user(user_ptr<void>(addr), src, n);
}

} // namespace

// The argument strings and the stack of a stopped process read from outside; a read
// across a page boundary and a write that the process then sees; a stack below its lowest
// page is grown to the address, as a fault there would; nothing once the process is gone.
KTEST(vm_remote, access_process_vm)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	remote_area s = {};
	s.args = env.anon(0, 2);
	s.stack = env.anon(0, 4, PROT_READ | PROT_WRITE, MAP_GROWSDOWN);
	KTEST_ASSERT_TRUE(t, mapped(s.args) && mapped(s.stack));
	static const char argv[] = "prog\0-x\0file";
	put_ubytes(s.args, argv, sizeof(argv));
	put_ubytes(s.args + PAGE_SIZE - 3, "abcdef", 6);
	put_ubytes(s.stack + 4 * PAGE_SIZE - 8, "stacktop", 8);
	env.mm->arg_start = s.args;
	env.mm->arg_end = s.args + sizeof(argv);

	fork_child c;
	c.step = remote_step;
	c.arg = &s;
	KTEST_ASSERT_TRUE(t, c.start());
	struct task_struct *tsk = find_get_task_by_vpid(c.pid);
	KTEST_ASSERT_TRUE(t, tsk != nullptr);
	// The child's own pages, not the parent's.
	put_ubytes(s.args, "XXXX", 4);

	char buf[32] = {};
	KTEST_EXPECT_EQ(t, access_process_vm(tsk, c.mm->arg_start, buf, sizeof(argv), 0),
			(int)sizeof(argv));
	KTEST_EXPECT_EQ(t, memcmp(buf, argv, sizeof(argv)), 0);
	KTEST_EXPECT_EQ(t, access_process_vm(tsk, s.args + PAGE_SIZE - 3, buf, 6, 0), 6);
	KTEST_EXPECT_EQ(t, memcmp(buf, "abcdef", 6), 0);
	KTEST_EXPECT_EQ(t, access_process_vm(tsk, s.stack + 4 * PAGE_SIZE - 8, buf, 8, 0), 8);
	KTEST_EXPECT_EQ(t, memcmp(buf, "stacktop", 8), 0);
	// Below the stack's lowest page: grown, and reads zeroes.
	memset(buf, 0x55, sizeof(buf));
	KTEST_EXPECT_EQ(t, access_process_vm(tsk, s.stack - 16, buf, 16, 0), 16);
	KTEST_EXPECT_EQ(t, buf[0] | buf[15], 0);
	// A write across the end of the argument mapping stops at its end.
	KTEST_EXPECT_EQ(t, access_process_vm(tsk, s.args + 2 * PAGE_SIZE - 2, (void *)"wxyz", 4,
					     FOLL_WRITE),
			2);
	c.advance();
	KTEST_EXPECT_EQ(t, s.seen[0], (unsigned char)'w');
	KTEST_EXPECT_EQ(t, s.seen[1], (unsigned char)'x');
	KTEST_EXPECT_EQ(t, c.finish(), 0);
	KTEST_EXPECT_EQ(t, access_process_vm(tsk, s.args, buf, 4, 0), 0);
	put_task_struct(tsk);
}
