// The cryptographic random-number generator and its entropy sources.
//
// Every input is hashed into one BLAKE2s input pool. A counter of credited entropy, not the
// data, decides readiness: at 128 bits the base key is filled once from the pool, at 256 bits
// the generator is reseeded and counts as ready. Each processor derives its own ChaCha20 key
// from the base key whenever the base generation moved, and produces output by fast key
// erasure: every request first overwrites the key it used. Extraction never lowers the credit.
#define pr_fmt(fmt) "random: " fmt

#include "random_internal.h"
#include <orvex/atomic.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/fcntl.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/utsname.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <orvex/ktime.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/wait.h>
#include <asm/percpu.h>

namespace {

bool arch_seed_long(unsigned long *v)
{
	bool ok;

	if (!boot_cpu_has(X86_FEATURE_RDSEED))
		return false;
	asm volatile("rdseed %[v]" : "=@ccc"(ok), [v] "=r"(*v));
	return ok;
}

bool arch_random_long(unsigned long *v)
{
	bool ok;

	if (!boot_cpu_has(X86_FEATURE_RDRAND))
		return false;
	asm volatile("rdrand %[v]" : "=@ccc"(ok), [v] "=r"(*v));
	return ok;
}

unsigned long arch_cycles(void)
{
	u32 lo, hi;

	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (u64)hi << 32 | lo;
}

// One word from the seed instruction (one attempt), else the random instruction (up to ten).
bool arch_word(unsigned long *v)
{
	if (random_arch.seed_long(v))
		return true;
	for (int i = 0; i < 10; i++) {
		if (random_arch.random_long(v))
			return true;
	}
	return false;
}

inline unsigned long random_get_entropy(void) { return random_arch.cycles(); }

// The initial jiffies value: -300 seconds of 250 Hz ticks as a 32-bit number.
constexpr unsigned long INITIAL_JIFFIES = 4294892296UL;
// The hard-interrupt nesting count in the preemption count.

DEFINE_PER_CPU(struct crng, crngs) = { {}, ~0UL };
DEFINE_PER_CPU(batch_u8, batched_entropy_u8) = { {}, 0, ~0U };
DEFINE_PER_CPU(batch_u16, batched_entropy_u16) = { {}, 0, ~0U };
DEFINE_PER_CPU(batch_u32, batched_entropy_u32) = { {}, 0, ~0U };
DEFINE_PER_CPU(batch_u64, batched_entropy_u64) = { {}, 0, ~0U };

// The four initialisation constants of SipHash.
DEFINE_PER_CPU(struct fast_pool, irq_randomness) = {
	{ 0x736f6d6570736575UL, 0x646f72616e646f6dUL, 0x6c7967656e657261UL,
	  0x7465646279746573UL },
	0, 0, false,
};

DEFINE_RAW_SPINLOCK(random_ready_lock);
constinit BLOCKING_NOTIFIER_HEAD(vmfork_chain);

// The readiness test: the switch is read first, crng_init only while it is still off.
inline bool crng_ready(void)
{
	return __atomic_load_n(&crng_is_ready, __ATOMIC_ACQUIRE) > 0 ||
	       READ_ONCE(crng_init) >= CRNG_READY;
}

void crng_set_ready(void)
{
	if (__atomic_exchange_n(&crng_is_ready, 1, __ATOMIC_RELEASE) != 0)
		WARN(1, "static_key_enable(): key count not 0\n");
}

// The 16-word ChaCha20 state of the 32-byte-key variant with counter and nonce zero.
void chacha_init_consts_key(u32 *state, const u8 *key)
{
	state[0] = CHACHA_CONSTANT_EXPA;
	state[1] = CHACHA_CONSTANT_ND_3;
	state[2] = CHACHA_CONSTANT_2_BY;
	state[3] = CHACHA_CONSTANT_TE_K;
	memcpy(&state[4], key, CHACHA_KEY_SIZE);
	state[12] = state[13] = state[14] = state[15] = 0;
}

void _get_random_bytes(void *buf, size_t len)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 tmp_block[CHACHA_BLOCK_SIZE];
	u8 *out = (u8 *)buf;
	size_t first;

	if (!len)
		return;
	first = len < CHACHA_KEY_SIZE ? len : CHACHA_KEY_SIZE;
	crng_make_state(chacha_state, out, first);
	len -= first;
	out += first;

	while (len) {
		if (len < CHACHA_BLOCK_SIZE) {
			chacha_block_generic(chacha_state, tmp_block, 20);
			memcpy(out, tmp_block, len);
			memzero_explicit(tmp_block, sizeof(tmp_block));
			break;
		}
		chacha_block_generic(chacha_state, out, 20);
		if (chacha_state[12] == 0)
			++chacha_state[13];
		len -= CHACHA_BLOCK_SIZE;
		out += CHACHA_BLOCK_SIZE;
	}
	memzero_explicit(chacha_state, sizeof(chacha_state));
}

// One batched value of type T: refilled whenever exhausted or the base generation moved,
// and each served element is zeroed.
template <typename T> T get_batched(entropy_batch<T> *pcpu)
{
	T ret;
	unsigned long flags, next_gen;

	if (!crng_ready()) {
		_get_random_bytes(&ret, sizeof(ret));
		return ret;
	}
	local_irq_save(flags);
	entropy_batch<T> *batch = this_cpu_ptr(pcpu);
	next_gen = READ_ONCE(base_crng.generation);
	if (batch->position >= entropy_batch<T>::count || next_gen != batch->generation) {
		_get_random_bytes(batch->entropy, sizeof(batch->entropy));
		batch->position = 0;
		batch->generation = next_gen;
	}
	ret = batch->entropy[batch->position];
	batch->entropy[batch->position] = 0;
	++batch->position;
	local_irq_restore(flags);
	return ret;
}

inline unsigned long rol64(unsigned long w, unsigned int s) { return (w << s) | (w >> (64 - s)); }

} // namespace

extern "C" {

struct random_arch_source random_arch = { arch_seed_long, arch_random_long, arch_cycles };
int crng_init = CRNG_EMPTY;
int crng_is_ready;
// _vdso_rng_data sits at its fixed place in the vvar page (kernel/time/vsyscall.cpp).
bool trust_cpu = true;
bool trust_bootloader = true;
RAW_NOTIFIER_HEAD(random_ready_notifier);

// An unkeyed BLAKE2s with a 32-byte digest: parameter word 0x01010020 folded into h[0].
struct input_pool_state input_pool = {
	.hash = {
		.h = { BLAKE2S_IV0 ^ (0x01010000 | BLAKE2S_HASH_SIZE), BLAKE2S_IV1, BLAKE2S_IV2,
		       BLAKE2S_IV3, BLAKE2S_IV4, BLAKE2S_IV5, BLAKE2S_IV6, BLAKE2S_IV7 },
		.t = {},
		.f = {},
		.buf = {},
		.buflen = 0,
		.outlen = BLAKE2S_HASH_SIZE,
	},
	.lock = __RAW_SPIN_LOCK_UNLOCKED(input_pool.lock),
	.init_bits = 0,
};

struct base_crng_state base_crng = { {}, 0, __RAW_SPIN_LOCK_UNLOCKED(base_crng.lock) };

struct crng *random_this_cpu_crng(void) { return this_cpu_ptr(&crngs); }
batch_u8 *random_this_cpu_batch_u8(void) { return this_cpu_ptr(&batched_entropy_u8); }
batch_u16 *random_this_cpu_batch_u16(void) { return this_cpu_ptr(&batched_entropy_u16); }
batch_u32 *random_this_cpu_batch_u32(void) { return this_cpu_ptr(&batched_entropy_u32); }
batch_u64 *random_this_cpu_batch_u64(void) { return this_cpu_ptr(&batched_entropy_u64); }
struct fast_pool *random_this_cpu_fast_pool(void) { return this_cpu_ptr(&irq_randomness); }

void _mix_pool_bytes(const void *buf, size_t len)
{
	blake2s_update(&input_pool.hash, (const u8 *)buf, len);
}

void mix_pool_bytes(const void *buf, size_t len)
{
	raw_spin_irqsave_guard guard(&input_pool.lock);
	_mix_pool_bytes(buf, len);
}

void extract_entropy(void *buf, size_t len)
{
	u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
	struct {
		unsigned long rdseed[32 / sizeof(long)];
		size_t counter;
	} block;
	u8 *out = (u8 *)buf;

	for (unsigned long &w : block.rdseed) {
		if (!arch_word(&w))
			w = random_get_entropy();
	}

	{
		raw_spin_irqsave_guard guard(&input_pool.lock);
		blake2s_final(&input_pool.hash, seed);
		block.counter = 0;
		blake2s(next_key, (const u8 *)&block, seed, sizeof(next_key), sizeof(block),
			sizeof(seed));
		blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
	}
	memzero_explicit(next_key, sizeof(next_key));

	while (len) {
		size_t i = len < (size_t)BLAKE2S_HASH_SIZE ? len : (size_t)BLAKE2S_HASH_SIZE;

		++block.counter;
		blake2s(out, (const u8 *)&block, seed, i, sizeof(block), sizeof(seed));
		len -= i;
		out += i;
	}
	memzero_explicit(seed, sizeof(seed));
	memzero_explicit(&block, sizeof(block));
}

void crng_reseed(void *)
{
	unsigned long flags, next_gen;
	u8 key[CHACHA_KEY_SIZE];

	// The periodic reseed needs the unbound workqueue, which does not exist yet: reseeds
	// happen on the ready step and on request only.
	extract_entropy(key, sizeof(key));

	raw_spin_lock_irqsave(&base_crng.lock, flags);
	memcpy(base_crng.key, key, sizeof(base_crng.key));
	next_gen = base_crng.generation + 1;
	if (next_gen == ~0UL)
		++next_gen;
	WRITE_ONCE(base_crng.generation, next_gen);
	WRITE_ONCE(_vdso_rng_data.generation, (u64)next_gen + 1);
	if (!__atomic_load_n(&crng_is_ready, __ATOMIC_ACQUIRE))
		WRITE_ONCE(crng_init, CRNG_READY);
	raw_spin_unlock_irqrestore(&base_crng.lock, flags);
	memzero_explicit(key, sizeof(key));
}

void crng_fast_key_erasure(u8 *key, u32 *chacha_state, u8 *random_data, size_t random_data_len)
{
	u8 first_block[CHACHA_BLOCK_SIZE];

	BUG_ON(random_data_len > 32);
	chacha_init_consts_key(chacha_state, key);
	chacha_block_generic(chacha_state, first_block, 20);
	memcpy(key, first_block, CHACHA_KEY_SIZE);
	memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
	memzero_explicit(first_block, sizeof(first_block));
}

void crng_make_state(u32 *chacha_state, u8 *random_data, size_t random_data_len)
{
	unsigned long flags;

	BUG_ON(random_data_len > 32);

	if (!crng_ready()) {
		bool ready;

		raw_spin_lock_irqsave(&base_crng.lock, flags);
		ready = crng_ready();
		if (!ready) {
			// Uncredited output is still served, from a fresh extraction each time.
			if (crng_init == CRNG_EMPTY)
				extract_entropy(base_crng.key, sizeof(base_crng.key));
			crng_fast_key_erasure(base_crng.key, chacha_state, random_data,
					      random_data_len);
		}
		raw_spin_unlock_irqrestore(&base_crng.lock, flags);
		if (!ready)
			return;
	}

	local_irq_save(flags);
	struct crng *crng = this_cpu_ptr(&crngs);
	if (unlikely(crng->generation != READ_ONCE(base_crng.generation))) {
		raw_spin_lock(&base_crng.lock);
		crng_fast_key_erasure(base_crng.key, chacha_state, crng->key, sizeof(crng->key));
		crng->generation = base_crng.generation;
		raw_spin_unlock(&base_crng.lock);
	}
	crng_fast_key_erasure(crng->key, chacha_state, random_data, random_data_len);
	local_irq_restore(flags);
}

void _credit_init_bits(size_t bits)
{
	unsigned int add, orig, next;

	add = bits < POOL_BITS ? (unsigned int)bits : POOL_BITS;
	orig = READ_ONCE(input_pool.init_bits);
	do {
		next = orig + add < POOL_BITS ? orig + add : POOL_BITS;
	} while (!__atomic_compare_exchange_n(&input_pool.init_bits, &orig, next, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));

	if (orig < POOL_READY_BITS && next >= POOL_READY_BITS) {
		crng_reseed(nullptr);
		{
			raw_spin_irqsave_guard guard(&random_ready_lock);
			raw_notifier_call_chain(&random_ready_notifier, 0, nullptr);
		}
		WRITE_ONCE(_vdso_rng_data.is_ready, 1);
		wake_up_interruptible_all(&crng_init_wait);
		kill_fasync(&fasync, SIGIO, POLL_IN);
		pr_notice("crng init done\n");
		if (urandom_warning.missed)
			pr_notice("%d urandom warning(s) missed due to ratelimiting\n",
				  urandom_warning.missed);
	} else if (orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
		unsigned long flags;

		raw_spin_lock_irqsave(&base_crng.lock, flags);
		if (crng_init == CRNG_EMPTY) {
			extract_entropy(base_crng.key, sizeof(base_crng.key));
			crng_init = CRNG_EARLY;
		}
		raw_spin_unlock_irqrestore(&base_crng.lock, flags);
	}
}

void get_random_bytes(void *buf, size_t len) { _get_random_bytes(buf, len); }
u8 get_random_u8(void) { return get_batched(&batched_entropy_u8); }
u16 get_random_u16(void) { return get_batched(&batched_entropy_u16); }
u32 get_random_u32(void) { return get_batched(&batched_entropy_u32); }
u64 get_random_u64(void) { return get_batched(&batched_entropy_u64); }

u32 __get_random_u32_below(u32 ceil)
{
	u32 rand = get_random_u32();
	u64 mult;

	if (unlikely(!ceil))
		return rand;
	mult = (u64)ceil * rand;
	if (unlikely((u32)mult < ceil)) {
		u32 bound = -ceil % ceil;

		while (unlikely((u32)mult < bound))
			mult = (u64)ceil * get_random_u32();
	}
	return mult >> 32;
}

bool rng_is_initialized(void) { return crng_ready(); }

DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
struct fasync_struct *fasync;

int wait_for_random_bytes(void)
{
	struct wait_queue_entry w;
	int ret = 0;

	init_wait_entry(&w, 0);
	while (!crng_ready()) {
		long r = prepare_to_wait_event(&crng_init_wait, &w, TASK_INTERRUPTIBLE);
		if (crng_ready())
			break;
		if (r) {
			ret = (int)r;
			break;
		}
		// Readiness wakes the queue; the timeout only re-checks once a second.
		schedule_timeout(HZ);
	}
	finish_wait(&crng_init_wait, &w);
	return ret;
}

int execute_with_initialized_rng(struct notifier_block *nb)
{
	raw_spin_irqsave_guard guard(&random_ready_lock);
	if (crng_ready()) {
		nb->notifier_call(nb, 0, nullptr);
		return 0;
	}
	return raw_notifier_chain_register(&random_ready_notifier, nb);
}

void random_init_early(const char *command_line)
{
	unsigned long entropy[BLAKE2S_BLOCK_SIZE / sizeof(long)];
	size_t arch_bits = sizeof(entropy) * 8;

	for (unsigned long &w : entropy) {
		if (!arch_word(&w)) {
			w = 0;
			arch_bits -= sizeof(w) * 8;
		}
		_mix_pool_bytes(&w, sizeof(w));
	}
	_mix_pool_bytes(&init_uts_ns.name, sizeof(init_uts_ns.name));
	_mix_pool_bytes(command_line, strlen(command_line));

	if (crng_ready())
		crng_reseed(nullptr);
	else if (trust_cpu && arch_bits)
		_credit_init_bits(arch_bits);
}

void random_init(void)
{
	unsigned long entropy = random_get_entropy();
	s64 now = ktime_get_real();

	_mix_pool_bytes(&now, sizeof(now));
	_mix_pool_bytes(&entropy, sizeof(entropy));
	add_device_randomness(nullptr, 0);

	if (!__atomic_load_n(&crng_is_ready, __ATOMIC_ACQUIRE) && crng_init >= CRNG_READY)
		crng_set_ready();
	if (crng_ready())
		crng_reseed(nullptr);

	WARN(!entropy, "Missing cycle counter and fallback timer; RNG entropy collection will "
		       "consequently suffer.");
}

int random_prepare_cpu(unsigned int cpu)
{
	per_cpu_ptr(&crngs, cpu)->generation = ~0UL;
	per_cpu_ptr(&batched_entropy_u8, cpu)->position = ~0U;
	per_cpu_ptr(&batched_entropy_u16, cpu)->position = ~0U;
	per_cpu_ptr(&batched_entropy_u32, cpu)->position = ~0U;
	per_cpu_ptr(&batched_entropy_u64, cpu)->position = ~0U;
	return 0;
}

// Entropy sources.

void add_device_randomness(const void *buf, size_t len)
{
	unsigned long entropy = random_get_entropy();

	raw_spin_irqsave_guard guard(&input_pool.lock);
	_mix_pool_bytes(&entropy, sizeof(entropy));
	_mix_pool_bytes(buf, len);
}

// Two SipHash message absorptions over the four pool words.
void fast_mix(unsigned long *pool, unsigned long s1, unsigned long s2)
{
	auto sipround = [pool] {
		unsigned long &v0 = pool[0], &v1 = pool[1], &v2 = pool[2], &v3 = pool[3];

		v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
		v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
		v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
		v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
	};

	pool[3] ^= s1;
	sipround();
	pool[0] ^= s1;
	pool[3] ^= s2;
	sipround();
	pool[0] ^= s2;
}

void mix_interrupt_randomness(struct fast_pool *fast_pool)
{
	unsigned long pool[2];
	unsigned int count;
	unsigned long flags;

	local_irq_save(flags);
	if (fast_pool != this_cpu_ptr(&irq_randomness)) {
		// The flush ran on another processor; the owner flushes again later.
		local_irq_restore(flags);
		return;
	}
	// Only half of the mixed state leaves; the rest stays as the carried-over key.
	memcpy(pool, fast_pool->pool, sizeof(pool));
	count = fast_pool->count;
	WRITE_ONCE(fast_pool->count, 0);
	fast_pool->last = jiffies;
	fast_pool->mix_pending = false;
	local_irq_restore(flags);

	mix_pool_bytes(pool, sizeof(pool));
	if (!crng_ready()) {
		unsigned int bits = (count & 0xffff) / 64;

		_credit_init_bits(bits < 1 ? 1 : bits > 128 ? 128 : bits);
	}
	memzero_explicit(pool, sizeof(pool));
}

void add_interrupt_randomness_at(int irq, unsigned long ip)
{
	struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
	unsigned int new_count;

	fast_mix(fast_pool->pool, random_get_entropy(),
		 ip ^ __builtin_bswap64((unsigned long)(long)irq));
	new_count = ++fast_pool->count;
	if (new_count & MIX_INFLIGHT)
		return;
	if (new_count < 1024 && !time_is_before_jiffies(fast_pool->last + HZ))
		return;
	fast_pool->count |= MIX_INFLIGHT;
	// The flush runs from a timer on this processor at the next tick; timers are not built
	// yet, so it stays armed until they are.
	fast_pool->mix_pending = true;
}

void add_interrupt_randomness(int irq)
{
	add_interrupt_randomness_at(irq, (unsigned long)__builtin_return_address(0));
}

int random_online_cpu(unsigned int cpu)
{
	per_cpu_ptr(&irq_randomness, cpu)->count = 0;
	return 0;
}

void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
	unsigned long entropy = random_get_entropy(), now = jiffies;
	long delta, delta2, delta3;
	unsigned int bits;
	// In hard-interrupt context the event feeds this processor's fast pool, not the pool lock.
	bool hardirq = in_hardirq();

	if (hardirq) {
		fast_mix(this_cpu_ptr(&irq_randomness)->pool, entropy, num);
	} else {
		raw_spin_irqsave_guard guard(&input_pool.lock);
		_mix_pool_bytes(&entropy, sizeof(entropy));
		_mix_pool_bytes(&num, sizeof(num));
	}
	if (crng_ready())
		return;

	delta = now - READ_ONCE(state->last_time);
	WRITE_ONCE(state->last_time, now);
	delta2 = delta - READ_ONCE(state->last_delta);
	WRITE_ONCE(state->last_delta, delta);
	delta3 = delta2 - READ_ONCE(state->last_delta2);
	WRITE_ONCE(state->last_delta2, delta2);

	if (delta < 0)
		delta = -delta;
	if (delta2 < 0)
		delta2 = -delta2;
	if (delta3 < 0)
		delta3 = -delta3;
	if (delta > delta2)
		delta = delta2;
	if (delta > delta3)
		delta = delta3;
	u32 d = (u32)(delta >> 1);
	bits = d ? 32 - __builtin_clz(d) : 0;
	if (bits > 11)
		bits = 11;

	// From an interrupt the estimate only speeds the next flush, which does the crediting.
	if (hardirq)
		this_cpu_ptr(&irq_randomness)->count += (bits ? bits * 64 : 1) - 1;
	else if (bits)
		_credit_init_bits(bits);
}

struct timer_rand_state input_timer_state = { INITIAL_JIFFIES, 0, 0 };
u8 last_value;

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	// Auto-repeat carries no new timing.
	if (value == READ_ONCE(last_value))
		return;
	WRITE_ONCE(last_value, (u8)value);
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_disk_randomness(struct gendisk *disk)
{
	if (!disk || !disk->random)
		return;
	add_timer_randomness(disk->random,
			     0x100 + ((unsigned int)disk->major << 20 | (unsigned int)disk->first_minor));
}

void rand_initialize_disk(struct gendisk *disk)
{
	// A disk whose state cannot be allocated simply contributes nothing.
	struct timer_rand_state *state = (struct timer_rand_state *)kzalloc(sizeof(*state),
									     GFP_KERNEL);

	if (state) {
		state->last_time = INITIAL_JIFFIES;
		disk->random = state;
	}
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool)
{
	// Throttling a producer needs sleeping kernel threads, which do not exist yet.
	mix_pool_bytes(buf, len);
	if (entropy && !crng_ready())
		_credit_init_bits(entropy);
}

void add_bootloader_randomness(const void *buf, size_t len)
{
	mix_pool_bytes(buf, len);
	if (trust_bootloader && len && !crng_ready())
		_credit_init_bits(len * 8);
}

void add_vmfork_randomness(const void *unique_vm_id, size_t len)
{
	add_device_randomness(unique_vm_id, len);
	if (crng_ready()) {
		crng_reseed(nullptr);
		pr_notice("crng reseeded due to virtual machine fork\n");
	}
	blocking_notifier_call_chain(&vmfork_chain, 0, nullptr);
}

int register_random_vmfork_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmfork_chain, nb);
}

int unregister_random_vmfork_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmfork_chain, nb);
}

} // extern "C"

namespace {

int parse_trust_cpu(char *arg) { return kstrtobool(arg, &trust_cpu); }
int parse_trust_bootloader(char *arg) { return kstrtobool(arg, &trust_bootloader); }

} // namespace

early_param("random.trust_cpu", parse_trust_cpu);
early_param("random.trust_bootloader", parse_trust_bootloader);
