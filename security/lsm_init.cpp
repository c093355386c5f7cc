// Security-module start-up: which built-in modules are active and in which order, the layout
// of their parts of each object's blob, their initialisation, and the registration of their
// hooks in the dispatch table. Everything here runs once, on the boot processor; the steps
// work on a state record, so that any module table can be ordered and laid out the same way.
#define pr_fmt(fmt) "LSM: " fmt
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/lsm_hooks.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/stacktrace.h>

static_assert(sizeof(struct rcu_head) == LSM_INODE_RCU_RESERVE);

extern "C" {

extern struct lsm_info __start_lsm_info[], __end_lsm_info[];
extern struct lsm_info __start_early_lsm_info[], __end_early_lsm_info[];

const char lsm_builtin_order[] = "lockdown,yama,loadpin,safesetid,integrity,apparmor,seorvex,smack,tomoyo";

// The shared switches of modules that leave their enabling to the framework.
int lsm_enabled_true = 1;
int lsm_enabled_false = 0;

constinit struct lsm_blob_sizes blob_sizes __ro_after_init = {};
constinit const struct lsm_id *lsm_idlist[LSM_MAX_MODULES] __ro_after_init = {};
constinit u32 lsm_active_cnt __ro_after_init = 0;
char *lsm_names;
struct kmem_cache *lsm_file_cache;
struct kmem_cache *lsm_inode_cache;

} // extern "C"

// The image's own state: its module tables and the framework's results.
static constinit struct lsm_state lsm_boot_state __initdata = {
	.table = __start_lsm_info,
	.table_end = __end_lsm_info,
	.early = __start_early_lsm_info,
	.early_end = __end_early_lsm_info,
	.builtin_order = lsm_builtin_order,
	.blob_sizes = &blob_sizes,
	.idlist = lsm_idlist,
	.active_cnt = &lsm_active_cnt,
	.names = &lsm_names,
	.calls = &static_calls_table,
};

// The state whose module is being initialised: where security_add_hooks records.
static struct lsm_state *lsm_registering __initdata;

#define init_debug(st, ...)                                                              \
	do {                                                                             \
		if ((st)->debug)                                                         \
			pr_info(__VA_ARGS__);                                            \
	} while (0)

#define lsm_for_each(lsm, first, last) for (struct lsm_info *lsm = (first); lsm < (last); lsm++)

static bool __init exists_ordered_lsm(const struct lsm_state *st, const struct lsm_info *lsm)
{
	for (int i = 0; i < st->last_lsm; i++)
		if (st->ordered_lsms[i] == lsm)
			return true;
	return false;
}

static const char *enabled_word(const struct lsm_info *lsm)
{
	return lsm_is_enabled(lsm) ? "enabled" : "disabled";
}

// A module-owned switch holds the answer; a shared one is repointed.
static void __init set_enabled(struct lsm_info *lsm, bool enabled)
{
	if (!lsm->enabled || lsm->enabled == &lsm_enabled_true ||
	    lsm->enabled == &lsm_enabled_false)
		lsm->enabled = enabled ? &lsm_enabled_true : &lsm_enabled_false;
	else
		*lsm->enabled = enabled;
}

static void __init append_ordered_lsm(struct lsm_state *st, struct lsm_info *lsm,
				      const char *from)
{
	if (exists_ordered_lsm(st, lsm))
		return;
	if (WARN(st->last_lsm == LSM_MAX_MODULES, "%s: out of LSM static calls!?\n", from))
		return;
	if (!lsm->enabled)
		lsm->enabled = &lsm_enabled_true;
	st->ordered_lsms[st->last_lsm++] = lsm;
	init_debug(st, "%s ordered: %s (%s)\n", from, lsm->name, enabled_word(lsm));
}

static void __init ordered_lsm_parse(struct lsm_state *st, const char *order, const char *origin)
{
	lsm_for_each(lsm, st->table, st->table_end)
		if (lsm->order == LSM_ORDER_FIRST)
			append_ordered_lsm(st, lsm, "  first");

	if (st->chosen_major_lsm) {
		lsm_for_each(lsm, st->table, st->table_end) {
			if ((lsm->flags & LSM_FLAG_LEGACY_MAJOR) &&
			    strcmp(lsm->name, st->chosen_major_lsm) != 0) {
				set_enabled(lsm, false);
				init_debug(st, "security=%s disabled: %s (only one legacy major LSM)\n",
					   st->chosen_major_lsm, lsm->name);
			}
		}
	}

	// Without its copy no word could be processed and every mutable module would end up
	// disabled without a word: like the framework's other boot allocations, this is fatal.
	char *sep = kstrdup(order, GFP_KERNEL);
	if (!sep)
		panic("%s - Cannot get early memory.\n", "ordered_lsm_parse");
	char *next = sep;
	char *name;
	while ((name = strsep(&next, ",")) != nullptr) {
		bool found = false;
		lsm_for_each(lsm, st->table, st->table_end) {
			if (strcmp(lsm->name, name) == 0) {
				if (lsm->order == LSM_ORDER_MUTABLE)
					append_ordered_lsm(st, lsm, origin);
				found = true;
			}
		}
		if (!found)
			init_debug(st, "%s ignored: %s (not built into kernel)\n", origin, name);
	}

	if (st->chosen_major_lsm) {
		lsm_for_each(lsm, st->table, st->table_end) {
			if (!exists_ordered_lsm(st, lsm) && strcmp(lsm->name, st->chosen_major_lsm) == 0)
				append_ordered_lsm(st, lsm, "security=");
		}
	}

	lsm_for_each(lsm, st->table, st->table_end)
		if (lsm->order == LSM_ORDER_LAST)
			append_ordered_lsm(st, lsm, "   last");

	lsm_for_each(lsm, st->table, st->table_end) {
		if (exists_ordered_lsm(st, lsm))
			continue;
		set_enabled(lsm, false);
		init_debug(st, "%s skipped: %s (not in requested order)\n", origin, lsm->name);
	}
	kfree(sep);
}

// One kind: the module's part starts at the total so far rounded up to 8 bytes.
static void __init lsm_set_blob_size(int *need, int *lbs)
{
	if (*need <= 0)
		return;
	int offset = ALIGN(*lbs, 8);
	*lbs = offset + *need;
	*need = offset;
}

static void __init lsm_set_blob_sizes(struct lsm_blob_sizes *total, struct lsm_blob_sizes *needed)
{
	if (!needed)
		return;
	lsm_set_blob_size(&needed->lbs_cred, &total->lbs_cred);
	lsm_set_blob_size(&needed->lbs_file, &total->lbs_file);
	lsm_set_blob_size(&needed->lbs_ib, &total->lbs_ib);
	// The first bytes of every inode blob hold its deferred-free callback head.
	if (needed->lbs_inode > 0 && total->lbs_inode == 0)
		total->lbs_inode = LSM_INODE_RCU_RESERVE;
	lsm_set_blob_size(&needed->lbs_inode, &total->lbs_inode);
	lsm_set_blob_size(&needed->lbs_ipc, &total->lbs_ipc);
	lsm_set_blob_size(&needed->lbs_key, &total->lbs_key);
	lsm_set_blob_size(&needed->lbs_msg_msg, &total->lbs_msg_msg);
	lsm_set_blob_size(&needed->lbs_perf_event, &total->lbs_perf_event);
	lsm_set_blob_size(&needed->lbs_sock, &total->lbs_sock);
	lsm_set_blob_size(&needed->lbs_superblock, &total->lbs_superblock);
	lsm_set_blob_size(&needed->lbs_task, &total->lbs_task);
	lsm_set_blob_size(&needed->lbs_tun_dev, &total->lbs_tun_dev);
	lsm_set_blob_size(&needed->lbs_xattr_count, &total->lbs_xattr_count);
	lsm_set_blob_size(&needed->lbs_bdev, &total->lbs_bdev);
}

// An enabled module is allowed unless it is exclusive and another exclusive one was chosen.
static void __init prepare_lsm(struct lsm_state *st, struct lsm_info *lsm)
{
	bool enabled = lsm_is_enabled(lsm);

	if (enabled && (lsm->flags & LSM_FLAG_EXCLUSIVE) && st->exclusive) {
		init_debug(st, "exclusive disabled: %s\n", lsm->name);
		enabled = false;
	}
	set_enabled(lsm, enabled);
	if (!enabled)
		return;
	if ((lsm->flags & LSM_FLAG_EXCLUSIVE) && !st->exclusive) {
		init_debug(st, "exclusive chosen:   %s\n", lsm->name);
		st->exclusive = lsm;
	}
	lsm_set_blob_sizes(st->blob_sizes, lsm->blobs);
}

static void __init initialize_lsm(struct lsm_state *st, struct lsm_info *lsm)
{
	if (!lsm_is_enabled(lsm))
		return;
	init_debug(st, "initializing %s\n", lsm->name);
	struct lsm_state *outer = lsm_registering;
	lsm_registering = st;
	int ret = lsm->init();
	lsm_registering = outer;
	WARN(ret, "%s failed to initialize: %d\n", lsm->name, ret);
}

static void __init report_lsm_order(const struct lsm_state *st)
{
	const char *sep = "";

	pr_info("initializing lsm=");
	lsm_for_each(lsm, st->early, st->early_end) {
		if (lsm_is_enabled(lsm)) {
			pr_cont("%s%s", sep, lsm->name);
			sep = ",";
		}
	}
	for (int i = 0; i < st->last_lsm; i++) {
		if (lsm_is_enabled(st->ordered_lsms[i])) {
			pr_cont("%s%s", sep, st->ordered_lsms[i]->name);
			sep = ",";
		}
	}
	pr_cont("\n");
}

static void __init report_blob_sizes(const struct lsm_state *st)
{
	const struct lsm_blob_sizes *b = st->blob_sizes;

	init_debug(st, "cred blob size       = %d\n", b->lbs_cred);
	init_debug(st, "file blob size       = %d\n", b->lbs_file);
	init_debug(st, "ib blob size         = %d\n", b->lbs_ib);
	init_debug(st, "inode blob size      = %d\n", b->lbs_inode);
	init_debug(st, "ipc blob size        = %d\n", b->lbs_ipc);
	init_debug(st, "key blob size        = %d\n", b->lbs_key);
	init_debug(st, "msg_msg blob size    = %d\n", b->lbs_msg_msg);
	init_debug(st, "sock blob size       = %d\n", b->lbs_sock);
	init_debug(st, "superblock blob size = %d\n", b->lbs_superblock);
	init_debug(st, "perf event blob size = %d\n", b->lbs_perf_event);
	init_debug(st, "task blob size       = %d\n", b->lbs_task);
	init_debug(st, "tun device blob size = %d\n", b->lbs_tun_dev);
	init_debug(st, "xattr slots          = %d\n", b->lbs_xattr_count);
	init_debug(st, "bdev blob size       = %d\n", b->lbs_bdev);
}

extern "C" {

int lsm_append(const char *name, char **list)
{
	if (!*list) {
		*list = kstrdup(name, GFP_KERNEL);
		return *list ? 0 : -ENOMEM;
	}
	const char *last = strrchr(*list, ',');
	last = last ? last + 1 : *list;
	if (strcmp(last, name) == 0)
		return 0;

	size_t old_len = strlen(*list), name_len = strlen(name);
	char *cp = (char *)kmalloc(old_len + 1 + name_len + 1, GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	memcpy(cp, *list, old_len);
	cp[old_len] = ',';
	memcpy(cp + old_len + 1, name, name_len + 1);
	kfree(*list);
	*list = cp;
	return 0;
}

// Steps of security_init up to the report of the totals: the early modules' names, then the
// order, each module's preparation and the reports.
void __init lsm_order_and_prepare(struct lsm_state *st)
{
	init_debug(st, "legacy security=%s\n",
		   st->chosen_major_lsm ? st->chosen_major_lsm : " *unspecified*");
	init_debug(st, "  CONFIG_LSM=%s\n", st->builtin_order);
	init_debug(st, "boot arg lsm=%s\n",
		   st->chosen_lsm_order ? st->chosen_lsm_order : " *unspecified*");

	// The early modules registered before memory could be allocated.
	lsm_for_each(lsm, st->early, st->early_end) {
		init_debug(st, "  early started: %s (%s)\n", lsm->name, enabled_word(lsm));
		if (lsm->enabled && lsm_append(lsm->name, st->names) < 0)
			panic("%s - Cannot get early memory.\n", "security_init");
	}

	if (st->chosen_lsm_order) {
		if (st->chosen_major_lsm) {
			pr_warn("security=%s is ignored because it is superseded by lsm=%s\n",
				st->chosen_major_lsm, st->chosen_lsm_order);
			st->chosen_major_lsm = nullptr;
		}
		ordered_lsm_parse(st, st->chosen_lsm_order, "cmdline");
	} else {
		ordered_lsm_parse(st, st->builtin_order, "builtin");
	}

	for (int i = 0; i < st->last_lsm; i++)
		prepare_lsm(st, st->ordered_lsms[i]);

	report_lsm_order(st);
	report_blob_sizes(st);
}

void __init lsm_initialize_ordered(struct lsm_state *st)
{
	for (int i = 0; i < st->last_lsm; i++)
		initialize_lsm(st, st->ordered_lsms[i]);
}

// The first free slot of the hook's row takes the entry. Slots are taken in module order,
// so that each row's used slots are a prefix in that order.
static void __init lsm_static_call_init(struct lsm_state *st, struct security_hook_list *hl)
{
	struct lsm_static_call *row = hl->scalls;

	// Entries name their row in the image's table; another state has its own table.
	if (st->calls != &static_calls_table)
		row = (struct lsm_static_call *)((char *)st->calls +
						 ((char *)row - (char *)&static_calls_table));
	for (int i = 0; i < MAX_LSM_COUNT; i++) {
		if (row[i].hl)
			continue;
		row[i].trampoline = hl->hook;
		row[i].hl = hl;
		row[i].active = 1;
		return;
	}
	panic("%s - Ran out of static slots.\n", "lsm_static_call_init");
}

void __init security_add_hooks(struct security_hook_list *hooks, int count,
			       const struct lsm_id *lsmid)
{
	struct lsm_state *st = lsm_registering ? lsm_registering : &lsm_boot_state;
	u32 *cnt = st->active_cnt;

	// A module that registers several times in a row counts once.
	if (*cnt == 0 || st->idlist[*cnt - 1] != lsmid) {
		if (*cnt >= LSM_MAX_MODULES)
			panic("%s Too many LSMs registered.\n", "security_add_hooks");
		st->idlist[(*cnt)++] = lsmid;
	}
	for (int i = 0; i < count; i++) {
		hooks[i].lsmid = lsmid;
		lsm_static_call_init(st, &hooks[i]);
	}
	// Early modules come before the allocator; security_init adds their names.
	if (slab_is_available() && lsm_append(lsmid->name, st->names) < 0)
		panic("%s - Cannot get early memory.\n", "security_add_hooks");
}

int __init early_security_init(void)
{
	struct lsm_state *st = &lsm_boot_state;

	lsm_for_each(lsm, st->early, st->early_end) {
		if (!lsm->enabled)
			lsm->enabled = &lsm_enabled_true;
		prepare_lsm(st, lsm);
		initialize_lsm(st, lsm);
	}
	return 0;
}

// The boot task was created before the totals were known.
static void __init lsm_early_task(struct task_struct *task)
{
	if (lsm_blob_alloc(&task->security, (size_t)blob_sizes.lbs_task, GFP_KERNEL))
		panic("%s: Early task alloc failed.\n", "lsm_early_task");
}

int __init security_init(void)
{
	struct lsm_state *st = &lsm_boot_state;

	lsm_order_and_prepare(st);

	if (blob_sizes.lbs_file)
		lsm_file_cache = kmem_cache_create("lsm_file_cache", (unsigned int)blob_sizes.lbs_file,
						   0, SLAB_PANIC, nullptr);
	if (blob_sizes.lbs_inode)
		lsm_inode_cache = kmem_cache_create("lsm_inode_cache",
						    (unsigned int)blob_sizes.lbs_inode, 0, SLAB_PANIC,
						    nullptr);
	// Credentials carry no blob until they exist as objects of their own.
	lsm_early_task(get_current());

	lsm_initialize_ordered(st);
	return 0;
}

// Boot parameters.
static int __init choose_major_lsm(char *str)
{
	lsm_boot_state.chosen_major_lsm = str;
	return 1;
}
__setup("security=", choose_major_lsm);

static int __init choose_lsm_order(char *str)
{
	lsm_boot_state.chosen_lsm_order = str;
	return 1;
}
__setup("lsm=", choose_lsm_order);

static int __init enable_debug(char *)
{
	lsm_boot_state.debug = true;
	return 1;
}
__setup("lsm.debug", enable_debug);

} // extern "C"
