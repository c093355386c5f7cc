// Epoll: an instance behind a descriptor holds a tree of watched (file, descriptor) pairs,
// each hooked once onto the target's wait queues; a wake-up moves the watch onto the ready
// list and a wait harvests that list. Instances may watch instances, within a bounded depth
// and number of wake-up paths.
#define pr_fmt(fmt) "eventpoll: " fmt
#include <orvex/anon_inodes.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/eventpoll.h>
#include <orvex/ioctl.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mutex.h>
#include <orvex/percpu_counter.h>
#include <orvex/poll.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/user.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/time_user.h>
#include <orvex/uaccess.h>

struct epoll_filefd {
	struct file *file;
	int fd;
};

struct epitem;

// One hook of a watch on one wait queue of its target.
struct eppoll_entry {
	struct eppoll_entry *next;
	struct epitem *base;
	wait_queue_entry_t wait;
	wait_queue_head_t *whead; // cleared when the queue is being freed
};

// One watch.
struct epitem {
	union {
		struct rb_node rbn;
		struct rcu_head rcu; // once removed
	};
	struct list_head rdllink;
	struct epitem *next;
	struct epoll_filefd ffd;
	bool dying;
	struct eppoll_entry *pwqlist;
	struct eventpoll *ep;
	struct hlist_node fllink;
	void *ws;
	struct epoll_event event;
};

struct eventpoll {
	struct mutex mtx;
	wait_queue_head_t wq;
	wait_queue_head_t poll_wait;
	struct list_head rdllist;
	spinlock_t lock;
	struct rb_root_cached rbr;
	struct epitem *ovflist;
	void *ws;
	struct user_struct *user;
	struct file *file;
	u64 gen;
	struct hlist_head refs;
	u8 loop_check_depth;
	refcount_t refcount;
	unsigned int napi_id;
	u32 busy_poll_usecs;
	u16 busy_poll_budget;
	bool prefer_busy_poll;
};

// The watcher list of a plain file.
struct epitems_head {
	struct hlist_head epitems;
	struct epitems_head *next;
};

extern "C" {
unsigned long max_user_watches;
}

namespace {

constexpr int EP_MAX_NESTS = 4;
constexpr long EP_MAX_EVENTS = 0x7fffffffL / (long)sizeof(struct epoll_event);
static_assert(EP_MAX_EVENTS == 178956970);
constexpr unsigned int EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
constexpr unsigned int EPOLLEXCLUSIVE_OK_BITS = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLWAKEUP |
						 EPOLLET | EPOLLEXCLUSIVE;
constexpr unsigned int EPIOCSPARAMS = 0x40088a01;
constexpr unsigned int EPIOCGPARAMS = 0x80088a02;
constexpr int CAP_NET_ADMIN = 12;

struct epitem *const EP_UNACTIVE_PTR = (struct epitem *)-1L;
struct epitems_head *const EP_UNACTIVE_HEAD = (struct epitems_head *)-1L;

DEFINE_MUTEX(epnested_mutex);
u64 loop_check_gen = 0;
struct eventpoll *inserting_into;
struct epitems_head *tfile_check_list = EP_UNACTIVE_HEAD;
int path_count[EP_MAX_NESTS + 1];
constexpr int path_limits[EP_MAX_NESTS + 1] = { 1000, 500, 100, 50, 10 };

struct kmem_cache *epi_cache;
struct kmem_cache *pwq_cache;
struct kmem_cache *ephead_cache;

struct ep_pqueue {
	poll_table pt;
	struct epitem *epi;
};

extern const struct file_operations eventpoll_fops;

inline bool is_file_epoll(const struct file *f) { return f->f_op == &eventpoll_fops; }

inline bool ep_is_linked(const struct epitem *epi) { return !list_empty(&epi->rdllink); }

inline struct epitem *ep_item_from_wait(wait_queue_entry_t *p)
{
	return container_of(p, struct eppoll_entry, wait)->base;
}

inline bool ep_events_available(struct eventpoll *ep)
{
	return !list_empty_careful(&ep->rdllist) || READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR;
}

inline int ep_cmp_ffd(const struct epoll_filefd *p1, const struct epoll_filefd *p2)
{
	return p1->file > p2->file ? 1 : (p1->file < p2->file ? -1 : p1->fd - p2->fd);
}

// Readers of a file's watcher list walk it under RCU, with acquire loads.
template <typename F> void for_each_watcher_rcu(struct hlist_head *head, F f)
{
	for (struct hlist_node *n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE))
		if (f(container_of(n, struct epitem, fllink)))
			break;
}

void ep_free(struct eventpoll *ep)
{
	free_uid(ep->user);
	kfree(ep);
}

// Drops a reference on the instance; true when it was the last.
bool ep_refcount_dec_and_test(struct eventpoll *ep)
{
	if (!refcount_dec_and_test(&ep->refcount))
		return false;
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&ep->rbr.rb_root));
	return true;
}

void ep_get(struct eventpoll *ep) { refcount_inc(&ep->refcount); }

void epi_rcu_free(struct rcu_head *head)
{
	struct epitem *epi = container_of(head, struct epitem, rcu);
	kmem_cache_free(epi_cache, epi);
}

// Readiness of a nested instance, computed by the ready-list scan.
__poll_t __ep_eventpoll_poll(struct file *file, poll_table *wait, int depth);

__poll_t ep_item_poll(const struct epitem *epi, poll_table *pt, int depth)
{
	struct file *file = epi->ffd.file;
	__poll_t res;

	// A file being released counts as not ready.
	if (!atomic_long_inc_not_zero(&file->f_count))
		return 0;
	pt->_key = epi->event.events;
	if (!is_file_epoll(file))
		res = vfs_poll(file, pt);
	else
		res = __ep_eventpoll_poll(file, pt, depth);
	fput(file);
	return res & epi->event.events;
}

void ep_start_scan(struct eventpoll *ep, struct list_head *txlist)
{
	spin_lock_irq(&ep->lock);
	list_splice_init(&ep->rdllist, txlist);
	WRITE_ONCE(ep->ovflist, nullptr);
	spin_unlock_irq(&ep->lock);
}

void ep_done_scan(struct eventpoll *ep, struct list_head *txlist)
{
	struct epitem *epi, *nepi;

	spin_lock_irq(&ep->lock);
	// Items that became ready during the scan, newest first: each goes to the front,
	// which restores their arrival order.
	for (nepi = READ_ONCE(ep->ovflist); (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
		if (!ep_is_linked(epi))
			list_add(&epi->rdllink, &ep->rdllist);
	}
	WRITE_ONCE(ep->ovflist, EP_UNACTIVE_PTR);
	list_splice(txlist, &ep->rdllist);
	if (!list_empty(&ep->rdllist) && waitqueue_active(&ep->wq))
		__wake_up_locked(&ep->wq, TASK_NORMAL, 1);
	spin_unlock_irq(&ep->lock);
}

__poll_t __ep_eventpoll_poll(struct file *file, poll_table *wait, int depth)
{
	auto *ep = (struct eventpoll *)file->private_data;
	LIST_HEAD(txlist);
	struct epitem *epi, *tmp;
	poll_table pt;
	__poll_t res = 0;

	init_poll_funcptr(&pt, nullptr);
	poll_wait(file, &ep->poll_wait, wait);
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	list_for_each_entry_safe(epi, tmp, &txlist, rdllink) {
		if (ep_item_poll(epi, &pt, depth + 1)) {
			res = EPOLLIN | EPOLLRDNORM;
			break;
		}
		// Not ready any more: off the ready list.
		list_del_init(&epi->rdllink);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

__poll_t ep_eventpoll_poll(struct file *file, poll_table *wait) { return __ep_eventpoll_poll(file, wait, 0); }

void ep_remove_wait_queue(struct eppoll_entry *pwq)
{
	rcu_read_lock();
	wait_queue_head_t *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

void ep_unregister_pollwait(struct eventpoll *, struct epitem *epi)
{
	struct eppoll_entry **p = &epi->pwqlist;
	struct eppoll_entry *pwq;

	while ((pwq = *p) != nullptr) {
		*p = pwq->next;
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

void free_ephead(struct epitems_head *head)
{
	if (head)
		kmem_cache_free(ephead_cache, head);
}

void list_file(struct file *file)
{
	struct epitems_head *head = container_of(file->f_ep, struct epitems_head, epitems);
	if (!head->next) {
		head->next = tfile_check_list;
		tfile_check_list = head;
	}
}

void unlist_file(struct epitems_head *head)
{
	struct epitems_head *to_free = head;
	struct hlist_node *p = __atomic_load_n(&head->epitems.first, __ATOMIC_ACQUIRE);
	if (p) {
		struct epitem *epi = container_of(p, struct epitem, fllink);
		spin_lock(&epi->ffd.file->f_lock);
		if (!hlist_empty(&head->epitems))
			to_free = nullptr;
		head->next = nullptr;
		spin_unlock(&epi->ffd.file->f_lock);
	}
	free_ephead(to_free);
}

void clear_tfile_check_list(void)
{
	rcu_read_lock();
	while (tfile_check_list != EP_UNACTIVE_HEAD) {
		struct epitems_head *head = tfile_check_list;
		tfile_check_list = head->next;
		unlist_file(head);
	}
	rcu_read_unlock();
}

// Removes a watch: false when the release of the watched file is removing it.
bool __ep_remove(struct eventpoll *ep, struct epitem *epi, bool force)
{
	struct file *file = epi->ffd.file;
	struct epitems_head *to_free = nullptr;
	struct hlist_head *head;

	ep_unregister_pollwait(ep, epi);

	spin_lock(&file->f_lock);
	if (epi->dying && !force) {
		spin_unlock(&file->f_lock);
		return false;
	}
	head = file->f_ep;
	if (head->first == &epi->fllink && !epi->fllink.next) {
		file->f_ep = nullptr;
		if (!is_file_epoll(file)) {
			struct epitems_head *v = container_of(head, struct epitems_head, epitems);
			if (!__atomic_load_n(&v->next, __ATOMIC_ACQUIRE))
				to_free = v;
		}
	}
	hlist_del_rcu(&epi->fllink);
	spin_unlock(&file->f_lock);
	free_ephead(to_free);

	rb_erase_cached(&epi->rbn, &ep->rbr);

	spin_lock_irq(&ep->lock);
	if (ep_is_linked(epi))
		list_del_init(&epi->rdllink);
	spin_unlock_irq(&ep->lock);

	call_rcu(&epi->rcu, epi_rcu_free);
	percpu_counter_dec(&ep->user->epoll_watches);
	return true;
}

void ep_remove_safe(struct eventpoll *ep, struct epitem *epi)
{
	if (__ep_remove(ep, epi, false))
		WARN_ON_ONCE(ep_refcount_dec_and_test(ep));
}

void ep_clear_and_put(struct eventpoll *ep)
{
	struct rb_node *rbp, *next;
	struct epitem *epi;

	if (waitqueue_active(&ep->poll_wait))
		__wake_up(&ep->poll_wait, TASK_NORMAL, 1, (void *)(unsigned long)EPOLLIN);

	mutex_lock(&ep->mtx);
	// Unhooked first, so that no callback touches an item the walk below frees.
	for (rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		epi = rb_entry(rbp, struct epitem, rbn);
		ep_unregister_pollwait(ep, epi);
		cond_resched();
	}
	for (rbp = rb_first_cached(&ep->rbr); rbp; rbp = next) {
		next = rb_next(rbp);
		epi = rb_entry(rbp, struct epitem, rbn);
		ep_remove_safe(ep, epi);
		cond_resched();
	}
	mutex_unlock(&ep->mtx);
	if (ep_refcount_dec_and_test(ep))
		ep_free(ep);
}

int ep_eventpoll_release(struct inode *, struct file *file)
{
	auto *ep = (struct eventpoll *)file->private_data;
	if (ep)
		ep_clear_and_put(ep);
	return 0;
}

long ep_eventpoll_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *ep = (struct eventpoll *)file->private_data;
	struct epoll_params epoll_params;

	if (!is_file_epoll(file))
		return -EINVAL;
	switch (cmd) {
	case EPIOCSPARAMS:
		if (copy_from_user(&epoll_params, (const void *)arg, sizeof(epoll_params)))
			return -EFAULT;
		if (epoll_params.__pad)
			return -EINVAL;
		if (epoll_params.busy_poll_usecs > 0x7fffffffU)
			return -EINVAL;
		if (epoll_params.prefer_busy_poll > 1)
			return -EINVAL;
		if (epoll_params.busy_poll_budget > 64 && !capable(CAP_NET_ADMIN))
			return -EPERM;
		WRITE_ONCE(ep->busy_poll_usecs, epoll_params.busy_poll_usecs);
		WRITE_ONCE(ep->busy_poll_budget, epoll_params.busy_poll_budget);
		WRITE_ONCE(ep->prefer_busy_poll, epoll_params.prefer_busy_poll);
		return 0;
	case EPIOCGPARAMS:
		memset(&epoll_params, 0, sizeof(epoll_params));
		epoll_params.busy_poll_usecs = READ_ONCE(ep->busy_poll_usecs);
		epoll_params.busy_poll_budget = READ_ONCE(ep->busy_poll_budget);
		epoll_params.prefer_busy_poll = READ_ONCE(ep->prefer_busy_poll);
		if (copy_to_user((void *)arg, &epoll_params, sizeof(epoll_params)))
			return -EFAULT;
		return 0;
	default:
		return -EINVAL;
	}
}

void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ep = (struct eventpoll *)f->private_data;
	struct rb_node *rbp;

	mutex_lock(&ep->mtx);
	for (rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		struct inode *inode = file_inode(epi->ffd.file);
		seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->ffd.fd,
			   epi->event.events, (unsigned long long)epi->event.data,
			   (long long)epi->ffd.file->f_pos, inode->i_ino, inode->i_sb->s_dev);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

constinit const struct file_operations eventpoll_fops = [] {
	struct file_operations o = {};
	o.show_fdinfo = ep_show_fdinfo;
	o.release = ep_eventpoll_release;
	o.poll = ep_eventpoll_poll;
	o.llseek = noop_llseek;
	o.unlocked_ioctl = ep_eventpoll_ioctl;
	o.compat_ioctl = compat_ptr_ioctl;
	return o;
}();

int ep_alloc(struct eventpoll **pep)
{
	struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(struct eventpoll), GFP_KERNEL);
	if (unlikely(!ep))
		return -ENOMEM;
	mutex_init(&ep->mtx);
	spin_lock_init(&ep->lock);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT_CACHED;
	ep->ovflist = EP_UNACTIVE_PTR;
	ep->user = get_uid(current_cred()->user);
	refcount_set(&ep->refcount, 1);
	*pep = ep;
	return 0;
}

struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	struct epoll_filefd ffd = { file, fd };
	for (struct rb_node *rbp = ep->rbr.rb_root.rb_node; rbp;) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

// Decides for an exclusive watch whether the wake-up was consumed.
int ep_poll_callback(wait_queue_entry_t *wait, unsigned int, int sync, void *key)
{
	int pwake = 0;
	struct epitem *epi = ep_item_from_wait(wait);
	struct eventpoll *ep = epi->ep;
	__poll_t pollflags = (__poll_t)(unsigned long)key;
	unsigned long flags;
	int ewake = 0;

	spin_lock_irqsave(&ep->lock, flags);
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	if (pollflags && !(pollflags & epi->event.events))
		goto out_unlock;

	if (READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR) {
		if (epi->next == EP_UNACTIVE_PTR) {
			epi->next = READ_ONCE(ep->ovflist);
			WRITE_ONCE(ep->ovflist, epi);
		}
	} else if (!ep_is_linked(epi)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
	}

	if (waitqueue_active(&ep->wq)) {
		if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & EVT_FREE)) {
			switch (pollflags & (EPOLLIN | EPOLLOUT)) {
			case EPOLLIN:
				if (epi->event.events & EPOLLIN)
					ewake = 1;
				break;
			case EPOLLOUT:
				if (epi->event.events & EPOLLOUT)
					ewake = 1;
				break;
			case 0:
				ewake = 1;
				break;
			}
		}
		if (sync)
			__wake_up_locked_sync_key(&ep->wq, TASK_NORMAL, nullptr);
		else
			__wake_up_locked(&ep->wq, TASK_NORMAL, 1);
	}
	if (waitqueue_active(&ep->poll_wait))
		pwake++;

out_unlock:
	spin_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		__wake_up(&ep->poll_wait, TASK_NORMAL, 1,
			  (void *)(unsigned long)(EPOLLIN | (pollflags & EPOLL_URING_WAKE)));

	if (!(epi->event.events & EPOLLEXCLUSIVE))
		ewake = 1;
	if (pollflags & EVT_FREE) {
		// The queue is going away: unhook now, and let nobody touch it later.
		list_del_init(&wait->entry);
		__atomic_store_n(&container_of(wait, struct eppoll_entry, wait)->whead, nullptr,
				 __ATOMIC_RELEASE);
	}
	return ewake;
}

void ep_ptable_queue_proc(struct file *, wait_queue_head_t *whead, poll_table *pt)
{
	struct ep_pqueue *epq = container_of(pt, struct ep_pqueue, pt);
	struct epitem *epi = epq->epi;
	struct eppoll_entry *pwq;

	if (unlikely(!epi))
		return;
	pwq = (struct eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (unlikely(!pwq)) {
		epq->epi = nullptr;
		return;
	}
	init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
	pwq->whead = whead;
	pwq->base = epi;
	if (epi->event.events & EPOLLEXCLUSIVE)
		add_wait_queue_exclusive(whead, &pwq->wait);
	else
		add_wait_queue(whead, &pwq->wait);
	pwq->next = epi->pwqlist;
	epi->pwqlist = pwq;
}

void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
	struct rb_node **p = &ep->rbr.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;

	while (*p) {
		parent = *p;
		struct epitem *epic = rb_entry(parent, struct epitem, rbn);
		int kcmp = ep_cmp_ffd(&epi->ffd, &epic->ffd);
		if (kcmp > 0) {
			p = &parent->rb_right;
			leftmost = false;
		} else {
			p = &parent->rb_left;
		}
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color_cached(&epi->rbn, &ep->rbr, leftmost);
}

int path_count_inc(int nests)
{
	// Direct watchers of a file are not limited.
	if (nests == 0)
		return 0;
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

void path_count_init(void)
{
	for (int &c : path_count)
		c = 0;
}

int reverse_path_check_proc(struct hlist_head *refs, int depth)
{
	int error = 0;

	if (depth > EP_MAX_NESTS)
		return -1;
	for_each_watcher_rcu(refs, [&](struct epitem *epi) {
		struct hlist_head *refs2 = &epi->ep->refs;
		if (hlist_empty(refs2))
			error = path_count_inc(depth);
		else
			error = reverse_path_check_proc(refs2, depth + 1);
		return error != 0;
	});
	return error;
}

int reverse_path_check(void)
{
	for (struct epitems_head *p = tfile_check_list; p != EP_UNACTIVE_HEAD; p = p->next) {
		path_count_init();
		rcu_read_lock();
		int error = reverse_path_check_proc(&p->epitems, 0);
		rcu_read_unlock();
		if (error)
			return error;
	}
	return 0;
}

int attach_epitem(struct file *file, struct epitem *epi)
{
	struct epitems_head *to_free = nullptr;
	struct hlist_head *head = nullptr;
	struct eventpoll *ep = nullptr;

	if (is_file_epoll(file))
		ep = (struct eventpoll *)file->private_data;
	if (ep) {
		head = &ep->refs;
	} else if (!READ_ONCE(file->f_ep)) {
allocate:
		to_free = (struct epitems_head *)kmem_cache_zalloc(ephead_cache, GFP_KERNEL);
		if (!to_free)
			return -ENOMEM;
		head = &to_free->epitems;
	}
	spin_lock(&file->f_lock);
	if (!file->f_ep) {
		if (unlikely(!head)) {
			spin_unlock(&file->f_lock);
			goto allocate;
		}
		file->f_ep = head;
		to_free = nullptr;
	}
	hlist_add_head_rcu(&epi->fllink, file->f_ep);
	spin_unlock(&file->f_lock);
	free_ephead(to_free);
	return 0;
}

int ep_insert(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd,
	      int full_check) __no_lock_analysis
{
	int error, pwake = 0;
	__poll_t revents;
	struct epitem *epi;
	struct ep_pqueue epq;
	struct eventpoll *tep = nullptr;

	if (is_file_epoll(tfile))
		tep = (struct eventpoll *)tfile->private_data;

	if (percpu_counter_compare(&ep->user->epoll_watches, (s64)max_user_watches) >= 0)
		return -ENOSPC;
	percpu_counter_inc(&ep->user->epoll_watches);

	epi = (struct epitem *)kmem_cache_zalloc(epi_cache, GFP_KERNEL);
	if (!epi) {
		percpu_counter_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&epi->rdllink);
	epi->ep = ep;
	epi->ffd = { tfile, fd };
	epi->event = *event;
	epi->next = EP_UNACTIVE_PTR;

	if (tep)
		mutex_lock(&tep->mtx);
	if (unlikely(attach_epitem(tfile, epi) < 0)) {
		if (tep)
			mutex_unlock(&tep->mtx);
		kmem_cache_free(epi_cache, epi);
		percpu_counter_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	if (full_check && !tep)
		list_file(tfile);
	ep_rbtree_insert(ep, epi);
	if (tep)
		mutex_unlock(&tep->mtx);
	ep_get(ep);

	if (unlikely(full_check && reverse_path_check())) {
		ep_remove_safe(ep, epi);
		return -EINVAL;
	}

	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	revents = ep_item_poll(epi, &epq.pt, 1);
	if (unlikely(!epq.epi)) {
		ep_remove_safe(ep, epi);
		return -ENOMEM;
	}

	spin_lock_irq(&ep->lock);
	if (revents && !ep_is_linked(epi)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		if (waitqueue_active(&ep->wq))
			__wake_up_locked(&ep->wq, TASK_NORMAL, 1);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irq(&ep->lock);
	if (pwake)
		__wake_up(&ep->poll_wait, TASK_NORMAL, 1, (void *)(unsigned long)EPOLLIN);
	error = 0;
	return error;
}

int ep_modify(struct eventpoll *ep, struct epitem *epi, const struct epoll_event *event)
{
	int pwake = 0;
	poll_table pt;

	init_poll_funcptr(&pt, nullptr);
	epi->event.events = event->events;
	epi->event.data = event->data;
	// The new mask is visible before the target is polled: a wake-up meanwhile either sees
	// it or the poll below sees the event.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (ep_item_poll(epi, &pt, 1)) {
		spin_lock_irq(&ep->lock);
		if (!ep_is_linked(epi)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			if (waitqueue_active(&ep->wq))
				__wake_up_locked(&ep->wq, TASK_NORMAL, 1);
			if (waitqueue_active(&ep->poll_wait))
				pwake++;
		}
		spin_unlock_irq(&ep->lock);
	}
	if (pwake)
		__wake_up(&ep->poll_wait, TASK_NORMAL, 1, (void *)(unsigned long)EPOLLIN);
	return 0;
}

int ep_send_events(struct eventpoll *ep, struct epoll_event *events, int maxevents)
{
	struct epitem *epi, *tmp;
	LIST_HEAD(txlist);
	poll_table pt;
	int res = 0;

	if (fatal_signal_pending(get_current()))
		return -EINTR;
	init_poll_funcptr(&pt, nullptr);
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	list_for_each_entry_safe(epi, tmp, &txlist, rdllink) {
		if (res >= maxevents)
			break;
		list_del_init(&epi->rdllink);
		__poll_t revents = ep_item_poll(epi, &pt, 1);
		if (!revents)
			continue;
		struct epoll_event ev = { revents, epi->event.data };
		if (copy_to_user(events, &ev, sizeof(ev))) {
			list_add(&epi->rdllink, &txlist);
			if (!res)
				res = -EFAULT;
			break;
		}
		events++;
		res++;
		if (epi->event.events & EPOLLONESHOT)
			epi->event.events &= EP_PRIVATE_BITS;
		else if (!(epi->event.events & EPOLLET))
			list_add_tail(&epi->rdllink, &ep->rdllist);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

int ep_autoremove_wake_function(wait_queue_entry_t *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	// Each wake-up hands the next one to the next waiter.
	list_del_init_careful(&wq_entry->entry);
	return ret;
}

int ep_poll(struct eventpoll *ep, struct epoll_event *events, int maxevents, struct timespec64 *timeout)
{
	int res, eavail, timed_out = 0;
	u64 slack = 0;
	wait_queue_entry_t wait;
	ktime_t expires, *to = nullptr;

	if (timeout && (timeout->tv_sec | timeout->tv_nsec)) {
		slack = select_estimate_accuracy(timeout);
		to = &expires;
		*to = timespec64_to_ktime(*timeout);
	} else if (timeout) {
		timed_out = 1;
	}
	eavail = ep_events_available(ep);

	for (;;) {
		if (eavail) {
			res = ep_send_events(ep, events, maxevents);
			if (res)
				return res;
		}
		if (timed_out)
			return 0;
		// No socket can be busy-polled until the network stack exists.
		if (signal_pending(get_current()))
			return -EINTR;

		init_wait_entry(&wait, 0);
		wait.func = ep_autoremove_wake_function;
		spin_lock_irq(&ep->lock);
		__set_current_state(TASK_INTERRUPTIBLE);
		eavail = ep_events_available(ep);
		if (!eavail) {
			// The most recent waiter is woken first.
			wait.flags |= WQ_FLAG_EXCLUSIVE;
			struct list_head *head = &ep->wq.head;
			struct wait_queue_entry *wq;
			list_for_each_entry(wq, &ep->wq.head, entry) {
				if (!(wq->flags & WQ_FLAG_PRIORITY))
					break;
				head = &wq->entry;
			}
			list_add(&wait.entry, head);
		}
		spin_unlock_irq(&ep->lock);
		if (!eavail)
			timed_out = !schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS);
		__set_current_state(TASK_RUNNING);

		eavail = 1;
		if (!list_empty_careful(&wait.entry)) {
			spin_lock_irq(&ep->lock);
			// Timed out with the entry still queued: nobody woke us.
			if (timed_out)
				eavail = list_empty(&wait.entry);
			list_del_init(&wait.entry);
			spin_unlock_irq(&ep->lock);
		}
	}
}

// Depth of the instances below ep, or INT_MAX for a loop or a chain too deep.
int ep_loop_check_proc(struct eventpoll *ep, int depth)
{
	int result = 0;
	struct rb_node *rbp;

	if (ep->gen == loop_check_gen)
		return ep->loop_check_depth;
	mutex_lock(&ep->mtx);
	ep->gen = loop_check_gen;
	for (rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		if (unlikely(is_file_epoll(epi->ffd.file))) {
			struct eventpoll *ep_tovisit = (struct eventpoll *)epi->ffd.file->private_data;
			if (ep_tovisit == inserting_into || depth > EP_MAX_NESTS) {
				result = 0x7fffffff;
			} else {
				int r = ep_loop_check_proc(ep_tovisit, depth + 1);
				result = r == 0x7fffffff ? r : max(result, r + 1);
			}
			if (result > EP_MAX_NESTS)
				break;
		} else {
			list_file(epi->ffd.file);
		}
	}
	ep->loop_check_depth = (u8)min(result, 255);
	mutex_unlock(&ep->mtx);
	return result;
}

int ep_get_upwards_depth_proc(struct eventpoll *ep, int depth)
{
	int result = 0;

	if (ep->gen == loop_check_gen)
		return ep->loop_check_depth;
	for_each_watcher_rcu(&ep->refs, [&](struct epitem *epi) {
		result = max(result, ep_get_upwards_depth_proc(epi->ep, depth + 1) + 1);
		return false;
	});
	ep->gen = loop_check_gen;
	ep->loop_check_depth = (u8)min(result, 255);
	return result;
}

int ep_loop_check(struct eventpoll *ep, struct eventpoll *to)
{
	int depth, upwards_depth;

	inserting_into = ep;
	depth = ep_loop_check_proc(to, 0);
	if (depth > EP_MAX_NESTS)
		return -1;
	rcu_read_lock();
	upwards_depth = ep_get_upwards_depth_proc(ep, 0);
	rcu_read_unlock();
	return (depth + 1 + upwards_depth > EP_MAX_NESTS) ? -1 : 0;
}

inline int epoll_mutex_lock(struct mutex *mutex, int, bool nonblock) __no_lock_analysis
{
	if (!nonblock) {
		mutex_lock(mutex);
		return 0;
	}
	if (mutex_trylock(mutex))
		return 0;
	return -EAGAIN;
}

inline bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }

inline bool epoll_is_valid_maxevents(int maxevents) { return maxevents > 0 && maxevents <= EP_MAX_EVENTS; }

void ep_take_care_of_epollwakeup(struct epoll_event *epev)
{
	// No wakeup sources in this system: the flag has no effect.
	epev->events &= ~EPOLLWAKEUP;
}

} // namespace

extern "C" {

void eventpoll_release_file(struct file *file)
{
	struct eventpoll *ep;
	struct epitem *epi;
	bool dispose;

	spin_lock(&file->f_lock);
	while (file->f_ep && file->f_ep->first) {
		epi = hlist_entry(file->f_ep->first, struct epitem, fllink);
		epi->dying = true;
		spin_unlock(&file->f_lock);

		ep = epi->ep;
		mutex_lock(&ep->mtx);
		dispose = __ep_remove(ep, epi, true);
		mutex_unlock(&ep->mtx);
		if (dispose && ep_refcount_dec_and_test(ep))
			ep_free(ep);
		spin_lock(&file->f_lock);
	}
	spin_unlock(&file->f_lock);
}

int do_epoll_create(int flags)
{
	int error, fd;
	struct eventpoll *ep = nullptr;
	struct file *file;

	if ((unsigned int)flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	error = ep_alloc(&ep);
	if (error < 0)
		return error;
	fd = get_unused_fd_flags(O_RDWR | ((unsigned int)flags & O_CLOEXEC));
	if (fd < 0) {
		error = fd;
		goto out_free_ep;
	}
	file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, (int)(O_RDWR | ((unsigned int)flags & O_CLOEXEC)));
	if (IS_ERR(file)) {
		error = (int)PTR_ERR(file);
		goto out_free_fd;
	}
	ep->file = file;
	fd_install((unsigned int)fd, file);
	return fd;

out_free_fd:
	put_unused_fd((unsigned int)fd);
out_free_ep:
	ep_clear_and_put(ep);
	return error;
}

int do_epoll_ctl(int epfd, int op, int fd, struct epoll_event *epds, bool nonblock) __no_lock_analysis
{
	int error;
	int full_check = 0;
	struct eventpoll *ep;
	struct epitem *epi;
	struct eventpoll *tep = nullptr;
	struct fd f, tf;
	struct file *tfile;

	error = -EBADF;
	f = fdget((unsigned int)epfd);
	if (fd_empty(f))
		goto error_return;
	tf = fdget((unsigned int)fd);
	if (fd_empty(tf))
		goto error_fput;
	tfile = fd_file(tf);

	error = -EPERM;
	if (!tfile->f_op->poll)
		goto error_tgt_fput;

	if (ep_op_has_event(op))
		ep_take_care_of_epollwakeup(epds);

	error = -EINVAL;
	if (fd_file(f) == tfile || !is_file_epoll(fd_file(f)))
		goto error_tgt_fput;

	if (ep_op_has_event(op) && (epds->events & EPOLLEXCLUSIVE)) {
		if (op == EPOLL_CTL_MOD)
			goto error_tgt_fput;
		if (op == EPOLL_CTL_ADD && (is_file_epoll(tfile) || (epds->events & ~EPOLLEXCLUSIVE_OK_BITS)))
			goto error_tgt_fput;
	}

	ep = (struct eventpoll *)fd_file(f)->private_data;
	error = epoll_mutex_lock(&ep->mtx, 0, nonblock);
	if (error)
		goto error_tgt_fput;
	if (op == EPOLL_CTL_ADD) {
		if (READ_ONCE(fd_file(f)->f_ep) || ep->gen == loop_check_gen || is_file_epoll(tfile)) {
			mutex_unlock(&ep->mtx);
			error = epoll_mutex_lock(&epnested_mutex, 0, nonblock);
			if (error)
				goto error_tgt_fput;
			loop_check_gen++;
			full_check = 1;
			if (is_file_epoll(tfile)) {
				tep = (struct eventpoll *)tfile->private_data;
				error = -ELOOP;
				if (ep_loop_check(ep, tep) != 0)
					goto error_tgt_fput;
			}
			error = epoll_mutex_lock(&ep->mtx, 0, nonblock);
			if (error)
				goto error_tgt_fput;
		}
	}

	epi = ep_find(ep, tfile, fd);
	error = -EINVAL;
	switch (op) {
	case EPOLL_CTL_ADD:
		if (!epi) {
			epds->events |= EPOLLERR | EPOLLHUP;
			error = ep_insert(ep, epds, tfile, fd, full_check);
		} else {
			error = -EEXIST;
		}
		break;
	case EPOLL_CTL_DEL:
		if (epi) {
			ep_remove_safe(ep, epi);
			error = 0;
		} else {
			error = -ENOENT;
		}
		break;
	case EPOLL_CTL_MOD:
		if (epi) {
			if (!(epi->event.events & EPOLLEXCLUSIVE)) {
				epds->events |= EPOLLERR | EPOLLHUP;
				error = ep_modify(ep, epi, epds);
			}
		} else {
			error = -ENOENT;
		}
		break;
	}
	mutex_unlock(&ep->mtx);

error_tgt_fput:
	if (full_check) {
		clear_tfile_check_list();
		loop_check_gen++;
		mutex_unlock(&epnested_mutex);
	}
	fdput(tf);
error_fput:
	fdput(f);
error_return:
	return error;
}

int do_epoll_wait(int epfd, struct epoll_event *events, int maxevents, struct timespec64 *to)
{
	struct eventpoll *ep;

	if (!epoll_is_valid_maxevents(maxevents))
		return -EINVAL;
	if (!access_ok(events, (unsigned long)maxevents * sizeof(struct epoll_event)))
		return -EFAULT;
	struct fd f = fdget((unsigned int)epfd);
	if (fd_empty(f))
		return -EBADF;
	int ret = -EINVAL;
	if (is_file_epoll(fd_file(f))) {
		ep = (struct eventpoll *)fd_file(f)->private_data;
		ret = ep_poll(ep, events, maxevents, to);
	}
	fdput(f);
	return ret;
}

struct timespec64 *ep_timeout_to_timespec(struct timespec64 *to, long ms)
{
	if (ms < 0)
		return nullptr;
	if (!ms) {
		to->tv_sec = 0;
		to->tv_nsec = 0;
		return to;
	}
	struct timespec64 now, ts = { ms / MSEC_PER_SEC, (long)(NSEC_PER_MSEC * (ms % MSEC_PER_SEC)) };
	ktime_get_ts64(&now);
	*to = timespec64_add_safe(now, ts);
	return to;
}

int do_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, struct timespec64 *to,
		   const sigset_t *sigmask, size_t sigsetsize)
{
	int error = set_user_sigmask(sigmask, sigsetsize);
	if (error)
		return error;
	error = do_epoll_wait(epfd, events, maxevents, to);
	struct task_struct *cur = get_current();
	if (error != -EINTR) {
		if (cur->restore_sigmask) {
			cur->restore_sigmask = 0;
			set_current_blocked(&cur->saved_sigmask);
		}
	} else {
		WARN_ON_ONCE(!signal_pending(cur));
	}
	return error;
}

SYSCALL_DEFINE1(epoll_create1, int, flags) { return do_epoll_create(flags); }

SYSCALL_DEFINE1(epoll_create, int, size)
{
	if (size <= 0)
		return -EINVAL;
	return do_epoll_create(0);
}

SYSCALL_DEFINE4(epoll_ctl, int, epfd, int, op, int, fd, struct epoll_event *, event)
{
	struct epoll_event epds;

	if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(struct epoll_event)))
		return -EFAULT;
	return do_epoll_ctl(epfd, op, fd, &epds, false);
}

SYSCALL_DEFINE4(epoll_wait, int, epfd, struct epoll_event *, events, int, maxevents, int, timeout)
{
	struct timespec64 to;
	return do_epoll_wait(epfd, events, maxevents, ep_timeout_to_timespec(&to, timeout));
}

SYSCALL_DEFINE6(epoll_pwait, int, epfd, struct epoll_event *, events, int, maxevents, int, timeout,
		const sigset_t *, sigmask, size_t, sigsetsize)
{
	struct timespec64 to;
	return do_epoll_pwait(epfd, events, maxevents, ep_timeout_to_timespec(&to, timeout), sigmask,
			      sigsetsize);
}

SYSCALL_DEFINE6(epoll_pwait2, int, epfd, struct epoll_event *, events, int, maxevents,
		const struct __kernel_timespec *, timeout, const sigset_t *, sigmask, size_t, sigsetsize)
{
	struct timespec64 ts, to;

	if (timeout) {
		if (get_timespec64(&ts, user_ptr<const struct __kernel_timespec>((unsigned long)timeout)))
			return -EFAULT;
		if (poll_select_set_timeout(&to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	return do_epoll_pwait(epfd, events, maxevents, timeout ? &to : nullptr, sigmask, sigsetsize);
}

int __init eventpoll_init(void)
{
	unsigned long pages = totalram_pages();

	// Four per cent of low memory, at 184 bytes per watch with one hook.
	max_user_watches = (pages / 25 * 4096) / 184;
	// The three caches stay apart from caches of the same size, so that each one's objects
	// are epoll's alone and can be counted by name.
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT | SLAB_NO_MERGE, nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0,
				      SLAB_PANIC | SLAB_ACCOUNT | SLAB_NO_MERGE, nullptr);
	ephead_cache = kmem_cache_create("ep_head", sizeof(struct epitems_head), 0,
					 SLAB_PANIC | SLAB_ACCOUNT | SLAB_NO_MERGE, nullptr);
	static constinit struct ctl_table epoll_table[] = {
		{ "max_user_watches", &max_user_watches, sizeof(max_user_watches), 0644,
		  proc_doulongvec_minmax, nullptr, SYSCTL_LONG_ZERO, SYSCTL_LONG_MAX },
	};
	register_sysctl_init("fs/epoll", epoll_table);
	return 0;
}

// For the tests and the process-comparison service: whether the file is an epoll instance.
bool file_is_epoll(const struct file *f) { return is_file_epoll(f); }

// The file watched by the epoll instance file under descriptor number tfd, the toff-th of
// the watches with that number in the instance's order; -ENOENT when there is none. The
// result is only compared, never used: no reference is taken.
struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff)
{
	auto *ep = (struct eventpoll *)file->private_data;
	struct file *found = (struct file *)ERR_PTR(-ENOENT);

	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first(&ep->rbr.rb_root); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		if (epi->ffd.fd != tfd)
			continue;
		if (toff == 0) {
			found = epi->ffd.file;
			break;
		}
		toff--;
	}
	mutex_unlock(&ep->mtx);
	return found;
}

} // extern "C"

fs_initcall(eventpoll_init);
