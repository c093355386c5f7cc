// Per-CPU reference counts: while live, gets and puts touch only the running processor's
// counter; killing the reference (or asking for exact counting) sums the counters into one
// shared atomic count after a grace period, and from then on the count reaching zero calls
// the release callback.
#pragma once
#include <orvex/atomic.h>
#include <orvex/gfp.h>
#include <orvex/percpu.h>
#include <orvex/rcupdate.h>
#include <orvex/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

// Flag bits in the low bits of percpu_count_ptr.
constexpr unsigned long __PERCPU_REF_ATOMIC = 1UL << 0; // the atomic count is authoritative
constexpr unsigned long __PERCPU_REF_DEAD = 1UL << 1;	// killed
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned int __PERCPU_REF_FLAG_BITS = 2;

// Initialisation flags.
constexpr unsigned int PERCPU_REF_INIT_ATOMIC = 1u << 0;
constexpr unsigned int PERCPU_REF_INIT_DEAD = 1u << 1;
constexpr unsigned int PERCPU_REF_ALLOW_REINIT = 1u << 2;

// Kept in the atomic count while per-CPU counters may hold unsummed references.
constexpr unsigned long PERCPU_COUNT_BIAS = 1UL << (BITS_PER_LONG - 1);

struct percpu_ref_data {
	atomic_long_t count;
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch; // set while a switch to atomic mode is in flight
	bool force_atomic : 1;
	bool allow_reinit : 1;
	struct rcu_head rcu;
	struct percpu_ref *ref;
};

struct percpu_ref {
	// The per-CPU counters' address with the flag bits; after percpu_ref_exit, both flags and
	// the last count shifted left by the flag bits.
	unsigned long percpu_count_ptr;
	struct percpu_ref_data *data;
};

__BEGIN_DECLS
// 0 or -ENOMEM (with nothing kept).
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
		    gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
bool percpu_ref_is_zero(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);
__END_DECLS

static inline void percpu_ref_kill(struct percpu_ref *ref)
{
	percpu_ref_kill_and_confirm(ref, nullptr);
}

// True with the per-CPU counter in *percpu_countp while the reference is in per-CPU mode.
static __always_inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long **percpu_countp)
{
	unsigned long percpu_ptr = READ_ONCE(ref->percpu_count_ptr);

	if (unlikely(percpu_ptr & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*percpu_countp = (unsigned long *)percpu_ptr;
	return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;

	rcu_read_guard rcu;
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_add(*percpu_count, nr);
	else
		atomic_long_add((long)nr, &ref->data->count);
}
static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;

	rcu_read_guard rcu;
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_sub(*percpu_count, nr);
	else if (unlikely(atomic_long_sub_and_test((long)nr, &ref->data->count)))
		ref->data->release(ref);
}
static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
	return ref->percpu_count_ptr & __PERCPU_REF_DEAD;
}
