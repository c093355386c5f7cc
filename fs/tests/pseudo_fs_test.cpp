// Tests of the namespace and process-descriptor filesystems on the initial namespaces and
// on a kernel thread: shared inodes through the stashed dentry, names, the namespace
// requests, and a pidfd before and after its thread is gone.
#include "testing/ktest/ktest.h"
#include <orvex/cred.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/stat.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/kthread.h>
#include <orvex/mount.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/poll.h>
#include <orvex/proc_ns.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/utsname.h>
#include <uapi/sched.h>
#include "fs/pidfs.h"
#include "fs/tests/mount_fixture.h"
#include "lib/tests/user_pages_fixture.h"

KTEST_SUITE(pseudo_fs, KTEST_LATE);

extern "C" void path_put(const struct path *path);

namespace {

long file_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	return f->f_op->unlocked_ioctl(f, cmd, arg);
}

// The inode number behind a new close-on-exec descriptor, which is closed again and its file
// released at once; 0 when there is none.
unsigned long ino_of_fd(long fd)
{
	if (fd < 0)
		return 0;
	bool cloexec = get_close_on_exec((unsigned int)fd);
	struct file *f = file_close_fd((unsigned int)fd);
	unsigned long ino = f ? f->f_inode->i_ino : 0;
	if (f)
		__fput_sync(f);
	return cloexec ? ino : 0;
}

} // namespace

KTEST(pseudo_fs, namespace_files_share_one_inode)
{
	struct path p1, p2;
	KTEST_ASSERT_EQ(t, ns_get_path(&p1, get_current(), &utsns_operations), 0);
	KTEST_ASSERT_EQ(t, ns_get_path(&p2, get_current(), &utsns_operations), 0);
	KTEST_EXPECT_EQ(t, p1.dentry, p2.dentry);
	KTEST_EXPECT_EQ(t, init_uts_ns.ns.stashed, p1.dentry);
	struct file *f1 = dentry_open(&p1, 0, current_cred());
	struct file *f2 = dentry_open(&p2, 0, current_cred());
	path_put(&p1);
	path_put(&p2);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f1) && !IS_ERR(f2));
	KTEST_EXPECT_NE(t, f1, f2);
	KTEST_EXPECT_EQ(t, f1->f_inode, f2->f_inode);
	KTEST_EXPECT_EQ(t, f1->f_inode->i_ino, (unsigned long)init_uts_ns.ns.inum);
	KTEST_EXPECT_EQ(t, f1->f_inode->i_ino, 0xEFFFFFFEUL);
	KTEST_EXPECT_TRUE(t, proc_ns_file(f1));
	KTEST_EXPECT_TRUE(t, ns_match(&init_uts_ns.ns, f1->f_inode->i_sb->s_dev, 0xEFFFFFFE));
	KTEST_EXPECT_EQ(t, f1->f_inode->i_sb->s_magic, NSFS_MAGIC);

	char name[64];
	struct dentry *d = f1->f_path.dentry;
	KTEST_EXPECT_STREQ(t, d->d_op->d_dname(d, name, sizeof(name)), "uts:[4026531838]");
	KTEST_EXPECT_EQ(t, ns_get_name(name, sizeof(name), get_current(), &utsns_operations), 16);
	KTEST_EXPECT_STREQ(t, name, "uts:[4026531838]");

	static const struct {
		unsigned int cmd;
		unsigned long arg;
		long ret;
	} cases[] = {
		{ NS_GET_NSTYPE, 0, (long)CLONE_NEW_UTS },
		{ NS_GET_PARENT, 0, -EINVAL },	  // the type has no parents
		{ NS_GET_OWNER_UID, 0, -EINVAL }, // not a user namespace
		{ NS_GET_MNTNS_ID, 0, -EINVAL },  // not a mount namespace
		{ 0x8010b70a, 0, -EINVAL },	  // the information record, by its number field
		{ NS_GET_PID_IN_PIDNS, 1, -EINVAL },
		{ 0x1234, 0, -ENOTTY },
	};
	for (const auto &c : cases) {
		long ret = file_ioctl(f1, c.cmd, c.arg);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "request %#x: %ld", c.cmd, ret);
	}
	// The owner opens as a new close-on-exec descriptor.
	KTEST_EXPECT_EQ(t, ino_of_fd(file_ioctl(f1, NS_GET_USERNS, 0)), (unsigned long)PROC_USER_INIT_INO);
	// Released here and now, not when this task next returns to user space.
	__fput_sync(f1);
	__fput_sync(f2);
	// The last user gone, the dentry goes and clears the slot.
	KTEST_EXPECT_EQ(t, init_uts_ns.ns.stashed, nullptr);
}

KTEST(pseudo_fs, pid_namespace_requests)
{
	struct path p;
	KTEST_ASSERT_EQ(t, ns_get_path(&p, get_current(), &pidns_operations), 0);
	struct file *f = dentry_open(&p, 0, current_cred());
	path_put(&p);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->f_inode->i_ino, 0xEFFFFFFCUL);
	pid_t me = __task_pid_nr_ns(get_current(), PIDTYPE_PID, &init_pid_ns);
	KTEST_EXPECT_EQ(t, file_ioctl(f, NS_GET_PID_IN_PIDNS, (unsigned long)me), (long)me);
	KTEST_EXPECT_EQ(t, file_ioctl(f, NS_GET_PID_FROM_PIDNS, (unsigned long)me), (long)me);
	KTEST_EXPECT_EQ(t, file_ioctl(f, NS_GET_TGID_IN_PIDNS, (unsigned long)me),
			(long)__task_pid_nr_ns(get_current(), PIDTYPE_TGID, &init_pid_ns));
	KTEST_EXPECT_EQ(t, file_ioctl(f, NS_GET_PID_IN_PIDNS, 4000000), -ESRCH);
	// The initial namespace has no parent to give.
	KTEST_EXPECT_EQ(t, file_ioctl(f, NS_GET_PARENT, 0), -EPERM);
	KTEST_EXPECT_EQ(t, file_ioctl(f, NS_GET_NSTYPE, 0), (long)CLONE_NEW_PID);
	__fput_sync(f);
}

namespace {

int wait_for_stop(void *)
{
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

// The fdinfo text of a file.
void fdinfo(struct file *f, char *buf, size_t size)
{
	struct seq_file m = { .buf = buf, .size = size };
	f->f_op->show_fdinfo(&m, f);
	buf[m.count < size ? m.count : size - 1] = '\0';
}

} // namespace

KTEST(pseudo_fs, pidfd_of_a_kernel_thread)
{
	struct task_struct *task = kthread_run(wait_for_stop, nullptr, "pidfd_test");
	KTEST_ASSERT_TRUE(t, !IS_ERR(task));
	get_task_struct(task);
	struct pid *pid = get_task_pid(task, PIDTYPE_PID);
	struct file *f = pidfs_alloc_file(pid, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, pidfd_pid(f), pid);
	KTEST_EXPECT_EQ(t, f->f_inode->i_ino, (unsigned long)pid->ino);
	// A second file shares the inode.
	struct file *g = pidfs_alloc_file(pid, O_RDWR);
	KTEST_EXPECT_EQ(t, g->f_inode, f->f_inode);
	__fput_sync(g);
	// Its attributes show no file type; the permission bits stay.
	struct kstat st = {};
	KTEST_EXPECT_EQ(t, vfs_getattr(&f->f_path, &st, STATX_BASIC_STATS, 0), 0);
	KTEST_EXPECT_EQ(t, (unsigned int)(st.mode & S_IFMT), 0u);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(f->f_inode->i_mode & ~S_IFMT));
	KTEST_EXPECT_EQ(t, st.ino, (u64)pid->ino);

	char text[64], want[64];
	KTEST_EXPECT_EQ(t, file_ioctl(f, PIDFD_GET_UTS_NAMESPACE, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, file_ioctl(f, 0xff77, 0), -ENOTTY);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);
	KTEST_EXPECT_EQ(t, ino_of_fd(file_ioctl(f, PIDFD_GET_UTS_NAMESPACE, 0)),
			(unsigned long)PROC_UTS_INIT_INO);
	KTEST_EXPECT_EQ(t, ino_of_fd(file_ioctl(f, PIDFD_GET_PID_NAMESPACE, 0)),
			(unsigned long)PROC_PID_INIT_INO);
	// Not a namespace of the namespace filesystem yet.
	KTEST_EXPECT_EQ(t, file_ioctl(f, PIDFD_GET_NET_NAMESPACE, 0), -EOPNOTSUPP);
	fdinfo(f, text, sizeof(text));
	snprintf(want, sizeof(want), "Pid:\t%d\nNSpid:\t%d\n", pid_nr(pid), pid_nr(pid));
	KTEST_EXPECT_STREQ(t, text, want);

	kthread_stop(task);
	put_task_struct(task);
	// The thread is gone once its pid no longer names a task.
	for (int i = 0; i < 10000 && pid_task(pid, PIDTYPE_PID); i++)
		msleep(1);
	KTEST_ASSERT_EQ(t, pid_task(pid, PIDTYPE_PID), nullptr);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), EVT_IN | EVT_RDNORM | EVT_HUP);
	fdinfo(f, text, sizeof(text));
	KTEST_EXPECT_STREQ(t, text, "Pid:\t-1\nNSpid:\t-1\n");
	KTEST_EXPECT_EQ(t, file_ioctl(f, PIDFD_GET_UTS_NAMESPACE, 0), -ESRCH);
	KTEST_EXPECT_EQ(t, file_ioctl(f, PIDFD_GET_UTS_NAMESPACE, 1), -EINVAL);

	// Only pidfs files name a pid.
	struct path p;
	KTEST_ASSERT_EQ(t, ns_get_path(&p, get_current(), &utsns_operations), 0);
	struct file *other = dentry_open(&p, 0, current_cred());
	path_put(&p);
	KTEST_EXPECT_EQ(t, PTR_ERR(pidfd_pid(other)), -EBADF);
	__fput_sync(other);
	__fput_sync(f);
	put_pid(pid);
}

namespace {

// The id of the mount namespace behind a descriptor's file, the descriptor closed and the
// file released; 0 when there is none.
u64 mnt_ns_id_of_fd(long fd)
{
	if (fd < 0)
		return 0;
	struct file *f = file_close_fd((unsigned int)fd);
	if (!f)
		return 0;
	struct ns_common *ns = proc_ns_file(f) ? get_proc_ns(f->f_inode) : nullptr;
	u64 id = ns && ns->ops == &mntns_operations ? to_mnt_ns(ns)->seq : 0;
	__fput_sync(f);
	return id;
}

constexpr unsigned int mnt_ns_request(unsigned int nr, unsigned int size)
{
	return 0x80000000U | (size << 16) | 0xb700U | nr;
}

} // namespace

// The mount-namespace requests of a namespace file: the id, the information record with
// its size rules, and the neighbours in id order down to the first namespace.
KTEST(pseudo_fs, mount_namespace_requests)
{
	mount_fixture::tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 1));
	struct mnt_namespace *mine = current_mnt_ns();
	KTEST_ASSERT_TRUE(t, mine == tr.ns);
	struct path p;
	KTEST_ASSERT_EQ(t, ns_get_path(&p, get_current(), &mntns_operations), 0);
	struct file *f = dentry_open(&p, 0, current_cred());
	path_put(&p);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->f_inode->i_ino, (unsigned long)mine->ns.inum);

	KTEST_EXPECT_EQ(t, file_ioctl(f, NS_GET_MNTNS_ID, (unsigned long)up.uaddr(0)), 0);
	KTEST_EXPECT_EQ(t, *(u64 *)up.kaddr(0), mine->seq);
	KTEST_EXPECT_EQ(t, file_ioctl(f, NS_GET_MNTNS_ID, (unsigned long)up.uaddr(up.hole_start())),
			-EFAULT);

	struct info {
		u32 size, nr_mounts;
		u64 id;
	};
	memset(up.kaddr(0), 0xff, 32);
	KTEST_EXPECT_EQ(t, file_ioctl(f, mnt_ns_request(10, 16), (unsigned long)up.uaddr(0)), 0);
	auto *rec = (struct info *)up.kaddr(0);
	KTEST_EXPECT_EQ(t, rec->size, 16u);
	KTEST_EXPECT_EQ(t, rec->nr_mounts, mine->nr_mounts - 1);
	KTEST_EXPECT_EQ(t, rec->id, mine->seq);
	KTEST_EXPECT_EQ(t, *(u64 *)up.kaddr(16), ~0ULL); // nothing past the record
	static const struct {
		unsigned int cmd;
		bool with_arg;
		long ret;
	} refused[] = {
		{ mnt_ns_request(10, 8), true, -EINVAL },   // a record smaller than 16 bytes
		{ mnt_ns_request(10, 16), false, -EINVAL }, // no place for it
		{ mnt_ns_request(12, 8), true, -EINVAL },   // opened, then the record refused
	};
	int probe = get_unused_fd_flags(0);
	KTEST_ASSERT_TRUE(t, probe >= 0);
	put_unused_fd((unsigned int)probe);
	for (const auto &r : refused) {
		long ret = file_ioctl(f, r.cmd, r.with_arg ? (unsigned long)up.uaddr(0) : 0);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "request %#x: %ld", r.cmd, ret);
	}
	// No refusal leaves a descriptor behind.
	int after = get_unused_fd_flags(0);
	KTEST_EXPECT_EQ(t, after, probe);
	if (after >= 0)
		put_unused_fd((unsigned int)after);

	// The previous namespace comes with its record; so on down to the first one, whose
	// previous is the look-up's error. Each step opens a namespace of a smaller id.
	long fd = file_ioctl(f, mnt_ns_request(12, 16), (unsigned long)up.uaddr(0));
	KTEST_ASSERT_TRUE(t, fd >= 0);
	KTEST_EXPECT_TRUE(t, get_close_on_exec((unsigned int)fd));
	u64 prev = mnt_ns_id_of_fd(fd);
	KTEST_EXPECT_TRUE(t, prev != 0 && prev < mine->seq);
	KTEST_EXPECT_EQ(t, rec->id, prev);
	__fput_sync(f);
	KTEST_ASSERT_EQ(t, ns_get_path(&p, get_current(), &mntns_operations), 0);
	f = dentry_open(&p, 0, current_cred());
	path_put(&p);
	long last = 0;
	u64 seq = mine->seq;
	struct file *cur = f;
	get_file(cur);
	for (int i = 0; i < 1000; i++) {
		last = file_ioctl(cur, mnt_ns_request(12, 16), 0);
		if (last < 0)
			break;
		struct file *nf = file_close_fd((unsigned int)last);
		KTEST_ASSERT_TRUE(t, nf != nullptr);
		struct mnt_namespace *m = to_mnt_ns(get_proc_ns(nf->f_inode));
		if (m->seq >= seq)
			ktest_fail(t, __FILE__, __LINE__, "previous of %llu is %llu",
				   (unsigned long long)seq, (unsigned long long)m->seq);
		seq = m->seq;
		__fput_sync(cur);
		cur = nf;
	}
	KTEST_EXPECT_EQ(t, last, -ENOENT);
	// The first namespace's next is a later one.
	fd = file_ioctl(cur, mnt_ns_request(11, 16), (unsigned long)up.uaddr(0));
	KTEST_ASSERT_TRUE(t, fd >= 0);
	u64 next = mnt_ns_id_of_fd(fd);
	KTEST_EXPECT_TRUE(t, next > seq && rec->id == next);
	__fput_sync(cur);
	__fput_sync(f);
}
