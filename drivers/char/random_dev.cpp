// The random generator as user space sees it: getrandom, /dev/random and /dev/urandom (reads,
// writes into the pool, readiness polling, asynchronous notification, the entropy ioctls),
// the notice about /dev/urandom reads before readiness, and the "kernel/random" sysctls.
#include "random_internal.h"
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/moduleparam.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/splice.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/uuid.h>
#include <uapi/random.h>

#undef pr_fmt
#define pr_fmt(fmt) "random: " fmt
#define MODULE_PARAM_PREFIX "random."

extern "C" {
// Notices about reads of /dev/urandom before readiness: at most 3 a second, 10 in all; the
// limiter reports nothing itself, readiness reports what it refused.
struct ratelimit_state urandom_warning =
	RATELIMIT_STATE_INIT_FLAGS(urandom_warning, HZ, 3, RATELIMIT_MSG_ON_RELEASE);
int ratelimit_disable;
}

module_param_named(ratelimit_disable, ratelimit_disable, int, 0644);

namespace
{

constexpr size_t RESCHED_BLOCK = 4096;
int maxwarn = 10;

// Rescheduling points of the long copies: a pending signal ends the call.
bool copy_should_stop(size_t done)
{
	if (done % RESCHED_BLOCK)
		return false;
	if (signal_pending(get_current()))
		return true;
	cond_resched();
	return false;
}

} // namespace

extern "C" {

// Streams ChaCha20 output into iter. The state's own key words take the erasure output, so
// the per-processor key is never held while user memory is written.
ssize_t get_random_bytes_user(struct iov_iter *iter)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	ssize_t ret = 0;
	size_t copied;

	if (!iov_iter_count(iter))
		return 0;

	crng_make_state(chacha_state, (u8 *)&chacha_state[4], CHACHA_KEY_SIZE);
	if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
		ret = (ssize_t)_copy_to_iter(&chacha_state[4], CHACHA_KEY_SIZE, iter);
		goto out_zero_chacha;
	}

	for (;;) {
		u8 block[CHACHA_BLOCK_SIZE];

		chacha_block_generic(chacha_state, block, 20);
		if (chacha_state[12] == 0)
			++chacha_state[13];
		copied = _copy_to_iter(block, sizeof(block), iter);
		memzero_explicit(block, sizeof(block));
		ret += (ssize_t)copied;
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;
		if (copy_should_stop((size_t)ret))
			break;
	}

out_zero_chacha:
	memzero_explicit(chacha_state, sizeof(chacha_state));
	return ret ? ret : -EFAULT;
}

SYSCALL_DEFINE3(getrandom, char *, ubuf, size_t, len, unsigned int, flags)
{
	struct iov_iter iter;
	int ret;

	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	// GRND_INSECURE asks for output that never waits; GRND_RANDOM asks to wait: not both.
	if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
		return -EINVAL;

	if (!rng_is_initialized() && !(flags & GRND_INSECURE)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		ret = wait_for_random_bytes();
		if (ret)
			return ret;
	}

	ret = import_ubuf(ITER_DEST, ubuf, len, &iter);
	if (ret)
		return ret;
	return get_random_bytes_user(&iter);
}

} // extern "C"

namespace
{

__poll_t random_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &crng_init_wait, wait);
	return rng_is_initialized() ? 0x41 : 0x104;
}

ssize_t write_pool_user(struct iov_iter *iter)
{
	u8 block[BLAKE2S_BLOCK_SIZE];
	ssize_t ret = 0;
	size_t copied;

	if (!iov_iter_count(iter))
		return 0;

	for (;;) {
		copied = _copy_from_iter(block, sizeof(block), iter);
		ret += (ssize_t)copied;
		mix_pool_bytes(block, copied);
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;
		if (copy_should_stop((size_t)ret))
			break;
	}

	memzero_explicit(block, sizeof(block));
	return ret ? ret : -EFAULT;
}

ssize_t random_write_iter(struct kiocb *, struct iov_iter *iter) { return write_pool_user(iter); }

ssize_t urandom_read_iter(struct kiocb *, struct iov_iter *iter)
{
	// The jitter generator of the entropy sources is not built: an unready read is served
	// from what the pool has, with the notice below.
	if (!rng_is_initialized()) {
		if (!ratelimit_disable && maxwarn <= 0) {
			++urandom_warning.missed;
		} else if (ratelimit_disable || __ratelimit(&urandom_warning)) {
			--maxwarn;
			pr_notice("%s: uninitialized urandom read (%zu bytes read)\n",
				  get_current()->comm, iov_iter_count(iter));
		}
	}
	return get_random_bytes_user(iter);
}

ssize_t random_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	int ret;

	if (!rng_is_initialized() &&
	    ((kiocb->ki_flags & (KIOCB_NOWAIT | KIOCB_NOIO)) || (kiocb->ki_filp->f_flags & O_NONBLOCK)))
		return -EAGAIN;

	ret = wait_for_random_bytes();
	if (ret != 0)
		return ret;
	return get_random_bytes_user(iter);
}

long random_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	int *p = (int *)arg;
	int ent_count;

	switch (cmd) {
	case RNDGETENTCNT:
		// Readable by everyone: the credited bits, not the pool.
		ent_count = (int)READ_ONCE(input_pool.init_bits);
		if (copy_to_user(p, &ent_count, sizeof(ent_count)))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (copy_from_user(&ent_count, p, sizeof(ent_count)))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		_credit_init_bits((size_t)ent_count);
		return 0;
	case RNDADDENTROPY: {
		struct iov_iter iter;
		ssize_t ret;
		int len;

		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (copy_from_user(&ent_count, p++, sizeof(ent_count)))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (copy_from_user(&len, p++, sizeof(len)))
			return -EFAULT;
		ret = import_ubuf(ITER_SOURCE, p, (size_t)(long)len, &iter);
		if (ret)
			return ret;
		ret = write_pool_user(&iter);
		if (ret < 0)
			return ret;
		// A short copy: the record was not readable in full.
		if ((size_t)ret < (size_t)(long)len)
			return -EFAULT;
		_credit_init_bits((size_t)ent_count);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		// Nothing is cleared: the pool never loses what it has.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return 0;
	case RNDRESEEDCRNG:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!rng_is_initialized())
			return -ENODATA;
		crng_reseed(nullptr);
		return 0;
	default:
		return -EINVAL;
	}
}

long random_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return random_ioctl(file, cmd, (unsigned long)(u32)arg);
}

int random_fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &fasync); }

} // namespace

extern "C" {

const struct file_operations random_fops = [] {
	struct file_operations o = {};
	o.read_iter = random_read_iter;
	o.write_iter = random_write_iter;
	o.poll = random_poll;
	o.unlocked_ioctl = random_ioctl;
	o.compat_ioctl = random_compat_ioctl;
	o.fasync = random_fasync;
	o.llseek = noop_llseek;
	o.splice_read = copy_splice_read;
	o.splice_write = iter_file_splice_write;
	return o;
}();

const struct file_operations urandom_fops = [] {
	struct file_operations o = {};
	o.read_iter = urandom_read_iter;
	o.write_iter = random_write_iter;
	o.unlocked_ioctl = random_ioctl;
	o.compat_ioctl = random_compat_ioctl;
	o.fasync = random_fasync;
	o.llseek = noop_llseek;
	o.splice_read = copy_splice_read;
	o.splice_write = iter_file_splice_write;
	return o;
}();

} // extern "C"

// The "kernel/random" sysctls.
namespace
{

int sysctl_poolsize = POOL_BITS;
int sysctl_random_write_wakeup_bits = POOL_READY_BITS;
int sysctl_random_min_urandom_seed = 60;
u8 sysctl_bootid[UUID_SIZE];
DEFINE_SPINLOCK(bootid_spinlock);

} // namespace

// A boot id or a fresh one per read ("uuid"), as text; never written.
extern "C" int proc_do_uuid(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	u8 tmp_uuid[UUID_SIZE], *uuid;
	char uuid_string[UUID_STRING_LEN + 1];
	struct ctl_table fake_table = {};

	if (write)
		return -EPERM;

	uuid = (u8 *)table->data;
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		spin_guard guard(&bootid_spinlock);
		// A generated id always has bit 7 of byte 8 set: a zero byte means not yet made.
		if (!uuid[8])
			generate_random_uuid(uuid);
	}

	snprintf(uuid_string, sizeof(uuid_string), "%pU", uuid);
	fake_table.data = uuid_string;
	fake_table.maxlen = UUID_STRING_LEN;
	return proc_dostring(&fake_table, 0, buf, lenp, ppos);
}

namespace
{

// Kept for compatibility: a write is taken and changes nothing.
int proc_do_rointvec(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	return write ? 0 : proc_dointvec(table, 0, buf, lenp, ppos);
}

constinit const struct ctl_table random_table[] = {
	{ "poolsize", &sysctl_poolsize, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr },
	{ "entropy_avail", &input_pool.init_bits, sizeof(int), 0444, proc_dointvec, nullptr, nullptr,
	  nullptr },
	{ "write_wakeup_threshold", &sysctl_random_write_wakeup_bits, sizeof(int), 0644,
	  proc_do_rointvec, nullptr, nullptr, nullptr },
	{ "urandom_min_reseed_secs", &sysctl_random_min_urandom_seed, sizeof(int), 0644,
	  proc_do_rointvec, nullptr, nullptr, nullptr },
	{ "boot_id", &sysctl_bootid, 0, 0444, proc_do_uuid, nullptr, nullptr, nullptr },
	{ "uuid", nullptr, 0, 0444, proc_do_uuid, nullptr, nullptr, nullptr },
};

} // namespace

extern "C" int random_sysctls_init(void)
{
	register_sysctl_init("kernel/random", random_table);
	return 0;
}

device_initcall_order(random_sysctls_init, 550);
