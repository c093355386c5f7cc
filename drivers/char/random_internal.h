// The random-number generator's state and inner steps, for the entropy sources in the same
// file and the generator's own tests (which swap the platform sources for scripted ones and
// put the state back afterwards).
#pragma once
#include <orvex/crypto/blake2s.h>
#include <orvex/crypto/chacha.h>
#include <orvex/notifier.h>
#include <orvex/random.h>
#include <orvex/ratelimit.h>
#include <orvex/spinlock_types.h>
#include <orvex/wait.h>

enum crng_init_state {
	CRNG_EMPTY = 0, // nothing extracted yet
	CRNG_EARLY = 1, // the base key was filled once after 128 credited bits
	CRNG_READY = 2, // seeded with 256 credited bits
};

constexpr unsigned int POOL_BITS = BLAKE2S_HASH_SIZE * 8;
constexpr unsigned int POOL_READY_BITS = POOL_BITS;
constexpr unsigned int POOL_EARLY_BITS = POOL_READY_BITS / 2;

// Interrupts mixed since the last flush; the top bit marks a flush scheduled and not yet run.
constexpr u32 MIX_INFLIGHT = 1U << 31;

// The platform's sources of the extraction words, the early seeding and all timing.
struct random_arch_source {
	bool (*seed_long)(unsigned long *v);   // the seed instruction, one attempt
	bool (*random_long)(unsigned long *v); // the random instruction, one attempt
	unsigned long (*cycles)(void);	       // the cycle counter
};

struct input_pool_state {
	struct blake2s_state hash;
	raw_spinlock_t lock;
	unsigned int init_bits; // credited entropy, 0 to POOL_BITS
};

struct base_crng_state {
	u8 key[CHACHA_KEY_SIZE];
	unsigned long generation;
	raw_spinlock_t lock;
};

struct crng {
	u8 key[CHACHA_KEY_SIZE];
	unsigned long generation; // ULONG_MAX forces a refresh on first use
};

template <typename T> struct entropy_batch {
	static constexpr u32 count = 96 / sizeof(T);
	T entropy[count];
	unsigned long generation;
	u32 position; // next element to serve; UINT_MAX means empty
};
using batch_u8 = entropy_batch<u8>;
using batch_u16 = entropy_batch<u16>;
using batch_u32 = entropy_batch<u32>;
using batch_u64 = entropy_batch<u64>;

struct fast_pool {
	unsigned long pool[4];
	unsigned long last; // jiffies of the last flush
	u32 count;	    // interrupts since then, with MIX_INFLIGHT
	bool mix_pending;   // the flush is armed and has not run
};

struct timer_rand_state {
	unsigned long last_time;
	long last_delta, last_delta2;
};

__BEGIN_DECLS

extern struct random_arch_source random_arch;
extern int crng_init;
extern int crng_is_ready; // the readiness switch: an enable count, 0 or 1
extern struct input_pool_state input_pool;
extern struct base_crng_state base_crng;
extern struct raw_notifier_head random_ready_notifier;
extern bool trust_cpu, trust_bootloader;
extern struct timer_rand_state input_timer_state;
extern u8 last_value;
// Readiness waiters and the random devices' asynchronous readers, woken at readiness; the
// limit on notices about reads of /dev/urandom before it, whose missed count it reports.
extern struct wait_queue_head crng_init_wait;
extern struct fasync_struct *fasync;
extern struct ratelimit_state urandom_warning;

struct crng *random_this_cpu_crng(void);
batch_u8 *random_this_cpu_batch_u8(void);
batch_u16 *random_this_cpu_batch_u16(void);
batch_u32 *random_this_cpu_batch_u32(void);
batch_u64 *random_this_cpu_batch_u64(void);
struct fast_pool *random_this_cpu_fast_pool(void);

void _mix_pool_bytes(const void *buf, size_t len);
void mix_pool_bytes(const void *buf, size_t len);
void _credit_init_bits(size_t bits);
void extract_entropy(void *buf, size_t len);
void crng_reseed(void *work);
void crng_fast_key_erasure(u8 *key, u32 *chacha_state, u8 *random_data, size_t random_data_len);
void crng_make_state(u32 *chacha_state, u8 *random_data, size_t random_data_len);
void fast_mix(unsigned long *pool, unsigned long s1, unsigned long s2);
// The interrupt path's fast mix and flush decision, with the interrupted instruction pointer
// given; the flush itself is mix_interrupt_randomness.
void add_interrupt_randomness_at(int irq, unsigned long ip);
void mix_interrupt_randomness(struct fast_pool *pool);
void add_timer_randomness(struct timer_rand_state *state, unsigned int num);

__END_DECLS
