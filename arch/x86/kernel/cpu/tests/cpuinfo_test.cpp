// The /proc/cpuinfo text: a canned record rendered whole and compared line by line, the
// "vmx flags" and power-management rules, the iteration over online processors, and the
// running processor's blocks printed to the log ("cpuinfo: " before each line) for the
// host to compare with what QEMU says the processor model has.
#include <orvex/cpumask.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include <testing/ktest/ktest.h>
#include "../proc.h"

KTEST_SUITE(cpuinfo, KTEST_LATE);

namespace {

char text[8192];

const char *render(struct cpuinfo_x86 *c)
{
	struct seq_file m = {};
	m.buf = text;
	m.size = sizeof(text);
	text[0] = '\0';
	show_cpuinfo(&m, c);
	if (seq_has_overflowed(&m))
		return "(overflow)";
	text[m.count] = '\0';
	return text;
}

struct cpuinfo_x86 plain_record(void)
{
	struct cpuinfo_x86 c = {};
	c.cpu_index = 0;
	c.x86 = 6;
	c.x86_model = 0x55;
	c.x86_stepping = 4;
	c.cpuid_level = 0xd;
	c.topo.pkg_id = 1;
	c.topo.core_id = 2;
	c.topo.apicid = 5;
	c.topo.initial_apicid = 5;
	c.booted_cores = 4;
	c.loops_per_jiffy = 4000000;
	c.x86_clflush_size = 64;
	c.x86_cache_alignment = 64;
	c.x86_phys_bits = 40;
	c.x86_virt_bits = 48;
	set_cpu_cap(&c, X86_FEATURE_FPU);
	set_cpu_cap(&c, X86_FEATURE_PSE);
	set_cpu_cap(&c, X86_FEATURE_ALWAYS); // no name: not shown
	set_cpu_bug(&c, X86_BUG_SPECTRE_V1);
	return c;
}

} // namespace

// An empty vendor and brand string show "unknown"; no TSC, microcode, cache size or TLB
// size means no such lines; x86_power bit 8 shows nothing and bit 14 its number.
KTEST(cpuinfo, whole_block)
{
	struct cpuinfo_x86 c = plain_record();
	c.x86_power = 1 << 8 | 1 << 14;
	// The siblings line counts CPU 0's package on the machine the test runs on.
	const char *fmt = "processor\t: 0\n"
			   "vendor_id\t: unknown\n"
			   "cpu family\t: 6\n"
			   "model\t\t: 85\n"
			   "model name\t: unknown\n"
			   "stepping\t: 4\n"
			   "physical id\t: 1\n"
			   "siblings\t: %u\n"
			   "core id\t\t: 2\n"
			   "cpu cores\t: 4\n"
			   "apicid\t\t: 5\n"
			   "initial apicid\t: 5\n"
			   "fpu\t\t: yes\n"
			   "fpu_exception\t: yes\n"
			   "cpuid level\t: 13\n"
			   "wp\t\t: yes\n"
			   "flags\t\t: fpu pse\n"
			   "bugs\t\t: spectre_v1\n"
			   "bogomips\t: 2000.00\n"
			   "clflush size\t: 64\n"
			   "cache_alignment\t: 64\n"
			   "address sizes\t: 40 bits physical, 48 bits virtual\n"
			   "power management: [14]\n"
			   "\n";
	char want[1024];
	snprintf(want, sizeof(want), fmt, cpumask_weight(topology_core_cpumask(0)));
	KTEST_EXPECT_STREQ(t, render(&c), want);
}

KTEST(cpuinfo, optional_lines)
{
	static const struct {
		const char *what;
		unsigned int vmx0, vmx2;
		bool has_vmx;
		int power;
		const char *expect, *absent;
	} cases[] = {
		{ "vmx flags", 1U << 5, 1U << 1, true, 0, "\nvmx flags\t: vnmi ept\nbugs", nullptr },
		{ "vmx without word 0", 0, 1U << 1, true, 0, nullptr, "vmx flags" },
		{ "no vmx", 1U << 5, 0, false, 0, nullptr, "vmx flags" },
		{ "named power bits", 0, 0, false, 1 << 0 | 1 << 9 | 1 << 12,
		  "power management: ts cpb acc_power\n", nullptr },
	};
	for (const auto &c : cases) {
		struct cpuinfo_x86 rec = plain_record();
		rec.vmx_capability[0] = c.vmx0;
		rec.vmx_capability[2] = c.vmx2;
		if (c.has_vmx)
			set_cpu_cap(&rec, X86_FEATURE_VMX);
		rec.x86_power = c.power;
		const char *s = render(&rec);
		if (c.expect && !strstr(s, c.expect))
			ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" in:\n%s", c.what, c.expect, s);
		if (c.absent && strstr(s, c.absent))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" in:\n%s", c.what, c.absent, s);
	}
	// The optional lines present.
	struct cpuinfo_x86 rec = plain_record();
	strscpy(rec.x86_vendor_id, "GenuineIntel");
	strscpy(rec.x86_model_id, "Canned CPU");
	rec.microcode = 0x2006e05;
	rec.x86_cache_size = 1024;
	rec.x86_tlbsize = 2560;
	const char *s = render(&rec);
	static const char *const lines[] = {
		"vendor_id\t: GenuineIntel\n", "model name\t: Canned CPU\n", "microcode\t: 0x2006e05\n",
		"cache size\t: 1024 KB\n",     "TLB size\t: 2560 4K pages\n",
	};
	for (const char *l : lines)
		if (!strstr(s, l))
			ktest_fail(t, __FILE__, __LINE__, "no \"%s\"", l);
}

// The iteration visits online processors by number and ends after the last one.
KTEST(cpuinfo, iteration)
{
	struct seq_file m = {};
	loff_t pos = 0;
	void *v = cpuinfo_op.start(&m, &pos);
	unsigned int seen = 0;
	while (v) {
		const struct cpuinfo_x86 *c = (const struct cpuinfo_x86 *)v;
		KTEST_EXPECT_TRUE(t, cpumask_test_cpu((unsigned int)pos, cpu_online_mask));
		KTEST_EXPECT_TRUE(t, c == cpu_data_ptr((unsigned int)pos));
		seen++;
		v = cpuinfo_op.next(&m, v, &pos);
	}
	cpuinfo_op.stop(&m, v);
	KTEST_EXPECT_EQ(t, seen, num_online_cpus());
	KTEST_EXPECT_GE(t, pos, (loff_t)nr_cpu_ids);
	pos = (loff_t)nr_cpu_ids;
	KTEST_EXPECT_TRUE(t, cpuinfo_op.start(&m, &pos) == nullptr);
}

// Every online processor's block, to the log; the running processor's flags carry what its
// vendor set-up adds.
KTEST(cpuinfo, online_blocks)
{
	loff_t pos = 0;
	struct seq_file m = {};
	for (void *v = cpuinfo_op.start(&m, &pos); v; v = cpuinfo_op.next(&m, v, &pos)) {
		const char *s = render((struct cpuinfo_x86 *)v);
		KTEST_EXPECT_TRUE(t, strstr(s, "flags\t\t:") != nullptr);
		KTEST_EXPECT_TRUE(t, strstr(s, "vmx flags") == nullptr || boot_cpu_has(X86_FEATURE_VMX));
		if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 0xf) {
			KTEST_EXPECT_TRUE(t, strstr(s, " rep_good") != nullptr);
			KTEST_EXPECT_TRUE(t, strstr(s, " extd_apicid") != nullptr);
		}
		while (*s) {
			const char *nl = strchr(s, '\n');
			size_t n = nl ? (size_t)(nl - s) : strlen(s);
			pr_info("cpuinfo: %.*s\n", (int)n, s);
			s += n + (nl ? 1 : 0);
		}
	}
}
