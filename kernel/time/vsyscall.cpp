// Publishing the timekeeper to the vvar page: the counter conversion and the base times that
// the vDSO's readers combine with the time-stamp counter, under a sequence count that is odd
// while the records change.
#include <orvex/compiler.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/vdso_datapage.h>
#include "timekeeping_internal.h"

extern "C" {

struct vdso_data_page vvar_page __attribute__((aligned(4096)));

} // extern "C"

// The random generator's shared word lives at its fixed place in the page.
asm(".globl _vdso_rng_data\n"
    ".set _vdso_rng_data, vvar_page + 640\n");

namespace {

void seq_begin(struct vdso_data *vdata)
{
	WRITE_ONCE(vdata[CS_HRES_COARSE].seq, vdata[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vdata[CS_RAW].seq, vdata[CS_RAW].seq + 1);
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

void seq_end(struct vdso_data *vdata)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(vdata[CS_HRES_COARSE].seq, vdata[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vdata[CS_RAW].seq, vdata[CS_RAW].seq + 1);
}

// Seconds and shifted nanoseconds, carried against 10^9 << shift.
void set_normalized(struct vdso_timestamp *ts, u64 sec, u64 nsec, u32 shift)
{
	u64 one = (u64)NSEC_PER_SEC << shift;
	while (nsec >= one) {
		nsec -= one;
		sec++;
	}
	ts->sec = sec;
	ts->nsec = nsec;
}

void update_vdso_data(struct vdso_data *vdata, struct timekeeper *tk)
{
	struct vdso_data *hres = &vdata[CS_HRES_COARSE];
	struct vdso_data *raw = &vdata[CS_RAW];
	u32 shift = tk->tkr_mono.shift;

	hres->cycle_last = tk->tkr_mono.cycle_last;
	hres->max_cycles = tk->tkr_mono.clock->max_cycles;
	hres->mask = tk->tkr_mono.mask;
	hres->mult = tk->tkr_mono.mult;
	hres->shift = shift;
	raw->cycle_last = tk->tkr_raw.cycle_last;
	raw->max_cycles = tk->tkr_raw.clock->max_cycles;
	raw->mask = tk->tkr_raw.mask;
	raw->mult = tk->tkr_raw.mult;
	raw->shift = tk->tkr_raw.shift;

	struct vdso_timestamp *b = hres->basetime;
	set_normalized(&b[CLOCK_MONOTONIC], tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec,
		       tk->tkr_mono.xtime_nsec + ((u64)tk->wall_to_monotonic.tv_nsec << shift), shift);
	set_normalized(&b[CLOCK_BOOTTIME], b[CLOCK_MONOTONIC].sec + (u64)tk->monotonic_to_boot.tv_sec,
		       b[CLOCK_MONOTONIC].nsec + ((u64)tk->monotonic_to_boot.tv_nsec << shift), shift);
	raw->basetime[CLOCK_MONOTONIC_RAW].sec = tk->raw_sec;
	raw->basetime[CLOCK_MONOTONIC_RAW].nsec = tk->tkr_raw.xtime_nsec;
	b[CLOCK_TAI].sec = tk->xtime_sec + (u64)(s64)tk->tai_offset;
	b[CLOCK_TAI].nsec = tk->tkr_mono.xtime_nsec;
}

} // namespace

extern "C" {

void update_vsyscall(struct timekeeper *tk)
{
	struct vdso_data *vdata = vvar_page.data;
	struct vdso_data *hres = &vdata[CS_HRES_COARSE];
	s32 clock_mode = (s32)tk->tkr_mono.clock->vdso_clock_mode;
	u32 shift = tk->tkr_mono.shift;

	seq_begin(vdata);
	WRITE_ONCE(vdata[CS_HRES_COARSE].clock_mode, clock_mode);
	WRITE_ONCE(vdata[CS_RAW].clock_mode, clock_mode);

	hres->basetime[CLOCK_REALTIME].sec = tk->xtime_sec;
	hres->basetime[CLOCK_REALTIME].nsec = tk->tkr_mono.xtime_nsec;
	hres->basetime[CLOCK_REALTIME_COARSE].sec = tk->xtime_sec;
	hres->basetime[CLOCK_REALTIME_COARSE].nsec = tk->tkr_mono.xtime_nsec >> shift;
	u64 sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	u64 nsec = (tk->tkr_mono.xtime_nsec >> shift) + (u64)tk->wall_to_monotonic.tv_nsec;
	set_normalized(&hres->basetime[CLOCK_MONOTONIC_COARSE], sec, nsec, 0);
	WRITE_ONCE(hres->hrtimer_res, hrtimer_resolution);

	// Without a counter user space can read, the counter-based entries stay stale and the
	// readers make the system call.
	if (clock_mode != VDSO_CLOCKMODE_NONE)
		update_vdso_data(vdata, tk);
	seq_end(vdata);
}

void update_vsyscall_tz(void)
{
	WRITE_ONCE(vvar_page.data[CS_HRES_COARSE].tz_minuteswest, sys_tz.tz_minuteswest);
	WRITE_ONCE(vvar_page.data[CS_HRES_COARSE].tz_dsttime, sys_tz.tz_dsttime);
}

} // extern "C"

// Used by vdso_update_begin/end, which hold the timekeeper lock.
extern "C" void vdso_data_seq_begin(void) { seq_begin(vvar_page.data); }
extern "C" void vdso_data_seq_end(void) { seq_end(vvar_page.data); }
