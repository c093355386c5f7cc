// fcntl: its commands, the owner record that says who receives SIGIO and SIGURG for a file,
// and the lists of files that asked for asynchronous notification.
#pragma once
#include <orvex/fs.h>
#include <orvex/pid.h>
#include <orvex/rwlock.h>
#include <orvex/rcupdate.h>
#include <orvex/uidgid_types.h>

// Commands.
constexpr unsigned int F_DUPFD = 0;
constexpr unsigned int F_GETFD = 1;
constexpr unsigned int F_SETFD = 2;
constexpr unsigned int F_GETFL = 3;
constexpr unsigned int F_SETFL = 4;
constexpr unsigned int F_GETLK = 5;
constexpr unsigned int F_SETLK = 6;
constexpr unsigned int F_SETLKW = 7;
constexpr unsigned int F_SETOWN = 8;
constexpr unsigned int F_GETOWN = 9;
constexpr unsigned int F_SETSIG = 10;
constexpr unsigned int F_GETSIG = 11;
constexpr unsigned int F_SETOWN_EX = 15;
constexpr unsigned int F_GETOWN_EX = 16;
constexpr unsigned int F_OFD_GETLK = 36;
constexpr unsigned int F_OFD_SETLK = 37;
constexpr unsigned int F_OFD_SETLKW = 38;
constexpr unsigned int F_SETLEASE = 1024;
constexpr unsigned int F_GETLEASE = 1025;
constexpr unsigned int F_NOTIFY = 1026;
constexpr unsigned int F_DUPFD_QUERY = 1027;
constexpr unsigned int F_CREATED_QUERY = 1028;
constexpr unsigned int F_DUPFD_CLOEXEC = 1030;
constexpr unsigned int F_ADD_SEALS = 1033;
constexpr unsigned int F_GET_SEALS = 1034;
constexpr unsigned int F_GET_RW_HINT = 1035;
constexpr unsigned int F_SET_RW_HINT = 1036;

constexpr int FD_CLOEXEC = 1;

// Owner types of F_SETOWN_EX.
constexpr int F_OWNER_TID = 0;
constexpr int F_OWNER_PID = 1;
constexpr int F_OWNER_PGRP = 2;

// Reasons of a SIGIO, as si_code.
constexpr int POLL_IN = 1;
constexpr int POLL_OUT = 2;
constexpr int POLL_MSG = 3;
constexpr int POLL_ERR = 4;
constexpr int POLL_PRI = 5;
constexpr int POLL_HUP = 6;

struct f_owner_ex {
	int type;
	int pid;
};
static_assert(sizeof(struct f_owner_ex) == 8);

// Who receives a file's SIGIO and SIGURG; made on first need, freed at the final release.
struct fown_struct {
	struct file *file;
	rwlock_t lock; // taken with interrupts off
	struct pid *pid;
	enum pid_type pid_type;
	kuid_t uid, euid;
	int signum; // 0: plain SIGIO
};

constexpr int FASYNC_MAGIC = 0x4601;

// One file on a notification list.
struct fasync_struct {
	rwlock_t fa_lock;
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;
	struct rcu_head fa_rcu;
};

__BEGIN_DECLS
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);
int file_f_owner_allocate(struct file *file);
void file_f_owner_release(struct file *file);
int f_setown(struct file *filp, int who, int force);
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct file *file);
// 1 when an entry was added or removed, 0 when nothing changed, or -ENOMEM.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *new_);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
__END_DECLS
