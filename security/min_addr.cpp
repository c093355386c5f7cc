// The minimum mapping address: no process maps the lowest pages of its address space. The
// administrator's value lives in vm.mmap_min_addr; the effective limit never drops below the
// built-in floor, and only a holder of CAP_SYS_RAWIO may change the setting.
#include <orvex/capability.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/security.h>
#include <orvex/sysctl.h>

namespace {

constexpr unsigned long LSM_MMAP_MIN_ADDR = 65536;

void update_mmap_min_addr() { mmap_min_addr = dac_mmap_min_addr > LSM_MMAP_MIN_ADDR ? dac_mmap_min_addr : LSM_MMAP_MIN_ADDR; }

} // namespace

extern "C" {

unsigned long dac_mmap_min_addr = LSM_MMAP_MIN_ADDR;
unsigned long mmap_min_addr = LSM_MMAP_MIN_ADDR;

int mmap_min_addr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	update_mmap_min_addr();
	return ret;
}

} // extern "C"

namespace {

constinit const struct ctl_table min_addr_sysctl_table[] = {
	{ "mmap_min_addr", &dac_mmap_min_addr, sizeof(unsigned long), 0644, mmap_min_addr_handler,
	  nullptr, nullptr, nullptr },
};

} // namespace

extern "C" int __init init_mmap_min_addr(void)
{
	update_mmap_min_addr();
	return 0;
}
pure_initcall(init_mmap_min_addr);

extern "C" int __init mmap_min_addr_sysctl_init(void)
{
	register_sysctl_init("vm", min_addr_sysctl_table);
	return 0;
}
subsys_initcall(mmap_min_addr_sysctl_init);
