// Read-copy update: the read-side markers, publication and dereference of protected pointers,
// and the deferred-free calls. Readers do not sleep inside a section; an updater publishes a
// new version with rcu_assign_pointer and frees the old one after a grace period, through
// call_rcu or synchronize_rcu.
#pragma once

#include <orvex/types.h>
#include <orvex/atomic.h>

struct rcu_head {
	struct rcu_head *next;
	void (*func)(struct rcu_head *head);
};
typedef struct rcu_head callback_head;
typedef void (*rcu_callback_t)(struct rcu_head *head);

// A polled cookie that every poll reports as completed.
constexpr unsigned long RCU_POLL_STATE_DONE = 1;

// A full polled cookie: snapshots of the normal and of the expedited sequence.
struct rcu_gp_oldstate {
	unsigned long rgos_norm;
	unsigned long rgos_exp;
};

extern "C" {

void call_rcu(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void synchronize_rcu_expedited(void);

// Polled grace periods: a cookie now, and later whether a full grace period has passed since.
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu_expedited(void);
unsigned long get_completed_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu_expedited(unsigned long oldstate);
void get_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void start_poll_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp);
bool poll_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp);

// Whether waits take the expedited path, and whether expedited ones fall back to normal.
bool rcu_gp_is_expedited(void);
bool rcu_gp_is_normal(void);
// Nested requests to expedite every grace period.
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
void rcu_end_inkernel_boot(void);
bool rcu_inkernel_boot_has_ended(void);
bool rcu_async_should_hurry(void);
void rcu_async_hurry(void);
void rcu_async_relax(void);
void rcu_barrier(void);
void call_rcu_hurry(struct rcu_head *head, rcu_callback_t func);
// Runs the callbacks queued by call_rcu before this call (rcu_barrier where the caller may
// sleep; before the grace-period kthread runs, at once on the boot CPU).
void rcu_stub_quiescent(void);

} // extern "C"

// Read sections do not sleep and the kernel is not preemptible, so entering and leaving one
// only has to keep the compiler from moving protected reads across the markers.
static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
static __always_inline void rcu_read_lock_bh(void) { barrier(); }
static __always_inline void rcu_read_unlock_bh(void) { barrier(); }
static __always_inline void rcu_read_lock_sched(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched(void) { barrier(); }

// A read section for one scope.
struct rcu_read_guard {
	rcu_read_guard() { rcu_read_lock(); }
	~rcu_read_guard() { rcu_read_unlock(); }
	rcu_read_guard(const rcu_read_guard &) = delete;
	rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};

// Loads a protected pointer once; the address dependency orders the reads through it.
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
// Publishes a pointer: everything written to the new object is visible before the pointer.
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// Frees the object holding the rcu_head named `field` after a grace period.
#define kfree_rcu(ptr, field) kvfree_call_rcu(&(ptr)->field, (void *)(ptr))
extern "C" void kvfree_call_rcu(struct rcu_head *head, void *ptr);
