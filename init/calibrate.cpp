// Delay-loop calibration: how many iterations of the raw delay fit into one tick, found
// once per processor and shown as BogoMIPS. A preset or a value derived from the counter's
// rate is taken when there is one; otherwise the counter is measured against the tick, and
// as a last resort the loop itself is timed by the tick.
#include <orvex/types.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <asm/delay.h>
#include <asm/percpu.h>

extern unsigned long loops_per_jiffy;

extern "C" {
unsigned long preset_lpj;
unsigned long lpj_fine;
unsigned long calibrate_delay_is_known(void);
void calibration_delay_done(void);
unsigned long calibrate_delay_direct(void);
unsigned long calibrate_delay_converge(void);
void calibrate_delay(void);
}

namespace {

DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
bool printed;

constexpr int DELAYTRIALS = 5;
constexpr int LPS_PREC = 8;
constexpr unsigned long TICK_WAIT_POLLS = 1UL << 26;

u64 ticks(void) { return __atomic_load_n(&jiffies_64, __ATOMIC_RELAXED); }

int lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

} // namespace

extern "C" {

// Reduces the measurements of the direct method to one estimate: the extremes are dropped
// one at a time until the rest agree within 12.5 %. 0 when fewer than two remain.
unsigned long calibrate_delay_reduce(unsigned long *measured, int n)
{
	unsigned long sum = 0;
	int good = 0, min = -1, max = -1;

	for (int i = 0; i < n; i++) {
		if (!measured[i])
			continue;
		sum += measured[i];
		good++;
		if (min < 0 || measured[i] < measured[min])
			min = i;
		if (max < 0 || measured[i] > measured[max])
			max = i;
	}

	while (good > 1) {
		unsigned long estimate = sum / good;
		if (measured[max] - measured[min] < estimate / 8)
			return estimate;
		if (measured[max] - estimate < estimate - measured[min]) {
			pr_notice("calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n",
				  min, measured[min]);
			measured[min] = 0;
			min = max;
		} else {
			pr_notice("calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n",
				  max, measured[max]);
			measured[max] = 0;
			max = min;
		}
		sum = 0;
		good = 0;
		for (int i = 0; i < n; i++) {
			if (!measured[i])
				continue;
			good++;
			sum += measured[i];
			if (measured[i] < measured[min])
				min = i;
			if (measured[i] > measured[max])
				max = i;
		}
	}

	pr_notice("calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
		  "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

unsigned long calibrate_delay_direct(void)
{
	unsigned long measured[DELAYTRIALS];
	unsigned long timer_rate_min, timer_rate_max;
	unsigned long pre_start, start, post_start, pre_end, end, post_end;

	if (read_current_timer(&pre_start) < 0)
		return 0;

	for (int i = 0; i < DELAYTRIALS; i++) {
		pre_start = 0;
		read_current_timer(&start);
		u64 t0 = ticks();
		while (ticks() <= t0 + 1) {
			pre_start = start;
			read_current_timer(&start);
		}
		read_current_timer(&post_start);

		pre_end = 0;
		end = post_start;
		while (ticks() <= t0 + 3) {
			pre_end = end;
			read_current_timer(&end);
		}
		read_current_timer(&post_end);

		timer_rate_max = (post_end - pre_start) / 2;
		timer_rate_min = (pre_end - post_start) / 2;

		if (start >= post_end)
			pr_notice("calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
				  start, post_end);

		if (start < post_end && pre_start != 0 && pre_end != 0 &&
		    (timer_rate_max - timer_rate_min) < (timer_rate_max >> 3))
			measured[i] = timer_rate_max;
		else
			measured[i] = 0;
	}
	return calibrate_delay_reduce(measured, DELAYTRIALS);
}

unsigned long calibrate_delay_converge(void)
{
	unsigned long lpj, lpj_base, loopadd, loopadd_base, chop_limit;
	int trials = 0, band = 0, trial_in_band = 0;
	u64 ticks_now;

	lpj = (1 << 12);

	// Wait for the start of a tick, then grow the delay in bands until one tick passes.
	// Without a running tick nothing can be measured: 0, and the caller keeps its value.
	ticks_now = ticks();
	for (unsigned long polls = 0; ticks_now == ticks(); polls++)
		if (polls == TICK_WAIT_POLLS)
			return 0;
	ticks_now = ticks();
	do {
		if (++trial_in_band == (1 << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * band);
		trials += band;
	} while (ticks_now == ticks());

	// The last band overshot: back off, then refine by halving steps.
	trials -= band;
	loopadd_base = lpj * band;
	lpj_base = lpj * trials;

recalibrate:
	lpj = lpj_base;
	loopadd = loopadd_base;
	chop_limit = lpj >> LPS_PREC;
	while (loopadd > chop_limit) {
		lpj += loopadd;
		ticks_now = ticks();
		while (ticks_now == ticks())
			;
		ticks_now = ticks();
		__delay(lpj);
		if (ticks() != ticks_now)
			lpj -= loopadd;
		loopadd >>= 1;
	}
	// Every step kept: the start was far too small; search again from here.
	if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
		lpj_base = lpj;
		loopadd_base <<= 2;
		goto recalibrate;
	}
	return lpj;
}

void calibration_delay_done(void) {}

void calibrate_delay(void)
{
	unsigned long lpj;
	if (*this_cpu_ptr(&cpu_loops_per_jiffy)) {
		lpj = *this_cpu_ptr(&cpu_loops_per_jiffy);
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else if ((lpj = calibrate_delay_direct()) != 0) {
		if (!printed)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
		if (!lpj) {
			lpj = loops_per_jiffy;
			if (!printed)
				pr_cont("no tick running, keeping the preset value.. ");
		}
	}
	*this_cpu_ptr(&cpu_loops_per_jiffy) = lpj;
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / 250),
			(lpj / (5000 / 250)) % 100, lpj);

	loops_per_jiffy = lpj;
	printed = true;
	calibration_delay_done();
}

} // extern "C"
