// The low-memory corruption check: free low memory is reserved and zeroed at boot, then
// checked for words the firmware wrote behind the kernel's back. Off unless asked for.
#include <asm/bios.h>
#include <asm/head64.h>
#include <orvex/cmdline.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/memblock.h>
#include <orvex/printk.h>
#include <orvex/string.h>

namespace {

constexpr int MAX_SCAN_AREAS = 8;

struct scan_area {
	u64 addr;
	u64 size;
};

int memory_corruption_check = -1;
unsigned int corruption_check_size = 64 * 1024;
unsigned int corruption_check_period = 60;
struct scan_area scan_areas[MAX_SCAN_AREAS];
int num_scan_areas;
bool corruption_warned;

int __init set_corruption_check(char *arg)
{
	if (!arg) {
		pr_err("check: memory_corruption_check config string not provided\n");
		return -EINVAL;
	}
	unsigned long long val;
	int ret = kstrtoull(arg, 10, &val);
	if (ret)
		return ret;
	memory_corruption_check = (int)val;
	return 0;
}
early_param("memory_corruption_check", set_corruption_check);

int __init set_corruption_check_period(char *arg)
{
	if (!arg) {
		pr_err("check: memory_corruption_check_period config string not provided\n");
		return -EINVAL;
	}
	unsigned long long val;
	int ret = kstrtoull(arg, 10, &val);
	if (ret)
		return ret;
	corruption_check_period = (unsigned int)val;
	return 0;
}
early_param("memory_corruption_check_period", set_corruption_check_period);

int __init set_corruption_check_size(char *arg)
{
	if (!arg) {
		pr_err("check: memory_corruption_check_size config string not provided\n");
		return -EINVAL;
	}
	char *end;
	unsigned int size = (unsigned int)memparse(arg, &end);
	if (*end == '\0')
		corruption_check_size = size;
	return (size == corruption_check_size) ? 0 : -EINVAL;
}
early_param("memory_corruption_check_size", set_corruption_check_size);

} // namespace

extern "C" {

void __init setup_bios_corruption_check(void)
{
	// No parameter given: this system's default is off.
	if (memory_corruption_check == -1)
		memory_corruption_check = 0;
	if (corruption_check_size == 0)
		memory_corruption_check = 0;
	if (!memory_corruption_check)
		return;

	corruption_check_size = ALIGN(corruption_check_size, (unsigned int)PAGE_SIZE);

	phys_addr_t start, end;
	u64 i;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		start = clamp_t(phys_addr_t, round_up(start, PAGE_SIZE), PAGE_SIZE,
				corruption_check_size);
		end = clamp_t(phys_addr_t, round_down(end, PAGE_SIZE), PAGE_SIZE,
			      corruption_check_size);
		if (start >= end)
			continue;

		memblock_reserve(start, end - start);
		scan_areas[num_scan_areas].addr = start;
		scan_areas[num_scan_areas].size = end - start;
		// Assume the memory is clean to start with.
		memset(__va(start), 0, end - start);
		if (++num_scan_areas >= MAX_SCAN_AREAS)
			break;
	}

	if (num_scan_areas)
		pr_info("check: Scanning %d areas for low memory corruption\n", num_scan_areas);
}

// One pass over the areas: every non-zero word is reported and cleared.
void check_corruption(void)
{
	bool corruption = false;

	if (!memory_corruption_check)
		return;
	for (int i = 0; i < num_scan_areas; i++) {
		unsigned long *addr = (unsigned long *)__va(scan_areas[i].addr);
		unsigned long size = scan_areas[i].size;
		for (; size; addr++, size -= sizeof(unsigned long)) {
			if (!*addr)
				continue;
			pr_err("check: Corrupted low memory at %p (%lx phys) = %08lx\n", addr,
			       (unsigned long)addr - page_offset_base, *addr);
			corruption = true;
			*addr = 0;
		}
	}
	if (corruption && !corruption_warned) {
		corruption_warned = true;
		pr_warn("WARNING: Memory corruption detected in low memory\n");
	}
}

// Runs the first check; repeating it every period needs the system work queue, which comes
// with the workqueue code.
int __init start_periodic_check_for_corruption(void)
{
	if (!num_scan_areas || !memory_corruption_check || !corruption_check_period)
		return 0;
	pr_info("check: Scanning for low memory corruption every %d seconds\n",
		corruption_check_period);
	check_corruption();
	return 0;
}
device_initcall(start_periodic_check_for_corruption);

} // extern "C"
