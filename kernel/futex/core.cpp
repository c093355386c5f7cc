// The futex core: keys for user words, the global hash table of wait queues, queueing and
// dequeueing under the bucket lock, user-word access that never sleeps, the time-out
// sleeper, and the clean-up when a thread exits or executes a program: the robust-list walk
// that marks a dead owner's futexes and wakes a waiter.
#include "kernel/futex/futex.h"
#include <orvex/futex.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jhash.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/pagemap.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/uaccess.h>
#include <asm/extable.h>
#include <asm/smap.h>
#include <asm/uaccess_64.h>

extern "C" {
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages);
}

// At most this many robust-list entries are walked at exit.
constexpr unsigned int ROBUST_LIST_LIMIT = 2048;

namespace {

constinit const struct futex_q futex_q_init_template = {
	{}, nullptr, nullptr, futex_wake_mark, nullptr, {}, nullptr, nullptr, nullptr,
	FUTEX_BITSET_MATCH_ANY, 0,
};

inline bool user_word_ok(unsigned long uaddr)
{
	return access_ok((const void *)uaddr, sizeof(u32));
}

// Robust-list entries carry the PI flag in bit 0.
int fetch_robust_entry(unsigned long *entry, unsigned long head, unsigned int *pi)
{
	unsigned long uentry;

	if (copy_from_user(&uentry, (const void *)head, sizeof(uentry)))
		return -EFAULT;
	*entry = uentry & ~1UL;
	*pi = uentry & 1;
	return 0;
}

// Wakes one waiter of the shared futex at uaddr, as the exit clean-up does.
void robust_wake(unsigned long uaddr)
{
	futex_wake(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
}

} // namespace

extern "C" {

struct futex_hash_bucket *futex_queues;
unsigned long futex_hashmask;

void futex_q_init(struct futex_q *q) { *q = futex_q_init_template; }

struct futex_hash_bucket *futex_hash(const union futex_key *key)
{
	u32 words[4];

	memcpy(words, key, sizeof(words));
	u32 hash = jhash2(words, 4, key->both.offset);
	return &futex_queues[hash & futex_hashmask];
}

namespace {

// A number for the inode that no later inode gets, given the first time a futex key names
// it: a key can never match a different inode that reuses the same memory.
u64 get_inode_sequence_number(struct inode *inode)
{
	static atomic64_t i_seq;
	u64 old = (u64)atomic64_read(&inode->i_sequence);

	if (likely(old))
		return old;
	for (;;) {
		u64 seq = (u64)atomic64_inc_return(&i_seq);
		if (WARN_ON_ONCE(!seq))
			continue;
		s64 expected = 0;
		if (__atomic_compare_exchange_n(&inode->i_sequence.counter, &expected, (s64)seq,
						false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return seq;
		return (u64)expected;
	}
}

} // namespace

int get_futex_key(unsigned long uaddr, unsigned int flags, union futex_key *key,
		  enum futex_access rw)
{
	unsigned long address = uaddr;

	key->both.offset = (unsigned int)(address % PAGE_SIZE);
	if (unlikely((address % sizeof(u32)) != 0))
		return -EINVAL;
	address -= key->both.offset;
	if (unlikely(!access_ok((const void *)uaddr, sizeof(u32))))
		return -EFAULT;

	if (!(flags & FLAGS_SHARED)) {
		key->private_.mm = get_current()->mm;
		key->private_.address = address;
		return 0;
	}

	// A shared key names the page's backing store: the address space of an anonymous page,
	// or the inode and index of a file page. Finding it takes the page itself, pinned.
	for (;;) {
		struct page *page;
		bool ro = false;
		int err = get_user_pages_fast(address, 1, rw == FUTEX_WRITE ? FOLL_WRITE : 0, &page);
		if (err == -EFAULT && rw == FUTEX_READ) {
			err = get_user_pages_fast(address, 1, 0, &page);
			ro = true;
		}
		if (err < 0)
			return err;
		if (err == 0)
			return -EFAULT;

		struct folio *folio = page_folio(page);
		struct address_space *mapping = READ_ONCE(folio->mapping);
		if (unlikely(!mapping)) {
			// The zero page, a special mapping or a truncated file page; unless the folio
			// gained a mapping meanwhile, there is nothing to name it by.
			folio_lock(folio);
			bool moved = READ_ONCE(folio->mapping) != nullptr;
			folio_unlock(folio);
			folio_put(folio);
			if (moved)
				continue;
			return -EFAULT;
		}

		if (folio_test_anon(folio)) {
			// A read-only anonymous page never changes: nobody could wake a waiter on it.
			if (unlikely(ro)) {
				folio_put(folio);
				return -EFAULT;
			}
			key->both.offset |= FUT_OFF_MMSHARED;
			key->private_.mm = get_current()->mm;
			key->private_.address = address;
			folio_put(folio);
			return 0;
		}

		rcu_read_lock();
		struct inode *inode = READ_ONCE(mapping->host);
		if (READ_ONCE(folio->mapping) != mapping || !inode) {
			rcu_read_unlock();
			folio_put(folio);
			continue;
		}
		key->both.offset |= FUT_OFF_INODE;
		key->shared.i_seq = get_inode_sequence_number(inode);
		key->shared.pgoff = folio->index + (unsigned long)(page - &folio->page);
		rcu_read_unlock();
		folio_put(folio);
		return 0;
	}
}

struct futex_hash_bucket *futex_q_lock(struct futex_q *q) __no_lock_analysis
{
	struct futex_hash_bucket *hb = futex_hash(&q->key);

	// Raised before the user word is read: a waker that sees 0 may skip the lock.
	__atomic_fetch_add(&hb->waiters, 1, __ATOMIC_SEQ_CST);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

void futex_q_unlock(struct futex_hash_bucket *hb) __no_lock_analysis
{
	spin_unlock(&hb->lock);
	__atomic_fetch_sub(&hb->waiters, 1, __ATOMIC_SEQ_CST);
}

void __futex_queue(struct futex_q *q, struct futex_hash_bucket *hb, struct task_struct *task)
{
	int prio = task->normal_prio < 100 ? task->normal_prio : 100;

	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = task;
}

void __futex_unqueue(struct futex_q *q)
{
	if (WARN_ON_ONCE(!q->lock_ptr || plist_node_empty(&q->list)))
		return;
	struct futex_hash_bucket *hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	__atomic_fetch_sub(&hb->waiters, 1, __ATOMIC_SEQ_CST);
}

int futex_unqueue(struct futex_q *q) __no_lock_analysis
{
	spinlock_t *lock_ptr;
	int ret = 0;

	rcu_read_lock();
retry:
	lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
	if (lock_ptr) {
		spin_lock(lock_ptr);
		// A requeue may have moved us to another bucket meanwhile.
		if (unlikely(lock_ptr != q->lock_ptr)) {
			spin_unlock(lock_ptr);
			goto retry;
		}
		__futex_unqueue(q);
		WARN_ON_ONCE(q->pi_state);
		spin_unlock(lock_ptr);
		ret = 1;
	}
	rcu_read_unlock();
	return ret;
}

struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, const union futex_key *key)
{
	struct futex_q *q;

	plist_for_each_entry(q, &hb->chain, list)
		if (futex_match(&q->key, key))
			return q;
	return nullptr;
}

int futex_get_value_locked(u32 *dest, unsigned long uaddr)
{
	if (!user_word_ok(uaddr))
		return -EFAULT;
	pagefault_disable();
	stac();
	bool ok = unsafe_load_u32(dest, uaddr);
	clac();
	pagefault_enable();
	return ok ? 0 : -EFAULT;
}

int get_futex_value(u32 *dest, unsigned long uaddr)
{
	return copy_from_user(dest, (const void *)uaddr, sizeof(*dest)) ? -EFAULT : 0;
}

int futex_cmpxchg_value_locked(u32 *curval, unsigned long uaddr, u32 uval, u32 newval)
{
	u32 old = uval;
	int ok;

	if (!user_word_ok(uaddr))
		return -EFAULT;
	pagefault_disable();
	stac();
	asm volatile("xorl %[ok], %[ok]\n"
		     "1: lock cmpxchgl %[newv], (%[ptr])\n"
		     "movl $1, %[ok]\n"
		     "2:\n" _ASM_EXTABLE_UA(1b, 2b)
		     : [ok] "=&r"(ok), "+a"(old)
		     : [newv] "r"(newval), [ptr] "r"(uaddr)
		     : "memory", "cc");
	clac();
	pagefault_enable();
	if (!ok)
		return -EFAULT;
	*curval = old;
	return 0;
}

int futex_atomic_op_inuser(unsigned int encoded_op, unsigned long uaddr)
{
	unsigned int op = (encoded_op & 0x70000000) >> 28;
	unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
	int oparg = (int)(encoded_op << 8) >> 20;
	int cmparg = (int)(encoded_op << 20) >> 20;
	u32 oldval = 0;
	int ok;

	if (encoded_op & 0x80000000) {
		if (oparg < 0 || oparg > 31) {
			if (printk_ratelimit())
				pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n",
					get_current()->comm, oparg);
			oparg &= 31;
		}
		oparg = (int)(1U << oparg);
	}
	if (op > 4)
		return -ENOSYS;
	if (!user_word_ok(uaddr))
		return -EFAULT;

	pagefault_disable();
	stac();
	if (op == 0 || op == 1) {
		u32 v = (u32)oparg;
		if (op == 0)
			asm volatile("xorl %[ok], %[ok]\n"
				     "1: xchgl %[v], (%[ptr])\n"
				     "movl $1, %[ok]\n"
				     "2:\n" _ASM_EXTABLE_UA(1b, 2b)
				     : [ok] "=&r"(ok), [v] "+r"(v)
				     : [ptr] "r"(uaddr)
				     : "memory", "cc");
		else
			asm volatile("xorl %[ok], %[ok]\n"
				     "1: lock xaddl %[v], (%[ptr])\n"
				     "movl $1, %[ok]\n"
				     "2:\n" _ASM_EXTABLE_UA(1b, 2b)
				     : [ok] "=&r"(ok), [v] "+r"(v)
				     : [ptr] "r"(uaddr)
				     : "memory", "cc");
		oldval = v;
	} else {
		ok = unsafe_load_u32(&oldval, uaddr);
		while (ok) {
			u32 newval = op == 2 ? oldval | (u32)oparg
				   : op == 3 ? oldval & ~(u32)oparg
					     : oldval ^ (u32)oparg;
			u32 seen = oldval;
			asm volatile("xorl %[ok], %[ok]\n"
				     "1: lock cmpxchgl %[newv], (%[ptr])\n"
				     "movl $1, %[ok]\n"
				     "2:\n" _ASM_EXTABLE_UA(1b, 2b)
				     : [ok] "=&r"(ok), "+a"(seen)
				     : [newv] "r"(newval), [ptr] "r"(uaddr)
				     : "memory", "cc");
			if (!ok || seen == oldval)
				break;
			oldval = seen;
		}
	}
	clac();
	pagefault_enable();
	if (!ok)
		return -EFAULT;

	int sold = (int)oldval;
	switch (cmp) {
	case 0:
		return sold == cmparg;
	case 1:
		return sold != cmparg;
	case 2:
		return sold < cmparg;
	case 3:
		return sold <= cmparg;
	case 4:
		return sold > cmparg;
	case 5:
		return sold >= cmparg;
	default:
		return -ENOSYS;
	}
}

int fault_in_user_writeable(unsigned long uaddr)
{
	struct mm_struct *mm = get_current()->mm;

	if (!mm)
		return -EFAULT;
	struct vm_area_struct *vma = lock_mm_and_find_vma(mm, uaddr, nullptr);
	if (!vma)
		return -EFAULT;
	vm_fault_t fault = handle_mm_fault(vma, uaddr, FAULT_FLAG_WRITE, nullptr);
	// A retried fault dropped the lock itself.
	if (!(fault & VM_FAULT_RETRY))
		mmap_read_unlock(mm);
	return (fault & VM_FAULT_ERROR) ? -EFAULT : 0;
}

struct hrtimer_sleeper *futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *timeout,
					  unsigned int flags, u64 range_ns)
{
	if (!time)
		return nullptr;
	hrtimer_init_sleeper(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
			     HRTIMER_MODE_ABS);
	hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
	return timeout;
}

int handle_futex_death(unsigned long uaddr, struct task_struct *curr, bool pi, bool pending_op)
{
	u32 uval, nval, mval;
	int err;

	if ((uaddr & 3) || get_futex_value(&uval, uaddr))
		return -1;
retry:
	// Released but not yet woken: hand the wake-up on, keep the word.
	if (pending_op && !pi && !(uval & FUTEX_TID_MASK)) {
		robust_wake(uaddr);
		return 0;
	}
	if ((uval & FUTEX_TID_MASK) != (u32)__task_pid_nr_ns(curr, PIDTYPE_PID, nullptr))
		return 0;

	mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
	err = futex_cmpxchg_value_locked(&nval, uaddr, uval, mval);
	if (err == -EFAULT) {
		if (fault_in_user_writeable(uaddr))
			return -1;
		if (get_futex_value(&uval, uaddr))
			return -1;
		goto retry;
	}
	if (WARN_ON_ONCE(err))
		return err;
	if (nval != uval) {
		uval = nval;
		goto retry;
	}
	// PI futexes are handed on through their PI state instead.
	if (!pi && (uval & FUTEX_WAITERS))
		robust_wake(uaddr);
	return 0;
}

void exit_robust_list(struct task_struct *curr)
{
	unsigned long head = curr->robust_list;
	unsigned long entry, next_entry, pending;
	unsigned int pi, pip, next_pi;
	unsigned int limit = ROBUST_LIST_LIMIT;
	long futex_offset;

	if (fetch_robust_entry(&entry, head, &pi))
		return;
	if (copy_from_user(&futex_offset, (const void *)(head + 8), sizeof(futex_offset)))
		return;
	if (fetch_robust_entry(&pending, head + 16, &pip))
		return;

	next_entry = 0;
	while (entry != head) {
		// The next entry is read before this one is handled: handling may free it.
		int rc = fetch_robust_entry(&next_entry, entry, &next_pi);
		if (entry != pending) {
			if (handle_futex_death(entry + (unsigned long)futex_offset, curr, pi, false))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		// A long or circular list stops here.
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death(pending + (unsigned long)futex_offset, curr, pip, true);
}

// Common to exit and exec: from here on the task's futexes are the clean-up's.
void futex_cleanup_begin(struct task_struct *tsk)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tsk->pi_lock, flags);
	tsk->futex_state = FUTEX_STATE_EXITING;
	raw_spin_unlock_irqrestore(&tsk->pi_lock, flags);
}

void futex_cleanup(struct task_struct *tsk)
{
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = 0;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
}

void futex_exit_recursive(struct task_struct *tsk) { tsk->futex_state = FUTEX_STATE_DEAD; }

void futex_exec_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	tsk->futex_state = FUTEX_STATE_OK;
}

void futex_exit_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	tsk->futex_state = FUTEX_STATE_DEAD;
}

int futex_init(void)
{
	unsigned long size = 256UL * num_possible_cpus();
	unsigned int shift;

	size = 1UL << (64 - __builtin_clzl(size - 1));
	futex_queues = (struct futex_hash_bucket *)alloc_large_system_hash(
		"futex", sizeof(*futex_queues), size, 0, 0, &shift, nullptr, size, size);
	size = 1UL << shift;
	futex_hashmask = size - 1;
	for (unsigned long i = 0; i < size; i++) {
		futex_queues[i].waiters = 0;
		plist_head_init(&futex_queues[i].chain);
		spin_lock_init(&futex_queues[i].lock);
	}
	return 0;
}

} // extern "C"

core_initcall(futex_init);
