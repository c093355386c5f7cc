// The console lock and legacy console printing. Whoever holds the console lock prints every
// pending record on every usable legacy console before letting go; a context that fails
// to take the lock while another prints may spin and take it over at the next record
// boundary, so the long job of printing moves between processors instead of stalling one.
// Also here: the messages prepended for lost records, flush-and-wait, suspend and resume,
// stopping and starting single consoles, unblanking, the panic flush, and the start and
// stop of the non-blocking consoles' printer threads.
#define pr_fmt(fmt) "printk: " fmt
#include "kernel/printk/internal.h"
#include <orvex/delay.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/semaphore.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/srcu.h>
#include <orvex/start_kernel.h>
#include <orvex/string.h>
#include <asm/irqflags.h>
#include <asm/special_insns.h>

extern "C" {

extern struct srcu_struct console_srcu;

DEFINE_SEMAPHORE(console_sem, 1);
int console_locked;
int console_may_schedule;

// Hand-over state: the task printing a record and whether a context waits to take over.
DEFINE_RAW_SPINLOCK(console_owner_lock);
struct task_struct *console_owner;
bool console_waiter;

struct printk_buffers printk_shared_pbufs;
bool legacy_allow_panic_sync;
bool printk_kthreads_ready;
bool printk_kthreads_running;

void console_lock(void)
{
	// The panicking processor owns the consoles now.
	while (other_cpu_in_panic())
		msleep(1000);
	down(&console_sem);
	console_locked = 1;
	console_may_schedule = 1;
}

int console_trylock(void)
{
	unsigned long flags;
	int busy;

	if (other_cpu_in_panic())
		return 0;
	printk_safe_enter_irqsave(flags);
	busy = down_trylock(&console_sem);
	printk_safe_exit_irqrestore(flags);
	if (busy)
		return 0;
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

int is_console_locked(void)
{
	return console_locked;
}

static void __console_unlock(void)
{
	unsigned long flags;

	console_locked = 0;
	// A message printed by the semaphore code is deferred.
	printk_safe_enter_irqsave(flags);
	up(&console_sem);
	printk_safe_exit_irqrestore(flags);
}

void console_conditional_schedule(void)
{
	if (console_may_schedule)
		__cond_resched();
}

bool console_is_usable(struct console *con, short flags, bool use_atomic)
{
	if (!(flags & CON_ENABLED))
		return false;
	if (flags & CON_SUSPENDED)
		return false;
	if (flags & CON_NBCON) {
		if (use_atomic && !con->write_atomic)
			return false;
	} else if (!con->write) {
		return false;
	}
	if (!printk_cpu_online() && !(flags & CON_ANYTIME))
		return false;
	return true;
}

void console_prepend_message(struct printk_message *pmsg, const char *fmt, ...)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	const size_t outbuf_sz = sizeof(pbufs->outbuf);
	char *scratchbuf = pbufs->scratchbuf;
	char *outbuf = pbufs->outbuf;
	va_list args;
	size_t len;

	va_start(args, fmt);
	len = (size_t)vscnprintf(scratchbuf, sizeof(pbufs->scratchbuf), fmt, args);
	va_end(args);

	// Keep room for at least a prefix of the record.
	if (WARN_ON_ONCE(len + PRINTK_PREFIX_MAX >= outbuf_sz))
		return;

	if (pmsg->outbuf_len + len >= outbuf_sz) {
		// Cut the record, keeping it terminated.
		pmsg->outbuf_len = (unsigned int)(outbuf_sz - (len + 1));
		outbuf[pmsg->outbuf_len] = '\0';
	}
	memmove(outbuf + len, outbuf, pmsg->outbuf_len + 1);
	memcpy(outbuf, scratchbuf, len);
	pmsg->outbuf_len += (unsigned int)len;
}

void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped)
{
	console_prepend_message(pmsg, "** %lu printk messages dropped **\n", dropped);
}

void console_prepend_replay(struct printk_message *pmsg)
{
	console_prepend_message(pmsg, "** replaying previous printk message **\n");
}

// Marks the current task as printing a record, so that a waiter can take the lock over.
void console_lock_spinning_enable(void)
{
	// No hand-over during a panic.
	if (panic_in_progress())
		return;
	raw_spin_guard guard(&console_owner_lock);
	console_owner = get_current();
}

// Ends the record; when a context spins for the lock, hands the lock and the list walk
// over to it and returns 1.
int console_lock_spinning_disable_and_check(int cookie)
{
	bool waiter;

	if (panic_in_progress())
		return 0;
	{
		raw_spin_guard guard(&console_owner_lock);
		waiter = READ_ONCE(console_waiter);
		console_owner = nullptr;
	}
	if (!waiter)
		return 0;

	WRITE_ONCE(console_waiter, false);
	console_srcu_read_unlock(cookie);
	return 1;
}

// Takes the console lock, or takes it over from a task printing right now by spinning until
// it hands over at its next record boundary.
int console_trylock_spinning(void)
{
	struct task_struct *owner;
	unsigned long flags;
	bool waiter;
	bool spin = false;

	if (console_trylock())
		return 1;
	// The panicking processor flushes; others must not compete.
	if (panic_in_progress())
		return 0;

	printk_safe_enter_irqsave(flags);
	{
		raw_spin_guard guard(&console_owner_lock);
		owner = READ_ONCE(console_owner);
		waiter = READ_ONCE(console_waiter);
		if (!waiter && owner && owner != get_current()) {
			WRITE_ONCE(console_waiter, true);
			spin = true;
		}
	}

	if (!spin) {
		printk_safe_exit_irqrestore(flags);
		return 0;
	}
	while (READ_ONCE(console_waiter))
		cpu_relax();
	printk_safe_exit_irqrestore(flags);

	// The lock was handed over: it is held now, without permission to reschedule.
	console_may_schedule = 0;
	return 1;
}

// Prints the next record of a legacy console; false when there is none.
static bool console_emit_next_record(struct console *con, bool *handover, int cookie)
{
	bool is_extended = console_srcu_read_flags(con) & CON_EXTENDED;
	struct printk_message pmsg = { .pbufs = &printk_shared_pbufs };
	unsigned long flags;

	*handover = false;
	if (!printk_get_next_message(&pmsg, con->seq, is_extended, true))
		return false;

	con->dropped += pmsg.dropped;

	// Suppressed by its level: handled without output.
	if (pmsg.outbuf_len == 0) {
		con->seq = pmsg.seq + 1;
		return true;
	}

	if (con->dropped && !is_extended) {
		console_prepend_dropped(&pmsg, con->dropped);
		con->dropped = 0;
	}

	// Driver messages printed from here are stored and deferred.
	printk_safe_enter_irqsave(flags);
	console_lock_spinning_enable();
	con->write(con, pmsg.pbufs->outbuf, pmsg.outbuf_len);
	con->seq = pmsg.seq + 1;
	*handover = console_lock_spinning_disable_and_check(cookie);
	printk_safe_exit_irqrestore(flags);
	return true;
}

bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
{
	struct console_flush_type ft;
	bool any_usable = false;
	bool any_progress;
	struct console *con;

	*next_seq = 0;
	*handover = false;

	do {
		any_progress = false;
		printk_get_console_flush_type(&ft);

		int cookie = console_srcu_read_lock();
		for_each_console_srcu(con) {
			short flags = console_srcu_read_flags(con);
			u64 printk_seq;
			bool progress;

			// Non-blocking consoles printed atomically or by their threads.
			if ((flags & CON_NBCON) && (ft.nbcon_atomic || ft.nbcon_offload))
				continue;
			if (!console_is_usable(con, flags, !do_cond_resched))
				continue;
			any_usable = true;

			if (flags & CON_NBCON) {
				progress = nbcon_legacy_emit_next_record(con, handover, cookie,
									 !do_cond_resched);
				printk_seq = nbcon_seq_read(con);
			} else {
				progress = console_emit_next_record(con, handover, cookie);
				printk_seq = con->seq;
			}

			// The lock and the list walk belong to the waiter now.
			if (*handover)
				return false;

			if (printk_seq > *next_seq)
				*next_seq = printk_seq;
			if (!progress)
				continue;
			any_progress = true;

			// The panicking processor takes the consoles.
			if (other_cpu_in_panic()) {
				console_srcu_read_unlock(cookie);
				return false;
			}
			if (do_cond_resched)
				__cond_resched();
		}
		console_srcu_read_unlock(cookie);
	} while (any_progress);

	return any_usable;
}

static void __console_flush_and_unlock(void)
{
	bool do_cond_resched = console_may_schedule;
	bool handover;
	bool flushed;
	u64 next_seq;

	do {
		console_may_schedule = 0;
		flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
		if (!handover)
			__console_unlock();
		if (!flushed)
			break;
		// Records stored after the flush but before the release: print them too, unless
		// another context took the lock and does it.
	} while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

void console_unlock(void)
{
	struct console_flush_type ft;

	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct)
		__console_flush_and_unlock();
	else
		__console_unlock();
}

void __console_rewind_all(void)
{
	u64 seq = prb_first_valid_seq(prb);
	struct console *c;

	int cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		if (console_srcu_read_flags(c) & CON_NBCON)
			nbcon_seq_force(c, seq);
		else
			c->seq = seq;
	}
	console_srcu_read_unlock(cookie);
}

void console_flush_on_panic(enum con_flush_mode mode)
{
	struct console_flush_type ft;
	bool handover;
	u64 next_seq;

	// Runs on the panicking processor without the console lock.
	console_may_schedule = 0;
	if (mode == CONSOLE_REPLAY_ALL)
		__console_rewind_all();

	printk_get_console_flush_type(&ft);
	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (legacy_allow_panic_sync)
		console_flush_all(false, &next_seq, &handover);
}

void printk_legacy_allow_panic_sync(void)
{
	struct console_flush_type ft;

	legacy_allow_panic_sync = true;
	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct) {
		if (console_trylock())
			console_unlock();
	}
}

void console_try_replay_all(void)
{
	struct console_flush_type ft;

	if (!console_trylock())
		return;
	__console_rewind_all();
	printk_get_console_flush_type(&ft);
	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (ft.nbcon_offload)
		nbcon_kthreads_wake();
	if (ft.legacy_offload)
		defer_console_output();
	console_unlock();
}

static bool console_can_unblank(struct console *c, short flags)
{
	return !(flags & CON_SUSPENDED) && (flags & CON_ENABLED) && c->unblank;
}

void console_unblank(void)
{
	bool found_unblank = false;
	struct console *c;
	int cookie;

	cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		if (console_can_unblank(c, console_srcu_read_flags(c))) {
			found_unblank = true;
			break;
		}
	}
	console_srcu_read_unlock(cookie);
	if (!found_unblank)
		return;

	if (oops_in_progress) {
		// Never sleep in an oops; in NMI context it is too risky altogether.
		if (printk_in_nmi())
			return;
		unsigned long flags;
		printk_safe_enter_irqsave(flags);
		int busy = down_trylock(&console_sem);
		printk_safe_exit_irqrestore(flags);
		if (busy)
			return;
	} else {
		console_lock();
	}

	console_locked = 1;
	console_may_schedule = 0;

	cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		if (console_can_unblank(c, console_srcu_read_flags(c)))
			c->unblank();
	}
	console_srcu_read_unlock(cookie);

	console_unlock();
	if (!oops_in_progress)
		pr_flush(1000, true);
}

bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress)
{
	unsigned long timeout_jiffies = msecs_to_jiffies((unsigned int)timeout_ms);
	unsigned long remaining_jiffies = timeout_jiffies;
	struct console_flush_type ft;
	u64 last_diff = 0;
	u64 diff;

	// Nothing can wait this early.
	if (system_state < SYSTEM_SCHEDULING)
		return false;

	u64 seq = prb_next_reserve_seq(prb);

	printk_get_console_flush_type(&ft);
	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (ft.legacy_direct) {
		console_lock();
		console_unlock();
	}

	for (;;) {
		struct console *c;

		diff = 0;
		// The console lock keeps console->seq stable; releasing it prints more.
		console_lock();
		int cookie = console_srcu_read_lock();
		for_each_console_srcu(c) {
			short flags;
			u64 printk_seq;

			if (con && con != c)
				continue;
			flags = console_srcu_read_flags(c);
			// Unusable consoles make no progress: they do not count.
			if (!console_is_usable(c, flags, true) && !console_is_usable(c, flags, false))
				continue;
			printk_seq = (flags & CON_NBCON) ? nbcon_seq_read(c) : c->seq;
			if (printk_seq < seq)
				diff += seq - printk_seq;
		}
		console_srcu_read_unlock(cookie);

		if (diff != last_diff && reset_on_progress)
			remaining_jiffies = timeout_jiffies;
		console_unlock();

		if (diff == 0 || remaining_jiffies == 0)
			break;

		// A sleep may last longer than asked: count the ticks that passed.
		unsigned long begin_jiffies = jiffies;
		msleep(1);
		unsigned long slept_jiffies = jiffies - begin_jiffies;
		remaining_jiffies -= min(slept_jiffies, remaining_jiffies);
		last_diff = diff;
	}
	return diff == 0;
}

bool pr_flush(int timeout_ms, bool reset_on_progress)
{
	return __pr_flush(nullptr, timeout_ms, reset_on_progress);
}

void suspend_console(void)
{
	struct console *con;

	if (!console_suspend_enabled)
		return;
	pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
	pr_flush(1000, true);

	console_list_lock();
	for_each_console(con)
		console_srcu_write_flags(con, con->flags | CON_SUSPENDED);
	console_list_unlock();

	// No printing is in progress on return.
	synchronize_srcu(&console_srcu);
}

void resume_console(void)
{
	struct console_flush_type ft;
	struct console *con;

	if (!console_suspend_enabled)
		return;

	console_list_lock();
	for_each_console(con)
		console_srcu_write_flags(con, con->flags & ~CON_SUSPENDED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);

	printk_get_console_flush_type(&ft);
	if (ft.nbcon_offload)
		nbcon_kthreads_wake();
	if (ft.legacy_offload)
		defer_console_output();
	pr_flush(1000, true);
}

void console_stop(struct console *console)
{
	__pr_flush(console, 1000, true);
	console_list_lock();
	console_srcu_write_flags(console, console->flags & ~CON_ENABLED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);
}

void console_start(struct console *console)
{
	struct console_flush_type ft;
	bool is_nbcon;

	console_list_lock();
	console_srcu_write_flags(console, console->flags | CON_ENABLED);
	is_nbcon = console->flags & CON_NBCON;
	console_list_unlock();
	synchronize_srcu(&console_srcu);

	printk_get_console_flush_type(&ft);
	if (is_nbcon && ft.nbcon_offload)
		nbcon_kthread_wake(console);
	else if (ft.legacy_offload)
		defer_console_output();
	__pr_flush(console, 1000, true);
}

int console_cpu_notify(unsigned int)
{
	struct console_flush_type ft;

	if (cpuhp_tasks_frozen)
		return 0;
	printk_get_console_flush_type(&ft);
	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (ft.legacy_direct) {
		if (console_trylock())
			console_unlock();
	}
	return 0;
}

// Printer threads of non-blocking consoles. The caller holds the console list lock.
void printk_kthreads_check_locked(void)
{
	if (!printk_kthreads_ready)
		return;

	// Boot consoles are printed under the console lock: threads would race with them.
	if (have_boot_console || !have_nbcon_console) {
		printk_kthreads_running = false;
		return;
	}
	if (printk_kthreads_running)
		return;

	struct console *con = console_first();
	while (con) {
		struct console *next = console_next(con);

		if ((con->flags & CON_NBCON) && !nbcon_kthread_create(con))
			unregister_console_locked(con);
		con = next;
	}
	printk_kthreads_running = true;
}

void printk_kthreads_shutdown(void)
{
	struct console *con;

	console_list_lock();
	if (printk_kthreads_running) {
		printk_kthreads_running = false;
		for_each_console(con) {
			if (con->flags & CON_NBCON)
				nbcon_kthread_stop(con);
		}
		// Threads stopped with a backlog: print what is left.
		nbcon_atomic_flush_pending();
	}
	console_list_unlock();
}

int __init printk_set_kthreads_ready(void)
{
	console_list_lock();
	printk_kthreads_ready = true;
	printk_kthreads_check_locked();
	console_list_unlock();
	return 0;
}
early_initcall(printk_set_kthreads_ready);

} // extern "C"
