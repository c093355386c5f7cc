// The memory character devices on major 1: one open routine dispatches by minor to a fixed
// table (null, port, zero, full, random, urandom, kmsg), and start-up creates a node for each
// table entry in the "mem" class. The terminal layer starts from here too.
#include <asm/io.h>
#include <orvex/capability.h>
#include <orvex/cdev.h>
#include <orvex/cred.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kobj_map.h>
#include <orvex/mm_fault.h>
#include <orvex/mman.h>
#include <orvex/mm_struct.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/security.h>
#include <orvex/splice.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <uapi/mman.h>

extern "C" {
// The kernel-log device (kernel/printk/log_readers.cpp) and the terminal layer's start-up.
extern const struct file_operations kmsg_fops;
int tty_init(void);
int shmem_zero_setup(struct vm_area_struct *vma);
}

enum lockdown_reason : int {
	LOCKDOWN_DEV_MEM = 2,
};

namespace
{

constexpr unsigned int MEM_MAJOR = 1;
constexpr size_t ZERO_CHUNK = 4096;
// Processor I/O ports: 0 to 65535.
constexpr loff_t PORT_LIMIT = 65536;
constexpr loff_t MAX_ERRNO_POS = 4095;

loff_t null_lseek(struct file *file, loff_t, int) { return file->f_pos = 0; }

ssize_t read_null(struct file *, char *, size_t, loff_t *) { return 0; }

ssize_t write_null(struct file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }

ssize_t read_iter_null(struct kiocb *, struct iov_iter *) { return 0; }

ssize_t write_iter_null(struct kiocb *, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return (ssize_t)count;
}

int pipe_to_null(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *sd) { return (int)sd->len; }

ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			  unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

int uring_cmd_null(struct io_uring_cmd *, unsigned int) { return 0; }

ssize_t read_zero(struct file *, char *buf, size_t count, loff_t *)
{
	size_t cleared = 0;

	while (count) {
		size_t chunk = count < ZERO_CHUNK ? count : ZERO_CHUNK;
		size_t left = clear_user(buf + cleared, chunk);

		if (left) {
			cleared += chunk - left;
			if (!cleared)
				return -EFAULT;
			break;
		}
		cleared += chunk;
		count -= chunk;
		if (signal_pending(get_current()))
			break;
		cond_resched();
	}
	return (ssize_t)cleared;
}

ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t written = 0;

	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter);
		size_t n;

		if (chunk > ZERO_CHUNK)
			chunk = ZERO_CHUNK;
		n = iov_iter_zero(chunk, iter);
		if (!n && iov_iter_count(iter))
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		if (signal_pending(get_current()))
			return written ? (ssize_t)written : -ERESTARTSYS;
		if (!need_resched())
			continue;
		if (iocb->ki_flags & KIOCB_NOWAIT)
			return written ? (ssize_t)written : -EAGAIN;
		cond_resched();
	}
	return (ssize_t)written;
}

int mmap_zero(struct file *, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	// A private mapping is plain anonymous memory.
	vma->vm_ops = nullptr;
	return 0;
}

unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags)
{
	// A shared mapping is shared anonymous memory: placed as one without a file.
	if (flags & MAP_SHARED)
		return mm_get_unmapped_area(get_current()->mm, nullptr, addr, len, pgoff, flags);
	return mm_get_unmapped_area(get_current()->mm, file, addr, len, pgoff, flags);
}

ssize_t write_full(struct file *, const char *, size_t, loff_t *) { return -ENOSPC; }

int open_port(struct inode *, struct file *)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	return security_locked_down(LOCKDOWN_DEV_MEM);
}

ssize_t read_port(struct file *, char *buf, size_t count, loff_t *ppos)
{
	loff_t i = *ppos;
	char *tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i < PORT_LIMIT) {
		u8 c = inb((u16)i);
		if (copy_to_user(tmp, &c, 1))
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = i;
	return tmp - buf;
}

ssize_t write_port(struct file *, const char *buf, size_t count, loff_t *ppos)
{
	loff_t i = *ppos;
	const char *tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i < PORT_LIMIT) {
		u8 c;
		if (copy_from_user(&c, tmp, 1)) {
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb(c, (u16)i);
		i++;
		tmp++;
	}
	*ppos = i;
	return tmp - buf;
}

} // namespace

extern "C" {

// Positions that would read back as an error code (-4095 to -1) are refused.
loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
	struct inode *inode = file->f_inode;
	loff_t ret;

	down_write(&inode->i_rwsem);
	switch (orig) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if ((unsigned long long)offset >= (unsigned long long)-MAX_ERRNO_POS) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	up_write(&inode->i_rwsem);
	return ret;
}

const struct file_operations null_fops = [] {
	struct file_operations o = {};
	o.llseek = null_lseek;
	o.read = read_null;
	o.write = write_null;
	o.read_iter = read_iter_null;
	o.write_iter = write_iter_null;
	o.splice_write = splice_write_null;
	o.uring_cmd = uring_cmd_null;
	return o;
}();

const struct file_operations port_fops = [] {
	struct file_operations o = {};
	o.llseek = memory_lseek;
	o.read = read_port;
	o.write = write_port;
	o.open = open_port;
	return o;
}();

const struct file_operations zero_fops = [] {
	struct file_operations o = {};
	o.llseek = null_lseek;
	o.write = write_null;
	o.read_iter = read_iter_zero;
	o.read = read_zero;
	o.write_iter = write_iter_null;
	o.splice_read = copy_splice_read;
	o.splice_write = splice_write_null;
	o.mmap = mmap_zero;
	o.get_unmapped_area = get_unmapped_area_zero;
	return o;
}();

const struct file_operations full_fops = [] {
	struct file_operations o = {};
	o.llseek = null_lseek;
	o.read_iter = read_iter_zero;
	o.splice_read = copy_splice_read;
	o.write = write_full;
	return o;
}();

struct memdev {
	const char *name;
	const struct file_operations *fops;
	fmode_t fmode;
	umode_t mode;
};

const struct memdev devlist[] = {
	/* 0 */ {},
	/* 1 */ {},
	/* 2 */ {},
	/* 3 */ { "null", &null_fops, FMODE_NOWAIT, 0666 },
	/* 4 */ { "port", &port_fops, 0, 0 },
	/* 5 */ { "zero", &zero_fops, FMODE_NOWAIT, 0666 },
	/* 6 */ {},
	/* 7 */ { "full", &full_fops, 0, 0666 },
	/* 8 */ { "random", &random_fops, FMODE_NOWAIT, 0666 },
	/* 9 */ { "urandom", &urandom_fops, FMODE_NOWAIT, 0666 },
	/* 10 */ {},
	/* 11 */ { "kmsg", &kmsg_fops, 0, 0644 },
};
constexpr unsigned int DEVLIST_SIZE = sizeof(devlist) / sizeof(devlist[0]);

int memory_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = MINOR(inode->i_rdev);
	const struct memdev *dev;

	if (minor >= DEVLIST_SIZE)
		return -ENXIO;
	dev = &devlist[minor];
	if (!dev->fops)
		return -ENXIO;
	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

char *mem_devnode(const struct device *dev, umode_t *mode)
{
	unsigned int minor = MINOR(dev->devt);

	if (mode && minor < DEVLIST_SIZE && devlist[minor].mode)
		*mode = devlist[minor].mode;
	return nullptr;
}

const struct file_operations memory_fops = [] {
	struct file_operations o = {};
	o.open = memory_open;
	o.llseek = noop_llseek;
	return o;
}();

const struct class_ mem_class = {
	.name = "mem",
	.devnode = mem_devnode,
};

int chr_dev_init(void)
{
	int err;

	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);

	err = class_register(&mem_class);
	if (err)
		return err;

	for (unsigned int minor = 1; minor < DEVLIST_SIZE; minor++) {
		if (!devlist[minor].name)
			continue;
		device_create(&mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s",
			      devlist[minor].name);
	}

	return tty_init();
}

} // extern "C"

fs_initcall(chr_dev_init);
