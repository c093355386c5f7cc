// The initial-archive unpacker: fills the start-up root filesystem from the archive built
// into the image and then from the one the boot loader left in memory. Both are cpio
// archives in the "newc" format (with or without data checksums), possibly several in a row
// with zero padding between them. A byte-driven state machine walks the members, so that a
// header, name or link target may be split across input windows; files are written through
// the VFS. The unpacking runs as an asynchronous start-up job; wait_for_initramfs is how
// anyone who needs the files waits for it. Afterwards the loader's archive memory is freed,
// or kept and published in sysfs when "retain_initrd" asks for it.
#include <orvex/async.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/hex.h>
#include <orvex/decompress.h>
#include <orvex/init.h>
#include <orvex/init_syscalls.h>
#include <orvex/initramfs.h>
#include <orvex/kdev_t.h>
#include <orvex/kstrtox.h>
#include <orvex/list.h>
#include <orvex/mm.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <asm/pgtable.h>

extern "C" {
extern unsigned long initrd_start, initrd_end;
void show_mem(void);
void usermodehelper_enable(void);
int vfs_fchown(struct file *file, uid_t user, gid_t group);
int vfs_fchmod(struct file *file, umode_t mode);
long vfs_truncate(const struct path *path, loff_t length);
}

namespace {

constexpr int AT_SYMLINK_NOFOLLOW = 0x100;
constexpr unsigned long NAME_MAX_LEN = 4096; // the longest accepted name, with its terminator
constexpr unsigned long HEADER_LEN = 110;

// Bytes that a name of `len` bytes takes with its padding, so that header and name end on a
// 4-byte boundary.
constexpr unsigned long n_align(unsigned long len) { return ((len + 1) & ~3UL) + 2; }

enum state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

// The first error; once set, unpacking stops at the next check.
const char *message;

// The input window and the position in the archive.
const char *victim;
unsigned long byte_count;
loff_t this_header, next_header;

enum state state, next_state;

// Gathering a header, name or link target that the window splits.
char *collected;
char *collect;
unsigned long remains;
char *header_buf, *symlink_buf, *name_buf;

// The member being unpacked.
unsigned long ino, major, minor, nlink;
umode_t mode;
unsigned long body_len, name_len;
uid_t uid;
gid_t gid;
unsigned int rdev;
u32 hdr_csum;
bool csum_present;
u32 io_csum;

struct file *wfile;
loff_t wfile_pos;
bool end_of_image;

// Set while the loader's archive is unpacked: its fully unpacked ranges are recorded so that
// their memory can be freed.
bool unpacking_loader_archive;
loff_t current_image_offset;

struct image_range {
	struct list_head list;
	loff_t start, end;
};
LIST_HEAD(initramfs_image_list);

// Boot flags.
bool initramfs_async = true;
bool do_retain_initrd;
bool panic_on_initramfs_error;

ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);
async_cookie_t initramfs_cookie;
bool initramfs_scheduled;

void error(const char *text)
{
	if (!message)
		message = text;
}

void eat(unsigned long n)
{
	victim += n;
	this_header += (loff_t)n;
	byte_count -= n;
}

// The hard-link table: the first name seen for each (inode, device) of a multiply linked
// member, so that later members with the same identity become links to it.
struct hash {
	unsigned long ino, minor, major;
	umode_t mode;
	struct hash *next;
	char name[NAME_MAX_LEN + 2];
};
constexpr unsigned int HASH_BUCKETS = 32;
struct hash *head[HASH_BUCKETS];

unsigned int hash_bucket(unsigned long major_, unsigned long minor_, unsigned long ino_)
{
	unsigned long tmp = ino_ + minor_ + (major_ << 3);
	tmp += tmp >> 5;
	return (unsigned int)(tmp & (HASH_BUCKETS - 1));
}

// The recorded name of the member's inode, or null after recording this one.
const char *find_link(const char *name)
{
	struct hash **p;

	for (p = head + hash_bucket(major, minor, ino); *p; p = &(*p)->next) {
		struct hash *q = *p;
		if (q->ino != ino || q->minor != minor || q->major != major)
			continue;
		if ((q->mode ^ mode) & S_IFMT)
			continue;
		return q->name;
	}
	auto *q = (struct hash *)kmalloc(sizeof(struct hash), GFP_KERNEL);
	if (!q) {
		show_mem();
		panic("can't allocate link hash entry");
	}
	q->ino = ino;
	q->minor = minor;
	q->major = major;
	q->mode = mode;
	q->next = nullptr;
	strscpy(q->name, name, sizeof(q->name));
	*p = q;
	return nullptr;
}

void free_hash(void)
{
	for (auto &bucket : head) {
		while (bucket) {
			struct hash *q = bucket;
			bucket = q->next;
			kfree(q);
		}
	}
}

unsigned long parse_hex8(const char *s)
{
	unsigned long v = 0;
	for (int i = 0; i < 8; i++) {
		int d = hex_to_bin((unsigned char)s[i]);
		if (d < 0)
			break;
		v = (v << 4) | (unsigned long)d;
	}
	return v;
}

void parse_header(const char *s)
{
	unsigned long parsed[12];
	for (int i = 0; i < 12; i++)
		parsed[i] = parse_hex8(s + 6 + i * 8);
	ino = parsed[0];
	mode = (umode_t)parsed[1];
	uid = (uid_t)parsed[2];
	gid = (gid_t)parsed[3];
	nlink = parsed[4];
	// parsed[5], the modification time, is not applied.
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	rdev = new_encode_dev((dev_t)((parsed[9] << 20) | parsed[10]));
	name_len = parsed[11];
	hdr_csum = (u32)parse_hex8(s + 102);
}

// Points `collected` at `size` bytes: in the window when they are all there, else gathered
// into `buf` over the following windows.
void read_into(char *buf, unsigned long size, enum state next)
{
	if (byte_count >= size) {
		collected = (char *)victim;
		eat(size);
		state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		state = Collect;
	}
}

// Removes what stands at `path` when its file type differs from `fmode`'s.
void clean_path(const char *path, umode_t fmode)
{
	struct kstat st;

	if (init_stat(path, &st, AT_SYMLINK_NOFOLLOW))
		return;
	if (!((st.mode ^ fmode) & S_IFMT))
		return;
	if (S_ISDIR(st.mode))
		init_rmdir(path);
	else
		init_unlink(path);
}

// 1 when the member became a hard link to an earlier one, 0 when it is to be created,
// -1 when the link failed.
int maybe_link(void)
{
	if (nlink >= 2) {
		const char *old = find_link(collected);
		if (old) {
			clean_path(collected, 0);
			return init_link(old, collected) < 0 ? -1 : 1;
		}
	}
	return 0;
}

ssize_t xwrite(struct file *file, const char *p, size_t count, loff_t *pos)
{
	ssize_t out = 0;

	while (count) {
		ssize_t rv = kernel_write(file, p, count, pos);
		if (rv < 0) {
			if (rv == -EINTR || rv == -EAGAIN)
				continue;
			return out ? out : rv;
		}
		if (rv == 0)
			break;
		if (csum_present)
			for (ssize_t i = 0; i < rv; i++)
				io_csum += (unsigned char)p[i];
		p += rv;
		out += rv;
		count -= (size_t)rv;
	}
	return out;
}

int do_start(void)
{
	read_into(header_buf, HEADER_LEN, GotHeader);
	return 0;
}

int do_collect(void)
{
	unsigned long n = min(remains, byte_count);

	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	remains -= n;
	if (remains)
		return 1;
	state = next_state;
	return 0;
}

int do_header(void)
{
	if (!memcmp(collected, "070701", 6)) {
		csum_present = false;
	} else if (!memcmp(collected, "070702", 6)) {
		csum_present = true;
	} else {
		if (!memcmp(collected, "070707", 6))
			error("incorrect cpio method used: use -H newc option");
		else
			error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	next_header = (loff_t)((this_header + n_align(name_len) + body_len + 3) & ~3UL);
	state = SkipIt;
	if (name_len == 0 || name_len > NAME_MAX_LEN)
		return 0;
	if (S_ISLNK(mode)) {
		if (body_len > NAME_MAX_LEN)
			return 0;
		collect = collected = symlink_buf;
		remains = n_align(name_len) + body_len;
		next_state = GotSymlink;
		state = Collect;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		read_into(name_buf, n_align(name_len), GotName);
	return 0;
}

int do_skip(void)
{
	if (this_header + (loff_t)byte_count < next_header) {
		eat(byte_count);
		return 1;
	}
	// Also moves back when the position has passed the next header.
	loff_t n = next_header - this_header;
	victim += n;
	this_header += n;
	byte_count -= (unsigned long)n;
	state = next_state;
	return 0;
}

int do_reset(void)
{
	while (byte_count && *victim == '\0')
		eat(1);
	if (byte_count && (this_header & 3))
		error("broken padding");
	return 1;
}

int do_name(void)
{
	state = SkipIt;
	next_state = Reset;
	if (collected[name_len - 1] != '\0') {
		pr_err("initramfs name without nulterm: %.*s\n", (int)name_len, collected);
		error("malformed archive");
		return 1;
	}
	if (!strcmp(collected, "TRAILER!!!")) {
		end_of_image = true;
		free_hash();
		return 0;
	}
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();
		if (ml < 0)
			return 0;
		int openflags = (int)(O_WRONLY | O_CREAT | O_LARGEFILE);
		if (ml != 1) {
			struct kstat st;
			if (panic_on_initramfs_error &&
			    !init_stat(collected, &st, AT_SYMLINK_NOFOLLOW) && S_ISREG(st.mode))
				panic("initramfs: file already exists %s", collected);
			openflags |= (int)O_TRUNC;
		}
		wfile = filp_open(collected, openflags, mode);
		if (IS_ERR(wfile)) {
			wfile = nullptr;
			return 0;
		}
		wfile_pos = 0;
		io_csum = 0;
		vfs_fchown(wfile, uid, gid);
		vfs_fchmod(wfile, mode);
		if (body_len)
			vfs_truncate(&wfile->f_path, (loff_t)body_len);
		state = CopyFile;
	} else if (S_ISDIR(mode)) {
		init_mkdir(collected, mode);
		init_chown(collected, uid, gid, 0);
		init_chmod(collected, mode);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			init_mknod(collected, mode, rdev);
			init_chown(collected, uid, gid, 0);
			init_chmod(collected, mode);
		}
	}
	return 0;
}

void close_wfile(void)
{
	fput(wfile);
	wfile = nullptr;
}

int do_copy(void)
{
	if (byte_count >= body_len) {
		if (xwrite(wfile, victim, body_len, &wfile_pos) != (ssize_t)body_len)
			error("write error");
		close_wfile();
		if (csum_present && io_csum != hdr_csum)
			error("bad data checksum");
		eat(body_len);
		state = SkipIt;
		return 0;
	}
	if (xwrite(wfile, victim, byte_count, &wfile_pos) != (ssize_t)byte_count)
		error("write error");
	body_len -= byte_count;
	eat(byte_count);
	return 1;
}

int do_symlink(void)
{
	if (collected[name_len - 1] != '\0') {
		pr_err("initramfs symlink without nulterm: %.*s\n", (int)name_len, collected);
		error("malformed archive");
		return 1;
	}
	collected[n_align(name_len) + body_len] = '\0';
	clean_path(collected, 0);
	init_symlink(collected + n_align(name_len), collected);
	init_chown(collected, uid, gid, AT_SYMLINK_NOFOLLOW);
	state = SkipIt;
	next_state = Reset;
	return 0;
}

int (*const actions[])(void) = {
	do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};

// Runs the state machine over one window; the bytes it consumed.
unsigned long write_buffer(const char *buf, unsigned long len)
{
	byte_count = len;
	victim = buf;
	while (!actions[state]())
		;
	return len - byte_count;
}

// Records that the loader's archive up to `this_header` is unpacked and may be freed.
void note_image_end(void)
{
	if (!list_empty(&initramfs_image_list)) {
		auto *last = list_last_entry(&initramfs_image_list, struct image_range, list);
		if (last->end + 1 == current_image_offset) {
			last->end = this_header - 1;
			current_image_offset = this_header;
			return;
		}
	}
	auto *range = (struct image_range *)kmalloc(sizeof(struct image_range), GFP_KERNEL);
	if (!range)
		panic("Can't allocate memory to track initramfs image");
	range->start = current_image_offset;
	range->end = this_header - 1;
	list_add_tail(&range->list, &initramfs_image_list);
	current_image_offset = this_header;
}

// Compressed members: the name of the format that the first bytes show, or null.
const char *compressed_format(const char *buf, unsigned long len)
{
	const char *name = nullptr;
	decompress_method((const unsigned char *)buf, (long)len, &name);
	return name;
}

char msg_buf[64];

} // namespace

extern "C" {

const char *__init unpack_to_rootfs(const char *buf, unsigned long len)
{
	header_buf = (char *)kmalloc(HEADER_LEN, GFP_KERNEL);
	symlink_buf = (char *)kmalloc(NAME_MAX_LEN + n_align(NAME_MAX_LEN) + 1, GFP_KERNEL);
	name_buf = (char *)kmalloc(n_align(NAME_MAX_LEN), GFP_KERNEL);
	if (!header_buf || !symlink_buf || !name_buf) {
		show_mem();
		panic("can't allocate buffers");
	}

	state = Start;
	this_header = 0;
	message = nullptr;
	while (!message && len) {
		if (*buf == '0' && !(this_header & 3)) {
			state = Start;
			unsigned long written = write_buffer(buf, len);
			buf += written;
			len -= written;
		} else if (!*buf) {
			buf++;
			len--;
			this_header++;
		} else {
			// No decompressor is built in: a known format is named, anything else is no
			// archive at all. Nothing after it can be found.
			const char *name = compressed_format(buf, len);
			if (name) {
				snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured",
					 name);
				error(msg_buf);
			} else {
				error("invalid magic at start of compressed archive");
			}
		}
		if (end_of_image) {
			end_of_image = false;
			if (unpacking_loader_archive && !do_retain_initrd)
				note_image_end();
		}
	}
	// An archive cut off inside a file leaves that file open.
	if (wfile)
		close_wfile();
	kfree(header_buf);
	kfree(symlink_buf);
	kfree(name_buf);
	return message;
}

} // extern "C"

namespace {

// The archive built into the image: the directories "dev" and "root" and the console node,
// all owned by root, padded with zeros to 512 bytes.
struct builtin_member {
	const char *name;
	unsigned int mode, major, minor;
};
constexpr builtin_member builtin_members[] = {
	{ "dev", 040755, 0, 0 },
	{ "dev/console", 020600, 5, 1 },
	{ "root", 040700, 0, 0 },
	{ "TRAILER!!!", 0, 0, 0 },
};
constexpr unsigned long BUILTIN_SIZE = 512;

struct builtin_archive {
	char bytes[BUILTIN_SIZE];
};

constexpr void put_hex8(char *p, unsigned long v)
{
	for (int i = 7; i >= 0; i--, v >>= 4)
		p[i] = "0123456789abcdef"[v & 15];
}

constexpr builtin_archive make_builtin_archive()
{
	builtin_archive a{};
	unsigned long pos = 0;
	unsigned long ino = 1;
	for (const auto &m : builtin_members) {
		unsigned long namesize = __builtin_strlen(m.name) + 1;
		char *h = a.bytes + pos;
		const char magic[] = "070701";
		for (int i = 0; i < 6; i++)
			h[i] = magic[i];
		bool trailer = m.mode == 0;
		unsigned long fields[13] = {
			trailer ? 0 : ino++, m.mode, 0, 0, (m.mode & 0170000) == 040000 ? 2UL : 1UL,
			0, 0, 0, 0, m.major, m.minor, namesize, 0,
		};
		if (trailer)
			fields[4] = 1;
		for (int i = 0; i < 13; i++)
			put_hex8(h + 6 + i * 8, fields[i]);
		for (unsigned long i = 0; i < namesize; i++)
			h[HEADER_LEN + i] = m.name[i];
		pos += HEADER_LEN + n_align(namesize);
	}
	return a;
}

__initconst constexpr builtin_archive initramfs_builtin = make_builtin_archive();

} // namespace

extern "C" {

const char *const __initramfs_start = initramfs_builtin.bytes;
const unsigned long __initramfs_size = BUILTIN_SIZE;

} // extern "C"

namespace {

// The retained loader archive, published read-only in the firmware directory of sysfs.
const char *retained_initrd;
unsigned long retained_initrd_size;

ssize_t read_initrd(struct file *, struct kobject *, const struct bin_attribute *, char *buf,
		    loff_t off, size_t count)
{
	if (off < 0 || (unsigned long)off >= retained_initrd_size)
		return 0;
	count = min(count, retained_initrd_size - (size_t)off);
	memcpy(buf, retained_initrd + off, count);
	return (ssize_t)count;
}

struct bin_attribute bin_attr_initrd = {
	.attr = { .name = "initrd", .mode = 0440 },
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = read_initrd,
	.write = nullptr,
	.llseek = nullptr,
	.mmap = nullptr,
};

void __init do_populate_rootfs(void *, async_cookie_t)
{
	const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
	if (err) {
		show_mem();
		panic("%s", err);
	}

	if (initrd_start) {
		pr_info("Trying to unpack rootfs image as initramfs...\n");
		unpacking_loader_archive = true;
		current_image_offset = 0;
		err = unpack_to_rootfs((const char *)initrd_start, initrd_end - initrd_start);
		unpacking_loader_archive = false;
		if (err) {
			if (panic_on_initramfs_error)
				panic("Initramfs unpacking failed: %s", err);
			pr_emerg("Initramfs unpacking failed: %s\n", err);
		}
	}

	security_initramfs_populated();

	if (initrd_start && do_retain_initrd) {
		retained_initrd = (const char *)initrd_start;
		retained_initrd_size = initrd_end - initrd_start;
		bin_attr_initrd.size = retained_initrd_size;
		if (sysfs_create_bin_file(firmware_kobj, &bin_attr_initrd))
			pr_err("Failed to create initrd sysfs file\n");
	} else if (initrd_start) {
		struct image_range *range, *next;
		list_for_each_entry_safe(range, next, &initramfs_image_list, list) {
			// A range that starts inside a page shares that page with what comes before.
			unsigned long start = PAGE_ALIGN(initrd_start + (unsigned long)range->start);
			unsigned long end = initrd_start + (unsigned long)range->end;
			if (start < end)
				free_initrd_mem(start, end);
			list_del(&range->list);
			kfree(range);
		}
	}
	initrd_start = 0;
	initrd_end = 0;
	flush_delayed_fput();
}

int __init initramfs_async_setup(char *str)
{
	return kstrtobool(str, &initramfs_async) == 0;
}
__setup("initramfs_async=", initramfs_async_setup);

// Only the bare word keeps the archive.
int __init retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = true;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

int __init panic_on_initramfs_error_setup(char *)
{
	panic_on_initramfs_error = true;
	return 1;
}
__setup("panic_on_initramfs_error", panic_on_initramfs_error_setup);

} // namespace

extern "C" {

int __init populate_rootfs(void)
{
	initramfs_cookie = async_schedule_domain(do_populate_rootfs, nullptr, &initramfs_domain);
	initramfs_scheduled = true;
	usermodehelper_enable();
	if (!initramfs_async)
		wait_for_initramfs();
	return 0;
}

void wait_for_initramfs(void)
{
	if (!initramfs_scheduled) {
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
		return;
	}
	async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

} // extern "C"

rootfs_initcall(populate_rootfs);
