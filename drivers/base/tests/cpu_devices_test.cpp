// Processor devices: the root files of /sys/devices/system/cpu and cpu2's topology files are
// logged as "cpu_devices: <file>=<text>" for the boot check that knows the machine; here they
// are held against the processor masks, the boot processor's identity and the sibling masks,
// and a processor is taken down and brought back through its "online" file.
#include "drivers/base/tests/test_bus.h"
#include <orvex/cpu.h>
#include <orvex/cpumask.h>
#include <asm/processor.h>
#include <asm/smp.h>

KTEST_SUITE(cpu_devices, KTEST_LATE);

using namespace dc_test;

namespace {

constexpr size_t TEXT = 4096;

// The file's text without its newline, logged under the name given.
ssize_t read_logged(const sysfs_view &v, const char *dir, const char *file, char *buf)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	ssize_t n = v.read(path, buf, TEXT);
	if (n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = '\0';
	// Root files log bare, a processor's files under its name ("cpu2/core_id").
	char label[80] = "";
	const char *sub = dir + strlen("devices/system/cpu");
	if (*sub == '/') {
		strscpy(label, sub + 1, sizeof(label));
		char *slash = strchr(label, '/');
		if (slash)
			slash[1] = '\0';
	}
	if (n >= 0)
		pr_info("cpu_devices: %s%s=%s\n", label, file, buf);
	return n;
}

void mask_list(char *buf, const struct cpumask *mask) { snprintf(buf, TEXT, "%*pbl", cpumask_pr_args(mask)); }

struct texts {
	char *got = static_cast<char *>(kzalloc(TEXT, GFP_KERNEL));
	char *want = static_cast<char *>(kzalloc(TEXT, GFP_KERNEL));
	~texts()
	{
		kfree(got);
		kfree(want);
	}
	bool ok() const { return got && want; }
};

} // namespace

KTEST(cpu_devices, root_files_follow_the_processor_masks)
{
	sysfs_view v;
	texts s;
	KTEST_ASSERT_TRUE(t, v.ok() && s.ok());
	const char *root = "devices/system/cpu";
	static const struct {
		const char *file;
		const struct cpumask *mask;
	} lists[] = {
		{ "online", cpu_online_mask }, { "possible", cpu_possible_mask }, { "present", cpu_present_mask },
		{ "enabled", cpu_present_mask },
	};
	for (const auto &row : lists) {
		KTEST_EXPECT_GT(t, read_logged(v, root, row.file, s.got), 0);
		mask_list(s.want, row.mask);
		if (strcmp(s.got, s.want))
			ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\", not \"%s\"", row.file, s.got, s.want);
	}
	struct cpumask offline;
	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	KTEST_EXPECT_GT(t, read_logged(v, root, "offline", s.got), 0);
	mask_list(s.want, &offline);
	KTEST_EXPECT_STREQ(t, s.got, s.want);
	KTEST_EXPECT_GT(t, read_logged(v, root, "kernel_max", s.got), 0);
	KTEST_EXPECT_STREQ(t, s.got, "127");
	KTEST_EXPECT_GE(t, read_logged(v, root, "isolated", s.got), 0);
	KTEST_EXPECT_STREQ(t, s.got, "");

	KTEST_EXPECT_GT(t, read_logged(v, root, "modalias", s.got), 0);
	snprintf(s.want, TEXT, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:", boot_cpu_data.x86_vendor,
		 boot_cpu_data.x86, boot_cpu_data.x86_model);
	KTEST_EXPECT_TRUE(t, !strncmp(s.got, s.want, strlen(s.want)));
	// The features follow in ascending order; FPU (bit 0) comes first.
	KTEST_EXPECT_TRUE(t, !strncmp(s.got + strlen(s.want), ",0000,", 6));

	static const char *const vulns[] = {
		"meltdown", "spectre_v1", "spectre_v2", "spec_store_bypass", "l1tf", "mds",
		"tsx_async_abort", "itlb_multihit", "srbds", "mmio_stale_data", "retbleed",
		"spec_rstack_overflow", "gather_data_sampling", "reg_file_data_sampling",
		"indirect_target_selection", "tsa", "vmscape",
	};
	for (const char *file : vulns) {
		char path[96];
		snprintf(path, sizeof(path), "devices/system/cpu/vulnerabilities/%s", file);
		ssize_t n = v.read(path, s.got, TEXT);
		if (n <= 0 || (strcmp(s.got, "Not affected\n") && strcmp(s.got, "Vulnerable\n")))
			ktest_fail(t, __FILE__, __LINE__, "vulnerabilities/%s reads \"%s\" (%zd)", file, s.got, n);
	}
}

KTEST(cpu_devices, devices_and_topology)
{
	sysfs_view v;
	texts s;
	KTEST_ASSERT_TRUE(t, v.ok() && s.ok());
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		KTEST_ASSERT_TRUE(t, dev);
		KTEST_EXPECT_STREQ(t, dev_name(dev), (snprintf(s.want, TEXT, "cpu%u", cpu), s.want));
		KTEST_EXPECT_EQ(t, cpu_is_hotpluggable(cpu), cpu != 0);
	}
	KTEST_EXPECT_FALSE(t, get_cpu_device(NR_CPUS));
	// The boot processor cannot go off-line: it has no "online" file.
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/system/cpu/cpu0"));
	KTEST_EXPECT_FALSE(t, v.exists("devices/system/cpu/cpu0/online"));
	KTEST_EXPECT_TRUE(t, v.is_link("bus/cpu/devices/cpu0"));
	if (cpu_present(1))
		KTEST_EXPECT_TRUE(t, v.is_file("devices/system/cpu/cpu1/online"));

	for_each_online_cpu(cpu) {
		char dir[64];
		snprintf(dir, sizeof(dir), "devices/system/cpu/cpu%u/topology", cpu);
		KTEST_ASSERT_TRUE(t, v.is_dir(dir));
		bool logged = cpu == 2;
		char path[96];
		static const struct {
			const char *file;
			const struct cpumask *(*mask)(unsigned int);
		} lists[] = {
			{ "thread_siblings_list", cpu_sibling_mask_of }, { "core_cpus_list", cpu_sibling_mask_of },
			{ "core_siblings_list", cpu_core_mask_of },      { "package_cpus_list", cpu_core_mask_of },
			{ "die_cpus_list", cpu_die_mask_of },            { "cluster_cpus_list", cpu_clustergroup_mask },
		};
		for (const auto &row : lists) {
			snprintf(path, sizeof(path), "%s/%s", dir, row.file);
			ssize_t n = logged ? read_logged(v, dir, row.file, s.got) : v.read(path, s.got, TEXT);
			if (!logged && n > 0)
				s.got[n - 1] = '\0';
			mask_list(s.want, row.mask(cpu));
			if (strcmp(s.got, s.want))
				ktest_fail(t, __FILE__, __LINE__, "cpu%u %s reads \"%s\", not \"%s\"", cpu, row.file, s.got,
					   s.want);
		}
		snprintf(path, sizeof(path), "%s/physical_package_id", dir);
		KTEST_EXPECT_GT(t, logged ? read_logged(v, dir, "physical_package_id", s.got) : v.read(path, s.got, TEXT), 0);
		snprintf(s.want, TEXT, logged ? "%d" : "%d\n", (int)cpu_data(cpu).topo.pkg_id);
		KTEST_EXPECT_STREQ(t, s.got, s.want);
		if (logged) {
			static const char *const more[] = { "die_id", "core_id", "cluster_id", "core_siblings", "thread_siblings" };
			for (const char *file : more)
				KTEST_EXPECT_GT(t, read_logged(v, dir, file, s.got), 0);
		}
		snprintf(path, sizeof(path), "%s/ppin", dir);
		KTEST_EXPECT_EQ(t, v.exists(path), cpu_data(cpu).ppin != 0);
	}
}

KTEST(cpu_devices, online_file_takes_a_processor_down_and_back)
{
	sysfs_view v;
	texts s;
	KTEST_ASSERT_TRUE(t, v.ok() && s.ok());
	if (!cpu_online(1))
		return;
	const char *file = "devices/system/cpu/cpu1/online";
	KTEST_ASSERT_EQ(t, v.write(file, "0"), 1);
	KTEST_EXPECT_FALSE(t, cpu_online(1));
	KTEST_EXPECT_GT(t, read_logged(v, "devices/system/cpu", "online", s.got), 0);
	mask_list(s.want, cpu_online_mask);
	KTEST_EXPECT_STREQ(t, s.got, s.want);
	KTEST_EXPECT_GT(t, v.read(file, s.got, TEXT), 0);
	KTEST_EXPECT_STREQ(t, s.got, "0\n");
	// While it is down its topology directory is gone.
	KTEST_EXPECT_FALSE(t, v.exists("devices/system/cpu/cpu1/topology"));

	KTEST_ASSERT_EQ(t, v.write(file, "1"), 1);
	KTEST_EXPECT_TRUE(t, cpu_online(1));
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/system/cpu/cpu1/topology"));
	KTEST_EXPECT_GT(t, read_logged(v, "devices/system/cpu", "online", s.got), 0);
	mask_list(s.want, cpu_online_mask);
	KTEST_EXPECT_STREQ(t, s.got, s.want);
}
