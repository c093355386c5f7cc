// Futex keys of words without the private flag, in a test address space of vm_mmap mappings
// that a forked child copies: a page of a file is one word at any address in any process, as
// is shared anonymous memory; a private page is a word of its own process; a read-only
// anonymous page cannot be waited on, a read-only file page can.
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/ktime.h>
#include "kernel/futex/futex.h"

extern "C" long do_futex(unsigned long uaddr, int op, u32 val, ktime_t *timeout,
			 unsigned long uaddr2, u32 val2, u32 val3);

extern const struct ktest_suite ktest_suite_futex;

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }

// The key of the shared word at uaddr, or the error in *err.
union futex_key shared_key(unsigned long uaddr, int *err)
{
	union futex_key key;
	memset(&key, 0, sizeof(key));
	*err = get_futex_key(uaddr, FLAGS_SHARED, &key, FUTEX_READ);
	return key;
}

struct keys_child {
	struct file *file;
	unsigned long file_addr, shared_anon, private_anon;
	unsigned long second_addr;
	union futex_key file_here, file_second, anon_shared, anon_private;
	int errs;
};

void keys_step(fork_child *c, int n)
{
	auto *s = static_cast<keys_child *>(c->arg);
	if (n)
		return;
	int err, errs = 0;
	s->file_here = shared_key(s->file_addr + 8, &err);
	errs |= err;
	// The same page of the file mapped again, at another address of this process only.
	s->second_addr = vm_mmap_pgoff(s->file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	if (mapped(s->second_addr))
		s->file_second = shared_key(s->second_addr + 8, &err);
	else
		err = -ENOMEM;
	errs |= err;
	s->anon_shared = shared_key(s->shared_anon + 8, &err);
	errs |= err;
	s->anon_private = shared_key(s->private_anon + 8, &err);
	errs |= err;
	s->errs = errs;
}

} // namespace

KTEST(futex, shared_keys)
{
	mmap_file f(FMODE_READ | FMODE_WRITE);
	mmap_file ro_file(FMODE_READ);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	keys_child s = {};
	s.file = &f.file;
	s.file_addr = env.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, &f.file);
	s.shared_anon = env.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	s.private_anon = env.anon(0, 1);
	unsigned long ro_anon = env.anon(0, 1, PROT_READ);
	unsigned long ro_map = env.map(0, PAGE_SIZE, PROT_READ, MAP_SHARED, &ro_file.file);
	KTEST_ASSERT_TRUE(t, mapped(s.file_addr) && mapped(s.shared_anon) && mapped(s.private_anon) &&
			     mapped(ro_anon) && mapped(ro_map));
	KTEST_ASSERT_TRUE(t, put_ubyte(s.file_addr, 1) && put_ubyte(s.shared_anon, 1) &&
			     put_ubyte(s.private_anon, 1));

	int err;
	union futex_key file_key = shared_key(s.file_addr + 8, &err);
	KTEST_ASSERT_EQ(t, err, 0);
	union futex_key shared_anon_key = shared_key(s.shared_anon + 8, &err);
	KTEST_ASSERT_EQ(t, err, 0);
	union futex_key private_key = shared_key(s.private_anon + 8, &err);
	KTEST_ASSERT_EQ(t, err, 0);

	fork_child c;
	c.step = keys_step;
	c.arg = &s;
	KTEST_ASSERT_TRUE(t, c.start());
	KTEST_EXPECT_EQ(t, s.errs, 0);
	KTEST_EXPECT_TRUE(t, futex_match(&file_key, &s.file_here));
	KTEST_EXPECT_TRUE(t, futex_match(&file_key, &s.file_second));
	KTEST_EXPECT_TRUE(t, futex_match(&shared_anon_key, &s.anon_shared));
	// A private page after fork: the same address, two words.
	KTEST_EXPECT_FALSE(t, futex_match(&private_key, &s.anon_private));
	KTEST_EXPECT_EQ(t, c.finish(), 0);
	// Another word of the same page differs in its offset only.
	union futex_key next = shared_key(s.file_addr + 12, &err);
	KTEST_EXPECT_FALSE(t, futex_match(&file_key, &next));
	KTEST_EXPECT_EQ(t, next.shared.i_seq, file_key.shared.i_seq);

	// Nobody could ever wake a waiter on a read-only anonymous page; a read-only file page
	// may change through another mapping, so the wait sleeps until its time-out.
	ktime_t soon = ktime_get() + 2 * NSEC_PER_MSEC;
	KTEST_EXPECT_EQ(t, do_futex(ro_anon, 0, 0, &soon, 0, 0, 0), (long)-EFAULT);
	u32 val;
	KTEST_ASSERT_TRUE(t, !copy_from_user(&val, user_ptr<const void>(ro_map), sizeof(val)));
	soon = ktime_get() + 2 * NSEC_PER_MSEC;
	KTEST_EXPECT_EQ(t, do_futex(ro_map, 0, val, &soon, 0, 0, 0), (long)-ETIMEDOUT);
	KTEST_EXPECT_EQ(t, do_futex(ro_map, 0, val + 1, &soon, 0, 0, 0), (long)-EAGAIN);
}
