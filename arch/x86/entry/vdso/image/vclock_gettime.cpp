// The vDSO's clock functions and getcpu: time from the vvar page and the time-stamp counter,
// without entering the kernel; the system call when the page cannot answer. Built into the
// user-space image, position-independent, with no data of its own.
#include <orvex/types.h>
#include <orvex/clocksource.h>
#include <orvex/vdso_datapage.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <uapi/time_types.h>

struct vdso_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

struct vdso_timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

// Placed by the linker script at fixed distances below the text.
extern "C" struct vdso_data_page vvar_page __attribute__((visibility("hidden")));
extern "C" struct vdso_data_page timens_page __attribute__((visibility("hidden")));

namespace {

constexpr long NR_gettimeofday = 96;
constexpr long NR_clock_gettime = 228;
constexpr long NR_clock_getres = 229;
constexpr u64 NSEC_PER_SEC_U = 1000000000ULL;
constexpr u32 CLOCK_REALTIME_ID = 0;

inline long syscall2(long nr, long a, long b)
{
	long ret;
	asm volatile("syscall" : "=a"(ret) : "0"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
	return ret;
}

inline u32 read_seq(const struct vdso_data *vd)
{
	return __atomic_load_n(&vd->seq, __ATOMIC_ACQUIRE);
}

inline bool seq_retry(const struct vdso_data *vd, u32 start)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&vd->seq, __ATOMIC_RELAXED) != start;
}

inline const struct vdso_data *page_data(const struct vdso_data_page *p)
{
	return p->data;
}

// The counter, ordered against the loads before it, bit 63 cleared.
inline u64 read_tsc(void)
{
	u32 lo, hi;
	asm volatile(ALTERNATIVE_2("rdtsc", "lfence; rdtsc", X86_FEATURE_LFENCE_RDTSC, "rdtscp",
				   X86_FEATURE_RDTSCP)
		     : "=a"(lo), "=d"(hi)
		     :
		     : "rcx", "memory");
	return (((u64)hi << 32) | lo) & ~(1ULL << 63);
}

inline u64 cycles_to_ns(const struct vdso_data *vd, u64 cycles, u64 base)
{
	u64 delta = cycles - vd->cycle_last;
	if (__builtin_expect(delta > vd->max_cycles, 0)) {
		// Behind the last update (counters a little apart between processors): no progress.
		if (delta & (1ULL << 62))
			return base >> vd->shift;
		delta &= ~(1ULL << 63);
		return (u64)(((unsigned __int128)delta * vd->mult + base) >> vd->shift);
	}
	return (delta * vd->mult + base) >> vd->shift;
}

inline void carry_seconds(u64 *sec, u64 *ns)
{
	while (*ns >= NSEC_PER_SEC_U) {
		*ns -= NSEC_PER_SEC_U;
		++*sec;
	}
}

// The real data when the data position holds a time-namespace page.
inline const struct vdso_data *real_data(const struct vdso_data *vd)
{
	return vd->clock_mode == VDSO_CLOCKMODE_TIMENS_MODE ? page_data(&timens_page) : vd;
}

// false: the caller makes the system call.
bool do_hres(const struct vdso_data *vd, u32 clk, struct __kernel_timespec *ts);
bool do_coarse(const struct vdso_data *vd, u32 clk, struct __kernel_timespec *ts);

bool add_ns_offset(const struct vdso_data *ns, u32 clk, struct __kernel_timespec *ts)
{
	u64 sec = (u64)ts->tv_sec + (u64)ns->offset[clk].sec;
	u64 nsec = (u64)ts->tv_nsec + ns->offset[clk].nsec;
	carry_seconds(&sec, &nsec);
	ts->tv_sec = (s64)sec;
	ts->tv_nsec = (long long)nsec;
	return true;
}

bool do_hres_timens(const struct vdso_data *ns, u32 clk, struct __kernel_timespec *ts)
{
	const struct vdso_data *vd = page_data(&timens_page) + (ns - page_data(&vvar_page));
	if (!do_hres(vd, clk, ts))
		return false;
	return add_ns_offset(ns, clk, ts);
}

bool do_hres(const struct vdso_data *vd, u32 clk, struct __kernel_timespec *ts)
{
	const struct vdso_timestamp *vdso_ts = &vd->basetime[clk];
	u64 sec, ns;
	u32 seq;

	do {
		while ((seq = read_seq(vd)) & 1) {
			if (vd->clock_mode == VDSO_CLOCKMODE_TIMENS_MODE)
				return do_hres_timens(vd, clk, ts);
			asm volatile("pause");
		}
		if (vd->clock_mode != VDSO_CLOCKMODE_TSC)
			return false;
		u64 cycles = read_tsc();
		ns = cycles_to_ns(vd, cycles, vdso_ts->nsec);
		sec = vdso_ts->sec;
	} while (seq_retry(vd, seq));
	carry_seconds(&sec, &ns);
	ts->tv_sec = (s64)sec;
	ts->tv_nsec = (long long)ns;
	return true;
}

bool do_coarse_timens(const struct vdso_data *ns, u32 clk, struct __kernel_timespec *ts)
{
	do_coarse(page_data(&timens_page), clk, ts);
	return add_ns_offset(ns, clk, ts);
}

bool do_coarse(const struct vdso_data *vd, u32 clk, struct __kernel_timespec *ts)
{
	const struct vdso_timestamp *vdso_ts = &vd->basetime[clk];
	u32 seq;

	do {
		while ((seq = read_seq(vd)) & 1) {
			if (vd->clock_mode == VDSO_CLOCKMODE_TIMENS_MODE)
				return do_coarse_timens(vd, clk, ts);
			asm volatile("pause");
		}
		ts->tv_sec = (s64)vdso_ts->sec;
		ts->tv_nsec = (long long)vdso_ts->nsec;
	} while (seq_retry(vd, seq));
	return true;
}

} // namespace

extern "C" {

int __vdso_clock_gettime(int clock, struct __kernel_timespec *ts)
{
	const struct vdso_data *vd = page_data(&vvar_page);
	u32 clk = (u32)clock;
	bool ok = false;

	if (clk < 16) {
		u32 msk = 1u << clk;
		if (msk & VDSO_HRES)
			ok = do_hres(&vd[CS_HRES_COARSE], clk, ts);
		else if (msk & VDSO_COARSE)
			ok = do_coarse(&vd[CS_HRES_COARSE], clk, ts);
		else if (msk & VDSO_RAW)
			ok = do_hres(&vd[CS_RAW], clk, ts);
	}
	if (!ok)
		return (int)syscall2(NR_clock_gettime, clock, (long)ts);
	return 0;
}
int clock_gettime(int, struct __kernel_timespec *) __attribute__((weak, alias("__vdso_clock_gettime")));

int __vdso_gettimeofday(struct vdso_timeval *tv, struct vdso_timezone *tz)
{
	const struct vdso_data *vd = page_data(&vvar_page);

	if (tv) {
		struct __kernel_timespec ts;
		if (!do_hres(&vd[CS_HRES_COARSE], CLOCK_REALTIME_ID, &ts))
			return (int)syscall2(NR_gettimeofday, (long)tv, (long)tz);
		tv->tv_sec = ts.tv_sec;
		tv->tv_usec = (s64)((u64)ts.tv_nsec / 1000);
	}
	if (tz) {
		const struct vdso_data *rd = real_data(vd);
		tz->tz_minuteswest = __atomic_load_n(&rd->tz_minuteswest, __ATOMIC_RELAXED);
		tz->tz_dsttime = __atomic_load_n(&rd->tz_dsttime, __ATOMIC_RELAXED);
	}
	return 0;
}
int gettimeofday(struct vdso_timeval *, struct vdso_timezone *)
	__attribute__((weak, alias("__vdso_gettimeofday")));

long __vdso_time(long *t)
{
	const struct vdso_data *vd = real_data(page_data(&vvar_page));
	long secs = (long)__atomic_load_n(&vd->basetime[CLOCK_REALTIME_ID].sec, __ATOMIC_RELAXED);
	if (t)
		*t = secs;
	return secs;
}
long time(long *) __attribute__((weak, alias("__vdso_time")));

int __vdso_clock_getres(int clock, struct __kernel_timespec *res)
{
	const struct vdso_data *vd = page_data(&vvar_page);
	u32 clk = (u32)clock;
	u64 ns;

	if (clk >= 16)
		return (int)syscall2(NR_clock_getres, clock, (long)res);
	u32 msk = 1u << clk;
	if (msk & (VDSO_HRES | VDSO_RAW))
		ns = __atomic_load_n(&real_data(vd)->hrtimer_res, __ATOMIC_RELAXED);
	else if (msk & VDSO_COARSE)
		ns = VDSO_COARSE_RES_NS;
	else
		return (int)syscall2(NR_clock_getres, clock, (long)res);
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = (long long)ns;
	}
	return 0;
}
int clock_getres(int, struct __kernel_timespec *) __attribute__((weak, alias("__vdso_clock_getres")));

// The processor and node from the per-CPU segment's limit (or RDPID where it exists).
long __vdso_getcpu(unsigned *cpu, unsigned *node, void *)
{
	unsigned long p;
	asm volatile(ALTERNATIVE("lsl %k[seg], %k[p]", "rdpid %[p]", X86_FEATURE_RDPID)
		     : [p] "=a"(p)
		     : [seg] "r"(0x7bUL));
	if (cpu)
		*cpu = (unsigned)(p & 0xfff);
	if (node)
		*node = (unsigned)(p >> 12);
	return 0;
}
long getcpu(unsigned *, unsigned *, void *) __attribute__((weak, alias("__vdso_getcpu")));

} // extern "C"
