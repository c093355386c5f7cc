// CPU stoppers and stop-machine. Each CPU has a stopper thread, "migration/%u", that runs
// queued works ahead of every other task; stop-machine queues a lock-step state machine on
// every participating stopper so that a function runs while all of them spin with
// interrupts off.
#define pr_fmt(fmt) fmt
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <asm/topology.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/smpboot.h>
#include <orvex/spinlock.h>
#include <orvex/completion.h>
#include <orvex/kthread.h>
#include <orvex/stop_machine.h>

extern "C" {
void rcu_momentary_eqs(void);
void cpus_read_lock(void);
void cpus_read_unlock(void);
void sched_set_stop_task(int cpu, struct task_struct *stop);
}

namespace {

struct cpu_stopper {
	struct task_struct *thread;
	raw_spinlock_t lock;
	bool enabled;
	struct list_head works;
	struct cpu_stop_work stop_work;
	unsigned long caller;
	cpu_stop_fn_t fn;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
DEFINE_MUTEX(stop_cpus_mutex);
bool stop_cpus_in_progress;
bool stop_machine_initialized;

// CPU numbers beyond the possible CPUs have no stopper (and no per-CPU area).
bool stopper_exists(unsigned int cpu) { return cpu < nr_cpu_ids && cpu_possible(cpu); }

void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	atomic_set(&done->nr_todo, nr_todo);
	done->ret = 0;
	init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

void __cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work)
{
	list_add_tail(&work->list, &stopper->works);
}

void wake_stopper(struct cpu_stopper *stopper)
{
	if (stopper->thread)
		wake_up_process(stopper->thread);
}

void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
	atomic_set(&msdata->thread_ack, msdata->num_threads);
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

int cpu_stop_queue_two_works(int cpu1, struct cpu_stop_work *work1, int cpu2,
			     struct cpu_stop_work *work2)
{
	if (!stopper_exists(cpu1) || !stopper_exists(cpu2))
		return -ENOENT;
	struct cpu_stopper *stopper1 = per_cpu_ptr(&cpu_stopper, cpu1);
	struct cpu_stopper *stopper2 = per_cpu_ptr(&cpu_stopper, cpu2);
	int err;
retry:
	raw_spin_lock_irq(&stopper1->lock);
	raw_spin_lock_nested(&stopper2->lock, 1);
	err = -ENOENT;
	if (!stopper1->enabled || !stopper2->enabled)
		goto unlock;
	if (stop_cpus_in_progress) {
		raw_spin_unlock(&stopper2->lock);
		raw_spin_unlock_irq(&stopper1->lock);
		while (READ_ONCE(stop_cpus_in_progress))
			cpu_relax();
		goto retry;
	}
	err = 0;
	__cpu_stop_queue_work(stopper1, work1);
	__cpu_stop_queue_work(stopper2, work2);
unlock:
	raw_spin_unlock(&stopper2->lock);
	raw_spin_unlock_irq(&stopper1->lock);
	if (!err) {
		wake_stopper(stopper1);
		wake_stopper(stopper2);
	}
	return err;
}

bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
			  struct cpu_stop_done *done)
{
	bool queued = false;
	unsigned int cpu;

	preempt_disable();
	stop_cpus_in_progress = true;
	barrier();
	for_each_cpu(cpu, cpumask) {
		struct cpu_stop_work *work = &per_cpu_ptr(&cpu_stopper, cpu)->stop_work;
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		work->caller = (unsigned long)__builtin_return_address(0);
		if (cpu_stop_queue_work(cpu, work))
			queued = true;
	}
	barrier();
	stop_cpus_in_progress = false;
	preempt_enable();
	return queued;
}

int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	mutex_guard g(&stop_cpus_mutex);
	return __stop_cpus(cpumask, fn, arg);
}

void cpu_stop_create(unsigned int cpu)
{
	sched_set_stop_task(cpu, per_cpu(cpu_stopper, cpu).thread);
}

void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	WARN_ON(!list_empty(&stopper->works));
}

struct smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper.thread,
	.list = {},
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

} // namespace

extern "C" {

bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	if (!stopper_exists(cpu)) {
		if (work->done)
			cpu_stop_signal_done(work->done);
		return false;
	}
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	bool enabled;
	{
		raw_spin_irqsave_guard g(&stopper->lock);
		enabled = stopper->enabled;
		if (enabled)
			__cpu_stop_queue_work(stopper, work);
		else if (work->done)
			cpu_stop_signal_done(work->done);
	}
	if (enabled)
		wake_stopper(stopper);
	return enabled;
}

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = { {}, fn, (unsigned long)__builtin_return_address(0), arg, &done };

	cpu_stop_init_done(&done, 1);
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	cond_resched();
	wait_for_completion(&done.completion);
	return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	*work_buf = { {}, fn, (unsigned long)__builtin_return_address(0), arg, nullptr };
	return cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work1, work2;
	struct multi_stop_data msdata = {};

	msdata.fn = fn;
	msdata.data = arg;
	msdata.num_threads = 2;
	msdata.active_cpus = cpumask_of(cpu1);
	set_state(&msdata, MULTI_STOP_PREPARE);

	unsigned long caller = (unsigned long)__builtin_return_address(0);
	work1 = work2 = { {}, multi_cpu_stop, caller, &msdata, &done };
	cpu_stop_init_done(&done, 2);

	if (cpu1 > cpu2) {
		unsigned int t = cpu1;
		cpu1 = cpu2;
		cpu2 = t;
	}
	if (cpu_stop_queue_two_works(cpu1, &work1, cpu2, &work2))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int multi_cpu_stop(void *data)
{
	auto *msdata = static_cast<struct multi_stop_data *>(data);
	enum multi_stop_state newstate, curstate = MULTI_STOP_NONE;
	int cpu = smp_processor_id(), err = 0;
	unsigned long flags;
	bool is_active;

	local_save_flags(flags);
	if (!msdata->active_cpus)
		is_active = (unsigned int)cpu == cpumask_first(cpu_online_mask);
	else
		is_active = cpumask_test_cpu(cpu, msdata->active_cpus);

	do {
		stop_machine_yield(msdata->active_cpus);
		newstate = READ_ONCE(msdata->state);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		}
		rcu_momentary_eqs();
	} while (curstate != MULTI_STOP_EXIT);

	local_irq_restore(flags);
	return err;
}

void stop_machine_yield(const struct cpumask *) { cpu_relax(); }

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {};
	msdata.fn = fn;
	msdata.data = data;
	msdata.num_threads = num_online_cpus();
	msdata.active_cpus = cpus;

	if (!stop_machine_initialized) {
		WARN_ON_ONCE(msdata.num_threads != 1);
		unsigned long flags;
		local_irq_save(flags);
		int ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}
	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	cpus_read_lock();
	int ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data)
{
	const struct cpumask *smt_mask = topology_sibling_cpumask(cpu);
	struct multi_stop_data msdata = {};
	msdata.fn = fn;
	msdata.data = data;
	msdata.num_threads = cpumask_weight(smt_mask);
	msdata.active_cpus = smt_mask;
	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(smt_mask, multi_cpu_stop, &msdata);
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {};
	struct cpu_stop_done done;

	BUG_ON(cpu_active(smp_processor_id()));
	msdata.fn = fn;
	msdata.data = data;
	msdata.active_cpus = cpus;
	msdata.num_threads = num_active_cpus() + 1;

	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();
	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_init_done(&done, num_active_cpus());
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	int ret = multi_cpu_stop(&msdata);
	while (!READ_ONCE(done.completion.done))
		cpu_relax();
	mutex_unlock(&stop_cpus_mutex);
	return ret ?: done.ret;
}

// The stopper threads park themselves: called on the dying processor from its own stopper,
// the park takes effect once the stop-machine work returns.
void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	stopper->enabled = false;
	if (stopper->thread)
		kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	stopper->enabled = true;
	if (stopper->thread)
		kthread_unpark(stopper->thread);
}

void print_stop_info(const char *log_lvl, struct task_struct *task)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
		if (stopper->thread && stopper->thread == task) {
			printk("%sStopper: %pS <- %pS\n", log_lvl, (void *)stopper->fn,
			       (void *)stopper->caller);
			return;
		}
	}
}

int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	raw_spin_irqsave_guard g(&stopper->lock);
	return !list_empty(&stopper->works);
}

void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	for (;;) {
		struct cpu_stop_work *work = nullptr;
		raw_spin_lock_irq(&stopper->lock);
		if (!list_empty(&stopper->works)) {
			work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
			list_del_init(&work->list);
		}
		raw_spin_unlock_irq(&stopper->lock);
		if (!work)
			return;

		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct cpu_stop_done *done = work->done;
		stopper->caller = work->caller;
		stopper->fn = fn;
		__preempt_count_add(1);
		int ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		__preempt_count_sub(1);
		stopper->fn = nullptr;
		stopper->caller = 0;
		WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
	}
}

int cpu_stop_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);

} // extern "C"
