// Another process's memory from the kernel and through the vector copy calls: a forked test
// process, stopped between steps, whose argument area, stack and mappings are read and
// written from outside.
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/cred.h>
#include <orvex/mm_remote.h>
#include <orvex/pid.h>
#include <orvex/uio.h>
#include <orvex/vmstat.h>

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

extern "C" long __do_sys_process_vm_readv(pid_t pid, const struct iovec *lvec,
					  unsigned long liovcnt, const struct iovec *rvec,
					  unsigned long riovcnt, unsigned long flags);
extern "C" long __do_sys_process_vm_writev(pid_t pid, const struct iovec *lvec,
					   unsigned long liovcnt, const struct iovec *rvec,
					   unsigned long riovcnt, unsigned long flags);

namespace {

constexpr int CAP_SYS_PTRACE = 19;

// Runs without one capability, giving the credentials back after.
struct without_cap {
	struct cred *saved = prepare_creds();
	explicit without_cap(int cap)
	{
		struct cred *n = prepare_creds();
		n->cap_effective.val &= ~(1ULL << cap);
		commit_creds(n);
	}
	~without_cap() { commit_creds(saved); }
};

struct pvm_area {
	unsigned long remote; // 2 pages, then a hole
	unsigned long seen;
	int got[3];
};

void pvm_step(fork_child *c, int n)
{
	auto *s = static_cast<pvm_area *>(c->arg);
	if (n == 1)
		for (int i = 0; i < 3; i++)
			s->got[i] = get_ubyte(s->remote + 100 + (unsigned long)i);
}

} // namespace

// The vector copy calls against a stopped child: the argument and permission refusals,
// segments spanning pages, a local vector shorter than the remote one, a hole that ends
// the copy or, met first, fails it, and bytes written that the child reads back.
KTEST(vm_remote, process_vm_rw)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	pvm_area s = {};
	s.remote = env.anon(0, 3);
	unsigned long local = env.anon(0, 3);
	unsigned long iovs = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(s.remote) && mapped(local) && mapped(iovs));
	for (unsigned long i = 0; i < 2 * PAGE_SIZE; i += 512)
		put_ubyte(s.remote + i, (unsigned char)(i / 512 + 1));
	KTEST_ASSERT_EQ(t, env.unmap(s.remote + 2 * PAGE_SIZE, PAGE_SIZE), 0);

	fork_child c;
	c.step = pvm_step;
	c.arg = &s;
	KTEST_ASSERT_TRUE(t, c.start());
	// The child's pages only: the parent's change after the fork is not seen.
	put_ubyte(s.remote, 0xee);

	// Every page pinned for a copy is unpinned again, whatever the row's outcome. The
	// counters are read exactly: with the processors' pending differences.
	auto sum = [](enum node_stat_item item) {
		long v = (long)node_page_state(NODE_DATA(0), item);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			v += per_cpu_ptr(NODE_DATA(0)->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
		return v;
	};
	// A fold of another processor's difference between the two reads of a sum can miss
	// it: a sum is taken once two in a row agree.
	auto exact = [&](enum node_stat_item item) {
		long v = sum(item);
		for (int i = 0; i < 10; i++) {
			long again = sum(item);
			if (again == v)
				break;
			v = again;
		}
		return v;
	};
	auto pins_held = [&] { return exact(NR_FOLL_PIN_ACQUIRED) - exact(NR_FOLL_PIN_RELEASED); };
	long pins_before = pins_held();
	long acquired_before = exact(NR_FOLL_PIN_ACQUIRED);

	auto lv = reinterpret_cast<const struct iovec *>(iovs);
	auto rv = reinterpret_cast<const struct iovec *>(iovs + 64 * sizeof(struct iovec));
	auto set_iov = [&](const struct iovec *where, unsigned long base, unsigned long len) {
		struct iovec v = { (void *)base, len };
		(void)copy_to_user(user_ptr<void>((unsigned long)where), &v, sizeof(v));
	};
	static const struct {
		const char *what;
		int pid;	       // 0 the child
		unsigned long flags;
		unsigned long local_len;
		unsigned long remote_off, remote_len; // remote_off ~0: a segment in the hole
		long expect;
		bool drop_ptrace;
	} rows[] = {
		{ "flags 1", 0, 1, 64, 0, 64, -EINVAL, false },
		{ "no such process", 0x3ffffff0, 0, 64, 0, 64, -ESRCH, false },
		{ "tracing not permitted", 0, 0, 64, 0, 64, -EPERM, true },
		{ "4097 bytes at offset 4095: two pages", 0, 0, 3 * PAGE_SIZE, 4095, 4097, 4097, false },
		{ "4098 bytes at offset 4095: the third page is the hole", 0, 0, 3 * PAGE_SIZE, 4095,
		  4098, 4097, false },
		{ "local vector shorter", 0, 0, 100, 0, 200, 100, false },
		{ "runs into the hole", 0, 0, 3 * PAGE_SIZE, PAGE_SIZE, 2 * PAGE_SIZE, PAGE_SIZE, false },
		{ "wholly in the hole", 0, 0, 64, 2 * PAGE_SIZE, 64, -EFAULT, false },
		{ "empty local vector", 0, 0, 0, 0, 64, 0, false },
	};
	for (const auto &r : rows) {
		set_iov(lv, local, r.local_len);
		set_iov(rv, s.remote + r.remote_off, r.remote_len);
		long got;
		{
			without_cap drop(r.drop_ptrace ? CAP_SYS_PTRACE : 63);
			got = __do_sys_process_vm_readv(r.pid ? r.pid : c.pid, lv, 1, rv, 1, r.flags);
		}
		if (got != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", r.what, got, r.expect);
	}
	// The bytes read are the child's.
	set_iov(lv, local, 8);
	set_iov(rv, s.remote + 512, 8);
	KTEST_EXPECT_EQ(t, __do_sys_process_vm_readv(c.pid, lv, 1, rv, 1, 0), 8L);
	KTEST_EXPECT_EQ(t, get_ubyte(local), 2);
	set_iov(rv, s.remote, 8);
	KTEST_EXPECT_EQ(t, __do_sys_process_vm_readv(c.pid, lv, 1, rv, 1, 0), 8L);
	KTEST_EXPECT_EQ(t, get_ubyte(local), 1);

	// Two local segments written into one remote segment.
	put_ubyte(local, 'a');
	put_ubyte(local + PAGE_SIZE, 'b');
	put_ubyte(local + PAGE_SIZE + 1, 'c');
	set_iov(lv, local, 1);
	set_iov(lv + 1, local + PAGE_SIZE, 2);
	set_iov(rv, s.remote + 100, 3);
	KTEST_EXPECT_EQ(t, __do_sys_process_vm_writev(c.pid, lv, 2, rv, 1, 0), 3L);
	c.advance();
	KTEST_EXPECT_EQ(t, s.got[0], 'a');
	KTEST_EXPECT_EQ(t, s.got[1], 'b');
	KTEST_EXPECT_EQ(t, s.got[2], 'c');
	KTEST_EXPECT_GT(t, exact(NR_FOLL_PIN_ACQUIRED), acquired_before);
	KTEST_EXPECT_EQ(t, pins_held(), pins_before);
	KTEST_EXPECT_EQ(t, c.finish(), 0);
}
