// Event counter files: a 64-bit counter that user space adds to and consumes, and that
// kernel components signal.
#pragma once
#include <orvex/types.h>
#include <orvex/fcntl.h>

struct eventfd_ctx;
struct file;
struct wait_queue_entry;

constexpr unsigned int EFD_SEMAPHORE = 0x1;
constexpr unsigned int EFD_NONBLOCK = 0x800;
constexpr unsigned int EFD_CLOEXEC = 0x80000;
constexpr unsigned int EFD_SHARED_FCNTL_FLAGS = EFD_CLOEXEC | EFD_NONBLOCK;
constexpr unsigned int EFD_FLAGS_SET = EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE;

__BEGIN_DECLS
int do_eventfd(unsigned int count, int flags);
struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
void eventfd_signal_mask(struct eventfd_ctx *ctx, unsigned int mask);
void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt);
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, u64 *cnt);
__END_DECLS

static inline void eventfd_signal(struct eventfd_ctx *ctx) { eventfd_signal_mask(ctx, 0); }
