// Processor masks: a bitmap of NR_CPUS (128) bits, of which only those below nr_cpu_ids (the
// number of possible processor ids) have meaning. The possible, present, online and active
// masks belong to the processor hot-plug core; these helpers read and combine masks.
#pragma once
#include <orvex/atomic.h>
#include <orvex/bitmap.h>
#include <orvex/config.h>

struct cpumask {
	unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
};
typedef struct cpumask cpumask_t;
static_assert(sizeof(struct cpumask) == NR_CPUS / 8);

// A mask variable: with this processor limit masks always live on the stack or in the
// object, so the allocation calls below never fail.
typedef struct cpumask cpumask_var_t[1];

#define cpumask_bits(maskp) ((maskp)->bits)
static_assert(BITS_TO_LONGS(NR_CPUS) == 2, "the mask initialisers below list two words");
#define CPU_MASK_NONE                                                                              \
	{                                                                                          \
		{                                                                                  \
			0UL, 0UL                                                                   \
		}                                                                                  \
	}
#define CPU_MASK_ALL                                                                               \
	{                                                                                          \
		{                                                                                  \
			~0UL, ~0UL                                                                 \
		}                                                                                  \
	}
#define CPU_MASK_CPU0                                                                              \
	{                                                                                          \
		{                                                                                  \
			1UL, 0UL                                                                   \
		}                                                                                  \
	}

__BEGIN_DECLS
// The number of possible processor ids.
extern unsigned int nr_cpu_ids;
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;
extern struct cpumask __cpu_dying_mask; // set while a processor goes down
extern atomic_t __num_online_cpus;
// Processors that have been brought up at least once since boot.
extern struct cpumask cpus_booted_once_mask;
// The first SMT thread of each core.
extern struct cpumask __cpu_primary_thread_mask;
// The processor that booted the system.
extern unsigned int __boot_cpu_id;

// Marks a processor online or offline; the online count follows real changes only.
void set_cpu_online(unsigned int cpu, bool online);
// Whole-mask copies, for the architecture's boot set-up.
void init_cpu_possible(const struct cpumask *src);
void init_cpu_present(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);

// cpumask_of(cpu) points into this table of one-processor masks.
extern const struct cpumask cpu_single_masks[NR_CPUS];

// The next processor after n in mask, wrapping from the end to processor 0, and
// nr_cpu_ids once the search passes start (at once when wrap is true).
unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
// A processor of the mask chosen in rotation, per calling processor; nr_cpu_ids if none.
unsigned int cpumask_any_distribute(const struct cpumask *srcp);
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p);
// The (i mod number online)-th online processor; node is ignored (one memory node).
unsigned int cpumask_local_spread(unsigned int i, int node);
__END_DECLS

#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const struct cpumask *)&__cpu_active_mask)

// Searches and weights stop at nr_cpu_ids; whole-mask copies and clears cover every word.
#define nr_cpumask_bits nr_cpu_ids
// The width and bits of a mask for "%*pb" and "%*pbl".
#define cpumask_pr_args(maskp) (int)nr_cpu_ids, cpumask_bits(maskp)
#define large_cpumask_bits ((unsigned int)NR_CPUS)

#ifdef __cplusplus

static __always_inline unsigned int cpumask_check(unsigned int cpu)
{
	return cpu;
}

static __always_inline unsigned int cpumask_first(const struct cpumask *srcp)
{
	return (unsigned int)find_first_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_first_zero(const struct cpumask *srcp)
{
	return (unsigned int)find_first_zero_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_first_and(const struct cpumask *srcp1,
						      const struct cpumask *srcp2)
{
	return (unsigned int)find_first_and_bit(cpumask_bits(srcp1), cpumask_bits(srcp2),
						nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_first_and_and(const struct cpumask *srcp1,
							  const struct cpumask *srcp2,
							  const struct cpumask *srcp3)
{
	return (unsigned int)find_first_and_and_bit(cpumask_bits(srcp1), cpumask_bits(srcp2),
						    cpumask_bits(srcp3), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_last(const struct cpumask *srcp)
{
	return (unsigned int)find_last_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

// The next processor after n (n may be -1 to start at 0).
static __always_inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return (unsigned int)find_next_bit(cpumask_bits(srcp), nr_cpumask_bits,
					   (unsigned long)(n + 1));
}

static __always_inline unsigned int cpumask_next_zero(int n, const struct cpumask *srcp)
{
	return (unsigned int)find_next_zero_bit(cpumask_bits(srcp), nr_cpumask_bits,
						(unsigned long)(n + 1));
}

static __always_inline unsigned int cpumask_next_and(int n, const struct cpumask *src1p,
						     const struct cpumask *src2p)
{
	return (unsigned int)find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p),
					       nr_cpumask_bits, (unsigned long)(n + 1));
}

static __always_inline unsigned int cpumask_next_andnot(int n, const struct cpumask *src1p,
							const struct cpumask *src2p)
{
	return (unsigned int)find_next_andnot_bit(cpumask_bits(src1p), cpumask_bits(src2p),
						  nr_cpumask_bits, (unsigned long)(n + 1));
}

// The cpu-th set processor counting from 0; nr_cpu_ids or more when there is none.
static __always_inline unsigned int cpumask_nth(unsigned int cpu, const struct cpumask *srcp)
{
	return (unsigned int)find_nth_bit(cpumask_bits(srcp), nr_cpumask_bits, cpu);
}

static __always_inline unsigned int cpumask_nth_and(unsigned int cpu, const struct cpumask *srcp1,
						    const struct cpumask *srcp2)
{
	return (unsigned int)find_nth_and_bit(cpumask_bits(srcp1), cpumask_bits(srcp2),
					      nr_cpumask_bits, cpu);
}

static __always_inline unsigned int
cpumask_nth_andnot(unsigned int cpu, const struct cpumask *srcp1, const struct cpumask *srcp2)
{
	return (unsigned int)find_nth_andnot_bit(cpumask_bits(srcp1), cpumask_bits(srcp2),
						 nr_cpumask_bits, cpu);
}

#define cpumask_any(srcp) cpumask_first(srcp)
#define cpumask_any_and(mask1, mask2) cpumask_first_and((mask1), (mask2))

// Any processor of the mask but cpu; nr_cpu_ids or more when there is none.
static __always_inline unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	unsigned int i = cpumask_first(mask);
	if (i != cpu)
		return i;
	return cpumask_next((int)cpu, mask);
}

// The processor after n in mask, wrapping around, or nr_cpu_ids when the mask is empty.
static __always_inline unsigned int cpumask_next_and_wrap(int n, const struct cpumask *src1p,
							  const struct cpumask *src2p)
{
	return (unsigned int)find_next_and_bit_wrap(cpumask_bits(src1p), cpumask_bits(src2p),
						    nr_cpumask_bits, (unsigned long)(n + 1));
}

static __always_inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	set_bit(cpumask_check(cpu), cpumask_bits(dstp));
}

static __always_inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	__set_bit(cpumask_check(cpu), cpumask_bits(dstp));
}

static __always_inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	clear_bit(cpumask_check(cpu), cpumask_bits(dstp));
}

static __always_inline void __cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	__clear_bit(cpumask_check(cpu), cpumask_bits(dstp));
}

static __always_inline void cpumask_assign_cpu(unsigned int cpu, struct cpumask *dstp, bool value)
{
	assign_bit(cpumask_check(cpu), cpumask_bits(dstp), value);
}

static __always_inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *cpumask)
{
	return test_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}

static __always_inline bool cpumask_test_and_set_cpu(unsigned int cpu, struct cpumask *cpumask)
{
	return test_and_set_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}

static __always_inline bool cpumask_test_and_clear_cpu(unsigned int cpu, struct cpumask *cpumask)
{
	return test_and_clear_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}

static __always_inline void cpumask_setall(struct cpumask *dstp)
{
	bitmap_fill(cpumask_bits(dstp), nr_cpumask_bits);
}

static __always_inline void cpumask_clear(struct cpumask *dstp)
{
	bitmap_zero(cpumask_bits(dstp), large_cpumask_bits);
}

static __always_inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *src1p,
					const struct cpumask *src2p)
{
	return bitmap_and(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
			  nr_cpumask_bits);
}

static __always_inline void cpumask_or(struct cpumask *dstp, const struct cpumask *src1p,
				       const struct cpumask *src2p)
{
	bitmap_or(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), large_cpumask_bits);
}

static __always_inline void cpumask_xor(struct cpumask *dstp, const struct cpumask *src1p,
					const struct cpumask *src2p)
{
	bitmap_xor(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
		   large_cpumask_bits);
}

static __always_inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *src1p,
					   const struct cpumask *src2p)
{
	return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
			     nr_cpumask_bits);
}

static __always_inline void cpumask_complement(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_complement(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline bool cpumask_equal(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_equal(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static __always_inline bool cpumask_or_equal(const struct cpumask *src1p,
					     const struct cpumask *src2p,
					     const struct cpumask *src3p)
{
	return bitmap_or_equal(cpumask_bits(src1p), cpumask_bits(src2p), cpumask_bits(src3p),
			       nr_cpumask_bits);
}

static __always_inline bool cpumask_intersects(const struct cpumask *src1p,
					       const struct cpumask *src2p)
{
	return bitmap_intersects(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static __always_inline bool cpumask_subset(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_subset(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static __always_inline bool cpumask_empty(const struct cpumask *srcp)
{
	return bitmap_empty(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline bool cpumask_full(const struct cpumask *srcp)
{
	return bitmap_full(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
	return bitmap_weight(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_weight_and(const struct cpumask *srcp1,
						       const struct cpumask *srcp2)
{
	return bitmap_weight_and(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_weight_andnot(const struct cpumask *srcp1,
							  const struct cpumask *srcp2)
{
	return bitmap_weight_andnot(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits);
}

static __always_inline void cpumask_shift_right(struct cpumask *dstp, const struct cpumask *srcp,
						int n)
{
	bitmap_shift_right(cpumask_bits(dstp), cpumask_bits(srcp), (unsigned int)n,
			   nr_cpumask_bits);
}

static __always_inline void cpumask_shift_left(struct cpumask *dstp, const struct cpumask *srcp,
					       int n)
{
	bitmap_shift_left(cpumask_bits(dstp), cpumask_bits(srcp), (unsigned int)n, nr_cpumask_bits);
}

static __always_inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), large_cpumask_bits);
}

// A mask holding cpu alone.
static __always_inline const struct cpumask *cpumask_of(unsigned int cpu)
{
	return &cpu_single_masks[cpu];
}

static __always_inline unsigned int cpumask_size(void)
{
	return bitmap_size(large_cpumask_bits);
}

static __always_inline bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	(void)mask;
	(void)flags;
	return true;
}

static __always_inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	(void)flags;
	cpumask_clear(*mask);
	return true;
}

static __always_inline void free_cpumask_var(cpumask_var_t mask)
{
	(void)mask;
}

static __always_inline bool cpu_online(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_online_mask);
}

static __always_inline bool cpu_possible(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_possible_mask);
}

static __always_inline bool cpu_present(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_present_mask);
}

static __always_inline bool cpu_active(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_active_mask);
}

static __always_inline bool cpu_dying(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, &__cpu_dying_mask);
}

static __always_inline unsigned int num_online_cpus(void)
{
	return (unsigned int)atomic_read(&__num_online_cpus);
}

static __always_inline unsigned int num_possible_cpus(void)
{
	return cpumask_weight(cpu_possible_mask);
}

static __always_inline unsigned int num_present_cpus(void)
{
	return cpumask_weight(cpu_present_mask);
}

static __always_inline unsigned int num_active_cpus(void)
{
	return cpumask_weight(cpu_active_mask);
}

static __always_inline void set_cpu_possible(unsigned int cpu, bool possible)
{
	cpumask_assign_cpu(cpu, &__cpu_possible_mask, possible);
}

static __always_inline void set_cpu_present(unsigned int cpu, bool present)
{
	cpumask_assign_cpu(cpu, &__cpu_present_mask, present);
}


#endif // __cplusplus

#define for_each_cpu(cpu, mask) for_each_set_bit(cpu, cpumask_bits(mask), nr_cpumask_bits)
// Every processor of the mask, starting at start and wrapping around once.
#define for_each_cpu_wrap(cpu, mask, start)                                                        \
	for_each_set_bit_wrap(cpu, cpumask_bits(mask), nr_cpumask_bits, start)
#define for_each_cpu_and(cpu, mask1, mask2)                                                        \
	for_each_and_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_andnot(cpu, mask1, mask2)                                                     \
	for_each_andnot_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_or(cpu, mask1, mask2)                                                         \
	for_each_or_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_not(cpu, mask) for_each_clear_bit(cpu, cpumask_bits(mask), nr_cpumask_bits)

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)
