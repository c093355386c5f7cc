// Cost of running a program, in time-stamp counter cycles: a child that executes a static
// program which exits at once and is waited for, beside a child that exits without an exec
// (the floor of making, ending and reaping a process); and of unpacking the initial
// archive: a 16 MiB archive of 64 files of 256 KiB in one directory, unpacked into a
// scratch directory of the root.
#include "fs/tests/exec_fixture.h"
#include <orvex/initramfs.h>
#include <orvex/sprintf.h>
#include <orvex/stat.h>
#include <orvex/vmalloc.h>

KBENCH_SUITE(exec_bench, KTEST_LATE);

using namespace exec_fixture;

namespace {

constexpr unsigned int ROUNDS = 32;

int exit_at_once(exec_child *) { return -ECANCELED; }

} // namespace

KTEST(exec_bench, fork_exec_wait)
{
	init_mkdir("/exectest", 0755);
	// The report program stands for "true": it exits at once, with its argument count.
	KTEST_ASSERT_EQ(t, write_elf("/exectest/true", {}), 0);
	static const char *const argv[] = { "true", nullptr };

	u64 total = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		exec_child c;
		c.path = "/exectest/true";
		c.argv = argv;
		u64 start = ktest_cycles();
		int status = c.go();
		total += ktest_cycles() - start;
		KTEST_ASSERT_EQ(t, status, 0x100);
	}
	ktest_bench_report(t, "fork_exec_wait", total / ROUNDS, "cycles");

	total = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		exec_child c;
		c.prepare = exit_at_once;
		u64 start = ktest_cycles();
		int status = c.go();
		total += ktest_cycles() - start;
		KTEST_ASSERT_EQ(t, status, 0);
	}
	ktest_bench_report(t, "fork_exit_wait", total / ROUNDS, "cycles");
}

namespace {

constexpr const char *UNPACK_SCRATCH = "/ktest-initramfs-bench";
constexpr unsigned int FILES = 64;
constexpr size_t FILE_SIZE = 256 << 10;
constexpr size_t ARCHIVE_SIZE = FILES * (FILE_SIZE + 256) + 1024;

// One member's header and padded name at buf, for data of the given size: its length.
size_t header(char *buf, const char *name, unsigned int mode, size_t size)
{
	size_t namesize = strlen(name) + 1;
	size_t len = (size_t)snprintf(buf, 111,
				      "070701%08x%08x%08x%08x%08x%08x%08zx%08x%08x%08x%08x%08zx%08x",
				      0, mode, 0, 0, 1, 0, size, 0, 0, 0, 0, namesize, 0);
	memcpy(buf + len, name, namesize);
	len += namesize;
	while (len & 3)
		buf[len++] = '\0';
	return len;
}

} // namespace

KTEST(exec_bench, unpack_16m)
{
	char *buf = (char *)vmalloc(ARCHIVE_SIZE);
	KTEST_ASSERT_TRUE(t, buf != nullptr);
	size_t len = header(buf, "d", 040755, 0);
	char name[16];
	for (unsigned int i = 0; i < FILES; i++) {
		snprintf(name, sizeof(name), "d/f%02u", i);
		len += header(buf + len, name, 0100644, FILE_SIZE);
		memset(buf + len, 'a' + (int)(i % 26), FILE_SIZE);
		len += FILE_SIZE;
	}
	len += header(buf + len, "TRAILER!!!", 0, 0);
	KTEST_ASSERT_TRUE(t, len <= ARCHIVE_SIZE);

	wait_for_initramfs();
	init_mkdir(UNPACK_SCRATCH, 0755);
	init_chdir(UNPACK_SCRATCH);
	u64 start = ktest_cycles();
	const char *err = unpack_to_rootfs(buf, len);
	u64 cycles = ktest_cycles() - start;
	init_chdir("/");
	KTEST_EXPECT_TRUE(t, err == nullptr);
	struct kstat st;
	char path[64];
	snprintf(path, sizeof(path), "%s/d/f%02u", UNPACK_SCRATCH, FILES - 1);
	KTEST_EXPECT_EQ(t, init_stat(path, &st, 0), 0);
	KTEST_EXPECT_EQ(t, (size_t)st.size, FILE_SIZE);
	ktest_bench_report(t, "unpack_16m", cycles, "cycles");

	for (unsigned int i = 0; i < FILES; i++) {
		snprintf(path, sizeof(path), "%s/d/f%02u", UNPACK_SCRATCH, i);
		init_unlink(path);
	}
	snprintf(path, sizeof(path), "%s/d", UNPACK_SCRATCH);
	init_rmdir(path);
	init_rmdir(UNPACK_SCRATCH);
	vfree(buf);
}
