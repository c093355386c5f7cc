// The lock-free mapping lookup of the fault path against a writer on another processor that
// unmaps and maps the same address again and again.
#include "mm/tests/vm_mmap_fixture.h"
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/kthread.h>

extern const struct ktest_suite ktest_suite_vm_fault;

namespace {

struct lookup_race {
	struct mm_struct *mm;
	unsigned long addr;
	atomic_t started, stop;
	long found, missed, bad;
	struct completion done;
};

// On another processor: looks the address up without the address-space lock; every mapping
// it gets must be attached, cover the address and stay so while its lock is held.
int racing_lookup(void *data) __no_lock_analysis
{
	auto *r = static_cast<lookup_race *>(data);
	while (!atomic_read(&r->stop)) {
		struct vm_area_struct *vma = lock_vma_under_rcu(r->mm, r->addr);
		if (!vma) {
			r->missed++;
		} else {
			r->found++;
			for (int i = 0; i < 50; i++) {
				if (READ_ONCE(vma->detached) || vma->vm_mm != r->mm ||
				    READ_ONCE(vma->vm_start) > r->addr ||
				    READ_ONCE(vma->vm_end) <= r->addr) {
					r->bad++;
					break;
				}
				cpu_relax();
			}
			vma_end_read(vma);
		}
		atomic_set(&r->started, 1);
		if ((r->found + r->missed) % 64 == 0)
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

} // namespace

// While this processor unmaps a mapping and maps the range again, 300 times, a lookup on
// another processor gets either nothing or a live mapping of the address that stays live
// while it holds it; the unmap waits for the holder.
KTEST(vm_fault, vma_lookup_races_munmap)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, a < TASK_SIZE_64);
	unsigned int cpu = cpumask_any_but(cpu_online_mask, (unsigned int)raw_smp_processor_id());
	KTEST_ASSERT_TRUE(t, cpu < nr_cpu_ids);

	static lookup_race r;
	r = {};
	r.mm = env.mm;
	r.addr = a + 2 * PAGE_SIZE;
	init_completion(&r.done);
	struct task_struct *k = kthread_create_on_cpu(racing_lookup, &r, cpu, "vma-race/%u");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wake_up_process(k);
	while (!atomic_read(&r.started))
		cond_resched();

	unsigned int remapped = 0;
	for (int round = 0; round < 300; round++) {
		if (env.unmap(a, 4 * PAGE_SIZE))
			break;
		// Every other round a smaller mapping that leaves the address out.
		unsigned long pages = round & 1 ? 2 : 4;
		if (env.anon(a, pages, PROT_READ | PROT_WRITE, MAP_FIXED) != a)
			break;
		remapped++;
	}
	atomic_set(&r.stop, 1);
	wait_for_completion(&r.done);
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, remapped, 300u);
	KTEST_EXPECT_EQ(t, r.bad, 0L);
	KTEST_EXPECT_GT(t, r.found + r.missed, 0L);
	env.destroy();
}
