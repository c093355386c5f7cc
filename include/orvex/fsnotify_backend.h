// The filesystem notification core: groups (listeners) with their event queues, marks
// (a group's interest in an inode, a mount or a superblock) on per-object connectors, and
// the dispatch of events to the groups whose marks are interested.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/spinlock_types.h>
#include <orvex/wait.h>
#include <orvex/refcount.h>

struct inode;
struct dentry;
struct path;
struct qstr;
struct super_block;
struct vfsmount;
struct file;
struct fasync_struct;
struct mem_cgroup;

constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_MODIFY = 0x2;
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_CLOSE_WRITE = 0x8;
constexpr u32 FS_CLOSE_NOWRITE = 0x10;
constexpr u32 FS_OPEN = 0x20;
constexpr u32 FS_MOVED_FROM = 0x40;
constexpr u32 FS_MOVED_TO = 0x80;
constexpr u32 FS_CREATE = 0x100;
constexpr u32 FS_DELETE = 0x200;
constexpr u32 FS_DELETE_SELF = 0x400;
constexpr u32 FS_MOVE_SELF = 0x800;
constexpr u32 FS_OPEN_EXEC = 0x1000;
constexpr u32 FS_UNMOUNT = 0x2000;
constexpr u32 FS_Q_OVERFLOW = 0x4000;
constexpr u32 FS_ERROR = 0x8000;
constexpr u32 FS_OPEN_PERM = 0x10000;
constexpr u32 FS_ACCESS_PERM = 0x20000;
constexpr u32 FS_OPEN_EXEC_PERM = 0x40000;
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FS_RENAME = 0x10000000;
constexpr u32 FS_DN_MULTISHOT = 0x20000000;
constexpr u32 FS_ISDIR = 0x40000000;

constexpr u32 ALL_FSNOTIFY_EVENTS = 0x1007ffff;
constexpr u32 ALL_FSNOTIFY_PERM_EVENTS = 0x00070000;
constexpr u32 ALL_FSNOTIFY_DIRENT_EVENTS = 0x100003c0;
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x0007103f;

enum fsnotify_data_type {
	FSNOTIFY_EVENT_NONE = 0,
	FSNOTIFY_EVENT_PATH = 1,
	FSNOTIFY_EVENT_INODE = 2,
	FSNOTIFY_EVENT_DENTRY = 3,
	FSNOTIFY_EVENT_ERROR = 4,
};

struct fs_error_report {
	int error;
	struct inode *inode;
	struct super_block *sb;
};

enum fsnotify_group_prio {
	FSNOTIFY_PRIO_NORMAL = 0,
	FSNOTIFY_PRIO_CONTENT = 1,
	FSNOTIFY_PRIO_PRE_CONTENT = 2,
	__FSNOTIFY_PRIO_NUM = 3,
};

enum fsnotify_iter_type {
	FSNOTIFY_ITER_TYPE_INODE = 0,
	FSNOTIFY_ITER_TYPE_VFSMOUNT = 1,
	FSNOTIFY_ITER_TYPE_SB = 2,
	FSNOTIFY_ITER_TYPE_PARENT = 3,
	FSNOTIFY_ITER_TYPE_INODE2 = 4,
	FSNOTIFY_ITER_TYPE_COUNT = 5,
};

enum fsnotify_obj_type {
	FSNOTIFY_OBJ_TYPE_ANY = -1,
	FSNOTIFY_OBJ_TYPE_INODE = 0,
	FSNOTIFY_OBJ_TYPE_VFSMOUNT = 1,
	FSNOTIFY_OBJ_TYPE_SB = 2,
	FSNOTIFY_OBJ_TYPE_COUNT = 3,
	FSNOTIFY_OBJ_TYPE_DETACHED = FSNOTIFY_OBJ_TYPE_COUNT,
};

constexpr unsigned int FSNOTIFY_GROUP_USER = 0x1;
constexpr unsigned int FSNOTIFY_GROUP_DUPS = 0x2;

constexpr unsigned int FSNOTIFY_MARK_FLAG_ALIVE = 0x1;
constexpr unsigned int FSNOTIFY_MARK_FLAG_ATTACHED = 0x2;
constexpr unsigned int FSNOTIFY_MARK_FLAG_EXCL_UNLINK = 0x10;
constexpr unsigned int FSNOTIFY_MARK_FLAG_IN_ONESHOT = 0x20;
constexpr unsigned int FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY = 0x100;
constexpr unsigned int FSNOTIFY_MARK_FLAG_NO_IREF = 0x200;
constexpr unsigned int FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS = 0x400;
constexpr unsigned int FSNOTIFY_MARK_FLAG_HAS_FSID = 0x800;
constexpr unsigned int FSNOTIFY_MARK_FLAG_WEAK_FSID = 0x1000;

constexpr unsigned short FSNOTIFY_CONN_FLAG_IS_WATCHED = 0x1;
constexpr unsigned short FSNOTIFY_CONN_FLAG_HAS_IREF = 0x2;

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_iter_info;

struct fsnotify_event {
	struct list_head list;
};

struct fsnotify_ops {
	int (*handle_event)(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			    struct inode *dir, const struct qstr *file_name, u32 cookie,
			    struct fsnotify_iter_info *iter_info);
	int (*handle_inode_event)(struct fsnotify_mark *mark, u32 mask, struct inode *inode,
				  struct inode *dir, const struct qstr *file_name, u32 cookie);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_group *group, struct fsnotify_event *event);
	void (*free_mark)(struct fsnotify_mark *mark);
};

struct fsnotify_group {
	const struct fsnotify_ops *ops;
	refcount_t refcnt;
	spinlock_t notification_lock;
	struct list_head notification_list;
	wait_queue_head_t notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	enum fsnotify_group_prio priority;
	bool shutdown;
	int flags;
	unsigned int owner_flags;
	struct mutex mark_mutex;
	atomic_t user_waits;
	struct list_head marks_list;
	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;
	struct mem_cgroup *memcg;
	union {
		void *private_;
	};
};

struct fsnotify_mark_connector {
	spinlock_t lock;
	unsigned char type;
	unsigned char prio;
	unsigned short flags;
	union {
		void *obj;
		struct fsnotify_mark_connector *destroy_next;
	};
	struct list_head list;
};

struct fsnotify_mark {
	u32 mask;
	refcount_t refcnt;
	struct fsnotify_group *group;
	struct list_head g_list;
	spinlock_t lock;
	struct list_head obj_list;
	struct fsnotify_mark_connector *connector;
	u32 ignore_mask;
	unsigned int flags;
};

struct fsnotify_sb_info {
	struct fsnotify_mark_connector *sb_marks;
	long watched_objects[__FSNOTIFY_PRIO_NUM];
};

struct fsnotify_iter_info {
	struct fsnotify_mark *marks[FSNOTIFY_ITER_TYPE_COUNT];
	struct fsnotify_group *current_group;
	unsigned int report_mask;
	int srcu_idx;
};

__BEGIN_DECLS
int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir,
	     const struct qstr *file_name, struct inode *inode, u32 cookie);
int __fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
struct inode *__fsnotify_recalc_mask(struct fsnotify_mark_connector *conn);
int fsnotify_handle_inode_event(struct fsnotify_group *group, struct fsnotify_mark *inode_mark,
				u32 mask, const void *data, int data_type, struct inode *dir,
				const struct qstr *name, u32 cookie);
u32 fsnotify_get_cookie(void);
void fsnotify_sb_delete(struct super_block *sb);
void fsnotify_sb_free(struct super_block *sb);
void fsnotify_set_children_dentry_flags(struct inode *inode);
int fsnotify_file(struct file *file, u32 mask);
// The number of times fsnotify entered its read section, for tests of the fast path.
extern unsigned long fsnotify_srcu_entries;

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops, int flags);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);
void fsnotify_destroy_group(struct fsnotify_group *group);
void fsnotify_group_stop_queueing(struct fsnotify_group *group);

int fsnotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event,
			  int (*merge)(struct fsnotify_group *, struct fsnotify_event *),
			  void (*insert)(struct fsnotify_group *, struct fsnotify_event *));
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_flush_notify(struct fsnotify_group *group);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);

void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
int fsnotify_add_mark(struct fsnotify_mark *mark, void *obj, unsigned int obj_type, int add_flags);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, void *obj, unsigned int obj_type,
			     int add_flags);
struct fsnotify_mark *fsnotify_find_mark(void *obj, unsigned int obj_type,
					 struct fsnotify_group *group);
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
void fsnotify_detach_mark(struct fsnotify_mark *mark);
void fsnotify_free_mark(struct fsnotify_mark *mark);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_destroy_marks(struct fsnotify_mark_connector **connp);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group, int obj_type);
void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn);
u32 fsnotify_conn_mask(struct fsnotify_mark_connector *conn);
bool fsnotify_prepare_user_wait(struct fsnotify_iter_info *iter_info);
void fsnotify_finish_user_wait(struct fsnotify_iter_info *iter_info);
void fsnotify_wait_marks_destroyed(void);
int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b);
__END_DECLS

static inline int fsnotify_add_inode_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	return fsnotify_insert_event(group, event, nullptr, nullptr);
}
static inline void fsnotify_queue_overflow(struct fsnotify_group *group)
{
	fsnotify_insert_event(group, group->overflow_event, nullptr, nullptr);
}
