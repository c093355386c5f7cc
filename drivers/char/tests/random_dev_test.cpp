// getrandom, the /dev/urandom write and ioctls, and the "kernel/random" sysctls: flag rows,
// output into user memory (two reads differ, a fault before any byte is -EFAULT), writes
// that mix without crediting, the permission of each ioctl, and boot id against uuid.
#include "arch/x86/mm/tests/log_records.h"
#include "drivers/char/random_internal.h"
#include "drivers/char/tests/chardev_fixture.h"
#include "fs/proc/tests/proc_fixture.h"
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <uapi/random.h>

KTEST_SUITE(random_dev, KTEST_LATE);

extern "C" {
long __do_sys_getrandom(char *ubuf, size_t len, unsigned int flags);
int proc_do_uuid(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos);
}

namespace {

using namespace chardev_fixture;

KTEST(random_dev, getrandom_flags)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(3, 1));
	KTEST_ASSERT_TRUE(t, rng_is_initialized());
	char *u = (char *)up.uaddr(0);

	static const struct {
		unsigned int flags;
		size_t len;
		long ret;
	} rows[] = {
		{ 0x8, 16, -EINVAL },
		{ 0x80000000, 16, -EINVAL },
		{ GRND_RANDOM | GRND_INSECURE, 16, -EINVAL },
		{ 0, 0, 0 },
		{ GRND_NONBLOCK, 16, 16 },
		{ GRND_RANDOM, 32, 32 },
		{ GRND_INSECURE, 33, 33 },
		{ 0, 4096, 4096 },
	};
	for (const auto &r : rows) {
		long ret = __do_sys_getrandom(u, r.len, r.flags);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "flags %#x len %zu: %ld, expected %ld", r.flags, r.len,
				   ret, r.ret);
	}

	// Two reads of 16 bytes differ.
	u8 a[16], b[16];
	KTEST_ASSERT_EQ(t, __do_sys_getrandom(u, 16, 0), 16L);
	memcpy(a, up.kaddr(0), 16);
	KTEST_ASSERT_EQ(t, __do_sys_getrandom(u, 16, 0), 16L);
	memcpy(b, up.kaddr(0), 16);
	KTEST_EXPECT_TRUE(t, memcmp(a, b, 16) != 0);

	// Into the hole: nothing copied is -EFAULT; a block that runs into it is cut short.
	KTEST_EXPECT_EQ(t, __do_sys_getrandom((char *)up.uaddr(PAGE_SIZE), 16, 0), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, __do_sys_getrandom((char *)up.uaddr(PAGE_SIZE - 128), 1000, 0), 128L);
}

// The file of /dev/urandom without a node: its operations on a bare file.
struct bare_file {
	struct inode inode = {};
	struct file file = {};
	bare_file()
	{
		file.f_op = &urandom_fops;
		file.f_inode = &inode;
	}
};

KTEST(random_dev, urandom_write_does_not_credit)
{
	bare_file bf;
	static u8 data[100];
	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (u8)i;
	struct kvec kv = { data, sizeof(data) };
	struct iov_iter from;
	iov_iter_kvec(&from, ITER_SOURCE, &kv, 1, sizeof(data));
	struct kiocb kiocb = {};
	kiocb.ki_filp = &bf.file;

	unsigned int before = READ_ONCE(input_pool.init_bits);
	KTEST_EXPECT_EQ(t, urandom_fops.write_iter(&kiocb, &from), 100L);
	KTEST_EXPECT_EQ(t, READ_ONCE(input_pool.init_bits), before);
	KTEST_EXPECT_EQ(t, iov_iter_count(&from), 0UL);
}

KTEST(random_dev, ioctl_permissions)
{
	bare_file bf;
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	unsigned long arg = (unsigned long)up.uaddr(0);
	auto ioctl = [&](unsigned int cmd) { return urandom_fops.unlocked_ioctl(&bf.file, cmd, arg); };

	// Privileged: a negative count is refused; the record with size 0 credits nothing here
	// (the generator is ready and takes no more credit).
	*(int *)up.kaddr(0) = -1;
	KTEST_EXPECT_EQ(t, ioctl(RNDADDTOENTCNT), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ioctl(RNDADDENTROPY), (long)-EINVAL);
	((int *)up.kaddr(0))[0] = 8;
	((int *)up.kaddr(0))[1] = 0;
	KTEST_EXPECT_EQ(t, ioctl(RNDADDENTROPY), 0L);
	KTEST_EXPECT_EQ(t, ioctl(RNDZAPENTCNT), 0L);
	KTEST_EXPECT_EQ(t, ioctl(RNDCLEARPOOL), 0L);
	KTEST_EXPECT_EQ(t, ioctl(RNDRESEEDCRNG), 0L);
	KTEST_EXPECT_EQ(t, ioctl(0x5208), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, urandom_fops.unlocked_ioctl(&bf.file, RNDGETENTCNT, 16), (long)-EFAULT);

	static const struct {
		unsigned int cmd;
		long ret;
	} rows[] = {
		{ RNDGETENTCNT, 0 },
		{ RNDADDTOENTCNT, -EPERM },
		{ RNDADDENTROPY, -EPERM },
		{ RNDZAPENTCNT, -EPERM },
		{ RNDCLEARPOOL, -EPERM },
		{ RNDRESEEDCRNG, -EPERM },
	};
	KTEST_EXPECT_TRUE(t, unprivileged([&] {
		for (const auto &r : rows) {
			*(int *)up.kaddr(0) = -7;
			long ret = ioctl(r.cmd);
			if (ret != r.ret)
				ktest_fail(t, __FILE__, __LINE__, "unprivileged ioctl %#x: %ld, expected %ld", r.cmd,
					   ret, r.ret);
		}
	}));
	// The count went to user memory.
	KTEST_EXPECT_EQ(t, *(int *)up.kaddr(0), -7); // left by the last row, which failed
	KTEST_EXPECT_TRUE(t, unprivileged([&] { (void)ioctl(RNDGETENTCNT); }));
	KTEST_EXPECT_EQ(t, *(int *)up.kaddr(0), (int)READ_ONCE(input_pool.init_bits));
}

KTEST(random_dev, sysctls)
{
	static char a[64], b[64];
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));

	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/kernel/random/boot_id", a, sizeof(a)), 37L);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/kernel/random/boot_id", b, sizeof(b)), 37L);
	KTEST_EXPECT_STREQ(t, a, b);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/kernel/random/uuid", a, sizeof(a)), 37L);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/kernel/random/uuid", b, sizeof(b)), 37L);
	KTEST_EXPECT_TRUE(t, strcmp(a, b) != 0);
	// A version-4 UUID: "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
	KTEST_EXPECT_TRUE(t, a[8] == '-' && a[14] == '4' && strchr("89ab", a[19]));

	// The file's mode refuses the write before the handler, which refuses it too.
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/random/boot_id", "x\n"), (long)-EACCES);
	struct ctl_table boot = {};
	size_t len = 2;
	loff_t pos = 0;
	boot.data = a;
	KTEST_EXPECT_EQ(t, proc_do_uuid(&boot, 1, a, &len, &pos), -EPERM);
	KTEST_EXPECT_EQ(t, proc_fixture::write_file(mnt, "sys/kernel/random/write_wakeup_threshold", "64\n"), 3L);
	KTEST_EXPECT_EQ(t, proc_fixture::read_file(mnt, "sys/kernel/random/write_wakeup_threshold", a, sizeof(a)), 4L);
	KTEST_EXPECT_STREQ(t, a, "256\n");
	KTEST_EXPECT_GT(t, proc_fixture::read_file(mnt, "sys/kernel/random/poolsize", a, sizeof(a)), 0L);
	KTEST_EXPECT_STREQ(t, a, "256\n");
	mntput(mnt);
}

} // namespace

namespace {

// Readiness held back for the body: the switch off and the state at "early". Output still
// flows (from the pool, uncredited); the readiness-gated paths show their unready forms.
template <typename F> void unready(F fn)
{
	int saved_switch = __atomic_exchange_n(&crng_is_ready, 0, __ATOMIC_SEQ_CST);
	int saved_init = READ_ONCE(crng_init);
	WRITE_ONCE(crng_init, (int)CRNG_EARLY);
	fn();
	WRITE_ONCE(crng_init, saved_init);
	__atomic_store_n(&crng_is_ready, saved_switch, __ATOMIC_SEQ_CST);
}

KTEST(random_dev, before_readiness)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	char *u = (char *)up.uaddr(0);
	bare_file bf;
	static u8 data[64];
	long nonblock = 0, insecure = 0, reseed = 0, read_nowait = 0;
	unsigned int notices = 0;
	int missed_before = urandom_warning.missed;

	u64 seq = prb_next_seq(prb);
	unready([&] {
		nonblock = __do_sys_getrandom(u, 16, GRND_NONBLOCK);
		insecure = __do_sys_getrandom(u, 16, GRND_INSECURE);
		reseed = urandom_fops.unlocked_ioctl(&bf.file, RNDRESEEDCRNG, 0);
		// /dev/random without waiting: -EAGAIN.
		struct kvec kv = { data, sizeof(data) };
		struct iov_iter it;
		struct kiocb kiocb = {};
		struct file rf = {};
		rf.f_op = &random_fops;
		kiocb.ki_filp = &rf;
		kiocb.ki_flags = KIOCB_NOWAIT;
		iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(data));
		read_nowait = random_fops.read_iter(&kiocb, &it);
		// /dev/urandom never waits; five reads in a row print three notices at most.
		for (int i = 0; i < 5; i++) {
			struct kiocb uk = {};
			uk.ki_filp = &bf.file;
			iov_iter_kvec(&it, ITER_DEST, &kv, 1, 40);
			urandom_fops.read_iter(&uk, &it);
		}
	});
	notices = count_log_records(seq, "uninitialized urandom read (40 bytes read)");

	KTEST_EXPECT_EQ(t, nonblock, (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, insecure, 16L);
	KTEST_EXPECT_EQ(t, reseed, (long)-ENODATA);
	KTEST_EXPECT_EQ(t, read_nowait, (long)-EAGAIN);
	KTEST_EXPECT_LE(t, notices, 3u);
	KTEST_EXPECT_GE(t, notices, 1u);
	KTEST_EXPECT_GE(t, urandom_warning.missed, missed_before + 5 - (int)notices);
	// The notice names the reader.
	KTEST_EXPECT_GE(t, count_log_records(seq, "random: "), notices);
}

} // namespace
