// The printk core: every kernel message is formatted, given its level from its prefix and
// stored as one record in the log ring; then the calling context prints it on the consoles,
// hands it to printer threads or defers it to an irq_work. Also here: the log buffer's size
// and its move from the static ring to a larger one, the log-level settings, the per-CPU
// context counters that force deferral, the printk CPU sync lock, rate limits and the
// conversion of a record to the text lines that consoles and log readers see.
#define pr_fmt(fmt) "printk: " fmt
#define MODULE_PARAM_PREFIX "printk."
#include "kernel/printk/internal.h"
#include <orvex/cmdline.h>
#include <orvex/config.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irq_work.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/sched_clock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <asm/irqflags.h>
#include <asm/special_insns.h>

namespace {

constexpr unsigned int LOG_BUF_SHIFT = 18;
constexpr u32 __LOG_BUF_LEN = 1U << LOG_BUF_SHIFT;
constexpr unsigned int PRB_AVGBITS = 5; // 32 text bytes per record on average
constexpr unsigned int PRB_STATIC_DESCBITS = LOG_BUF_SHIFT - PRB_AVGBITS;
constexpr unsigned int PRB_STATIC_COUNT = 1U << PRB_STATIC_DESCBITS;
constexpr int __LOG_CPU_MAX_BUF_LEN = 4096; // per-CPU share of a grown buffer
constexpr u64 LOG_BUF_LEN_MAX = 1ULL << 31;
constexpr size_t LOG_ALIGN = 8;
constexpr int PRINTK_MAX_RECURSION = 3;

constexpr int PRINTK_PENDING_WAKEUP = 0x01;
constexpr int PRINTK_PENDING_OUTPUT = 0x02;

constexpr char trunc_msg[] = "<truncated>";
constexpr u16 TRUNC_MSG_LEN = sizeof(trunc_msg) - 1;

} // namespace

// Log readers that sleep (the kmsg device, syslog) wait here for new records.
extern "C" {
DECLARE_WAIT_QUEUE_HEAD(log_wait);
}

namespace {

inline bool log_wait_has_sleeper()
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return waitqueue_active(&log_wait);
}

inline u64 roundup_pow_of_two_u64(u64 n)
{
	return n <= 1 ? 1 : 1ULL << (64 - __builtin_clzll(n - 1));
}
inline unsigned int ilog2_ul(unsigned long n)
{
	return 63U - (unsigned int)__builtin_clzl(n);
}

// Levels at or above the console level do not reach the consoles.
inline bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

// One lazy irq_work per processor, set up at compile time.
struct klogd_works {
	struct irq_work v[NR_CPUS];
};

} // namespace

extern "C" void wake_up_klogd_work_func(struct irq_work *irq_work);

namespace {

constexpr klogd_works make_klogd_works()
{
	klogd_works w = {};
	for (auto &work : w.v)
		work = IRQ_WORK_INIT_LAZY(wake_up_klogd_work_func);
	return w;
}

} // namespace

extern "C" {

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	CONSOLE_LOGLEVEL_MIN,
	CONSOLE_LOGLEVEL_DEFAULT,
};

bool ignore_loglevel;
bool printk_console_no_auto_verbose;
int suppress_printk;
int printk_delay_msec;
bool printk_time = true;

// The static ring, in use from the first message on.
alignas(LOG_ALIGN) char __log_buf[__LOG_BUF_LEN];
constinit prb_desc_array<PRB_STATIC_DESCBITS> _printk_rb_static_descs =
	prb_bootstrap_descs<PRB_STATIC_DESCBITS>();
struct printk_info _printk_rb_static_infos[PRB_STATIC_COUNT] = { { -(u64)PRB_STATIC_COUNT } };

struct printk_ringbuffer printk_rb_static = {
	.desc_ring = {
		.count_bits = PRB_STATIC_DESCBITS,
		.descs = _printk_rb_static_descs.d,
		.infos = _printk_rb_static_infos,
		.head_id = (long)DESC0_ID(PRB_STATIC_DESCBITS),
		.tail_id = (long)DESC0_ID(PRB_STATIC_DESCBITS),
		.last_finalized_seq = 0,
	},
	.text_data_ring = {
		.size_bits = LOG_BUF_SHIFT,
		.data = __log_buf,
		.head_lpos = (long)BLK0_LPOS(LOG_BUF_SHIFT),
		.tail_lpos = (long)BLK0_LPOS(LOG_BUF_SHIFT),
	},
	.fail = 0,
};
struct printk_ringbuffer printk_rb_dynamic;
struct printk_ringbuffer *prb = &printk_rb_static;

char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;
unsigned long new_log_buf_len;

bool __printk_percpu_data_ready;

// Position of the syslog reader, where consoles that replay the log start.
DEFINE_MUTEX(syslog_lock);
u64 syslog_seq __guarded_by(syslog_lock);

// Recursion counters of normal and NMI context, global until the per-CPU areas exist.
u8 printk_count_early;
u8 printk_count_nmi_early;
u8 printk_count[NR_CPUS];
u8 printk_count_nmi[NR_CPUS];
// Depth of printk-safe and printk-deferred sections, per processor.
int printk_context[NR_CPUS];
// Work for the per-CPU irq_work: wake log readers, flush consoles.
int printk_pending[NR_CPUS];
constinit klogd_works wake_up_klogd_work = make_klogd_works();

int printk_cpu_sync_owner = -1;
int printk_cpu_sync_nested;

struct ratelimit_state printk_ratelimit_state =
	RATELIMIT_STATE_INIT(printk_ratelimit_state, 5 * HZ, 10);

// The possible processors; the processor masks come with the SMP code.
extern unsigned int nr_cpu_ids;

bool printk_percpu_data_ready(void)
{
	return __atomic_load_n(&__printk_percpu_data_ready, __ATOMIC_ACQUIRE);
}

bool panic_in_progress(void)
{
	return __atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) != PANIC_CPU_INVALID;
}

bool this_cpu_in_panic(void)
{
	return unlikely(__atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) == (int)printk_cpu_id());
}

bool other_cpu_in_panic(void)
{
	return panic_in_progress() && !this_cpu_in_panic();
}

// Parameters.
static int __init ignore_loglevel_setup(char *)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);
module_param(ignore_loglevel, bool, 0644);
module_param_named(time, printk_time, bool, 0644);
module_param_named(console_no_auto_verbose, printk_console_no_auto_verbose, bool, 0644);

void log_buf_len_update(u64 size)
{
	if (size > LOG_BUF_LEN_MAX) {
		pr_err("log_buf over 2G is not supported.\n");
		size = LOG_BUF_LEN_MAX;
	}
	if (size)
		size = roundup_pow_of_two_u64(size);
	// The buffer never shrinks.
	if (size > log_buf_len)
		new_log_buf_len = (unsigned long)size;
}

static int __init log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	log_buf_len_update(memparse(str, &str));
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

// What the possible processors add to a grown buffer; 0 when they add nothing.
unsigned int log_buf_cpu_extra(unsigned int possible_cpus)
{
	if (possible_cpus <= 1)
		return 0;
	unsigned int cpu_extra = (possible_cpus - 1) * __LOG_CPU_MAX_BUF_LEN;
	if (cpu_extra <= __LOG_BUF_LEN / 2)
		return 0;
	return cpu_extra;
}

static void __init log_buf_add_cpu(void)
{
	unsigned int cpu_extra = log_buf_cpu_extra(nr_cpu_ids);

	if (!cpu_extra)
		return;
	pr_info("log_buf_len individual max cpu contribution: %d bytes\n", __LOG_CPU_MAX_BUF_LEN);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
	log_buf_len_update((u64)cpu_extra + __LOG_BUF_LEN);
}

char *log_buf_addr_get(void)
{
	return log_buf;
}

u32 log_buf_len_get(void)
{
	return log_buf_len;
}

// Copies one record with all its metadata into rb; returns the data space it took.
static unsigned int __init add_to_rb(struct printk_ringbuffer *rb, struct printk_record *r)
{
	struct prb_reserved_entry e;
	struct printk_record dest_r;

	prb_rec_init_wr(&dest_r, r->info->text_len);
	if (!prb_reserve(&e, rb, &dest_r))
		return 0;
	memcpy(dest_r.text_buf, r->text_buf, r->info->text_len);
	dest_r.info->text_len = r->info->text_len;
	dest_r.info->facility = r->info->facility;
	dest_r.info->level = r->info->level;
	dest_r.info->flags = r->info->flags;
	dest_r.info->ts_nsec = r->info->ts_nsec;
	dest_r.info->caller_id = r->info->caller_id;
	dest_r.info->dev_info = r->info->dev_info;
	prb_final_commit(&e);
	return prb_record_text_space(&e);
}

static char setup_text_buf[PRINTKRB_RECORD_MAX] __initdata;

// Copies the static ring's records from *seq on into the dynamic ring, taking their space off
// *free; *seq ends one past the last record copied.
static void __init copy_static_records(u64 *seq, struct printk_record *r, unsigned int *free)
{
	while (prb_read_valid(&printk_rb_static, *seq, r)) {
		unsigned int text_size = add_to_rb(&printk_rb_dynamic, r);

		*free = text_size > *free ? 0 : *free - text_size;
		*seq = r->info->seq + 1;
	}
}

void __init setup_log_buf(int early)
{
	struct printk_info *new_infos;
	unsigned int new_descs_count;
	struct prb_desc *new_descs;
	struct printk_info info;
	struct printk_record r;
	size_t new_descs_size, new_infos_size;
	unsigned long flags;
	char *new_log_buf;
	unsigned int free;
	u64 seq = 0;

	if (!early)
		__atomic_store_n(&__printk_percpu_data_ready, true, __ATOMIC_RELEASE);

	// Already moved.
	if (log_buf != __log_buf)
		return;
	if (!early && !new_log_buf_len)
		log_buf_add_cpu();
	if (!new_log_buf_len)
		return;

	new_descs_count = (unsigned int)(new_log_buf_len >> PRB_AVGBITS);
	if (new_descs_count == 0) {
		pr_err("new_log_buf_len: %lu too small\n", new_log_buf_len);
		return;
	}

	new_log_buf = (char *)memblock_alloc(new_log_buf_len, LOG_ALIGN);
	if (unlikely(!new_log_buf)) {
		pr_err("log_buf_len: %lu text bytes not available\n", new_log_buf_len);
		return;
	}
	new_descs_size = new_descs_count * sizeof(struct prb_desc);
	new_descs = (struct prb_desc *)memblock_alloc(new_descs_size, LOG_ALIGN);
	if (unlikely(!new_descs)) {
		pr_err("log_buf_len: %zu desc bytes not available\n", new_descs_size);
		memblock_free(new_log_buf, new_log_buf_len);
		return;
	}
	new_infos_size = new_descs_count * sizeof(struct printk_info);
	new_infos = (struct printk_info *)memblock_alloc(new_infos_size, LOG_ALIGN);
	if (unlikely(!new_infos)) {
		pr_err("log_buf_len: %zu info bytes not available\n", new_infos_size);
		memblock_free(new_descs, new_descs_size);
		memblock_free(new_log_buf, new_log_buf_len);
		return;
	}

	prb_rec_init_rd(&r, &info, setup_text_buf, sizeof(setup_text_buf));
	prb_init(&printk_rb_dynamic, new_log_buf, ilog2_ul(new_log_buf_len), new_descs,
		 ilog2_ul(new_descs_count), new_infos);

	local_irq_save(flags);
	log_buf_len = (u32)new_log_buf_len;
	log_buf = new_log_buf;
	new_log_buf_len = 0;
	free = __LOG_BUF_LEN;
	copy_static_records(&seq, &r, &free);
	prb = &printk_rb_dynamic;
	local_irq_restore(flags);

	// Records that NMI context stored after the copy but before the switch.
	copy_static_records(&seq, &r, &free);

	u64 next = prb_next_seq(&printk_rb_static);
	if (seq != next)
		pr_err("dropped %llu messages\n", (unsigned long long)(next - seq));

	pr_info("log_buf_len: %u bytes\n", log_buf_len);
	pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / __LOG_BUF_LEN);
}

// Per-CPU context.
static u8 *__printk_recursion_counter(void)
{
	bool nmi = printk_in_nmi();

	if (printk_percpu_data_ready())
		return nmi ? &printk_count_nmi[printk_cpu_id()] : &printk_count[printk_cpu_id()];
	return nmi ? &printk_count_nmi_early : &printk_count_early;
}

void __printk_safe_enter(void)
{
	printk_context[printk_cpu_id()]++;
}

void __printk_safe_exit(void)
{
	printk_context[printk_cpu_id()]--;
}

void __printk_deferred_enter(void)
{
	printk_context[printk_cpu_id()]++;
}

void __printk_deferred_exit(void)
{
	printk_context[printk_cpu_id()]--;
}

bool is_printk_legacy_deferred(void)
{
	return READ_ONCE(printk_context[printk_cpu_id()]) || printk_in_nmi() ||
	       is_printk_cpu_sync_owner();
}

u32 printk_caller_id(void)
{
	if (printk_in_interrupt())
		return 0x80000000U + printk_cpu_id();
	return (u32)get_current()->pid;
}

// The printk CPU sync lock.
int __printk_cpu_sync_try_get(void)
{
	int cpu = (int)printk_cpu_id();
	int old = -1;

	if (__atomic_compare_exchange_n(&printk_cpu_sync_owner, &old, cpu, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		return 1;
	if (old == cpu) {
		__atomic_fetch_add(&printk_cpu_sync_nested, 1, __ATOMIC_RELAXED);
		return 1;
	}
	return 0;
}

void __printk_cpu_sync_wait(void)
{
	while (__atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) != -1)
		cpu_relax();
}

void __printk_cpu_sync_put(void)
{
	if (__atomic_load_n(&printk_cpu_sync_nested, __ATOMIC_RELAXED)) {
		__atomic_fetch_sub(&printk_cpu_sync_nested, 1, __ATOMIC_RELAXED);
		return;
	}
	__atomic_store_n(&printk_cpu_sync_owner, -1, __ATOMIC_RELEASE);
}

bool is_printk_cpu_sync_owner(void)
{
	return __atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) == (int)printk_cpu_id();
}

// Storing.
u16 printk_parse_prefix(const char *text, int *level, enum printk_info_flags *flags)
{
	u16 prefix_len = 0;

	for (;;) {
		int kern_level = printk_get_level(text);
		if (!kern_level)
			break;
		if (kern_level >= '0' && kern_level <= '7') {
			if (level && *level == LOGLEVEL_DEFAULT)
				*level = kern_level - '0';
		} else if (flags) {
			*flags = (enum printk_info_flags)(*flags | LOG_CONT);
		}
		prefix_len += 2;
		text += 2;
	}
	return prefix_len;
}

u16 printk_sprint(char *text, u16 size, int facility, enum printk_info_flags *flags,
		  const char *fmt, va_list args)
{
	u16 text_len = (u16)vscnprintf(text, size, fmt, args);

	// The newline is a flag, not text.
	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		*flags = (enum printk_info_flags)(*flags | LOG_NEWLINE);
	}
	if (facility == 0) {
		u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);
		if (prefix_len) {
			text_len -= prefix_len;
			memmove(text, text + prefix_len, text_len);
		}
	}
	return text_len;
}

int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
		  const char *fmt, va_list args)
{
	enum printk_info_flags flags = (enum printk_info_flags)0;
	struct prb_reserved_entry e;
	struct printk_record r;
	unsigned long irqflags;
	u16 trunc_msg_len = 0;
	char prefix_buf[8];
	u16 reserve_size;
	u16 text_len;
	int ret = 0;
	va_list args2;

	local_irq_save(irqflags);
	u8 *recursion_ptr = __printk_recursion_counter();
	if (*recursion_ptr > PRINTK_MAX_RECURSION) {
		local_irq_restore(irqflags);
		return 0;
	}
	(*recursion_ptr)++;

	u64 ts_nsec = local_clock();
	u32 caller_id = printk_caller_id();

	// Measure the text; its level prefix, if any, lies within the first bytes.
	va_copy(args2, args);
	int measured = vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2) + 1;
	va_end(args2);
	reserve_size = (u16)min(measured, (int)PRINTKRB_RECORD_MAX);

	if (facility == 0)
		printk_parse_prefix(prefix_buf, &level, &flags);
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	if (dev_info)
		flags = (enum printk_info_flags)(flags | LOG_NEWLINE);

	if (flags & LOG_CONT) {
		prb_rec_init_wr(&r, reserve_size);
		if (prb_reserve_in_last(&e, prb, &r, caller_id, PRINTKRB_RECORD_MAX)) {
			text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility,
						 &flags, fmt, args);
			r.info->text_len += text_len;
			if (flags & LOG_NEWLINE) {
				r.info->flags |= LOG_NEWLINE;
				prb_final_commit(&e);
			} else {
				prb_commit(&e);
			}
			ret = text_len;
			goto out;
		}
	}

	prb_rec_init_wr(&r, reserve_size);
	if (!prb_reserve(&e, prb, &r)) {
		// Retry once with a text cut to a quarter of the buffer and marked as cut.
		if (reserve_size > log_buf_len / 4)
			reserve_size = (u16)(log_buf_len / 4);
		if (reserve_size >= TRUNC_MSG_LEN) {
			reserve_size -= TRUNC_MSG_LEN;
			trunc_msg_len = TRUNC_MSG_LEN;
		}
		prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
		if (!prb_reserve(&e, prb, &r))
			goto out;
	}

	text_len = printk_sprint(&r.text_buf[0], reserve_size, facility, &flags, fmt, args);
	if (trunc_msg_len)
		memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
	r.info->text_len = text_len + trunc_msg_len;
	r.info->facility = (u8)facility;
	r.info->level = level & 7;
	r.info->flags = flags & 0x1f;
	r.info->ts_nsec = ts_nsec;
	r.info->caller_id = caller_id;
	if (dev_info)
		r.info->dev_info = *dev_info;

	// An open line stays committed so that a continuation can extend it.
	if (!(flags & LOG_NEWLINE))
		prb_commit(&e);
	else
		prb_final_commit(&e);
	ret = text_len + trunc_msg_len;
out:
	(*recursion_ptr)--;
	local_irq_restore(irqflags);
	return ret;
}

void printk_get_console_flush_type(struct console_flush_type *ft)
{
	enum nbcon_prio prio = nbcon_get_default_prio();

	*ft = {};
	if (WARN_ON_ONCE(prio < NBCON_PRIO_NORMAL || prio > NBCON_PRIO_PANIC))
		return;

	// Non-blocking consoles print by themselves once no boot console needs the lock:
	// through their threads in normal priority when those run, else atomically.
	if (have_nbcon_console && !have_boot_console) {
		if (prio == NBCON_PRIO_NORMAL && printk_kthreads_running)
			ft->nbcon_offload = true;
		else
			ft->nbcon_atomic = true;
	}

	if (have_legacy_console || have_boot_console) {
		if (!is_printk_legacy_deferred())
			ft->legacy_direct = true;
		else if (prio != NBCON_PRIO_PANIC)
			ft->legacy_offload = true;
		// In a panic, legacy consoles wait until they are allowed to risk it.
		if (prio == NBCON_PRIO_PANIC && ft->nbcon_atomic && !legacy_allow_panic_sync)
			ft->legacy_direct = false;
	}
}

int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
		 const char *fmt, va_list args)
{
	struct console_flush_type ft;
	int printed_len;

	if (unlikely(suppress_printk))
		return 0;
	// Only the panicking processor speaks, unless it collects every processor's backtrace.
	if (other_cpu_in_panic() && !panic_triggering_all_cpu_backtrace)
		return 0;

	printk_get_console_flush_type(&ft);
	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		ft.legacy_offload |= ft.legacy_direct;
		ft.legacy_direct = false;
	}

	// A slowed-down log, for reading it as it scrolls.
	for (int ms = READ_ONCE(printk_delay_msec); ms > 0; ms--)
		__udelay(1000);

	printed_len = vprintk_store(facility, level, dev_info, fmt, args);

	if (ft.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (ft.nbcon_offload)
		nbcon_kthreads_wake();
	if (ft.legacy_direct) {
		if (console_trylock_spinning())
			console_unlock();
	}
	if (ft.legacy_offload)
		defer_console_output();
	else
		wake_up_klogd();
	return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int vprintk_deferred(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
}

int vprintk(const char *fmt, va_list args)
{
	if (is_printk_legacy_deferred())
		return vprintk_deferred(fmt, args);
	return vprintk_default(fmt, args);
}

int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

int _printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
	va_end(args);
	return r;
}

// Waking log readers and deferring console output.
static void __wake_up_klogd(int val)
{
	if (!printk_percpu_data_ready())
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (log_wait_has_sleeper() || (val & PRINTK_PENDING_OUTPUT)) {
		unsigned int cpu = printk_cpu_id();
		__atomic_fetch_or(&printk_pending[cpu], val, __ATOMIC_RELAXED);
		irq_work_queue(&wake_up_klogd_work.v[cpu]);
	}
}

void wake_up_klogd(void)
{
	__wake_up_klogd(PRINTK_PENDING_WAKEUP);
}

void defer_console_output(void)
{
	__wake_up_klogd(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT);
}

void printk_trigger_flush(void)
{
	defer_console_output();
}

void wake_up_klogd_work_func(struct irq_work *)
{
	int pending = __atomic_exchange_n(&printk_pending[printk_cpu_id()], 0, __ATOMIC_RELAXED);

	if (pending & PRINTK_PENDING_OUTPUT) {
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait);
}

// Rate limits.
int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long elapsed = jiffies - *caller_jiffies;

	if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
		return false;
	*caller_jiffies = jiffies;
	return true;
}

void console_verbose(void)
{
	if (console_loglevel && !printk_console_no_auto_verbose)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

// Formatting records.
size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf)
{
	size_t len = 0;

	if (syslog)
		len = (size_t)sprintf(buf, "<%u>", (unsigned int)((info->facility << 3) | info->level));
	if (time) {
		u64 ts = info->ts_nsec;
		unsigned long rem_nsec = (unsigned long)(ts % 1000000000);
		len += (size_t)sprintf(buf + len, "[%5lu.%06lu]", (unsigned long)(ts / 1000000000),
				       rem_nsec / 1000);
		buf[len++] = ' ';
		buf[len] = '\0';
	}
	return len;
}

size_t record_print_text(struct printk_record *r, bool syslog, bool time)
{
	size_t text_len = r->info->text_len;
	size_t buf_size = r->text_buf_size;
	char *text = r->text_buf;
	char prefix[PRINTK_PREFIX_MAX];
	bool truncated = false;
	size_t len = 0;

	// A text cut by the read counts as the whole text.
	if (text_len > buf_size)
		text_len = buf_size;

	size_t prefix_len = info_print_prefix(r->info, syslog, time, prefix);

	// text: start of the unprocessed text, text_len bytes; len: bytes of output placed.
	for (;;) {
		char *next = (char *)memchr(text, '\n', text_len);
		size_t line_len;

		if (next) {
			line_len = (size_t)(next - text);
		} else {
			// The line the cut went through is dropped.
			if (truncated)
				break;
			line_len = text_len;
		}

		// Room for the prefix, the rest of the text, a newline and the terminator?
		if (len + prefix_len + text_len + 1 + 1 > buf_size) {
			if (len + prefix_len + line_len + 1 + 1 > buf_size)
				break;
			text_len = buf_size - len - prefix_len - 1 - 1;
			truncated = true;
		}

		memmove(text + prefix_len, text, text_len);
		memcpy(text, prefix, prefix_len);
		len += prefix_len + line_len + 1;
		if (text_len == line_len) {
			// The last line: its newline was dropped when the record was stored.
			text[prefix_len + line_len] = '\n';
			break;
		}
		text += prefix_len + line_len + 1;
		text_len -= line_len + 1;
	}

	if (buf_size > 0)
		r->text_buf[len] = '\0';
	return len;
}

// Extended record format: a header, the escaped text and the device lines.
static void append_char(char **pp, char *e, char c)
{
	if (*pp < e)
		*(*pp)++ = c;
}

static size_t info_print_ext_header(char *buf, size_t size, const struct printk_info *info)
{
	u64 ts_usec = info->ts_nsec / 1000;

	return (size_t)scnprintf(buf, size, "%u,%llu,%llu,%c%s;",
				 (unsigned int)((info->facility << 3) | info->level),
				 (unsigned long long)info->seq, (unsigned long long)ts_usec,
				 info->flags & LOG_CONT ? 'c' : '-', "");
}

static size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len,
			       unsigned char endc)
{
	char *p = buf, *e = buf + size;

	for (size_t i = 0; i < text_len; i++) {
		unsigned char c = (unsigned char)text[i];

		if (c < ' ' || c >= 127 || c == '\\')
			p += scnprintf(p, (size_t)(e - p), "\\x%02x", c);
		else
			append_char(&p, e, (char)c);
	}
	append_char(&p, e, (char)endc);
	return (size_t)(p - buf);
}

static size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val)
{
	size_t val_len = strlen(val);
	size_t len;

	if (!val_len)
		return 0;
	len = msg_add_ext_text(buf, size, "", 0, ' ');
	len += msg_add_ext_text(buf + len, size - len, key, strlen(key), '=');
	len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');
	return len;
}

static size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
				 const struct dev_printk_info *dev_info)
{
	size_t len = msg_add_ext_text(buf, size, text, text_len, '\n');

	len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem);
	len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device);
	return len;
}

bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended,
			     bool may_suppress)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	char *outbuf = pbufs->outbuf;
	struct printk_info info;
	struct printk_record r;
	size_t len = 0;

	if (is_extended)
		prb_rec_init_rd(&r, &info, pbufs->scratchbuf, sizeof(pbufs->scratchbuf));
	else
		prb_rec_init_rd(&r, &info, outbuf, sizeof(pbufs->outbuf));

	if (!prb_read_valid(prb, seq, &r))
		return false;

	pmsg->seq = r.info->seq;
	pmsg->dropped = (unsigned long)(r.info->seq - seq);

	// Handled, but nothing to print.
	if (may_suppress && suppress_message_printing(r.info->level))
		goto out;

	if (is_extended) {
		size_t text_len = min((size_t)r.info->text_len, sizeof(pbufs->scratchbuf));

		len = info_print_ext_header(outbuf, sizeof(pbufs->outbuf), r.info);
		len += msg_print_ext_body(outbuf + len, sizeof(pbufs->outbuf) - len, r.text_buf,
					  text_len, &r.info->dev_info);
	} else {
		len = record_print_text(&r, console_msg_format & MSG_FORMAT_SYSLOG, printk_time);
	}
out:
	pmsg->outbuf_len = (unsigned int)len;
	return true;
}

} // extern "C"
