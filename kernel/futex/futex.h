// What the futex files share: keys, hash buckets, the per-sleeper queue entry, the internal
// flags, and access to the user word with page faults disabled.
#pragma once
#include <orvex/hrtimer.h>
#include <orvex/plist.h>
#include <orvex/sched.h>
#include <orvex/sched/wake_q.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct mm_struct;
struct futex_q;

// Internal flags.
constexpr unsigned int FLAGS_SIZE_MASK = 0x03;
constexpr unsigned int FLAGS_SIZE_32 = 0x02;
constexpr unsigned int FLAGS_SHARED = 0x10;
constexpr unsigned int FLAGS_CLOCKRT = 0x20;
constexpr unsigned int FLAGS_HAS_TIMEOUT = 0x40;
constexpr unsigned int FLAGS_NUMA = 0x80;
constexpr unsigned int FLAGS_STRICT = 0x100;

constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;
constexpr u32 FUTEX_TID_MASK = 0x3fffffff;
constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
constexpr u32 FUTEX_WAITERS = 0x80000000;

constexpr u32 FUT_OFF_INODE = 0x1;
constexpr u32 FUT_OFF_MMSHARED = 0x2;

enum futex_access { FUTEX_READ = 0, FUTEX_WRITE = 1 };

enum {
	FUTEX_STATE_OK = 0,
	FUTEX_STATE_EXITING = 1,
	FUTEX_STATE_DEAD = 2,
};

union futex_key {
	struct {
		u64 i_seq;
		unsigned long pgoff;
		unsigned int offset;
	} shared;
	struct {
		struct mm_struct *mm;
		unsigned long address;
		unsigned int offset;
	} private_;
	struct {
		u64 ptr;
		unsigned long word;
		unsigned int offset;
	} both;
};
static_assert(sizeof(union futex_key) == 24);

inline bool futex_match(const union futex_key *a, const union futex_key *b)
{
	return a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
	       a->both.offset == b->both.offset;
}

struct futex_hash_bucket {
	int waiters; // queued or about to queue
	spinlock_t lock;
	struct plist_head chain;
} __attribute__((aligned(64)));
static_assert(sizeof(struct futex_hash_bucket) == 64);

typedef void futex_wake_fn(struct wake_q_head *wake_q, struct futex_q *q);

struct futex_q {
	struct plist_node list;
	struct task_struct *task;
	spinlock_t *lock_ptr;
	futex_wake_fn *wake;
	void *wake_data;
	union futex_key key;
	void *pi_state;
	void *rt_waiter;
	union futex_key *requeue_pi_key;
	u32 bitset;
	int requeue_state;
};

// The user's multi-wait entry and its queue entry.
struct futex_waitv {
	u64 val;
	u64 uaddr;
	u32 flags;
	u32 __reserved;
};
static_assert(sizeof(struct futex_waitv) == 24);

struct futex_vector {
	struct futex_waitv w;
	struct futex_q q;
};

extern "C" {
extern struct futex_hash_bucket *futex_queues;
extern unsigned long futex_hashmask;

void futex_q_init(struct futex_q *q);
int get_futex_key(unsigned long uaddr, unsigned int flags, union futex_key *key,
		  enum futex_access rw);
struct futex_hash_bucket *futex_hash(const union futex_key *key);
struct futex_hash_bucket *futex_q_lock(struct futex_q *q);
void futex_q_unlock(struct futex_hash_bucket *hb);
void __futex_queue(struct futex_q *q, struct futex_hash_bucket *hb, struct task_struct *task);
void __futex_unqueue(struct futex_q *q);
int futex_unqueue(struct futex_q *q);
struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, const union futex_key *key);
int futex_get_value_locked(u32 *dest, unsigned long uaddr);
int futex_cmpxchg_value_locked(u32 *curval, unsigned long uaddr, u32 uval, u32 newval);
int fault_in_user_writeable(unsigned long uaddr);
int get_futex_value(u32 *dest, unsigned long uaddr);
struct hrtimer_sleeper *futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *timeout,
					  unsigned int flags, u64 range_ns);
int futex_atomic_op_inuser(unsigned int encoded_op, unsigned long uaddr);

void futex_wake_mark(struct wake_q_head *wake_q, struct futex_q *q);
bool __futex_wake_mark(struct futex_q *q);
int futex_wait(unsigned long uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
int __futex_wait(unsigned long uaddr, unsigned int flags, u32 val, struct hrtimer_sleeper *to,
		 u32 bitset);
int futex_wake(unsigned long uaddr, unsigned int flags, int nr_wake, u32 bitset);
int futex_wake_op(unsigned long uaddr1, unsigned int flags, unsigned long uaddr2, int nr_wake,
		  int nr_wake2, int op);
int futex_wait_multiple(struct futex_vector *vs, unsigned int count,
			struct hrtimer_sleeper *to);

// Priority inheritance and requeue.
int futex_lock_pi(unsigned long uaddr, unsigned int flags, ktime_t *time, int trylock);
int futex_unlock_pi(unsigned long uaddr, unsigned int flags);
int futex_requeue(unsigned long uaddr1, unsigned int flags1, unsigned long uaddr2,
		  unsigned int flags2, int nr_wake, int nr_requeue, u32 *cmpval, int requeue_pi);
int futex_wait_requeue_pi(unsigned long uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
			  u32 bitset, unsigned long uaddr2);
void exit_pi_state_list(struct task_struct *curr);

int handle_futex_death(unsigned long uaddr, struct task_struct *curr, bool pi, bool pending_op);
void exit_robust_list(struct task_struct *curr);
}
