// The multiprocessor scheduler's decisions on synthetic input: the isolation options, domain
// degeneracy and topology checks on a made-up four-processor machine (processors past the
// real ones exist only in the masks), the imbalance and task-selection rules of a balancing
// pass over hand-made queues, the newly idle success ratio and the utilisation figure, the
// affinity rules and calls on task records and the calling task, wake placement decisions
// and the idle balancer's kick bits.
#include "testing/ktest/ktest.h"
#include "kernel/sched/affinity.h"
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/wake.h"
#include "kernel/sched/pelt.h"
#include "kernel/tests/console_capture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/jiffies.h>
#include <orvex/mm_struct.h>
#include <orvex/sched/isolation.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(sched_smp, KTEST_LATE);

namespace {

constexpr unsigned int NCPU = 4;

// Makes room for NCPU processor numbers in masks and lists, and gives them back.
struct cpu_ids {
	unsigned int saved;
	void widen()
	{
		saved = nr_cpu_ids;
		if (nr_cpu_ids < NCPU)
			nr_cpu_ids = NCPU;
	}
	void restore() { nr_cpu_ids = saved; }
};

struct cpumask mask_of(const char *list)
{
	struct cpumask m = {};
	for (const char *p = list; *p;) {
		unsigned int a = 0, b;
		while (*p >= '0' && *p <= '9')
			a = a * 10 + (unsigned int)(*p++ - '0');
		b = a;
		if (*p == '-') {
			p++;
			b = 0;
			while (*p >= '0' && *p <= '9')
				b = b * 10 + (unsigned int)(*p++ - '0');
		}
		for (unsigned int c = a; c <= b; c++)
			cpumask_set_cpu(c, &m);
		if (*p == ',')
			p++;
	}
	return m;
}

// --- Isolation options ---

struct hk_saved {
	struct housekeeping rec;
	bool overridden;
	void save()
	{
		rec = housekeeping;
		overridden = housekeeping_overridden;
		housekeeping = {};
		housekeeping_overridden = false;
	}
	void restore()
	{
		housekeeping = rec;
		housekeeping_overridden = overridden;
	}
};

struct hk_row {
	const char *option; // "isolcpus" or "nohz_full"
	const char *value;
	int ret;
	unsigned long flags;   // the record's flags afterwards
	const char *message;   // a line the option prints, or none
};

const hk_row hk_rows[] = {
	{ "isolcpus", "2-3", 1, HK_FLAG_DOMAIN, nullptr },
	{ "isolcpus", "domain,managed_irq,2-3", 1, HK_FLAG_DOMAIN | HK_FLAG_MANAGED_IRQ, nullptr },
	{ "isolcpus", "foo_bar,2-3", 1, HK_FLAG_DOMAIN, "isolcpus: Skipped unknown flag foo_bar" },
	{ "isolcpus", "fo1,2-3", 0, 0, "isolcpus: Invalid flag fo1" },
	{ "isolcpus", "nohz,2-3", 0, 0, "Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL" },
	{ "isolcpus", "2-x", 0, 0, "Housekeeping: nohz_full= or isolcpus= incorrect CPU range" },
	{ "isolcpus", "3-2", 0, 0, "Housekeeping: nohz_full= or isolcpus= incorrect CPU range" },
	{ "isolcpus", "0-3", 1, HK_FLAG_DOMAIN,
	  "Housekeeping: must include one present CPU, using boot CPU:0" },
	{ "isolcpus", "", 0, 0, nullptr },
	{ "nohz_full", "1", 0, 0, "Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL" },
	{ "nohz_full", "bogus", 0, 0, "Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL" },
};

} // namespace

KTEST(sched_smp, isolation_options)
{
	static console_capture cap;
	hk_saved saved;
	cpu_ids ids;
	ids.widen();
	for (const hk_row &r : hk_rows) {
		saved.save();
		char buf[64];
		strscpy(buf, r.value, sizeof(buf));
		capture_start(&cap);
		int ret = !strcmp(r.option, "isolcpus") ? housekeeping_isolcpus_setup(buf)
							 : housekeeping_nohz_full_setup(buf);
		capture_stop();
		unsigned long flags = housekeeping.flags;
		saved.restore();
		KTEST_EXPECT_EQ(t, ret, r.ret);
		KTEST_EXPECT_EQ(t, flags, r.flags);
		if (r.message)
			KTEST_EXPECT_TRUE(t, capture_has(&cap, r.message));
		else
			KTEST_EXPECT_FALSE(t, capture_has(&cap, "Housekeeping:") ||
						      capture_has(&cap, "isolcpus:"));
		if (ret != r.ret || flags != r.flags)
			ktest_fail(t, __FILE__, __LINE__, "row %s=%s", r.option, r.value);
	}
	ids.restore();
}

// "2-3" isolates from domains only: the domain mask loses 2 and 3, the timer mask keeps all,
// and the queries agree; without any option every answer is "all processors".
KTEST(sched_smp, isolation_queries)
{
	hk_saved saved;
	cpu_ids ids;
	ids.widen();
	saved.save();

	KTEST_EXPECT_TRUE(t, cpumask_equal(housekeeping_cpumask(HK_TYPE_DOMAIN), cpu_possible_mask));
	KTEST_EXPECT_TRUE(t, housekeeping_test_cpu(2, HK_TYPE_DOMAIN));
	KTEST_EXPECT_FALSE(t, housekeeping_enabled(HK_TYPE_DOMAIN));

	char buf[] = "2-3";
	KTEST_EXPECT_EQ(t, housekeeping_isolcpus_setup(buf), 1);
	housekeeping_overridden = true;
	struct cpumask want;
	struct cpumask iso = mask_of("2-3");
	cpumask_andnot(&want, cpu_possible_mask, &iso);
	KTEST_EXPECT_TRUE(t, cpumask_equal(housekeeping_cpumask(HK_TYPE_DOMAIN), &want));
	KTEST_EXPECT_TRUE(t, cpumask_equal(housekeeping_cpumask(HK_TYPE_TIMER), cpu_possible_mask));
	KTEST_EXPECT_FALSE(t, housekeeping_test_cpu(2, HK_TYPE_DOMAIN));
	KTEST_EXPECT_TRUE(t, housekeeping_test_cpu(2, HK_TYPE_TIMER));
	KTEST_EXPECT_TRUE(t, housekeeping_test_cpu(0, HK_TYPE_DOMAIN));
	KTEST_EXPECT_EQ(t, housekeeping_any_cpu(HK_TYPE_DOMAIN), 0);

	// A second option for the same kind must name the same processors.
	char again[] = "domain,1-3";
	KTEST_EXPECT_EQ(t, housekeeping_isolcpus_setup(again), 0);
	char same[] = "managed_irq,2-3";
	KTEST_EXPECT_EQ(t, housekeeping_isolcpus_setup(same), 1);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&housekeeping.cpumasks[HK_TYPE_MANAGED_IRQ], &want));

	saved.restore();
	ids.restore();
}

// --- Domains ---

namespace {

// Hand-made domains: span, flags and groups (each group a list).
struct sd_fixture {
	struct sched_domain sd;
	struct sched_group g[4];
	struct sched_group_capacity gc[4];

	void make(const char *span, int flags, const char *g0, const char *g1 = nullptr)
	{
		const char *groups[2] = { g0, g1 };
		sd = {};
		sd.span = mask_of(span);
		sd.flags = flags;
		unsigned int n = 0;
		for (const char *gs : groups) {
			if (!gs)
				break;
			g[n] = {};
			gc[n] = {};
			g[n].cpumask = mask_of(gs);
			g[n].sgc = &gc[n];
			n++;
		}
		for (unsigned int i = 0; i < n; i++)
			g[i].next = &g[(i + 1) % n];
		sd.groups = &g[0];
	}
};

struct degen_row {
	const char *span;
	int flags;
	int ngroups; // 1: one group of the whole span; 2: split in two
	int degenerate;
};

const degen_row degen_rows[] = {
	{ "0", 0x1297, 1, 1 },			// one processor, whatever its flags
	{ "0-1", SD_WAKE_AFFINE, 1, 0 },	// wake-affine alone keeps it
	{ "0-1", SD_BALANCE_NEWIDLE, 1, 1 },	// a group flag means nothing with one group
	{ "0-1", SD_BALANCE_NEWIDLE, 2, 0 },
	{ "0-1", 0, 2, 1 },			// no flags at all
	{ "0-3", SD_SHARE_LLC | SD_PREFER_SIBLING, 2, 0 },
};

} // namespace

KTEST(sched_smp, degenerate_domains)
{
	cpu_ids ids;
	ids.widen();
	static sd_fixture f;
	for (const degen_row &r : degen_rows) {
		if (r.ngroups == 1)
			f.make(r.span, r.flags, r.span);
		else if (!strcmp(r.span, "0-1"))
			f.make(r.span, r.flags, "0", "1");
		else
			f.make(r.span, r.flags, "0-1", "2-3");
		KTEST_EXPECT_EQ(t, sd_degenerate(&f.sd), r.degenerate);
	}

	// A parent over the same span whose flags the child already has adds nothing; one
	// with a flag of its own, or a wider span, stays.
	static sd_fixture child, parent;
	child.make("0-1", 0x1297, "0", "1");
	parent.make("0-1", 0x1017, "0-1");
	KTEST_EXPECT_EQ(t, sd_parent_degenerate(&child.sd, &parent.sd), 1);
	parent.make("0-1", 0x1017 | SD_SERIALIZE, "0", "1");
	KTEST_EXPECT_EQ(t, sd_parent_degenerate(&child.sd, &parent.sd), 0);
	parent.make("0-3", 0x1017, "0-1", "2-3");
	KTEST_EXPECT_EQ(t, sd_parent_degenerate(&child.sd, &parent.sd), 0);
	ids.restore();
}

namespace {

// A made-up machine: two cores of two threads (or four single-thread cores) in one package.
bool fake_smt;
const struct cpumask *fake_smt_mask(int cpu)
{
	static struct cpumask pairs[2] = { mask_of("0-1"), mask_of("2-3") };
	return fake_smt ? &pairs[cpu / 2] : cpumask_of((unsigned int)cpu);
}
const struct cpumask *fake_pkg_mask(int)
{
	static struct cpumask all = mask_of("0-3");
	return &all;
}
// Levels that overlap partially: 0-1, 1-2, 1-2, 3.
const struct cpumask *fake_skewed_mask(int cpu)
{
	static struct cpumask m[4] = { mask_of("0-1"), mask_of("1-2"), mask_of("1-2"), mask_of("3") };
	return &m[cpu];
}
int fake_bad_flags(void) { return SD_WAKE_AFFINE | SD_SHARE_LLC; }
int fake_wake_flags(void) { return SD_BALANCE_WAKE; }

struct sched_domain_topology_level fake_topology[] = {
	{ fake_smt_mask, cpu_smt_flags, 0, 0, {}, "SMT" },
	{ fake_pkg_mask, nullptr, 0, 0, {}, "PKG" },
	{ nullptr, nullptr, 0, 0, {}, nullptr },
};

struct build_fixture {
	struct sched_domain *out[NR_CPUS];
	struct cpumask map;
	int build(const char *cpus, struct sched_domain_attr *attr,
		  struct sched_domain_topology_level *table = fake_topology)
	{
		memset(out, 0, sizeof(out));
		map = mask_of(cpus);
		mutex_lock(&sched_domains_mutex);
		int ret = build_sched_domains_detached(&map, attr, table, out);
		unsigned int c;
		if (!ret)
			for_each_cpu(c, &map)
				out[c] = sched_domain_collapse(out[c]);
		mutex_unlock(&sched_domains_mutex);
		return ret;
	}
	void release()
	{
		unsigned int c;
		for_each_cpu(c, &map)
			free_sched_domain_chain(out[c]);
		memset(out, 0, sizeof(out));
	}
	int depth(int cpu)
	{
		int n = 0;
		for (struct sched_domain *sd = out[cpu]; sd; sd = sd->parent)
			n++;
		return n;
	}
};

} // namespace

// Two threads per core: SMT spans the pair, PKG all four with the pairs as groups; the
// verbose print says so. Single-thread cores: SMT is degenerate, PKG is the bottom and its
// groups carry no child flags.
KTEST(sched_smp, build_levels)
{
	static build_fixture b;
	static console_capture cap;
	cpu_ids ids;
	ids.widen();

	fake_smt = true;
	KTEST_ASSERT_EQ(t, b.build("0-3", nullptr), 0);
	KTEST_EXPECT_EQ(t, b.depth(0), 2);
	struct sched_domain *smt = b.out[2], *pkg = smt->parent;
	KTEST_EXPECT_STREQ(t, smt->name, "SMT");
	KTEST_EXPECT_TRUE(t, cpumask_equal(&smt->span, fake_smt_mask(2)));
	KTEST_EXPECT_EQ(t, smt->flags, 0x1297);
	KTEST_EXPECT_EQ(t, smt->imbalance_pct, 110u);
	KTEST_EXPECT_TRUE(t, smt->shared != nullptr);
	KTEST_EXPECT_EQ(t, pkg->flags, 0x1017);
	KTEST_EXPECT_EQ(t, pkg->cache_nice_tries, 1u);
	KTEST_EXPECT_EQ(t, pkg->span_weight, 4u);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&pkg->groups->cpumask, fake_smt_mask(2)));
	KTEST_EXPECT_EQ(t, pkg->groups->flags, 0x1297);
	KTEST_EXPECT_EQ(t, pkg->groups->sgc->capacity, 2048ul);
	KTEST_EXPECT_EQ(t, pkg->groups->next->next, pkg->groups);

	bool verbose = sched_debug_verbose;
	int loglevel = console_loglevel;
	sched_debug_verbose = true;
	console_loglevel = 8;
	capture_start(&cap);
	sched_domain_debug(b.out[0], 0);
	capture_stop();
	console_loglevel = loglevel;
	sched_debug_verbose = verbose;
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "CPU0 attaching sched-domain(s):"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "domain-0: span=0-1 level=SMT"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "domain-1: span=0-3 level=PKG"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "groups: 0:{ span=0-1 cap=2048 }, 2:{ span=2-3 cap=2048 }"));
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "ERROR"));
	b.release();

	fake_smt = false;
	KTEST_ASSERT_EQ(t, b.build("0-3", nullptr), 0);
	KTEST_EXPECT_EQ(t, b.depth(1), 1);
	KTEST_EXPECT_STREQ(t, b.out[1]->name, "PKG");
	KTEST_EXPECT_TRUE(t, b.out[1]->child == nullptr);
	KTEST_EXPECT_EQ(t, b.out[1]->groups->flags, 0);
	KTEST_EXPECT_EQ(t, b.out[1]->groups->group_weight, 1u);
	b.release();

	// Half the machine (the other half isolated): the climb stops at the map.
	fake_smt = true;
	KTEST_ASSERT_EQ(t, b.build("0-1", nullptr), 0);
	KTEST_EXPECT_EQ(t, b.depth(0), 1);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&b.out[0]->span, fake_smt_mask(0)));
	b.release();
	ids.restore();
}

// relax_domain_level: 0 takes newly idle balancing from every level, 1 from level 1 up.
KTEST(sched_smp, relax_domain_level)
{
	static build_fixture b;
	cpu_ids ids;
	ids.widen();
	fake_smt = true;
	const struct { int relax; int smt_newidle; int pkg_newidle; } rows[] = {
		{ -1, 1, 1 }, { 0, 0, 0 }, { 1, 1, 0 }, { 2, 1, 1 },
	};
	for (const auto &r : rows) {
		struct sched_domain_attr attr = { r.relax };
		KTEST_ASSERT_EQ(t, b.build("0-3", &attr), 0);
		struct sched_domain *smt = b.out[0], *pkg = smt->parent;
		KTEST_EXPECT_EQ(t, !!(smt->flags & SD_BALANCE_NEWIDLE), !!r.smt_newidle);
		KTEST_EXPECT_EQ(t, !!(pkg->flags & SD_BALANCE_NEWIDLE), !!r.pkg_newidle);
		KTEST_EXPECT_EQ(t, (smt->flags | pkg->flags) & SD_BALANCE_WAKE, 0);
		b.release();
	}
	ids.restore();
}

// Levels must be equal or disjoint between processors; a level that declares overlap is
// exempt. A build over a partially overlapping level fails. Topology flag functions may
// contribute only the topology flags: others are dropped with a warning.
KTEST(sched_smp, topology_checks)
{
	static build_fixture b;
	static console_capture cap;
	cpu_ids ids;
	ids.widen();
	struct cpumask all = mask_of("0-3");
	struct sched_domain_topology_level skewed = { fake_skewed_mask, nullptr, 0, 0, {}, "X" };
	KTEST_EXPECT_FALSE(t, topology_span_sane(&skewed, &all, 0));
	KTEST_EXPECT_TRUE(t, topology_span_sane(&skewed, &all, 1));
	KTEST_EXPECT_TRUE(t, topology_span_sane(&skewed, &all, 3));
	skewed.flags = SDTL_OVERLAP;
	KTEST_EXPECT_TRUE(t, topology_span_sane(&skewed, &all, 0));
	fake_smt = true;
	struct sched_domain_topology_level smt = { fake_smt_mask, cpu_smt_flags, 0, 0, {}, "SMT" };
	KTEST_EXPECT_TRUE(t, topology_span_sane(&smt, &all, 0));

	struct sched_domain_topology_level bad[] = {
		{ fake_skewed_mask, nullptr, 0, 0, {}, "X" },
		{ nullptr, nullptr, 0, 0, {}, nullptr },
	};
	KTEST_EXPECT_EQ(t, b.build("0-3", nullptr, bad), -ENOMEM);

	struct sched_domain_topology_level flagged[] = {
		{ fake_smt_mask, fake_bad_flags, 0, 0, {}, "SMT" },
		{ fake_pkg_mask, fake_wake_flags, 0, 0, {}, "PKG" },
		{ nullptr, nullptr, 0, 0, {}, nullptr },
	};
	capture_start(&cap);
	int ret = b.build("0-3", nullptr, flagged);
	capture_stop();
	KTEST_ASSERT_EQ(t, ret, 0);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "wrong sd_flags in topology description"));
	KTEST_EXPECT_EQ(t, b.out[0]->flags, 0x1017 | SD_SHARE_LLC);
	KTEST_EXPECT_EQ(t, b.out[0]->parent->flags & SD_BALANCE_WAKE, 0);
	b.release();
	ids.restore();
}

// --- Balancing decisions ---

namespace {

struct imb_row {
	const char *what;
	int sd_flags;
	enum cpu_idle_type idle;
	unsigned int prefer_sibling;
	unsigned int busiest_cores, local_cores;
	struct sg_lb_stats busiest, local;
	unsigned long total_load, total_capacity;
	enum migration_type type;
	long imbalance;
};

constexpr struct sg_lb_stats stats(enum group_type type, unsigned int nr, unsigned int idle,
			 unsigned int weight, unsigned long load = 0, unsigned long cap = 2048,
			 unsigned long util = 0, unsigned long avg = 0, unsigned long misfit = 0)
{
	struct sg_lb_stats s = {};
	s.group_type = type;
	s.sum_nr_running = s.sum_h_nr_running = nr;
	s.idle_cpus = idle;
	s.group_weight = weight;
	s.group_load = load;
	s.group_capacity = cap;
	s.group_util = util;
	s.avg_load = avg;
	s.group_misfit_task_load = misfit;
	return s;
}

constexpr imb_row imb_rows[] = {
	{ "misfit", 0, CPU_IDLE, 0, 1, 1, stats(group_misfit_task, 1, 0, 1, 0, 1024, 0, 0, 700),
	  stats(group_has_spare, 0, 1, 1), 0, 0, migrate_load, 700 },
	{ "misfit asym", SD_ASYM_CPUCAPACITY, CPU_IDLE, 0, 1, 1,
	  stats(group_misfit_task, 1, 0, 1, 0, 1024, 0, 0, 700), stats(group_has_spare, 0, 1, 1), 0,
	  0, migrate_misfit, 1 },
	{ "asym packing", 0, CPU_IDLE, 0, 1, 1, stats(group_asym_packing, 3, 0, 2),
	  stats(group_has_spare, 0, 2, 2), 0, 0, migrate_task, 3 },
	{ "imbalanced", 0, CPU_IDLE, 0, 1, 1, stats(group_imbalanced, 5, 0, 2),
	  stats(group_has_spare, 0, 2, 2), 0, 0, migrate_task, 1 },
	{ "spare util", 0, __CPU_NOT_IDLE, 0, 2, 2, stats(group_overloaded, 6, 0, 2),
	  stats(group_has_spare, 1, 1, 2, 0, 2048, 500), 0, 0, migrate_util, 1548 },
	{ "spare util full", 0, CPU_IDLE, 0, 2, 2, stats(group_overloaded, 6, 0, 2),
	  stats(group_has_spare, 1, 1, 2, 0, 2048, 2100), 0, 0, migrate_task, 1 },
	{ "sibling equal cores", SD_SHARE_LLC, CPU_IDLE, 1, 2, 2, stats(group_fully_busy, 4, 0, 2),
	  stats(group_has_spare, 0, 2, 2), 0, 0, migrate_task, 2 },
	{ "sibling other cores", SD_SHARE_LLC, CPU_IDLE, 1, 2, 1, stats(group_fully_busy, 3, 0, 2),
	  stats(group_has_spare, 0, 1, 1), 0, 0, migrate_task, 1 },
	{ "sibling not idle", SD_SHARE_LLC, __CPU_NOT_IDLE, 1, 2, 2,
	  stats(group_fully_busy, 4, 0, 2), stats(group_has_spare, 0, 2, 2), 0, 0, migrate_task, 0 },
	{ "idle processors", SD_SHARE_LLC, CPU_IDLE, 0, 4, 4, stats(group_has_spare, 3, 1, 4),
	  stats(group_has_spare, 0, 3, 4), 0, 0, migrate_task, 1 },
	{ "fewer idle locally", SD_SHARE_LLC, CPU_IDLE, 0, 4, 4, stats(group_has_spare, 1, 3, 4),
	  stats(group_has_spare, 2, 1, 4), 0, 0, migrate_task, 0 },
	{ "load", 0, __CPU_NOT_IDLE, 0, 2, 2, stats(group_overloaded, 6, 0, 2, 3072, 2048, 0, 1536),
	  stats(group_fully_busy, 2, 0, 2, 1024, 2048), 4096, 4096, migrate_load, 1024 },
	{ "local not lighter", 0, __CPU_NOT_IDLE, 0, 2, 2,
	  stats(group_overloaded, 6, 0, 2, 1024, 2048, 0, 400),
	  stats(group_fully_busy, 2, 0, 2, 1024, 2048), 2048, 4096, migrate_load, 0 },
};

} // namespace

KTEST(sched_smp, imbalance)
{
	static sd_fixture f, lg, bg;
	for (const imb_row &r : imb_rows) {
		f.make("0-3", r.sd_flags, "0-1", "2-3");
		struct sd_lb_stats sds = {};
		lg.make("0-1", 0, "0-1");
		bg.make("2-3", 0, "2-3");
		lg.g[0].cores = r.local_cores;
		bg.g[0].cores = r.busiest_cores;
		sds.local = &lg.g[0];
		sds.busiest = &bg.g[0];
		sds.busiest_stat = r.busiest;
		sds.local_stat = r.local;
		sds.total_load = r.total_load;
		sds.total_capacity = r.total_capacity;
		sds.prefer_sibling = r.prefer_sibling;
		struct lb_env env = {};
		env.sd = &f.sd;
		env.idle = r.idle;
		env.migration_type = (enum migration_type)-1;
		calculate_imbalance(&env, &sds);
		if (env.imbalance)
			KTEST_EXPECT_EQ(t, (int)env.migration_type, (int)r.type);
		KTEST_EXPECT_EQ(t, env.imbalance, r.imbalance);
		if (env.imbalance != r.imbalance)
			ktest_fail(t, __FILE__, __LINE__, "row %s", r.what);
	}
}

namespace {

// A source queue of hand-made fair tasks; a detach takes a task off the list and the count.
struct queue_fixture {
	struct rq *src, *dst;
	struct task_struct *tasks[40];
	unsigned int n;
	struct sched_domain sd;
	struct cpumask cpus, grp;
	struct lb_env env;

	static void detach(struct task_struct *p, struct lb_env *env)
	{
		list_del_init(&p->se.group_node);
		env->src_rq->nr_running--;
	}

	bool setup(unsigned int ntasks)
	{
		src = (struct rq *)kzalloc(sizeof(*src), GFP_KERNEL);
		dst = (struct rq *)kzalloc(sizeof(*dst), GFP_KERNEL);
		if (!src || !dst)
			return false;
		INIT_LIST_HEAD(&src->cfs_tasks);
		src->clock_task = 10000000;
		src->clock_update_flags = RQCF_UPDATED;
		n = ntasks;
		for (unsigned int i = 0; i < n; i++) {
			struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
			if (!p)
				return false;
			tasks[i] = p;
			p->sched_class = &fair_sched_class;
			p->policy = SCHED_NORMAL;
			cpumask_setall(&p->cpus_mask);
			p->cpus_ptr = &p->cpus_mask;
			p->se.cfs_rq = &src->cfs;
			p->se.avg.load_avg = 100;
			list_add(&p->se.group_node, &src->cfs_tasks);
		}
		src->nr_running = n;
		sd = {};
		sd.cache_nice_tries = 1;
		cpus = mask_of("0-3");
		grp = mask_of("0");
		env = {};
		env.sd = &sd;
		env.src_rq = src;
		env.dst_rq = dst;
		env.dst_cpu = 0;
		env.src_cpu = 1;
		env.dst_grpmask = &grp;
		env.cpus = &cpus;
		env.idle = __CPU_NOT_IDLE;
		env.loop_break = SCHED_NR_MIGRATE_BREAK;
		env.loop_max = n;
		env.migration_type = migrate_task;
		env.flags = LBF_ALL_PINNED;
		INIT_LIST_HEAD(&env.tasks);
		detach_task_hook = detach;
		return true;
	}
	void teardown()
	{
		detach_task_hook = nullptr;
		for (unsigned int i = 0; i < n; i++)
			kfree(tasks[i]);
		kfree(src);
		kfree(dst);
	}
	unsigned int on_list(struct list_head *head)
	{
		unsigned int k = 0;
		struct list_head *pos;
		list_for_each(pos, head)
			k++;
		return k;
	}
};

} // namespace

KTEST(sched_smp, task_selection)
{
	static queue_fixture q;

	// One task on the source: nothing, and all-pinned is cleared.
	KTEST_ASSERT_TRUE(t, q.setup(1));
	q.env.imbalance = 1;
	KTEST_EXPECT_EQ(t, detach_tasks(&q.env), 0);
	KTEST_EXPECT_EQ(t, q.env.flags & LBF_ALL_PINNED, 0u);
	q.teardown();

	// Imbalance 3 in tasks, four movable tasks: three leave, the least recently run first.
	KTEST_ASSERT_TRUE(t, q.setup(4));
	q.env.imbalance = 3;
	KTEST_EXPECT_EQ(t, detach_tasks(&q.env), 3);
	KTEST_EXPECT_EQ(t, q.on_list(&q.env.tasks), 3u);
	KTEST_EXPECT_EQ(t, q.src->nr_running, 1u);
	KTEST_EXPECT_TRUE(t, list_first_entry(&q.src->cfs_tasks, struct task_struct,
					       se.group_node) == q.tasks[3]);
	KTEST_EXPECT_EQ(t, q.sd.lb_gained[__CPU_NOT_IDLE], 3u);
	q.teardown();

	// Tasks allowed only outside the destination's group: some-pinned, no new destination.
	KTEST_ASSERT_TRUE(t, q.setup(2));
	for (unsigned int i = 0; i < 2; i++)
		q.tasks[i]->cpus_mask = mask_of("2-3");
	q.env.imbalance = 2;
	KTEST_EXPECT_EQ(t, detach_tasks(&q.env), 0);
	KTEST_EXPECT_TRUE(t, q.env.flags & LBF_SOME_PINNED);
	KTEST_EXPECT_TRUE(t, q.env.flags & LBF_ALL_PINNED);
	KTEST_EXPECT_FALSE(t, q.env.flags & LBF_DST_PINNED);
	q.teardown();

	// A task that ran 0.3 ms ago is cache hot: it stays until more than cache_nice_tries
	// passes have failed, then moves and counts as a hot move.
	for (unsigned int failed = 0; failed <= 2; failed++) {
		KTEST_ASSERT_TRUE(t, q.setup(2));
		for (unsigned int i = 0; i < 2; i++)
			q.tasks[i]->se.exec_start = q.src->clock_task - 300000;
		q.sd.nr_balance_failed = failed;
		q.env.imbalance = 1;
		int moved = detach_tasks(&q.env);
		KTEST_EXPECT_EQ(t, moved, failed > q.sd.cache_nice_tries ? 1 : 0);
		KTEST_EXPECT_EQ(t, q.sd.lb_hot_gained[__CPU_NOT_IDLE], (unsigned int)moved);
		q.teardown();
	}

	// The loop takes a break after 32 tasks even with imbalance left.
	KTEST_ASSERT_TRUE(t, q.setup(40));
	for (unsigned int i = 0; i < 40; i++)
		q.tasks[i]->cpus_mask = mask_of("2-3");
	q.env.imbalance = 100;
	KTEST_EXPECT_EQ(t, detach_tasks(&q.env), 0);
	KTEST_EXPECT_TRUE(t, q.env.flags & LBF_NEED_BREAK);
	KTEST_EXPECT_EQ(t, q.env.loop, 33u);
	KTEST_EXPECT_EQ(t, q.env.loop_break, 64u);
	q.teardown();

	// A load imbalance takes tasks while their load fits it.
	KTEST_ASSERT_TRUE(t, q.setup(4));
	q.src->cfs.avg.load_avg = 400; // each task's share: 100 * 400 / 401 = 99
	q.env.migration_type = migrate_load;
	q.env.imbalance = 250;
	KTEST_EXPECT_EQ(t, detach_tasks(&q.env), 2);
	KTEST_EXPECT_EQ(t, q.env.imbalance, 52);
	q.teardown();
}

// After balanced passes the interval doubles: up to max_interval, or to 512 when every task
// was pinned elsewhere.
KTEST(sched_smp, balance_backoff)
{
	struct sched_domain sd = {};
	sd.max_interval = 8;
	sd.balance_interval = 4;
	sd_balance_backoff(&sd, false);
	KTEST_EXPECT_EQ(t, sd.balance_interval, 8u);
	sd_balance_backoff(&sd, false);
	KTEST_EXPECT_EQ(t, sd.balance_interval, 8u);
	for (int i = 0; i < 10; i++)
		sd_balance_backoff(&sd, true);
	KTEST_EXPECT_EQ(t, sd.balance_interval, 512u);
}

// Newly idle balancing's success ratio: which draws try a domain, the weight of a success,
// and the window that closes at 1024 calls with both counters halved.
KTEST(sched_smp, newidle_ratio)
{
	const struct { unsigned int ratio, draw; bool tried; unsigned int weight; } rows[] = {
		{ 0, 0, true, 1024 }, { 0, 1, true, 1024 }, { 0, 2, false, 0 },
		{ 99, 100, true, 10 }, { 99, 101, false, 0 },
		{ 1023, 1023, true, 1 }, { 1023, 0, true, 1 },
	};
	for (const auto &r : rows) {
		struct sched_domain sd = {};
		sd.newidle_ratio = r.ratio;
		unsigned int w = 0;
		KTEST_EXPECT_EQ(t, newidle_draw(&sd, r.draw, &w), r.tried);
		KTEST_EXPECT_EQ(t, w, r.weight);
		KTEST_EXPECT_EQ(t, sd.newidle_call, r.tried ? 0u : 1u);
	}

	struct sched_domain sd = {};
	sd.newidle_call = 1022;
	sd.newidle_success = 700;
	sd.newidle_ratio = 512;
	update_newidle_stats(&sd, 10);
	KTEST_EXPECT_EQ(t, sd.newidle_call, 1023u);
	KTEST_EXPECT_EQ(t, sd.newidle_ratio, 512u);
	update_newidle_stats(&sd, 0);
	KTEST_EXPECT_EQ(t, sd.newidle_ratio, 710u);
	KTEST_EXPECT_EQ(t, sd.newidle_call, 512u);
	KTEST_EXPECT_EQ(t, sd.newidle_success, 355u);
}

// The effective utilisation: interrupt time scales the rest down.
KTEST(sched_smp, effective_util)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rq *rq = this_rq();
	int cpu = smp_processor_id();
	struct sched_avg irq = rq->avg_irq, rt = rq->avg_rt, dl = rq->avg_dl;
	unsigned int rt_nr = rq->rt.rt_nr_running;
	rq->avg_rt.util_avg = 0;
	rq->avg_dl.util_avg = 0;
	rq->rt.rt_nr_running = 0;

	const struct { unsigned long irq, cfs, want, min; } rows[] = {
		{ 200, 400, 521, 200 }, // 200 + 400 * 824 / 1024
		{ 0, 300, 300, 0 },
		{ 200, 1024, 1024, 200 },
		{ 1024, 10, 1024, 1024 },
	};
	unsigned long got[4], mins[4], maxs[4];
	for (int i = 0; i < 4; i++) {
		rq->avg_irq.util_avg = rows[i].irq;
		got[i] = effective_cpu_util(cpu, rows[i].cfs, &mins[i], &maxs[i]);
	}
	rq->avg_irq = irq;
	rq->avg_rt = rt;
	rq->avg_dl = dl;
	rq->rt.rt_nr_running = rt_nr;
	local_irq_restore(flags);
	for (int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, got[i], rows[i].want);
		KTEST_EXPECT_EQ(t, mins[i], rows[i].min);
		KTEST_EXPECT_EQ(t, maxs[i], 1024ul);
	}
}

// --- Affinity and placement ---


extern "C" {
long __do_sys_sched_setaffinity(int pid, unsigned int len, const unsigned long *user_mask_ptr);
long __do_sys_sched_getaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr);
}

namespace {

// A fair task no run queue holds, on this processor.
struct task_struct *idle_task_record()
{
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return nullptr;
	raw_spin_lock_init(&p->pi_lock);
	p->policy = SCHED_NORMAL;
	p->sched_class = &fair_sched_class;
	p->cpus_ptr = &p->cpus_mask;
	cpumask_set_cpu((unsigned int)smp_processor_id(), &p->cpus_mask);
	p->nr_cpus_allowed = 1;
	p->__state = TASK_INTERRUPTIBLE;
	__set_task_cpu(p, (unsigned int)smp_processor_id());
	INIT_LIST_HEAD(&p->se.group_node);
	return p;
}

// A possible processor that is not online, or -1.
int offline_cpu()
{
	unsigned int c;
	for_each_cpu(c, cpu_possible_mask)
		if (!cpu_online(c))
			return (int)c;
	return -1;
}

} // namespace

// Mask changes of a sleeping task: accepted masks take effect at once, an empty mask or one
// of processors that cannot run it is refused and leaves the mask as it was.
KTEST(sched_smp, affinity_masks)
{
	struct task_struct *p = idle_task_record();
	KTEST_ASSERT_TRUE(t, p != nullptr);
	unsigned int me = (unsigned int)smp_processor_id();
	int off = offline_cpu();
	struct cpumask both = *cpumask_of(me);
	if (off >= 0)
		cpumask_set_cpu((unsigned int)off, &both);
	struct cpumask none = {}, outside = {};
	cpumask_set_cpu(NR_CPUS - 1, &outside);

	struct {
		const struct cpumask *mask;
		int ret;
		bool kthread;
	} rows[] = {
		{ &none, -EINVAL, false },
		{ &none, -EINVAL, true },
		{ &outside, -EINVAL, false },
		{ &outside, -EINVAL, true },
		{ cpumask_of(me), 0, false },
		{ &both, 0, false },
		{ &both, 0, false }, // the same mask again
		{ cpu_possible_mask, 0, true },
	};
	for (auto &r : rows) {
		struct cpumask before = p->cpus_mask;
		p->flags = r.kthread ? PF_KTHREAD : 0;
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, r.mask), r.ret);
		const struct cpumask *want = r.ret ? &before : r.mask;
		KTEST_EXPECT_TRUE(t, cpumask_equal(&p->cpus_mask, want));
		KTEST_EXPECT_EQ(t, p->nr_cpus_allowed, (int)cpumask_weight(&p->cpus_mask));
		KTEST_EXPECT_EQ(t, task_cpu(p), me);
	}
	if (off >= 0) {
		struct cpumask only = *cpumask_of((unsigned int)off);
		struct cpumask before = p->cpus_mask;
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &only), -EINVAL);
		KTEST_EXPECT_TRUE(t, cpumask_equal(&p->cpus_mask, &before));
	}

	// A fixed-affinity task refuses checked changes and cpuset moves.
	p->flags = PF_NO_SETAFFINITY;
	struct affinity_context ac = { cpumask_of(me), nullptr, 0x01 };
	KTEST_EXPECT_EQ(t, __set_cpus_allowed_ptr(p, &ac), -EINVAL);
	KTEST_EXPECT_EQ(t, task_can_attach(p), -EINVAL);
	p->flags = 0;
	KTEST_EXPECT_EQ(t, task_can_attach(p), 0);
	kfree(p);
}

// Where a task may run: in its mask, and there on an active processor for a user task, an
// online one for kernel threads and pinned tasks. A task whose processors all went away
// falls back to every possible one; a user task's fall-back is reported.
KTEST(sched_smp, placement_rules)
{
	static console_capture cap;
	struct task_struct *p = idle_task_record();
	KTEST_ASSERT_TRUE(t, p != nullptr);
	int me = smp_processor_id(), off = offline_cpu();

	KTEST_EXPECT_TRUE(t, is_cpu_allowed(p, me));
	if (off >= 0) {
		cpumask_set_cpu((unsigned int)off, &p->cpus_mask);
		const unsigned int kinds[] = { 0u, PF_KTHREAD };
		for (unsigned int flags : kinds) {
			p->flags = flags;
			KTEST_EXPECT_FALSE(t, is_cpu_allowed(p, off));
		}
		p->migration_disabled = 1;
		KTEST_EXPECT_FALSE(t, is_cpu_allowed(p, off));
		p->migration_disabled = 0;

		const bool users[] = { false, true };
		for (bool user : users) {
			p->flags = user ? 0 : PF_KTHREAD;
			p->mm = user ? &init_mm : nullptr;
			cpumask_copy(&p->cpus_mask, cpumask_of((unsigned int)off));
			unsigned long flags;
			capture_start(&cap);
			raw_spin_lock_irqsave(&p->pi_lock, flags);
			int cpu = select_fallback_rq(off, p);
			raw_spin_unlock_irqrestore(&p->pi_lock, flags);
			capture_stop();
			KTEST_EXPECT_EQ(t, cpu, me);
			KTEST_EXPECT_TRUE(t, cpumask_equal(&p->cpus_mask, cpu_possible_mask));
			char line[64];
			snprintf(line, sizeof(line), "no longer affine to cpu%d", off);
			KTEST_EXPECT_EQ(t, capture_has(&cap, line), user);
		}
		p->mm = nullptr;
	}
	cpumask_copy(&p->cpus_mask, cpumask_of((unsigned int)me));
	p->nr_cpus_allowed = 1;
	p->flags = 0;
	int wf = WF_TTWU;
	KTEST_EXPECT_EQ(t, select_task_rq(p, me, &wf), me);
	KTEST_EXPECT_EQ(t, wf, WF_TTWU); // one allowed processor: the class is not asked
	kfree(p);

	// Without a cache-sharing domain a processor is its own cache domain.
	bool llc = false;
	struct sched_domain *sd;
	rcu_read_lock();
	for_each_domain(me, sd)
		llc |= (sd->flags & SD_SHARE_LLC) != 0;
	rcu_read_unlock();
	if (!llc) {
		KTEST_EXPECT_EQ(t, per_cpu(sd_llc_size, (unsigned int)me), 1);
		KTEST_EXPECT_EQ(t, per_cpu(sd_llc_id, (unsigned int)me), me);
	}
}

// migrate_disable nests; only the outermost level pins. The current task, pinned, may not
// be given a mask without its processor.
KTEST(sched_smp, migrate_disable_nesting)
{
	struct task_struct *cur = get_current();
	struct cpumask saved = cur->cpus_mask;
	unsigned int pinned = this_rq()->nr_pinned;

	migrate_disable();
	migrate_disable();
	KTEST_EXPECT_EQ(t, cur->migration_disabled, 2);
	KTEST_EXPECT_EQ(t, this_rq()->nr_pinned, pinned + 1);
	int off = offline_cpu();
	if (off >= 0)
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(cur, cpumask_of((unsigned int)off)), -EBUSY);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&cur->cpus_mask, &saved));
	migrate_enable();
	KTEST_EXPECT_EQ(t, cur->migration_disabled, 1);
	migrate_enable();
	KTEST_EXPECT_EQ(t, cur->migration_disabled, 0);
	KTEST_EXPECT_EQ(t, this_rq()->nr_pinned, pinned);
}

// The affinity system calls on the calling task: what is set, what is read back (active
// processors only) and what is refused.
KTEST(sched_smp, affinity_system_calls)
{
	struct task_struct *cur = get_current();
	struct cpumask saved = cur->cpus_mask;
	unsigned int me = (unsigned int)smp_processor_id();
	int off = offline_cpu();
	unsigned long mine = 1UL << me, with_off = mine | (off >= 0 ? 1UL << off : 0);
	unsigned long active = cpumask_bits(cpu_active_mask)[0];

	const struct { unsigned long set; long ret; unsigned long get; } rows[] = {
		{ mine, 0, mine },
		{ with_off, 0, mine },
		{ 0, -EINVAL, mine },
		{ off >= 0 ? 1UL << off : 0, -EINVAL, mine },
		{ ~0UL, 0, active },
	};
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	unsigned long *in = (unsigned long *)up.kaddr(0), *out = (unsigned long *)up.kaddr(64);
	for (const auto &r : rows) {
		in[0] = r.set;
		in[1] = 0;
		out[0] = out[1] = ~0UL;
		KTEST_EXPECT_EQ(t, __do_sys_sched_setaffinity(0, 16, (unsigned long *)up.uaddr(0)), r.ret);
		KTEST_EXPECT_EQ(t, __do_sys_sched_getaffinity(0, 16, (unsigned long *)up.uaddr(64)), 16);
		KTEST_EXPECT_EQ(t, out[0], r.get);
		KTEST_EXPECT_EQ(t, out[1], 0ul);
	}
	up.destroy();
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(cur, &saved), 0);
}

// Wake placement decisions: the flip rule, the idle rule of wake_affine, the current-CPU
// flag, and an idle scan with no budget.
KTEST(sched_smp, wake_placement)
{
	const struct { unsigned int waker, wakee, factor; int wide; } flips[] = {
		{ 1, 1, 4, 0 },	  // two tasks waking each other
		{ 40, 3, 4, 0 },  // the wakee's flips stay below the cache size
		{ 40, 4, 4, 1 },  // a dispatcher: master >= slave * factor
		{ 15, 4, 4, 0 },
		{ 4, 40, 4, 1 },  // either side may be the master
	};
	for (const auto &r : flips)
		KTEST_EXPECT_EQ(t, wake_wide_flips(r.waker, r.wakee, r.factor), r.wide);

	const int NONE = (int)nr_cpu_ids;
	const struct { struct wake_affine_facts f; int want; } idle_rows[] = {
		{ { true, true, true, false, 0 }, 1 },	   // both idle and sharing: prev
		{ { true, false, true, false, 0 }, 0 },	   // only this idle: this
		{ { true, true, false, false, 0 }, 1 },	   // no shared cache: prev when idle
		{ { false, false, true, true, 1 }, 0 },	   // sync waker alone on its processor
		{ { false, false, true, true, 2 }, NONE }, // sync but busy: no decision
		{ { false, false, false, false, 0 }, NONE },
	};
	for (const auto &r : idle_rows)
		KTEST_EXPECT_EQ(t, wake_affine_idle(&r.f, 0, 1), r.want);

	struct task_struct *p = idle_task_record();
	KTEST_ASSERT_TRUE(t, p != nullptr);
	int me = smp_processor_id();
	int other = (int)cpumask_any_but(cpu_possible_mask, (unsigned int)me);
	if (other < (int)nr_cpu_ids) {
		cpumask_set_cpu((unsigned int)other, &p->cpus_mask);
		KTEST_EXPECT_EQ(t, select_task_rq_fair(p, other, WF_TTWU | WF_CURRENT_CPU), me);
	}

	// No scan budget: the idle search gives up at once and the wake stays on target.
	static struct sched_domain_shared share;
	static struct sched_domain sd;
	sd = {};
	sd.span = *cpumask_of((unsigned int)me);
	share = {};
	share.nr_idle_scan = 0;
	unsigned long flags;
	local_irq_save(flags);
	struct sched_domain_shared *saved = per_cpu(sd_llc_shared, (unsigned int)me);
	per_cpu(sd_llc_shared, (unsigned int)me) = &share;
	int got = select_idle_cpu(p, &sd, false, me);
	per_cpu(sd_llc_shared, (unsigned int)me) = saved;
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, got, -1);
	kfree(p);
}

// --- Balancing triggers ---


// Newly idle balancing leaves at once with queued wake-ups pending (idle_stamp untouched);
// without a domain it only stamps the idle start and pulls the next balance in.
KTEST(sched_smp, newidle_without_work)
{
	struct rq *rq = (struct rq *)kzalloc(sizeof(*rq), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, rq != nullptr);
	rq->cpu = smp_processor_id();
	rq->rd = &def_root_domain;
	rq->clock = 12345;
	rq->clock_update_flags = RQCF_UPDATED;
	rq->next_balance = jiffies + 100 * HZ;
	struct rq_flags rf = {};

	rq->ttwu_pending = 1;
	KTEST_EXPECT_EQ(t, sched_balance_newidle(rq, &rf), 0);
	KTEST_EXPECT_EQ(t, rq->idle_stamp, 0ull);
	rq->ttwu_pending = 0;
	KTEST_EXPECT_EQ(t, sched_balance_newidle(rq, &rf), 0);
	KTEST_EXPECT_EQ(t, rq->idle_stamp, 12345ull);
	KTEST_EXPECT_TRUE(t, time_before_eq(rq->next_balance, jiffies + HZ));
	kfree(rq);
}

// A kick adds its bits; only the first kick in flight sends the call.
KTEST(sched_smp, idle_balancer_kick_bits)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rq *rq = this_rq();
	int saved = atomic_read(&rq->nohz_flags);
	atomic_set(&rq->nohz_flags, 0);
	int me = smp_processor_id();
	bool first = nohz_kick_claim(me, NOHZ_BALANCE_KICK | NOHZ_STATS_KICK);
	bool again = nohz_kick_claim(me, NOHZ_BALANCE_KICK);
	bool more = nohz_kick_claim(me, NOHZ_NEXT_KICK);
	int now = atomic_read(&rq->nohz_flags);
	atomic_set(&rq->nohz_flags, 0);
	bool newidle_only = nohz_kick_claim(me, NOHZ_NEWILB_KICK);
	atomic_set(&rq->nohz_flags, saved);
	local_irq_restore(flags);
	KTEST_EXPECT_TRUE(t, first);
	KTEST_EXPECT_FALSE(t, again);
	KTEST_EXPECT_FALSE(t, more);
	KTEST_EXPECT_EQ(t, now, NOHZ_KICK_MASK);
	KTEST_EXPECT_TRUE(t, newidle_only);
}
