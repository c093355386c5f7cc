// Protection changes and sealing through the system calls, in a test address space the test
// task takes as its own; the results are read from the mappings and their entries.
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/mman.h>

extern "C" {
long __do_sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long __do_sys_mseal(unsigned long start, size_t len, unsigned long flags);
long __do_sys_munmap(unsigned long addr, size_t len);
long __do_sys_madvise(unsigned long start, size_t len_in, int behavior);
}

KTEST_SUITE(vm_prot, KTEST_LATE);

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

unsigned long flags_at(mmap_env &env, unsigned long addr)
{
	struct vm_area_struct *vma = env.at(addr);
	return vma ? vma->vm_flags : 0;
}

void nothing(fork_child *, int) {}

} // namespace

// The argument and range rules: a hole changes what precedes it and fails; a write right the
// file was not opened for is refused; a growing-down change reaches the mapping's start.
KTEST(vm_prot, mprotect_rules)
{
	mmap_file ro(FMODE_READ);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_ASSERT_EQ(t, env.unmap(a + 2 * PAGE_SIZE, PAGE_SIZE), 0);

	static const struct {
		const char *what;
		unsigned long off, len, prot;
		long expect;
	} rows[] = {
		{ "both directions", 0, PAGE_SIZE, PROT_READ | 0x03000000, -EINVAL },
		{ "unaligned start", 1, PAGE_SIZE, PROT_READ, -EINVAL },
		{ "unknown bit", 0, PAGE_SIZE, PROT_READ | 0x10, -EINVAL },
		{ "empty", 0, 0, PROT_READ, 0 },
		{ "wrapping", 0, ~0UL - PAGE_SIZE, PROT_READ, -ENOMEM },
		{ "semaphore bit", 0, PAGE_SIZE, RW | 0x8, 0 },
		{ "growing up", 0, PAGE_SIZE, PROT_READ | 0x02000000, -EINVAL },
		{ "growing down on a plain mapping", 0, PAGE_SIZE, PROT_READ | 0x01000000, -EINVAL },
		{ "over the hole", 0, 4 * PAGE_SIZE, PROT_READ, -ENOMEM },
	};
	for (const auto &r : rows) {
		long got = __do_sys_mprotect(a + r.off, r.len, r.prot);
		if (got != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", r.what, got, r.expect);
	}
	// Before the hole the change stays; after it nothing changed.
	KTEST_EXPECT_EQ(t, flags_at(env, a) & VM_WRITE, 0UL);
	KTEST_EXPECT_EQ(t, flags_at(env, a + PAGE_SIZE) & VM_WRITE, 0UL);
	KTEST_EXPECT_TRUE(t, flags_at(env, a + 3 * PAGE_SIZE) & VM_WRITE);

	unsigned long f = env.map(0, PAGE_SIZE, PROT_READ, MAP_SHARED, &ro.file);
	KTEST_ASSERT_TRUE(t, mapped(f));
	KTEST_EXPECT_EQ(t, __do_sys_mprotect(f, PAGE_SIZE, RW), (long)-EACCES);

	unsigned long s = env.anon(0, 4, RW, MAP_GROWSDOWN);
	KTEST_ASSERT_TRUE(t, mapped(s));
	KTEST_EXPECT_EQ(t, __do_sys_mprotect(s + 3 * PAGE_SIZE, PAGE_SIZE, PROT_READ | 0x01000000),
			0L);
	KTEST_EXPECT_EQ(t, env.at(s)->vm_start, s);
	KTEST_EXPECT_EQ(t, env.at(s)->vm_end, s + 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, flags_at(env, s) & VM_WRITE, 0UL);

	// The same protection again changes nothing; a middle page splits the mapping.
	unsigned long m = env.anon(0, 3);
	unsigned int before = env.vmas();
	KTEST_EXPECT_EQ(t, __do_sys_mprotect(m, 3 * PAGE_SIZE, RW), 0L);
	KTEST_EXPECT_EQ(t, env.vmas(), before);
	KTEST_EXPECT_EQ(t, __do_sys_mprotect(m + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
	KTEST_EXPECT_EQ(t, env.vmas(), before + 2);
	KTEST_EXPECT_EQ(t, __do_sys_mprotect(m + PAGE_SIZE, PAGE_SIZE, RW), 0L);
	KTEST_EXPECT_EQ(t, env.vmas(), before);
}

// Read-only to read-write: a page this process owns alone becomes writable at once; one
// shared with a child stays read-only until its write fault copies it.
KTEST(vm_prot, writable_without_fault)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 2);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_ASSERT_TRUE(t, put_ubyte(a, 1) && put_ubyte(a + PAGE_SIZE, 2));
	KTEST_ASSERT_EQ(t, __do_sys_mprotect(a, 2 * PAGE_SIZE, PROT_READ), 0L);
	KTEST_EXPECT_FALSE(t, pte_write(user_pte(env.mm, a)));
	KTEST_EXPECT_FALSE(t, put_ubyte(a, 3));
	KTEST_ASSERT_EQ(t, __do_sys_mprotect(a, 2 * PAGE_SIZE, RW), 0L);
	KTEST_EXPECT_TRUE(t, pte_write(user_pte(env.mm, a)));
	KTEST_EXPECT_TRUE(t, pte_write(user_pte(env.mm, a + PAGE_SIZE)));

	fork_child c;
	c.step = nothing;
	KTEST_ASSERT_TRUE(t, c.start());
	KTEST_ASSERT_EQ(t, __do_sys_mprotect(a, 2 * PAGE_SIZE, PROT_READ), 0L);
	KTEST_ASSERT_EQ(t, __do_sys_mprotect(a, 2 * PAGE_SIZE, RW), 0L);
	struct page *shared = user_page(env.mm, a);
	KTEST_EXPECT_FALSE(t, pte_write(user_pte(env.mm, a)));
	KTEST_EXPECT_TRUE(t, put_ubyte(a, 4));
	KTEST_EXPECT_TRUE(t, user_page(env.mm, a) != shared);
	KTEST_EXPECT_EQ(t, c.finish(), 0);
}

// Sealing: a hole seals nothing; sealing twice is fine; a sealed range can no longer be
// unmapped or re-protected, and a read-only private anonymous one not discarded.
KTEST(vm_prot, mseal)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 3);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_ASSERT_EQ(t, env.unmap(a + PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, __do_sys_mseal(a, 3 * PAGE_SIZE, 0), (long)-ENOMEM);
	KTEST_EXPECT_EQ(t, flags_at(env, a) & VM_SEALED, 0UL);
	KTEST_EXPECT_EQ(t, __do_sys_mseal(a, PAGE_SIZE, 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_mseal(a + 1, PAGE_SIZE, 0), (long)-EINVAL);

	unsigned long ro = env.anon(0, 2, PROT_READ), rw = env.anon(0, 2);
	KTEST_ASSERT_TRUE(t, mapped(ro) && mapped(rw));
	KTEST_EXPECT_EQ(t, __do_sys_mseal(ro, PAGE_SIZE, 0), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_mseal(ro, PAGE_SIZE, 0), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_mseal(rw, 2 * PAGE_SIZE, 0), 0L);
	KTEST_EXPECT_TRUE(t, flags_at(env, ro) & VM_SEALED);
	// Only the sealed page left the unsealed rest of its mapping.
	KTEST_EXPECT_EQ(t, flags_at(env, ro + PAGE_SIZE) & VM_SEALED, 0UL);

	KTEST_EXPECT_EQ(t, __do_sys_munmap(ro, PAGE_SIZE), (long)-EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_munmap(rw, 2 * PAGE_SIZE), (long)-EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_mprotect(ro, PAGE_SIZE, RW), (long)-EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_mprotect(ro + PAGE_SIZE, PAGE_SIZE, RW), 0L);
	KTEST_EXPECT_TRUE(t, env.at(ro) != nullptr);
	KTEST_EXPECT_FALSE(t, can_modify_vma_madv(env.at(ro), 4)); // MADV_DONTNEED
	KTEST_EXPECT_TRUE(t, can_modify_vma_madv(env.at(rw), 4));
	KTEST_EXPECT_TRUE(t, can_modify_vma_madv(env.at(ro), 3)); // MADV_WILLNEED
	// The call itself: dropping a sealed read-only private page would change what it reads;
	// a writable one may drop its pages (and reads zeroes afterwards).
	KTEST_ASSERT_TRUE(t, put_ubyte(rw, 0x7e));
	KTEST_EXPECT_EQ(t, __do_sys_madvise(ro, PAGE_SIZE, 4), (long)-EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(rw, 2 * PAGE_SIZE, 4), 0L);
	KTEST_EXPECT_EQ(t, get_ubyte(rw), 0);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(ro, PAGE_SIZE, 3), 0L);
}
