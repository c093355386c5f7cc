// References to open files: taking and dropping them, the short-use descriptor handle, the
// system file count and limit, and the open and close helpers the rest of the kernel calls.
#pragma once
#include <orvex/fs.h>
#include <orvex/bug.h>
#include <uapi/openat2.h>

struct cred;
struct vfsmount;
struct filename;

struct open_flags;
struct task_struct;
struct percpu_counter;

// The system-wide count of open files as the "file-nr" and "file-max" files show it.
struct files_stat_struct {
	unsigned long nr_files;	     // counted files in use
	unsigned long nr_free_files; // always 0
	unsigned long max_files;     // the limit for unprivileged openers
};

// The short-use handle of fdget: the file pointer with the two flag bits below.
constexpr unsigned long FDPUT_FPUT = 0x1;	// a reference was taken
constexpr unsigned long FDPUT_POS_UNLOCK = 0x2; // f_pos_lock was taken
struct fd {
	unsigned long word;
};
static inline struct file *fd_file(struct fd f) { return (struct file *)(f.word & ~3UL); }
static inline bool fd_empty(struct fd f) { return f.word == 0; }

__BEGIN_DECLS
extern struct files_stat_struct files_stat;
extern unsigned int sysctl_nr_open;
extern struct kmem_cache *filp_cachep;
// Counted file objects, per CPU: reads are approximate.
extern struct percpu_counter nr_files;

struct file *alloc_empty_file(unsigned int flags, const struct cred *cred);
struct file *alloc_empty_file_noaccount(unsigned int flags, const struct cred *cred);
struct file *alloc_empty_backing_file(unsigned int flags, const struct cred *cred);
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name,
			       int flags, const struct file_operations *fops);
struct file *alloc_file_pseudo_noaccount(struct inode *inode, struct vfsmount *mnt,
					 const char *name, int flags,
					 const struct file_operations *fops);
struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops);
struct path *backing_file_user_path(struct file *f);

// One more reference; warns once when the count was already 0.
struct file *get_file(struct file *f);
struct file *get_file_rcu(struct file **f);
struct file *get_file_active(struct file **f);
void fput(struct file *file);
void __fput_sync(struct file *file);
void flush_delayed_fput(void);
unsigned long get_max_files(void);
// The approximate count of counted files, never negative.
long get_nr_files(void);
// Fills files_stat from the counter, as reading "file-nr" does.
struct ctl_table;
// The "file-nr" handler: the file count refreshed, then the three values of files_stat.
int proc_nr_files(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos);
// The request flags of the file's open flags, kept in f_iocb_flags.
unsigned int iocb_flags(struct file *file);
void files_init(void);
void files_maxfiles_init(void);

// Descriptor lookup (fs/file.cpp).
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_task(struct task_struct *task, unsigned int fd);
struct file *lookup_fdget_rcu(unsigned int fd);
struct file *task_lookup_fdget_rcu(struct task_struct *task, unsigned int fd);
struct file *task_lookup_next_fdget_rcu(struct task_struct *task, unsigned int *fd);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);

int get_unused_fd_flags(unsigned int flags);
int __get_unused_fd_flags(unsigned int flags, unsigned long nofile);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int close_fd(unsigned int fd);
struct file *file_close_fd(unsigned int fd);
int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
int receive_fd(struct file *file, int *ufd, unsigned int o_flags);
int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags);
bool get_close_on_exec(unsigned int fd);
void set_close_on_exec(unsigned int fd, int flag);

// Opening and closing (fs/open.cpp).
struct open_how build_open_how(int flags, umode_t mode);
int build_open_flags(const struct open_how *how, struct open_flags *op);
long do_sys_openat2(int dfd, const char *filename, struct open_how *how);
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode);
int vfs_open(const struct path *path, struct file *file);
int finish_open(struct file *file, struct dentry *dentry,
		int (*open)(struct inode *inode, struct file *file));
int finish_no_open(struct file *file, struct dentry *dentry);
struct file *dentry_open(const struct path *path, int flags, const struct cred *creds);
struct file *dentry_create(const struct path *path, int flags, umode_t mode,
			   const struct cred *cred);
struct file *kernel_file_open(const struct path *path, int flags, const struct cred *cred);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(const struct path *root, const char *filename, int flags,
			    umode_t mode);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);
int filp_flush(struct file *filp, void *id);
int filp_close(struct file *filp, void *id);

// Reading, writing and seeking (fs/read_write.cpp).
ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write_iter(struct file *file, struct iov_iter *from, loff_t *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
int rw_verify_area(int rw, struct file *file, const loff_t *ppos, size_t count);
ssize_t ksys_read(unsigned int fd, char *buf, size_t count);
ssize_t ksys_write(unsigned int fd, const char *buf, size_t count);
ssize_t ksys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
loff_t ksys_lseek(unsigned int fd, loff_t offset, unsigned int whence);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
				loff_t eof);
loff_t generic_llseek_cookie(struct file *file, loff_t offset, int whence, u64 *cookie);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
int generic_write_checks_count(struct kiocb *iocb, loff_t *count);
int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count);
int generic_atomic_write_valid(struct kiocb *iocb, struct iov_iter *iter);
__END_DECLS

static inline struct fd fdget(unsigned int fd) { return { __fdget(fd) }; }
static inline struct fd fdget_raw(unsigned int fd) { return { __fdget_raw(fd) }; }
static inline struct fd fdget_pos(unsigned int fd) { return { __fdget_pos(fd) }; }
static inline void fdput(struct fd f)
{
	if (f.word & FDPUT_FPUT)
		fput(fd_file(f));
}
static inline void fdput_pos(struct fd f)
{
	if (f.word & FDPUT_POS_UNLOCK)
		__f_unlock_pos(fd_file(f));
	fdput(f);
}

// Drops the handle when the scope ends.
class fd_guard {
public:
	explicit fd_guard(struct fd f) : f_(f) {}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	~fd_guard() { fdput(f_); }
	struct file *file() const { return fd_file(f_); }
	bool empty() const { return fd_empty(f_); }

private:
	struct fd f_;
};

// Drops the handle and the position lock when the scope ends.
class fd_pos_guard {
public:
	explicit fd_pos_guard(struct fd f) : f_(f) {}
	fd_pos_guard(const fd_pos_guard &) = delete;
	fd_pos_guard &operator=(const fd_pos_guard &) = delete;
	~fd_pos_guard() { fdput_pos(f_); }
	struct file *file() const { return fd_file(f_); }
	bool empty() const { return fd_empty(f_); }

private:
	struct fd f_;
};

static inline long file_count(struct file *f) { return atomic_long_read(&f->f_count); }
static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
