// Stand-in sleepable RCU until the RCU code is built. Each domain counts the read sections
// entered and left under two indexes; a reader uses the index current when it enters and
// leaves under the same one. A grace period flips the index twice and each time waits until
// the index it left behind has as many exits as entries, which covers every reader that
// entered before the wait began, whichever index it took. Waiting is by spinning (nothing can
// sleep yet); waits of several updaters are serialised by a spinlock.
#include <orvex/srcu.h>
#include <orvex/spinlock.h>
#include <asm/special_insns.h>

namespace {

DEFINE_RAW_SPINLOCK(srcu_gp_lock);

} // namespace

extern "C" {

int init_srcu_struct(struct srcu_struct *ssp)
{
	for (int i = 0; i < 2; i++) {
		ssp->lock_count[i] = 0;
		ssp->unlock_count[i] = 0;
	}
	ssp->idx = 0;
	return 0;
}

int __srcu_read_lock(struct srcu_struct *ssp)
{
	int idx = (int)(__atomic_load_n(&ssp->idx, __ATOMIC_RELAXED) & 1);

	__atomic_fetch_add(&ssp->lock_count[idx], 1UL, __ATOMIC_SEQ_CST);
	// The section's reads come after the entry is counted.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return idx;
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	// The section's reads are done before the exit is counted.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_fetch_add(&ssp->unlock_count[idx & 1], 1UL, __ATOMIC_SEQ_CST);
}

void synchronize_srcu(struct srcu_struct *ssp)
{
	raw_spin_lock(&srcu_gp_lock);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	for (int pass = 0; pass < 2; pass++) {
		unsigned int old = __atomic_load_n(&ssp->idx, __ATOMIC_RELAXED) & 1;

		__atomic_store_n(&ssp->idx, old ^ 1, __ATOMIC_SEQ_CST);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		// Exits first: an entry counted after this read has its exit counted later.
		for (;;) {
			unsigned long out = __atomic_load_n(&ssp->unlock_count[old], __ATOMIC_SEQ_CST);
			unsigned long in = __atomic_load_n(&ssp->lock_count[old], __ATOMIC_SEQ_CST);
			if (in == out)
				break;
			cpu_relax();
		}
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	raw_spin_unlock(&srcu_gp_lock);
}

} // extern "C"
