// Processor-mask helpers that pick processors in a balanced way, and the table of
// one-processor masks behind cpumask_of().
#include <orvex/cpumask.h>
#include <orvex/bug.h>

namespace
{

constexpr struct cpumask single_mask(unsigned int cpu)
{
	struct cpumask m = {};
	m.bits[cpu / BITS_PER_LONG] = 1UL << (cpu % BITS_PER_LONG);
	return m;
}

// The processor the caller runs on. Only the boot processor runs until processor numbers
// are kept per processor.
inline unsigned int this_cpu()
{
	return 0;
}

// Per processor: the processor returned last by the distributing pick there.
unsigned int distribute_cpu_mask_prev[NR_CPUS];

} // namespace

#define SINGLE_MASKS_4(n) single_mask(n), single_mask(n + 1), single_mask(n + 2), single_mask(n + 3)
#define SINGLE_MASKS_16(n)                                                                         \
	SINGLE_MASKS_4(n), SINGLE_MASKS_4(n + 4), SINGLE_MASKS_4(n + 8), SINGLE_MASKS_4(n + 12)
#define SINGLE_MASKS_64(n)                                                                         \
	SINGLE_MASKS_16(n), SINGLE_MASKS_16(n + 16), SINGLE_MASKS_16(n + 32),                      \
	    SINGLE_MASKS_16(n + 48)
static_assert(NR_CPUS == 128, "cpu_single_masks lists 128 processors");

extern "C" {

constinit const struct cpumask cpu_single_masks[NR_CPUS] = {SINGLE_MASKS_64(0),
							    SINGLE_MASKS_64(64)};

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	for (;;) {
		unsigned int next = cpumask_next(n, mask);
		if (wrap && n < start && (int)next >= start)
			return nr_cpumask_bits;
		if (next < nr_cpumask_bits)
			return next;
		// Off the end: continue from processor 0.
		wrap = true;
		n = -1;
	}
}

unsigned int cpumask_any_distribute(const struct cpumask *srcp)
{
	unsigned int *prev = &distribute_cpu_mask_prev[this_cpu()];
	unsigned int next = (unsigned int)find_next_bit_wrap(cpumask_bits(srcp), nr_cpumask_bits,
							     READ_ONCE(*prev) + 1UL);
	if (next < nr_cpu_ids)
		WRITE_ONCE(*prev, next);
	return next;
}

unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p)
{
	unsigned int *prev = &distribute_cpu_mask_prev[this_cpu()];
	unsigned int next = (unsigned int)find_next_and_bit_wrap(
	    cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits, READ_ONCE(*prev) + 1UL);
	if (next < nr_cpu_ids)
		WRITE_ONCE(*prev, next);
	return next;
}

// With no processor online (which the hot-plug core never allows) there is nothing to
// count modulo: warn and give nr_cpu_ids.
unsigned int cpumask_local_spread(unsigned int i, int node)
{
	(void)node;
	unsigned int online = num_online_cpus();
	if (WARN_ON(!online))
		return nr_cpu_ids;
	unsigned int cpu = cpumask_nth(i % online, cpu_online_mask);
	WARN_ON(cpu >= nr_cpu_ids);
	return cpu;
}

} // extern "C"
