// The security-module framework's records: a module's boot description (lsm_info), its
// identity (lsm_id), its blob requests (lsm_blob_sizes), the hook entries it registers
// (security_hook_list) and the dispatch table whose rows the wrappers walk.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/security.h>

// Bytes reserved at the start of every inode blob for its deferred-free callback head.
constexpr int LSM_INODE_RCU_RESERVE = 16;

// The most modules this image carries, and the slots of each dispatch row.
constexpr int LSM_MAX_MODULES = 6;
constexpr int MAX_LSM_COUNT = LSM_MAX_MODULES;

// Module identities visible to user space; 0 means no module.
constexpr u64 LSM_ID_UNDEF = 0;
constexpr u64 LSM_ID_CAPABILITY = 100;
constexpr u64 LSM_ID_SEORVEX = 101;
constexpr u64 LSM_ID_APPARMOR = 104;
constexpr u64 LSM_ID_YAMA = 105;
constexpr u64 LSM_ID_LOCKDOWN = 108;
constexpr u64 LSM_ID_IMA = 111;

struct lsm_id {
	const char *name;
	u64 id;
};

// Blob requests of one module (then the offsets of its parts), or the framework's totals.
struct lsm_blob_sizes {
	int lbs_cred;
	int lbs_file;
	int lbs_ib;
	int lbs_inode;
	int lbs_sock;
	int lbs_superblock;
	int lbs_ipc;
	int lbs_key;
	int lbs_msg_msg;
	int lbs_perf_event;
	int lbs_task;
	int lbs_xattr_count; // extended-attribute slots of a new inode
	int lbs_tun_dev;
	int lbs_bdev;
};
static_assert(sizeof(struct lsm_blob_sizes) == 14 * 4);
static_assert(__builtin_offsetof(struct lsm_blob_sizes, lbs_task) == 40);
static_assert(__builtin_offsetof(struct lsm_blob_sizes, lbs_bdev) == 52);

// One handler pointer per hook, typed by the hook's row.
union security_list_options {
#define LSM_HOOK(RET, DEFAULT, NAME, WRAPPER, FORM, PRIV, PARAMS, ARGS) RET(*NAME) PARAMS;
#include <orvex/lsm_hook_defs.h>
#undef LSM_HOOK
	void *lsm_func_addr;
};

struct security_hook_list;

// One dispatch slot. The call site is the handler pointer `trampoline`, written once at
// registration and read once per call; `active` says whether the slot holds a handler.
struct lsm_static_call {
	union security_list_options trampoline;
	struct security_hook_list *hl;
	int active;
};

// One row of six slots per hook; the used slots of a row are a prefix, in module order.
struct lsm_static_calls_table {
#define LSM_HOOK(RET, DEFAULT, NAME, WRAPPER, FORM, PRIV, PARAMS, ARGS) \
	struct lsm_static_call NAME[MAX_LSM_COUNT];
#include <orvex/lsm_hook_defs.h>
#undef LSM_HOOK
};

// The number of hooks in the table.
enum {
#define LSM_HOOK(RET, DEFAULT, NAME, WRAPPER, FORM, PRIV, PARAMS, ARGS) LSM_HOOK_INDEX_##NAME,
#include <orvex/lsm_hook_defs.h>
#undef LSM_HOOK
	LSM_HOOK_COUNT
};
static_assert(LSM_HOOK_COUNT == 252);
static_assert(sizeof(struct lsm_static_calls_table) ==
	      LSM_HOOK_COUNT * MAX_LSM_COUNT * sizeof(struct lsm_static_call));

struct security_hook_list {
	struct lsm_static_call *scalls; // the hook's row in the dispatch table
	union security_list_options hook;
	const struct lsm_id *lsmid; // filled in by registration
};

// A module's entry for one hook: LSM_HOOK_INIT(file_permission, my_file_permission).
#define LSM_HOOK_INIT(NAME, HOOK) \
	{ static_calls_table.NAME, { .NAME = HOOK }, nullptr }

enum lsm_order {
	LSM_ORDER_FIRST = -1, // before every other module
	LSM_ORDER_MUTABLE = 0, // where the order list names it
	LSM_ORDER_LAST = 1, // after all others
};

constexpr unsigned long LSM_FLAG_LEGACY_MAJOR = 0x1; // one of those security= chooses among
constexpr unsigned long LSM_FLAG_EXCLUSIVE = 0x2; // at most one such module is enabled

struct lsm_info {
	const char *name;
	enum lsm_order order;
	unsigned long flags;
	int *enabled; // the enable switch; null leaves the decision to the framework
	int (*init)(void);
	struct lsm_blob_sizes *blobs; // requests, rewritten into offsets at boot
};

// A module's boot record, kept in boot-only data. The table is walked in the order of the
// two-digit positions, whatever the link order: capability 10, seorvex 20, apparmor 30,
// yama 40, lockdown 50, ima 60.
#define DEFINE_LSM(lsm, pos)                                                              \
	static struct lsm_info __lsm_##lsm __used __section(".lsm_info.init." #pos)      \
		__aligned(8)
#define DEFINE_EARLY_LSM(lsm, pos)                                                        \
	static struct lsm_info __early_lsm_##lsm __used                                   \
		__section(".early_lsm_info.init." #pos) __aligned(8)

// Everything the ordering, preparation, layout and registration steps read and write. Boot
// runs them over the image's module table and the framework's own results; the same steps
// run over any other table and results.
struct lsm_state {
	struct lsm_info *table; // the module records, in table order
	struct lsm_info *table_end;
	struct lsm_info *early; // the early module records
	struct lsm_info *early_end;
	const char *builtin_order; // the built-in order list
	const char *chosen_lsm_order; // lsm=, or null
	const char *chosen_major_lsm; // security=, or null
	bool debug; // lsm.debug
	struct lsm_info *ordered_lsms[LSM_MAX_MODULES + 1];
	int last_lsm;
	struct lsm_info *exclusive;
	// Results.
	struct lsm_blob_sizes *blob_sizes;
	const struct lsm_id **idlist; // LSM_MAX_MODULES entries
	u32 *active_cnt;
	char **names;
	struct lsm_static_calls_table *calls;
};

__BEGIN_DECLS

extern struct lsm_static_calls_table static_calls_table;
extern struct lsm_blob_sizes blob_sizes;
extern const struct lsm_id *lsm_idlist[LSM_MAX_MODULES];
extern u32 lsm_active_cnt;
extern char *lsm_names;
extern int lsm_enabled_true;
extern int lsm_enabled_false;
extern struct kmem_cache *lsm_file_cache;
extern struct kmem_cache *lsm_inode_cache;
// The built-in order list.
extern const char lsm_builtin_order[];

void security_add_hooks(struct security_hook_list *hooks, int count, const struct lsm_id *lsmid);

// The boot steps over a state record: ordering and preparation with their report (steps 1 to
// 4 of the ordered initialisation), then each ordered module's initialisation (step 7).
void lsm_order_and_prepare(struct lsm_state *st);
void lsm_initialize_ordered(struct lsm_state *st);
// The name-list rule: 0, or -ENOMEM.
int lsm_append(const char *name, char **list);
// Zeroed blob of size bytes into *dest (null for size 0): 0, or -ENOMEM.
int lsm_blob_alloc(void **dest, size_t size, gfp_t gfp);
// The deferred free of an inode blob, whose first bytes are the callback head.
struct rcu_head;
void inode_free_by_rcu(struct rcu_head *head);

// A failure-injection point for tests: when an image defines it and it answers true, the
// next blob allocation fails as if memory were short.
bool lsm_blob_alloc_fail_injected(void) __weak;

__END_DECLS

static inline bool lsm_is_enabled(const struct lsm_info *lsm)
{
	return lsm->enabled && *lsm->enabled;
}
