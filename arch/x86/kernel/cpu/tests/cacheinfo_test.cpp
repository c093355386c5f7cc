// Cache leaves of the running processor: QEMU's legacy AMD leaves emulated into the
// deterministic form, or the deterministic leaf itself (CPUID 4 on Intel models).
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <orvex/cacheinfo.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(cacheinfo, KTEST_LATE);

namespace {

constexpr unsigned int KB = 1024;

struct leaves {
	struct cpu_cacheinfo *ci;
	struct cacheinfo *saved;
	explicit leaves(struct ktest *t)
	{
		ci = get_cpu_cacheinfo(0);
		saved = ci->info_list;
		ci->info_list = ci->num_leaves ? (struct cacheinfo *)kcalloc(ci->num_leaves, sizeof(struct cacheinfo), GFP_KERNEL) : nullptr;
		KTEST_EXPECT_EQ(t, init_cache_level(0), ci->num_leaves ? 0 : -ENOENT);
	}
	~leaves()
	{
		kfree(ci->info_list);
		ci->info_list = saved;
	}
};

} // namespace

// Without topology extensions an AMD processor's leaves come from 0x80000005/6: QEMU's
// 64 KiB 2-way L1s, the L2 sized by the processor record, a 16 MiB L3.
KTEST(cacheinfo, amd_legacy_leaves)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_AMD || boot_cpu_has(X86_FEATURE_TOPOEXT))
		return;
	leaves l(t);
	KTEST_ASSERT_EQ(t, l.ci->num_leaves, 4U);
	KTEST_ASSERT_EQ(t, populate_cache_leaves(0), 0);
	static const struct {
		unsigned int level;
		enum cache_type type;
		unsigned int size, ways, sets;
	} want[] = {
		{ 1, CACHE_TYPE_DATA, 64 * KB, 2, 512 },
		{ 1, CACHE_TYPE_INST, 64 * KB, 2, 512 },
		{ 2, CACHE_TYPE_UNIFIED, 512 * KB, 16, 512 },
		{ 3, CACHE_TYPE_UNIFIED, 16384 * KB, 16, 16384 },
	};
	for (unsigned int i = 0; i < 4; i++) {
		const struct cacheinfo *x = &l.ci->info_list[i];
		if (x->level != want[i].level || x->type != want[i].type || x->size != want[i].size ||
		    x->ways_of_associativity != want[i].ways || x->number_of_sets != want[i].sets ||
		    x->coherency_line_size != 64)
			ktest_fail(t, __FILE__, __LINE__,
				   "leaf %u: L%u type %d %u bytes %u-way %u sets line %u", i, x->level,
				   (int)x->type, x->size, x->ways_of_associativity, x->number_of_sets,
				   x->coherency_line_size);
		KTEST_EXPECT_TRUE(t, x->attributes & CACHE_ID);
		KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, &x->shared_cpu_map));
	}
	KTEST_EXPECT_EQ(t, c->x86_cache_size, 512U);
	KTEST_EXPECT_TRUE(t, l.ci->cpu_map_populated);
}

// Elsewhere the leaves are the deterministic leaf's own fields, counted until type 0.
KTEST(cacheinfo, deterministic_leaves)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	bool amd = c->x86_vendor == X86_VENDOR_AMD || c->x86_vendor == X86_VENDOR_HYGON;
	if (amd && !boot_cpu_has(X86_FEATURE_TOPOEXT))
		return;
	if (!amd && c->cpuid_level < 4)
		return;
	u32 op = amd ? 0x8000001d : 4;
	leaves l(t);
	KTEST_ASSERT_TRUE(t, l.ci->num_leaves > 0);
	KTEST_ASSERT_EQ(t, populate_cache_leaves(0), 0);
	unsigned int largest = 0;
	for (unsigned int i = 0; i < l.ci->num_leaves; i++) {
		u32 eax, ebx, ecx, edx;
		cpuid_count(op, i, &eax, &ebx, &ecx, &edx);
		const struct cacheinfo *x = &l.ci->info_list[i];
		KTEST_EXPECT_EQ(t, x->level, (eax >> 5) & 7);
		KTEST_EXPECT_EQ(t, x->coherency_line_size, (ebx & 0xfff) + 1);
		KTEST_EXPECT_EQ(t, x->ways_of_associativity, (ebx >> 22) + 1);
		KTEST_EXPECT_EQ(t, x->number_of_sets, ecx + 1);
		KTEST_EXPECT_EQ(t, x->size, x->coherency_line_size * x->ways_of_associativity *
					       x->number_of_sets * x->physical_line_partition);
		if (x->level >= 2 && x->size / KB > largest)
			largest = x->size / KB;
	}
	u32 eax, ebx, ecx, edx;
	cpuid_count(op, l.ci->num_leaves, &eax, &ebx, &ecx, &edx);
	KTEST_EXPECT_EQ(t, eax & 0x1f, 0U); // the count stops at the first empty leaf
	if (!amd)
		KTEST_EXPECT_EQ(t, c->x86_cache_size, largest);
}
