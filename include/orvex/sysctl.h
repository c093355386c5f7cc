// Sysctl entries: a named value under /proc/sys with its handler; the tables, directories and
// sets of the sysctl tree; and the standard handlers that parse and print values as text.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/uidgid_types.h>
#include <orvex/wait.h>

struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct completion;
struct inode;
typedef int proc_handler_t(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);

// The change counter of an entry that can be polled, and the queue its pollers wait on.
struct ctl_table_poll {
	atomic_t event;
	wait_queue_head_t wait;
};
#define __CTL_TABLE_POLL_INITIALIZER(name) { ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen; // bytes of the value (bits for a bitmap)
	unsigned short mode;
	proc_handler_t *proc_handler;
	struct ctl_table_poll *poll;
	void *extra1; // lower bound of the minmax handlers, or none
	void *extra2; // upper bound, or none
};

struct ctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

constexpr int SYSCTL_TABLE_TYPE_DEFAULT = 0;
constexpr int SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY = 1;

// One registered table, directory or link table.
struct ctl_table_header {
	union {
		struct {
			const struct ctl_table *ctl_table;
			int ctl_table_size;
			int used;  // callers inside an operation of the table
			int count; // the registration and each /proc/sys inode made from it
			int nreg;  // registrations that keep it in the tree
		};
		struct rcu_head rcu;
	};
	struct completion *unregistering;
	const struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_dir *parent;
	struct ctl_node *node;
	struct hlist_head inodes; // /proc/sys inodes of the table, by their sibling_inodes
	int type;
};

struct ctl_dir {
	struct ctl_table_header header;
	struct rb_root root;
};

struct ctl_table_set {
	int (*is_seen)(struct ctl_table_set *set);
	struct ctl_dir dir;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
	void (*set_ownership)(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid);
	int (*permissions)(struct ctl_table_header *head, const struct ctl_table *table);
};

// What a write at a non-zero file position does.
enum sysctl_writes_mode {
	SYSCTL_WRITES_LEGACY = -1,
	SYSCTL_WRITES_WARN = 0,
	SYSCTL_WRITES_STRICT = 1,
};

// The common bounds tables point at.
__BEGIN_DECLS
extern const int sysctl_vals[12];
extern const long sysctl_long_vals[3];
extern int sysctl_writes_strict;
__END_DECLS
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_THREE ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[11])
#define SYSCTL_LONG_ZERO ((void *)&sysctl_long_vals[0])
#define SYSCTL_LONG_ONE ((void *)&sysctl_long_vals[1])
#define SYSCTL_LONG_MAX ((void *)&sysctl_long_vals[2])

__BEGIN_DECLS
// The standard handlers: on read the value's text goes to buffer (at most *lenp bytes) and
// *lenp becomes its length; on write the NUL-terminated text in buffer is parsed and *lenp
// becomes what was consumed. *ppos advances by *lenp.
proc_handler_t proc_dostring, proc_dobool, proc_dointvec, proc_dointvec_minmax,
	proc_dointvec_jiffies, proc_dointvec_userhz_jiffies, proc_dointvec_ms_jiffies,
	proc_dointvec_ms_jiffies_minmax, proc_douintvec, proc_douintvec_minmax,
	proc_dou8vec_minmax, proc_doulongvec_minmax, proc_doulongvec_ms_jiffies_minmax,
	proc_do_large_bitmap, proc_taint, proc_do_cad_pid, proc_dointvec_minmax_sysadmin;

// The integer-vector core with a caller's conversion: write converts the parsed sign and
// magnitude into *valp, read the value back; non-zero refuses.
int do_proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		     loff_t *ppos,
		     int (*conv)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data),
		     void *data);
// The unsigned-int core likewise.
int do_proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		      loff_t *ppos,
		      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data),
		      void *data);

// Registration. The result is the header, or NULL after a logged failure.
struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table,
					    size_t table_size);
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 const struct ctl_table *table, size_t table_size);
void __register_sysctl_init(const char *path, const struct ctl_table *table,
			    const char *table_name, size_t table_size);
struct ctl_table_header *register_sysctl_mount_point(const char *path);
// Waits for the table's users; NULL is ignored.
void unregister_sysctl_table(struct ctl_table_header *header);
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);

// Tells pollers of an entry that its value changed; NULL is ignored.
void proc_sys_poll_notify(struct ctl_table_poll *poll);
void sysctl_init_bases(void);
// True for the plain boot parameters that name a sysctl.
bool sysctl_is_alias(char *param);
// Applies the "sysctl." and "sysctl/" boot parameters by writing their /proc/sys files.
void do_sysctl_args(void);
__END_DECLS

#define register_sysctl(path, table) register_sysctl_sz(path, table, sizeof(table) / sizeof((table)[0]))
#define register_sysctl_init(path, table) \
	__register_sysctl_init(path, table, #table, sizeof(table) / sizeof((table)[0]))
