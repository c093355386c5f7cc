// Hypervisor detection on canned hypervisor leaves: Hyper-V found, or refused for a missing
// MSR or a short leaf range, and nothing consulted under "nopv".
#include <orvex/kernel.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/nmi.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "../cpu.h"
#include "cpu_fake.h"

KTEST_SUITE(cpu_hypervisor, KTEST_BOOT);

using namespace cpu_fake;

namespace {

// Puts back what a detection changes.
class hypervisor_state {
public:
	hypervisor_state()
		: type(x86_hyper_type), init(x86_init_hyper), runtime(x86_platform_hyper),
		  info(ms_hyperv), key(virt_spin_lock_key), no_pv(nopv), root(hv_root_partition),
		  nested(hv_nested), paravisor(hyperv_paravisor_present)
	{
	}
	~hypervisor_state()
	{
		unregister_nmi_handler(NMI_UNKNOWN, "hv_nmi_unknown");
		x86_hyper_type = type;
		x86_init_hyper = init;
		x86_platform_hyper = runtime;
		ms_hyperv = info;
		virt_spin_lock_key = key;
		nopv = no_pv;
		hv_root_partition = root;
		hv_nested = nested;
		hyperv_paravisor_present = paravisor;
	}

private:
	enum x86_hypervisor_type type;
	struct x86_hyper_init init;
	struct x86_hyper_runtime runtime;
	struct ms_hyperv_info info;
	int key;
	bool no_pv, root, nested, paravisor;
};

} // namespace

KTEST(cpu_hypervisor, hyper_v)
{
	static const struct {
		const char *what;
		u32 max_leaf, features;
		bool nopv;
		enum x86_hypervisor_type type;
		const char *lines[2];
		const char *absent;
	} cases[] = {
		{ "Hyper-V", 0x40000005, 0x60 | (1U << 15), false, X86_HYPER_MS_HYPERV,
		  { "Hypervisor detected: Microsoft Hyper-V",
		    "Hyper-V: privilege flags low 0x8060, high 0x1000, hints 0x20, misc 0x0" },
		  nullptr },
		{ "no hypercall MSR", 0x40000005, 0x40, false, X86_HYPER_NATIVE,
		  { "x86/hyperv: HYPERCALL MSR not available.", nullptr }, "Hypervisor detected" },
		{ "no VP index MSR", 0x40000005, 0x20, false, X86_HYPER_NATIVE,
		  { "x86/hyperv: VP_INDEX MSR not available.", nullptr }, "Hypervisor detected" },
		{ "leaf range too short", 0x40000004, 0x60, false, X86_HYPER_NATIVE, {},
		  "Hypervisor detected" },
		{ "nopv", 0x40000005, 0x40, true, X86_HYPER_NATIVE, {}, "x86/hyperv" },
	};
	for (const auto &c : cases) {
		hypervisor_state keep;
		const leaf leaves[] = {
			{ 0x40000000, 0, c.max_leaf, s4("Micr"), s4("osof"), s4("t Hv") },
			{ 0x40000003, 0, c.features, 0x1000, 0, 0 },
			{ 0x40000004, 0, 0x20, 0, 0, 0 },
			{ 0x40000005, 0, 64, 128, 0, 0 },
		};
		msr msrs[] = { { 0x40000118, 0 } };
		fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		nopv = c.nopv;
		x86_hyper_type = X86_HYPER_NATIVE;
		log_watch log;
		init_hypervisor_platform();
		KTEST_EXPECT_EQ(t, x86_hyper_type, c.type);
		for (const char *line : c.lines)
			if (line && log.count(line) != 1)
				ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.what, line);
		if (c.absent && log.count(c.absent))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" logged", c.what, c.absent);
		// Guests take the simple spin lock whatever the hypervisor.
		KTEST_EXPECT_EQ(t, virt_spin_lock_key, 1);
		if (c.type == X86_HYPER_MS_HYPERV) {
			KTEST_EXPECT_TRUE(t, x86_init_hyper.init_platform == ms_hyperv_init_platform);
			KTEST_EXPECT_TRUE(t, x86_init_hyper.x2apic_available != nullptr);
			KTEST_EXPECT_EQ(t, ms_hyperv.max_vp_index, 64U);
			KTEST_EXPECT_TRUE(t, hv_root_partition);
			// Invariant TSC announced: exposed and trusted.
			KTEST_EXPECT_EQ(t, msrs[0].value, 1ULL);
			KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_TSC_RELIABLE));
		}
	}
}

namespace {

u32 answer_1() { return 1; }
u32 answer_2() { return 2; }
u32 answer_0() { return 0; }

} // namespace

// The most confident answer wins, the first of equal ones; none answering is native, and
// "nopv" asks only the descriptors that ignore it.
KTEST(cpu_hypervisor, choice)
{
	static const hypervisor_x86 first = { "first", answer_2, X86_HYPER_HALVYN, {}, {}, false };
	static const hypervisor_x86 second = { "second", answer_2, X86_HYPER_MS_HYPERV, {}, {}, false };
	static const hypervisor_x86 weak = { "weak", answer_1, X86_HYPER_KVM, {}, {}, true };
	static const hypervisor_x86 absent = { "absent", answer_0, X86_HYPER_ACRN, {}, {}, false };
	static const struct {
		const hypervisor_x86 *list[3];
		bool nopv;
		const hypervisor_x86 *want;
		u32 priority;
	} cases[] = {
		{ { &first, &second, &weak }, false, &first, 2 },
		{ { &weak, &second, &first }, false, &second, 2 },
		{ { &absent, &absent, &absent }, false, nullptr, 0 },
		{ { &first, &weak, &second }, true, &weak, 1 },
	};
	for (const auto &c : cases) {
		hypervisor_state keep;
		nopv = c.nopv;
		u32 pri = 99;
		KTEST_EXPECT_TRUE(t, detect_hypervisor_vendor_in(c.list, 3, &pri) == c.want);
		KTEST_EXPECT_EQ(t, pri, c.priority);
	}
}

KTEST_SUITE(cpu_hypervisor_live, KTEST_LATE);

// QEMU's software emulation names itself "TCGTCGTCGTCG", a hypervisor this kernel does not
// know: it runs as native, with the guest spin lock.
KTEST(cpu_hypervisor_live, running)
{
	u32 a, b, c, d;
	cpuid(0x40000000, &a, &b, &c, &d);
	if (b != s4("TCGT"))
		return;
	KTEST_EXPECT_EQ(t, x86_hyper_type, X86_HYPER_NATIVE);
	KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_HYPERVISOR));
	KTEST_EXPECT_EQ(t, virt_spin_lock_key, 1);
}
