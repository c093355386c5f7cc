// Cost of the name, status, directory, vectored and attribute paths, in time-stamp counter
// cycles: create+unlink beside a lookup of an existing name, statx beside its bare walk,
// a pass of getdents64 over 1,000 entries, readv of 16 x 256 bytes beside one 4 KiB read,
// and getxattr of 100 bytes beside a bare copy_to_user of as much.
#include "names_fixture.h"
#include <orvex/errno.h>
#include <orvex/sprintf.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

KBENCH_SUITE(names_bench, KTEST_LATE);

using namespace names_fixture;

namespace {

constexpr unsigned int ROUNDS = 2000;

template <typename F> unsigned long long cycles_per(F f, unsigned int rounds = ROUNDS)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < rounds; i++)
		f();
	return (ktest_cycles() - start) / rounds;
}

} // namespace

KTEST(names_bench, names_and_status)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/there"), 0);
	unsigned long made = nw.name("k/new"), there = nw.name("k/there");
	ktest_bench_report(t, "create_unlink", cycles_per([&] {
				   nw.call(NR_mknod, made, S_IFREG | 0644, 0);
				   nw.call(NR_unlink, made);
			   }), "cycles");
	ktest_bench_report(t, "lookup", cycles_per([&] {
				   struct path p;
				   if (!kern_path("k/there", 0, &p))
					   path_put(&p);
			   }), "cycles");
	unsigned long out = nw.ubuf();
	ktest_bench_report(t, "statx", cycles_per([&] {
				   nw.call(NR_statx, (unsigned long)AT_FDCWD, there, 0, STATX_BASIC_STATS, out);
			   }), "cycles");
	ktest_bench_report(t, "walk", cycles_per([&] {
				   struct path p;
				   if (!user_path_at(AT_FDCWD, (const char *)there, 0, &p))
					   path_put(&p);
			   }), "cycles");
	file_fixture::settle();
}

KTEST(names_bench, directory_pass)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/big"), 0);
	char n[32];
	for (int i = 0; i < 1000; i++) {
		snprintf(n, sizeof(n), "k/big/entry%04d", i);
		KTEST_ASSERT_EQ(t, nw.touch(n), 0);
	}
	long fd = nw.w.open("k/big", O_RDONLY);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	unsigned long buf = nw.ubuf();
	ktest_bench_report(t, "getdents64_1000", cycles_per([&] {
				   while (nw.call(NR_getdents64, (unsigned long)fd, buf, 4 * PAGE_SIZE) > 0)
					   ;
				   nw.call(NR_lseek, (unsigned long)fd, 0, 0);
			   }, 50), "cycles");
	nw.call(NR_close, (unsigned long)fd);
	file_fixture::settle();
}

KTEST(names_bench, vectors_and_attributes)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	static char text[PAGE_SIZE + 1];
	memset(text, 'v', PAGE_SIZE);
	long fd = nw.ram_file("ram/data", text);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	// Sixteen 256-byte pieces of page 3 described at the start of page 2.
	auto *iov = (struct iovec *)nw.kubuf();
	for (int i = 0; i < 16; i++) {
		iov[i].iov_base = (void *)nw.ubuf(PAGE_SIZE + 256 * i);
		iov[i].iov_len = 256;
	}
	unsigned long vec = nw.ubuf(), data = nw.ubuf(PAGE_SIZE);
	ktest_bench_report(t, "preadv_16x256", cycles_per([&] {
				   nw.call(NR_preadv, (unsigned long)fd, vec, 16, 0);
			   }), "cycles");
	ktest_bench_report(t, "pread_4k", cycles_per([&] {
				   nw.call(NR_pread64, (unsigned long)fd, data, PAGE_SIZE, 0);
			   }), "cycles");
	nw.call(NR_close, (unsigned long)fd);

	KTEST_ASSERT_EQ(t, nw.touch("k/x"), 0);
	unsigned long p = nw.name("k/x"), name = nw.name("user.bench");
	KTEST_ASSERT_EQ(t, nw.call(NR_setxattr, p, name, data, 100, 0), 0);
	ktest_bench_report(t, "getxattr_100", cycles_per([&] {
				   nw.call(NR_getxattr, p, name, data, 100);
			   }), "cycles");
	ktest_bench_report(t, "copy_to_user_100", cycles_per([&] {
				   (void)copy_to_user(user_ptr<void>(data), text, 100);
			   }), "cycles");
	file_fixture::settle();
}
