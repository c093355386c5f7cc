// The load average: 1, 5 and 15 minute decaying means of the active task count, in fixed
// point with 11 fractional bits.
#pragma once
#include "kernel/sched/sched.h"

constexpr unsigned int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1UL << FSHIFT;
constexpr unsigned long EXP_1 = 1884;
constexpr unsigned long EXP_5 = 2014;
constexpr unsigned long EXP_15 = 2037;
constexpr unsigned long CALC_LOAD_PERIOD = 1251; // 5 s and one tick at 250 Hz
constexpr unsigned long CALC_LOAD_SLACK = 10;	 // ticks the global update waits for the folds

__BEGIN_DECLS
extern unsigned long avenrun[3];
extern unsigned long calc_load_update;
extern atomic_long_t calc_load_tasks;
extern atomic_long_t calc_load_nohz[2];
extern unsigned int calc_load_idx;

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active);
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active,
			  unsigned int n);
long calc_load_fold_active(struct rq *rq, long adjust);
void calc_global_load_tick(struct rq *rq);
void calc_load_nohz_start(void);
void calc_load_nohz_remote(struct rq *rq);
void calc_load_nohz_stop(void);
void calc_global_load(void);
// The global update as of tick count now (calc_global_load passes jiffies).
void calc_global_load_at(unsigned long now);
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
__END_DECLS
