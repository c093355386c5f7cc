// The random-number generator on a scripted entropy source: no processor seed or random
// words, and a cycle counter that counts its own readings. Each case starts from an empty
// generator and puts the boot's real state back at the end.
#include "../random_internal.h"
#include "lib/tests/log_watch.h"
#include <orvex/blkdev.h>
#include <orvex/jiffies.h>
#include <orvex/slab.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>
#include "kernel/time/tests/hw_clocks_aside.h"

KTEST_SUITE(random, KTEST_EARLY);

namespace {

unsigned long scripted_cycles_read;

bool scripted_no_word(unsigned long *) { return false; }
unsigned long scripted_cycles(void) { return 0x1000 + ++scripted_cycles_read; }

// Everything a case may change, copied by value.
struct generator_state {
	struct input_pool_state pool;
	struct base_crng_state base;
	int init, is_ready;
	struct crng crng;
	batch_u8 b8;
	batch_u16 b16;
	batch_u32 b32;
	batch_u64 b64;
	struct fast_pool fast;
	struct vdso_rng_data vdso;
	struct raw_notifier_head chain;
	struct random_arch_source arch;
	u8 last_value;
	unsigned long cycles_read;

	void save()
	{
		pool = input_pool;
		base = base_crng;
		init = crng_init;
		is_ready = crng_is_ready;
		crng = *random_this_cpu_crng();
		b8 = *random_this_cpu_batch_u8();
		b16 = *random_this_cpu_batch_u16();
		b32 = *random_this_cpu_batch_u32();
		b64 = *random_this_cpu_batch_u64();
		fast = *random_this_cpu_fast_pool();
		vdso = _vdso_rng_data;
		chain = random_ready_notifier;
		arch = random_arch;
		this->last_value = ::last_value;
		cycles_read = scripted_cycles_read;
	}
	void restore() const
	{
		input_pool = pool;
		base_crng = base;
		crng_init = init;
		crng_is_ready = is_ready;
		*random_this_cpu_crng() = crng;
		*random_this_cpu_batch_u8() = b8;
		*random_this_cpu_batch_u16() = b16;
		*random_this_cpu_batch_u32() = b32;
		*random_this_cpu_batch_u64() = b64;
		*random_this_cpu_fast_pool() = fast;
		_vdso_rng_data = vdso;
		random_ready_notifier = chain;
		random_arch = arch;
		::last_value = this->last_value;
		scripted_cycles_read = cycles_read;
	}
};

// The boot's generator, kept aside while a case runs on an empty one.
class scripted_generator {
public:
	scripted_generator()
	{
		boot_.save();
		random_arch = { scripted_no_word, scripted_no_word, scripted_cycles };
		scripted_cycles_read = 0;
		blake2s_init(&input_pool.hash, BLAKE2S_HASH_SIZE);
		input_pool.init_bits = 0;
		memset(base_crng.key, 0, sizeof(base_crng.key));
		base_crng.generation = 0;
		crng_init = CRNG_EMPTY;
		crng_is_ready = 0;
		random_prepare_cpu(0);
		_vdso_rng_data = {};
		random_ready_notifier.head = nullptr;
		struct fast_pool *fp = random_this_cpu_fast_pool();
		fp->count = 0;
		fp->last = jiffies;
		fp->mix_pending = false;
	}
	~scripted_generator() { boot_.restore(); }

private:
	generator_state boot_;
};

int ready_calls;
int count_ready(struct notifier_block *, unsigned long, void *)
{
	ready_calls++;
	return 0;
}

} // namespace

KTEST(random, bytes_write_exactly_their_length)
{
	scripted_generator gen;
	static const size_t lengths[] = { 0, 1, 2, 7, 31, 32, 33, 63, 64, 95, 96, 97, 200 };
	constexpr u8 GUARD = 0xa5;

	for (size_t len : lengths) {
		u8 buf[16 + 256 + 16];

		memset(buf, GUARD, sizeof(buf));
		get_random_bytes(buf + 16, len);
		bool guards_intact = true, changed = false;
		for (size_t i = 0; i < sizeof(buf); i++) {
			bool inside = i >= 16 && i < 16 + len;
			if (!inside && buf[i] != GUARD)
				guards_intact = false;
			if (inside && buf[i] != GUARD)
				changed = true;
		}
		if (!guards_intact || (len >= 8 && !changed))
			ktest_fail(t, __FILE__, __LINE__, "length %zu: guards %d, written %d", len,
				   guards_intact, changed);
	}
}

KTEST(random, zero_length_changes_nothing)
{
	scripted_generator gen;
	generator_state before, after;

	before.save();
	get_random_bytes(nullptr, 0);
	after.save();
	KTEST_EXPECT_MEMEQ(t, &before.pool.hash, &after.pool.hash, sizeof(before.pool.hash));
	KTEST_EXPECT_MEMEQ(t, before.base.key, after.base.key, sizeof(before.base.key));
	KTEST_EXPECT_EQ(t, scripted_cycles_read, 0UL);
}

// One request's output is one key stream: its first 32 bytes come with the erasure block,
// the rest from whole blocks, the tail from a partial one.
KTEST(random, one_request_is_one_stream)
{
	static const int states[] = { CRNG_EMPTY, CRNG_READY };

	for (int state : states) {
		scripted_generator gen;
		if (state == CRNG_READY)
			_credit_init_bits(256);
		generator_state start;
		u8 a[97], b[97], c[32];

		start.save();
		get_random_bytes(a, 96);
		start.restore();
		get_random_bytes(b, 97);
		start.restore();
		get_random_bytes(c, 32);
		KTEST_EXPECT_MEMEQ(t, a, b, 96);
		KTEST_EXPECT_MEMEQ(t, a, c, 32);
		// The erasure replaced the key: the next request differs.
		get_random_bytes(c, 32);
		KTEST_EXPECT_FALSE(t, memcmp(a, c, 32) == 0);
	}
}

KTEST(random, credits)
{
	static const struct {
		unsigned int first, second; // two credits in a row
		unsigned int bits;	    // init_bits afterwards
		int state;		    // crng_init afterwards
		unsigned long extractions;  // pool extractions by the second credit
	} rows[] = {
		{ 0, 0, 0, CRNG_EMPTY, 0 },
		{ 0, 127, 127, CRNG_EMPTY, 0 },
		{ 100, 28, 128, CRNG_EARLY, 1 },
		{ 0, 300, 256, CRNG_READY, 1 }, // counts as 256: ready, the early step skipped
		{ 100, 200, 256, CRNG_READY, 1 },
		{ 128, 128, 256, CRNG_READY, 1 },
		{ 200, 56, 256, CRNG_READY, 1 },
	};

	for (const auto &row : rows) {
		scripted_generator gen;
		static struct notifier_block nb = { count_ready, nullptr, 0 };

		log_watch log;
		ready_calls = 0;
		KTEST_EXPECT_EQ(t, execute_with_initialized_rng(&nb), 0);
		KTEST_EXPECT_EQ(t, ready_calls, 0);
		if (row.first)
			_credit_init_bits(row.first);
		unsigned long reads = scripted_cycles_read;
		if (row.second)
			_credit_init_bits(row.second);
		// Each extraction reads the cycle counter for its four words.
		unsigned long extractions = (scripted_cycles_read - reads) / 4;
		bool ready = row.state == CRNG_READY;

		if (input_pool.init_bits != row.bits || crng_init != row.state ||
		    extractions != row.extractions || ready_calls != (ready ? 1 : 0) ||
		    _vdso_rng_data.is_ready != (ready ? 1 : 0) || rng_is_initialized() != ready ||
		    log.count("random: crng init done") != (ready ? 1 : 0))
			ktest_fail(t, __FILE__, __LINE__,
				   "credits %u+%u: bits %u state %d extractions %lu ready calls %d",
				   row.first, row.second, input_pool.init_bits, crng_init,
				   extractions, ready_calls);
	}
}

KTEST(random, ready_notifier_runs_at_once_when_ready)
{
	scripted_generator gen;
	static struct notifier_block nb = { count_ready, nullptr, 0 };

	_credit_init_bits(256);
	ready_calls = 0;
	KTEST_EXPECT_EQ(t, execute_with_initialized_rng(&nb), 0);
	KTEST_EXPECT_EQ(t, ready_calls, 1);
	KTEST_EXPECT_TRUE(t, random_ready_notifier.head == nullptr);
}

KTEST(random, bounded_values)
{
	scripted_generator gen;
	_credit_init_bits(256);

	bool high_bit = false;
	for (int i = 0; i < 64; i++)
		high_bit |= __get_random_u32_below(0) >= 0x80000000U;
	KTEST_EXPECT_TRUE(t, high_bit);

	for (int i = 0; i < 100; i++) {
		KTEST_ASSERT_EQ(t, __get_random_u32_below(1), 0U);
		KTEST_ASSERT_EQ(t, get_random_u32_below(1), 0U);
	}

	// Uniform over 0, 1, 2 through both the out-of-line and the inline forms.
	unsigned int seen[2][3] = {};
	volatile u32 three = 3;
	for (int i = 0; i < 600; i++) {
		u32 a = __get_random_u32_below(three), b = get_random_u32_below(3);

		KTEST_ASSERT_TRUE(t, a < 3 && b < 3);
		seen[0][a]++;
		seen[1][b]++;
	}
	for (auto &row : seen) {
		for (unsigned int n : row)
			KTEST_EXPECT_TRUE(t, n > 120 && n < 280);
	}
	for (int i = 0; i < 200; i++) {
		KTEST_ASSERT_TRUE(t, get_random_u32_below(1250) < 1250);
		KTEST_ASSERT_TRUE(t, get_random_u32_below(100000) < 100000);
	}
}

KTEST(random, batches_refill_after_reseed)
{
	scripted_generator gen;
	_credit_init_bits(256);

	batch_u32 *batch = random_this_cpu_batch_u32();
	u32 first = get_random_u32();
	KTEST_EXPECT_EQ(t, batch->position, 1U);
	KTEST_EXPECT_EQ(t, batch->generation, base_crng.generation);
	KTEST_EXPECT_EQ(t, batch->entropy[0], 0U); // a served value does not stay in memory
	u32 second = batch->entropy[1];
	get_random_u32();
	KTEST_EXPECT_EQ(t, batch->position, 2U);

	crng_reseed(nullptr);
	u32 after = get_random_u32();
	KTEST_EXPECT_EQ(t, batch->position, 1U);
	KTEST_EXPECT_EQ(t, batch->generation, base_crng.generation);
	KTEST_EXPECT_TRUE(t, after != first || after != second);

	// The whole batch is served before a refill.
	for (u32 i = 1; i < batch_u32::count; i++)
		get_random_u32();
	KTEST_EXPECT_EQ(t, batch->position, batch_u32::count);
	get_random_u32();
	KTEST_EXPECT_EQ(t, batch->position, 1U);

	// A processor coming back serves neither its old key nor its old batches.
	random_prepare_cpu(0);
	KTEST_EXPECT_EQ(t, random_this_cpu_crng()->generation, ~0UL);
	get_random_u64();
	KTEST_EXPECT_EQ(t, random_this_cpu_crng()->generation, base_crng.generation);
	KTEST_EXPECT_EQ(t, random_this_cpu_batch_u64()->position, 1U);
}

KTEST(random, generation_skips_ulong_max)
{
	scripted_generator gen;
	static const struct {
		unsigned long before, after;
	} rows[] = {
		{ 0, 1 },
		{ ~0UL - 2, ~0UL - 1 },
		{ ~0UL - 1, 0 },
	};

	for (const auto &row : rows) {
		base_crng.generation = row.before;
		crng_reseed(nullptr);
		KTEST_EXPECT_EQ(t, base_crng.generation, row.after);
		KTEST_EXPECT_EQ(t, _vdso_rng_data.generation, (u64)row.after + 1);
	}
}

KTEST(random, interrupt_flush_decision)
{
	tick_held held; // no timer interrupt feeds the pools or moves the tick counter
	scripted_generator gen;
	struct fast_pool *fp = random_this_cpu_fast_pool();

	for (int i = 0; i < 1023; i++)
		add_interrupt_randomness_at(5, 0x1234);
	KTEST_EXPECT_EQ(t, fp->count, 1023U);
	KTEST_EXPECT_FALSE(t, fp->mix_pending);
	add_interrupt_randomness_at(5, 0x1234);
	KTEST_EXPECT_EQ(t, fp->count, 1024U | MIX_INFLIGHT);
	KTEST_EXPECT_TRUE(t, fp->mix_pending);

	// While a flush is in flight interrupts still mix but arm nothing more.
	fp->mix_pending = false;
	unsigned long pool[4];
	memcpy(pool, fp->pool, sizeof(pool));
	add_interrupt_randomness_at(6, 0x1234);
	KTEST_EXPECT_EQ(t, fp->count, 1025U | MIX_INFLIGHT);
	KTEST_EXPECT_FALSE(t, fp->mix_pending);
	KTEST_EXPECT_FALSE(t, memcmp(pool, fp->pool, sizeof(pool)) == 0);

	// One interrupt more than a second after the last flush flushes.
	fp->count = 0;
	fp->last = jiffies - HZ - 1;
	add_interrupt_randomness_at(5, 0x1234);
	KTEST_EXPECT_EQ(t, fp->count, 1U | MIX_INFLIGHT);
	KTEST_EXPECT_TRUE(t, fp->mix_pending);
}

KTEST(random, interrupt_flush_credit)
{
	tick_held held; // no timer interrupt feeds the pools or moves the tick counter
	static const struct {
		u32 count;
		unsigned int bits;
	} rows[] = {
		{ 1, 1 },     { 63, 1 },      { 64, 1 },     { 127, 1 },   { 128, 2 },
		{ 1023, 15 }, { 8191, 127 },  { 8192, 128 }, { 65535, 128 },
		{ 65600, 1 }, // only the low 16 bits count: 64
	};

	for (const auto &row : rows) {
		scripted_generator gen;
		struct fast_pool *fp = random_this_cpu_fast_pool();
		struct blake2s_state hash = input_pool.hash;

		fp->count = row.count | MIX_INFLIGHT;
		fp->mix_pending = true;
		mix_interrupt_randomness(fp);
		if (input_pool.init_bits != row.bits || fp->count != 0 || fp->last != jiffies ||
		    fp->mix_pending || !memcmp(&hash, &input_pool.hash, sizeof(hash)))
			ktest_fail(t, __FILE__, __LINE__, "count %u: credited %u, count left %u",
				   row.count, input_pool.init_bits, fp->count);
	}
}

KTEST(random, repeated_input_value_is_ignored)
{
	scripted_generator gen;
	struct blake2s_state before = input_pool.hash;

	add_input_randomness(1, 30, 7);
	KTEST_EXPECT_FALSE(t, memcmp(&before, &input_pool.hash, sizeof(before)) == 0);
	before = input_pool.hash;
	unsigned long reads = scripted_cycles_read;
	add_input_randomness(1, 30, 7);
	KTEST_EXPECT_MEMEQ(t, &before, &input_pool.hash, sizeof(before));
	KTEST_EXPECT_EQ(t, scripted_cycles_read, reads);
	add_input_randomness(1, 30, 8);
	KTEST_EXPECT_FALSE(t, memcmp(&before, &input_pool.hash, sizeof(before)) == 0);
}

KTEST(random, loader_seed_credits_only_when_trusted)
{
	static const bool trusted[] = { true, false };

	for (bool trust : trusted) {
		scripted_generator gen;
		bool saved = trust_bootloader;
		u8 seed[16] = { 1, 2, 3 };

		trust_bootloader = trust;
		add_bootloader_randomness(seed, sizeof(seed));
		trust_bootloader = saved;
		KTEST_EXPECT_EQ(t, input_pool.init_bits, trust ? 128U : 0U);
		KTEST_EXPECT_EQ(t, crng_init, trust ? CRNG_EARLY : CRNG_EMPTY);
	}
}

// One draw from the boot's own generator, for the host to compare across boots.
KTEST(random, boot_sample)
{
	u8 sample[16];

	get_random_bytes(sample, sizeof(sample));
	printk("random sample: %*phN\n", (int)sizeof(sample), sample);
}

KTEST(random, event_timing_estimate)
{
	tick_held held; // no timer interrupt feeds the pools or moves the tick counter
	// Credited bits per event: the smallest of the first three differences of the event
	// times, halved, as a bit count of at most 11.
	static const struct {
		unsigned long times[5];
		unsigned int bits[5];
	} rows[] = {
		{ { 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0 } },
		{ { 10, 20, 30, 40, 50 }, { 3, 0, 0, 0, 0 } }, // steady intervals credit little
		{ { 1000, 1100, 1350, 1351, 5000 }, { 9, 6, 7, 0, 11 } },
	};
	unsigned long saved_jiffies = jiffies;

	for (const auto &row : rows) {
		scripted_generator gen;
		struct timer_rand_state state = {};

		for (int i = 0; i < 5; i++) {
			unsigned int before = input_pool.init_bits;

			jiffies = row.times[i];
			add_timer_randomness(&state, 0x100 + i);
			if (input_pool.init_bits - before != row.bits[i])
				ktest_fail(t, __FILE__, __LINE__, "event at %lu credited %u, expected %u",
					   row.times[i], input_pool.init_bits - before, row.bits[i]);
		}
	}
	jiffies = saved_jiffies;
}

KTEST(random, disks_without_state_contribute_nothing)
{
	scripted_generator gen;
	struct gendisk disk = { 8, 16, "sdb", nullptr };
	struct blake2s_state before = input_pool.hash;

	add_disk_randomness(nullptr);
	add_disk_randomness(&disk);
	KTEST_EXPECT_MEMEQ(t, &before, &input_pool.hash, sizeof(before));
	rand_initialize_disk(&disk);
	KTEST_ASSERT_TRUE(t, disk.random != nullptr);
	KTEST_EXPECT_EQ(t, disk.random->last_time, 4294892296UL);
	add_disk_randomness(&disk);
	KTEST_EXPECT_FALSE(t, memcmp(&before, &input_pool.hash, sizeof(before)) == 0);
	kfree(disk.random);
}
