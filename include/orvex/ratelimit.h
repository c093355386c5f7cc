// Rate limits of repeated events: at most burst events per interval ticks; the refused ones
// are counted and reported when a new interval begins.
#pragma once
#include <orvex/spinlock_types.h>
#include <orvex/config.h>

constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * HZ;
constexpr int DEFAULT_RATELIMIT_BURST = 10;

// flags: the refused count is reported by the owner when it releases the state, not at
// each new interval.
constexpr unsigned int RATELIMIT_MSG_ON_RELEASE = 1U << 0;

struct ratelimit_state {
	raw_spinlock_t lock;
	int interval; // interval length in ticks; 0 disables limiting
	int burst;    // events allowed per interval; 0 refuses every event
	int printed;  // events allowed in the current interval
	int missed;   // events refused since the last report
	unsigned int flags;
	unsigned long begin; // tick at which the current interval began; 0 = not started
};

#define RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, flags_init)                    \
	{                                                                                          \
		__RAW_SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0,          \
		    (flags_init), 0                                                                \
	}
#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)                                      \
	RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, 0)
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                                    \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

__BEGIN_DECLS
// 1 when the event may proceed, 0 when it is refused; func names the caller in the report.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
__END_DECLS

#define __ratelimit(state) ___ratelimit(state, __func__)

#ifdef __cplusplus
static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	*rs = {};
	rs->interval = interval;
	rs->burst = burst;
}

static inline void ratelimit_default_init(struct ratelimit_state *rs)
{
	ratelimit_state_init(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
}

static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned int flags)
{
	rs->flags = flags;
}
#endif
