// Cost of the character devices' data paths beside their floors: a 64 KiB read of /dev/zero
// beside clear_user of the same user memory, a 4 KiB getrandom beside the ChaCha20 blocks
// that make it, and one record read from the kmsg device.
#include "drivers/char/tests/chardev_fixture.h"
#include <orvex/crypto/chacha.h>
#include <orvex/fs.h>
#include <orvex/printk.h>
#include <orvex/uaccess.h>
#include <orvex/kobj_map.h>

KBENCH_SUITE(chardev_bench, KTEST_LATE);

extern "C" {
int memory_open(struct inode *inode, struct file *filp);
long __do_sys_getrandom(char *ubuf, size_t len, unsigned int flags);
extern const struct file_operations kmsg_fops;
}

namespace {

using namespace chardev_fixture;

constexpr int ROUNDS = 200;
constexpr size_t ZERO_LEN = 64 * 1024;

template <typename F> void per_call(struct ktest *t, const char *name, F fn)
{
	u64 start = ktest_cycles();

	for (int i = 0; i < ROUNDS; i++)
		fn();
	ktest_bench_report(t, name, (ktest_cycles() - start) / ROUNDS, "ns/call");
}

} // namespace

KTEST(chardev_bench, paths)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(16, ~0U));
	char *u = (char *)up.uaddr(0);

	struct inode inode = {};
	inode.i_rdev = MKDEV(1, 5);
	struct file zero = {};
	KTEST_ASSERT_EQ(t, memory_open(&inode, &zero), 0);
	loff_t pos = 0;
	volatile long sink = 0;

	per_call(t, "zero_read_64k", [&] { sink = sink + zero.f_op->read(&zero, u, ZERO_LEN, &pos); });
	per_call(t, "clear_user_64k", [&] { sink = sink + (long)clear_user(u, ZERO_LEN); });

	static u8 block[4096] __aligned(64);
	u32 state[CHACHA_STATE_WORDS] = { 1, 2, 3, 4 };
	per_call(t, "getrandom_4k", [&] { sink = sink + __do_sys_getrandom(u, 4096, 0); });
	per_call(t, "chacha20_blocks_4k", [&] {
		for (size_t off = 0; off < sizeof(block); off += CHACHA_BLOCK_SIZE)
			chacha_block_generic(state, block + off, 20);
	});

	// One record a read: rewind to the oldest each time.
	struct inode kinode = {};
	struct file kmsg = {};
	kmsg.f_op = &kmsg_fops;
	kmsg.f_inode = &kinode;
	kmsg.f_flags = O_RDONLY | O_NONBLOCK;
	KTEST_ASSERT_EQ(t, kmsg_fops.open(&kinode, &kmsg), 0);
	per_call(t, "kmsg_record_read", [&] {
		kmsg_fops.llseek(&kmsg, 0, SEEK_SET);
		sink = sink + kmsg_fops.read(&kmsg, u, PAGE_SIZE, nullptr);
	});
	kmsg_fops.release(&kinode, &kmsg);
}
