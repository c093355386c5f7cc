// Hypervisor detection: every known descriptor is asked whether the kernel runs under its
// hypervisor; the most confident answer installs its platform and run-time operations.
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include "cpu.h"

namespace {

const struct hypervisor_x86 *const hypervisors[] = {
	&x86_hyper_halvyn,
	&x86_hyper_ms_hyperv,
};

// Copies the operations the descriptor has; the others keep the defaults.
template <typename T> void copy_ops(T *dst, const T *src)
{
	void **d = (void **)dst;
	void *const *s = (void *const *)src;
	static_assert(sizeof(T) % sizeof(void *) == 0);
	for (size_t i = 0; i < sizeof(T) / sizeof(void *); i++)
		if (s[i])
			d[i] = s[i];
}

int __init parse_nopv(char *)
{
	nopv = true;
	return 0;
}
early_param("nopv", parse_nopv);

} // namespace

extern "C" {

enum x86_hypervisor_type x86_hyper_type = X86_HYPER_NATIVE;
struct x86_hyper_init x86_init_hyper;
struct x86_hyper_runtime x86_platform_hyper;
bool nopv;

const struct hypervisor_x86 *detect_hypervisor_vendor_in(const struct hypervisor_x86 *const *list,
							 unsigned int n, u32 *priority)
{
	const struct hypervisor_x86 *h = nullptr;
	u32 max_pri = 0;

	for (unsigned int i = 0; i < n; i++) {
		const struct hypervisor_x86 *p = list[i];
		if (nopv && !p->ignore_nopv)
			continue;
		u32 pri = p->detect();
		if (pri > max_pri) {
			max_pri = pri;
			h = p;
		}
	}
	*priority = max_pri;
	return h;
}

void init_hypervisor_platform(void)
{
	u32 pri;

	// Guests take the simple test-and-set spin lock: a virtual processor may be
	// descheduled while it holds or waits for a lock.
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		virt_spin_lock_key = 1;

	const struct hypervisor_x86 *h =
		detect_hypervisor_vendor_in(hypervisors, ARRAY_SIZE(hypervisors), &pri);
	if (!h)
		return;
	pr_info("Hypervisor detected: %s\n", h->name);
	copy_ops(&x86_init_hyper, &h->init);
	copy_ops(&x86_platform_hyper, &h->runtime);
	x86_hyper_type = h->type;
	if (x86_init_hyper.init_platform)
		x86_init_hyper.init_platform();
}

} // extern "C"
