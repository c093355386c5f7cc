// Filesystem pins: something outside a filesystem hangs one on a mount and its superblock,
// and an unmount or a read-only remount first asks it to let go.
#pragma once
#include <orvex/list.h>
#include <orvex/wait.h>

struct vfsmount;

struct fs_pin {
	wait_queue_head_t wait; // waiters for the release
	int done;		// 0 live, -1 being killed, 1 released
	struct hlist_node s_list, m_list;
	void (*kill)(struct fs_pin *pin); // must end in pin_remove
};

static inline void init_fs_pin(struct fs_pin *p, void (*kill)(struct fs_pin *))
{
	init_waitqueue_head(&p->wait);
	INIT_HLIST_NODE(&p->s_list);
	INIT_HLIST_NODE(&p->m_list);
	p->done = 0;
	p->kill = kill;
}

__BEGIN_DECLS
void pin_insert(struct fs_pin *pin, struct vfsmount *m);
void pin_remove(struct fs_pin *pin);
void pin_kill(struct fs_pin *pin);
void group_pin_kill(struct hlist_head *p);
__END_DECLS
