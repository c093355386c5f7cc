// The sysctl tree and its face under /proc/sys: registered tables in directories made on
// demand, checks at registration, removal that waits for the table's users, the /proc/sys
// directories and files that call the entries' handlers, and the "sysctl." boot parameters.
#include "internal.h"
#include "../attr.h"
#include "../internal.h"
#include "../namei.h"
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/init.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/stat.h>
#include <orvex/splice.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/uio.h>
#include <orvex/wait.h>

extern "C" {
// The control-group sysctl filter (cgroup_stubs until its capability exists).
int __cgroup_bpf_run_filter_sysctl(struct ctl_table_header *head, const struct ctl_table *table,
				   int write, char **buf, size_t *pcount, loff_t *ppos,
				   int atype);
}

namespace {

constinit DEFINE_SPINLOCK(sysctl_lock);

// The top directory of the global set: one entry with the empty name.
constexpr struct ctl_table root_table[] = {
	{ "", nullptr, 0, (unsigned short)(S_IFDIR | S_IRUGO | S_IXUGO), nullptr, nullptr, nullptr,
	  nullptr },
};

// Registering this marks a directory permanently empty.
constexpr struct ctl_table sysctl_mount_point[1] = {};

// A header removed while unused gets this non-NULL mark; it is never waited on.
struct completion *unregistering_unused() { return (struct completion *)ERR_PTR(-EINVAL); }

} // namespace

extern "C" {
constinit struct ctl_table_root sysctl_table_root = {
	.default_set = {
		.is_seen = nullptr,
		.dir = {
			.header = {
				{ { root_table, 1, 0, 1, 1 } },
				nullptr,
				root_table,
				&sysctl_table_root,
				&sysctl_table_root.default_set,
				nullptr,
				nullptr,
				{},
				SYSCTL_TABLE_TYPE_DEFAULT,
			},
			.root = RB_ROOT,
		},
	},
	.lookup = nullptr,
	.set_ownership = nullptr,
	.permissions = nullptr,
};
}

namespace {

bool is_empty_dir(struct ctl_table_header *head)
{
	return head->type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

void set_empty_dir(struct ctl_dir *dir) { dir->header.type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY; }
void clear_empty_dir(struct ctl_dir *dir) { dir->header.type = SYSCTL_TABLE_TYPE_DEFAULT; }

// Plain lexicographic byte order.
int namecmp(const char *name1, size_t len1, const char *name2, size_t len2)
{
	int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);
	if (cmp == 0)
		cmp = (len1 > len2) - (len1 < len2);
	return cmp;
}

const struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
				   const char *name, size_t namelen) __requires_lock(sysctl_lock)
{
	struct rb_node *node = dir->root.rb_node;

	while (node) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		struct ctl_table_header *head = ctl_node->header;
		const struct ctl_table *entry = &head->ctl_table[ctl_node - head->node];
		int cmp = namecmp(name, namelen, entry->procname, strlen(entry->procname));

		if (cmp < 0) {
			node = node->rb_left;
		} else if (cmp > 0) {
			node = node->rb_right;
		} else {
			*phead = head;
			return entry;
		}
	}
	return nullptr;
}

void sysctl_print_dir(struct ctl_dir *dir)
{
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

int insert_entry(struct ctl_table_header *head, const struct ctl_table *entry)
	__requires_lock(sysctl_lock)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	struct rb_node **p = &head->parent->root.rb_node;
	struct rb_node *parent = nullptr;
	const char *name = entry->procname;
	size_t namelen = strlen(name);

	while (*p) {
		struct ctl_node *parent_node = rb_entry(*p, struct ctl_node, node);
		struct ctl_table_header *parent_head = parent_node->header;
		const struct ctl_table *parent_entry =
			&parent_head->ctl_table[parent_node - parent_head->node];
		int cmp;

		parent = *p;
		cmp = namecmp(name, namelen, parent_entry->procname, strlen(parent_entry->procname));
		if (cmp < 0) {
			p = &(*p)->rb_left;
		} else if (cmp > 0) {
			p = &(*p)->rb_right;
		} else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->root);
	return 0;
}

void erase_entry(struct ctl_table_header *head, const struct ctl_table *entry)
	__requires_lock(sysctl_lock)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;

	if (RB_EMPTY_NODE(node))
		return;
	rb_erase(node, &head->parent->root);
	RB_CLEAR_NODE(node);
}

void init_header(struct ctl_table_header *head, struct ctl_table_root *root,
		 struct ctl_table_set *set, struct ctl_node *node, const struct ctl_table *table,
		 size_t table_size)
{
	head->ctl_table = table;
	head->ctl_table_size = (int)table_size;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	INIT_HLIST_HEAD(&head->inodes);
	head->type = table == sysctl_mount_point ? SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY
						  : SYSCTL_TABLE_TYPE_DEFAULT;
	// A set's top directory has no node: it sits in no directory.
	for (size_t i = 0; node && i < table_size; i++) {
		RB_CLEAR_NODE(&node[i].node);
		node[i].header = head;
	}
}

void erase_header(struct ctl_table_header *head) __requires_lock(sysctl_lock)
{
	for (int i = 0; i < head->ctl_table_size; i++)
		erase_entry(head, &head->ctl_table[i]);
}

void drop_sysctl_table(struct ctl_table_header *header);
int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
	__requires_lock(sysctl_lock);
struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
	__requires_lock(sysctl_lock);
bool use_table(struct ctl_table_header *p) __requires_lock(sysctl_lock);
void unuse_table(struct ctl_table_header *p) __requires_lock(sysctl_lock);

// Finds the directory of dir's path in the global set; an error pointer when a component is
// missing or not a directory.
struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir) __requires_lock(sysctl_lock)
{
	struct ctl_dir *parent;
	const char *procname;

	if (!dir->header.parent)
		return &set->dir;
	parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	procname = dir->header.ctl_table[0].procname;
	return find_subdir(parent, procname, strlen(procname));
}

bool get_links(struct ctl_dir *dir, struct ctl_table_header *header,
	       struct ctl_table_root *link_root) __requires_lock(sysctl_lock)
{
	struct ctl_table_header *tmp_head;
	const struct ctl_table *entry, *link;

	if (header->ctl_table_size == 0 || is_empty_dir(header))
		return true;
	// Every entry needs its counterpart in the global directory.
	for (int i = 0; i < header->ctl_table_size; i++) {
		entry = &header->ctl_table[i];
		const char *procname = entry->procname;
		link = find_entry(&tmp_head, dir, procname, strlen(procname));
		if (!link)
			return false;
		if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
			continue;
		if (S_ISLNK(link->mode) && (link->data == link_root))
			continue;
		return false;
	}
	// The existing links serve this header too.
	for (int i = 0; i < header->ctl_table_size; i++) {
		const char *procname = header->ctl_table[i].procname;
		link = find_entry(&tmp_head, dir, procname, strlen(procname));
		tmp_head->nreg++;
	}
	return true;
}

struct ctl_table_header *new_links(struct ctl_dir *dir, struct ctl_table_header *head)
{
	struct ctl_table_header *links;
	struct ctl_table *link_table;
	struct ctl_node *node;
	struct ctl_table_root *link_root = head->root;
	size_t name_bytes = 0;
	int nr_entries = head->ctl_table_size;
	char *link_name;

	for (int i = 0; i < nr_entries; i++)
		name_bytes += strlen(head->ctl_table[i].procname) + 1;
	links = (struct ctl_table_header *)kzalloc(
		sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * (size_t)nr_entries +
			sizeof(struct ctl_table) * (size_t)nr_entries + name_bytes,
		GFP_KERNEL);
	if (!links)
		return nullptr;
	node = (struct ctl_node *)(links + 1);
	link_table = (struct ctl_table *)(node + nr_entries);
	link_name = (char *)(link_table + nr_entries);
	for (int i = 0; i < nr_entries; i++) {
		size_t len = strlen(head->ctl_table[i].procname) + 1;
		memcpy(link_name, head->ctl_table[i].procname, len);
		link_table[i].procname = link_name;
		link_table[i].mode = S_IFLNK | S_IRWXUGO;
		link_table[i].data = link_root;
		link_name += len;
	}
	init_header(links, dir->header.root, dir->header.set, node, link_table,
		    (size_t)nr_entries);
	links->nreg = nr_entries;
	return links;
}

void put_links(struct ctl_table_header *header) __requires_lock(sysctl_lock)
{
	struct ctl_table_set *root_set = &sysctl_table_root.default_set;
	struct ctl_table_root *root = header->root;
	struct ctl_dir *parent = header->parent;
	struct ctl_dir *core_parent;

	if (header->set == root_set)
		return;
	core_parent = xlate_dir(root_set, parent);
	if (IS_ERR(core_parent))
		return;
	for (int i = 0; i < header->ctl_table_size; i++) {
		const struct ctl_table *entry = &header->ctl_table[i];
		struct ctl_table_header *link_head;
		const struct ctl_table *link;
		const char *name = entry->procname;

		link = find_entry(&link_head, core_parent, name, strlen(name));
		if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
			     (S_ISLNK(link->mode) && (link->data == root)))) {
			drop_sysctl_table(link_head);
		} else {
			pr_err("sysctl link missing during unregister: ");
			sysctl_print_dir(parent);
			pr_cont("%s\n", name);
		}
	}
}

// Makes the global set show a per-namespace header's entries as links to the caller's set.
int insert_links(struct ctl_table_header *head) __no_lock_analysis
{
	struct ctl_table_set *root_set = &sysctl_table_root.default_set;
	struct ctl_dir *core_parent;
	struct ctl_table_header *links;
	int err;

	if (head->set == root_set)
		return 0;
	core_parent = xlate_dir(root_set, head->parent);
	if (IS_ERR(core_parent))
		return 0;
	if (get_links(core_parent, head, head->root))
		return 0;

	core_parent->header.nreg++;
	spin_unlock(&sysctl_lock);
	links = new_links(core_parent, head);
	spin_lock(&sysctl_lock);
	err = -ENOMEM;
	if (!links)
		goto out;
	err = 0;
	if (get_links(core_parent, head, head->root)) {
		kfree(links);
		goto out;
	}
	err = insert_header(core_parent, links);
	if (err)
		kfree(links);
out:
	drop_sysctl_table(&core_parent->header);
	return err;
}

struct ctl_table_set *lookup_header_set(struct ctl_table_root *root)
{
	struct ctl_table_set *set = &root->default_set;

	if (root->lookup)
		set = root->lookup(root);
	return set;
}

// Follows a link entry to the same path in the caller's own set.
int sysctl_follow_link(struct ctl_table_header **phead, const struct ctl_table **pentry)
	__no_lock_analysis
{
	struct ctl_table_header *head;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	const struct ctl_table *entry;
	struct ctl_dir *dir;
	int ret;

	spin_lock(&sysctl_lock);
	root = (struct ctl_table_root *)(*pentry)->data;
	set = lookup_header_set(root);
	dir = xlate_dir(set, (*phead)->parent);
	if (IS_ERR(dir)) {
		ret = (int)PTR_ERR(dir);
	} else {
		const char *procname = (*pentry)->procname;
		head = nullptr;
		entry = find_entry(&head, dir, procname, strlen(procname));
		ret = -ENOENT;
		if (entry && use_table(head)) {
			unuse_table(*phead);
			*phead = head;
			*pentry = entry;
			ret = 0;
		}
	}
	spin_unlock(&sysctl_lock);
	return ret;
}


int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
	__requires_lock(sysctl_lock)
{
	int err;

	if (is_empty_dir(&dir->header))
		return -EROFS;
	if (is_empty_dir(header)) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		set_empty_dir(dir);
	}
	dir->header.nreg++;
	header->parent = dir;
	err = insert_links(header);
	if (err)
		goto fail_links;
	for (int i = 0; i < header->ctl_table_size; i++) {
		err = insert_entry(header, &header->ctl_table[i]);
		if (err)
			goto fail;
	}
	return 0;
fail:
	erase_header(header);
	put_links(header);
fail_links:
	if (is_empty_dir(header))
		clear_empty_dir(dir);
	header->parent = nullptr;
	drop_sysctl_table(&dir->header);
	return err;
}

bool use_table(struct ctl_table_header *p) __requires_lock(sysctl_lock)
{
	if (unlikely(p->unregistering))
		return false;
	p->used++;
	return true;
}

void unuse_table(struct ctl_table_header *p) __requires_lock(sysctl_lock)
{
	if (!--p->used)
		if (unlikely(p->unregistering && p->unregistering != unregistering_unused()))
			complete(p->unregistering);
}

void proc_sys_invalidate_dcache(struct ctl_table_header *head)
{
	proc_invalidate_siblings_dcache(&head->inodes, &sysctl_lock);
}

// Entered and left with sysctl_lock held; drops it while waiting.
void start_unregistering(struct ctl_table_header *p) __no_lock_analysis
{
	if (unlikely(p->used)) {
		struct completion wait;

		init_completion(&wait);
		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
	} else {
		p->unregistering = unregistering_unused();
		spin_unlock(&sysctl_lock);
	}
	// Dentries of the table's inodes are stale from now on.
	proc_sys_invalidate_dcache(p);
	spin_lock(&sysctl_lock);
	erase_header(p);
}

void free_head(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct ctl_table_header, rcu));
}

void drop_sysctl_table(struct ctl_table_header *header) __no_lock_analysis
{
	struct ctl_dir *parent = header->parent;

	if (--header->nreg)
		return;
	if (parent) {
		put_links(header);
		start_unregistering(header);
	}
	if (!--header->count)
		call_rcu(&header->rcu, free_head);
	if (parent)
		drop_sysctl_table(&parent->header);
}

struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
	BUG_ON(!head);
	spin_guard guard(&sysctl_lock);
	if (!use_table(head))
		return (struct ctl_table_header *)ERR_PTR(-ENOENT);
	return head;
}

void sysctl_head_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	spin_guard guard(&sysctl_lock);
	unuse_table(head);
}

const struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
				     const char *name, size_t namelen)
{
	struct ctl_table_header *head;
	const struct ctl_table *entry;

	spin_guard guard(&sysctl_lock);
	entry = find_entry(&head, dir, name, namelen);
	if (entry && use_table(head))
		*phead = head;
	else
		entry = nullptr;
	return entry;
}

struct ctl_node *first_usable_entry(struct rb_node *node) __requires_lock(sysctl_lock)
{
	for (; node; node = rb_next(node)) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		if (use_table(ctl_node->header))
			return ctl_node;
	}
	return nullptr;
}

void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead,
		 const struct ctl_table **pentry)
{
	struct ctl_table_header *head = nullptr;
	const struct ctl_table *entry = nullptr;
	struct ctl_node *ctl_node;

	spin_guard guard(&sysctl_lock);
	ctl_node = first_usable_entry(rb_first(&dir->root));
	if (ctl_node) {
		head = ctl_node->header;
		entry = &head->ctl_table[ctl_node - head->node];
	}
	*phead = head;
	*pentry = entry;
}

void next_entry(struct ctl_table_header **phead, const struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	const struct ctl_table *entry = *pentry;
	struct ctl_node *ctl_node = &head->node[entry - head->ctl_table];

	spin_guard guard(&sysctl_lock);
	unuse_table(head);
	ctl_node = first_usable_entry(rb_next(&ctl_node->node));
	head = nullptr;
	entry = nullptr;
	if (ctl_node) {
		head = ctl_node->header;
		entry = &head->ctl_table[ctl_node - head->node];
	}
	*phead = head;
	*pentry = entry;
}

// Owner bits for the root user, group bits for the root group, else the other bits.
int test_perm(int mode, int op)
{
	const struct cred *cred = current_cred();

	if (cred->euid.val == 0)
		mode >>= 6;
	else if (cred->egid.val == 0 || in_group_p(KGIDT_INIT(0)))
		mode >>= 3;
	if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int sysctl_perm(struct ctl_table_header *head, const struct ctl_table *table, int op)
{
	struct ctl_table_root *root = head->root;
	int mode;

	if (root->permissions)
		mode = root->permissions(head, table);
	else
		mode = table->mode;
	return test_perm(mode, op);
}

struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
	__requires_lock(sysctl_lock)
{
	struct ctl_table_header *head;
	const struct ctl_table *entry = find_entry(&head, dir, name, namelen);

	if (!entry)
		return (struct ctl_dir *)ERR_PTR(-ENOENT);
	if (!S_ISDIR(entry->mode))
		return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
	return container_of(head, struct ctl_dir, header);
}

struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, size_t namelen)
{
	struct ctl_table *table;
	struct ctl_dir *new_;
	struct ctl_node *node;
	char *new_name;

	new_ = (struct ctl_dir *)kzalloc(sizeof(*new_) + sizeof(struct ctl_node) +
					      sizeof(struct ctl_table) + namelen + 1,
				      GFP_KERNEL);
	if (!new_)
		return nullptr;
	node = (struct ctl_node *)(new_ + 1);
	table = (struct ctl_table *)(node + 1);
	new_name = (char *)(table + 1);
	memcpy(new_name, name, namelen);
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	init_header(&new_->header, set->dir.header.root, set, node, table, 1);
	return new_;
}

// Finds or makes the subdirectory name of dir, handing the walker's registration on dir
// down to it.
struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
	__no_lock_analysis
{
	struct ctl_table_set *set = dir->header.set;
	struct ctl_dir *subdir, *new_ = nullptr;
	int err;

	spin_lock(&sysctl_lock);
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	spin_unlock(&sysctl_lock);
	new_ = new_dir(set, name, namelen);
	spin_lock(&sysctl_lock);
	subdir = (struct ctl_dir *)ERR_PTR(-ENOMEM);
	if (!new_)
		goto failed;

	// Another task may have made it meanwhile.
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	err = insert_header(dir, &new_->header);
	subdir = (struct ctl_dir *)ERR_PTR(err);
	if (err)
		goto failed;
	subdir = new_;
found:
	subdir->header.nreg++;
failed:
	if (IS_ERR(subdir)) {
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("%*.*s %ld\n", (int)namelen, (int)namelen, name, PTR_ERR(subdir));
	}
	drop_sysctl_table(&dir->header);
	if (new_)
		drop_sysctl_table(&new_->header);
	spin_unlock(&sysctl_lock);
	return subdir;
}

struct ctl_dir *sysctl_mkdir_p(struct ctl_dir *dir, const char *path)
{
	const char *name, *nextname;

	for (name = path; name; name = nextname) {
		size_t namelen;

		nextname = strchr(name, '/');
		if (nextname) {
			namelen = (size_t)(nextname - name);
			nextname++;
		} else {
			namelen = strlen(name);
		}
		if (namelen == 0)
			continue;
		dir = get_subdir(dir, name, namelen);
		if (IS_ERR(dir))
			break;
	}
	return dir;
}

__printf(3, 4) int sysctl_err(const char *path, const struct ctl_table *table, const char *fmt, ...)
{
	char reason[64];
	va_list args;

	va_start(args, fmt);
	vsnprintf(reason, sizeof(reason), fmt, args);
	va_end(args);
	pr_err("sysctl table check failed: %s/%s %s\n", path, table->procname, reason);
	return -EINVAL;
}

int sysctl_check_table_array(const char *path, const struct ctl_table *table)
{
	unsigned int extra;
	int err = 0;

	if ((table->proc_handler == proc_douintvec) ||
	    (table->proc_handler == proc_douintvec_minmax)) {
		if (table->maxlen != sizeof(unsigned int))
			err |= sysctl_err(path, table, "array not allowed");
	}
	if (table->proc_handler == proc_dou8vec_minmax) {
		if (table->maxlen != sizeof(u8))
			err |= sysctl_err(path, table, "array not allowed");
		if (table->extra1) {
			extra = *(const unsigned int *)table->extra1;
			if (extra > 255U)
				err |= sysctl_err(path, table,
						  "range value too large for proc_dou8vec_minmax");
		}
		if (table->extra2) {
			extra = *(const unsigned int *)table->extra2;
			if (extra > 255U)
				err |= sysctl_err(path, table,
						  "range value too large for proc_dou8vec_minmax");
		}
	}
	if (table->proc_handler == proc_dobool) {
		if (table->maxlen != sizeof(bool))
			err |= sysctl_err(path, table, "array not allowed");
	}
	return err;
}

int sysctl_check_table(const char *path, struct ctl_table_header *header)
{
	int err = 0;

	for (int i = 0; i < header->ctl_table_size; i++) {
		const struct ctl_table *entry = &header->ctl_table[i];

		if (!entry->procname)
			err |= sysctl_err(path, entry, "procname is null");
		if ((entry->proc_handler == proc_dostring) || (entry->proc_handler == proc_dobool) ||
		    (entry->proc_handler == proc_dointvec) ||
		    (entry->proc_handler == proc_douintvec) ||
		    (entry->proc_handler == proc_douintvec_minmax) ||
		    (entry->proc_handler == proc_dointvec_minmax) ||
		    (entry->proc_handler == proc_dou8vec_minmax) ||
		    (entry->proc_handler == proc_dointvec_jiffies) ||
		    (entry->proc_handler == proc_dointvec_userhz_jiffies) ||
		    (entry->proc_handler == proc_dointvec_ms_jiffies) ||
		    (entry->proc_handler == proc_doulongvec_minmax) ||
		    (entry->proc_handler == proc_doulongvec_ms_jiffies_minmax)) {
			if (!entry->data)
				err |= sysctl_err(path, entry, "No data");
			if (!entry->maxlen)
				err |= sysctl_err(path, entry, "No maxlen");
			else
				err |= sysctl_check_table_array(path, entry);
		}
		if (!entry->proc_handler)
			err |= sysctl_err(path, entry, "No proc_handler");
		if ((entry->mode & (S_IRUGO | S_IWUGO)) != entry->mode)
			err |= sysctl_err(path, entry, "bogus .mode 0%o", entry->mode);
	}
	return err;
}

// ---- /proc/sys ----

struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
				  const struct ctl_table *table);

struct ctl_table_header *grab_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;

	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int);
int proc_sys_readdir(struct file *file, struct dir_context *ctx);
int proc_sys_permission(struct mnt_idmap *, struct inode *inode, int mask);
int proc_sys_setattr(struct mnt_idmap *, struct dentry *, struct iattr *);
int proc_sys_open(struct inode *inode, struct file *filp);
ssize_t proc_sys_read(struct kiocb *iocb, struct iov_iter *iter);
ssize_t proc_sys_write(struct kiocb *iocb, struct iov_iter *iter);
__poll_t proc_sys_poll(struct file *filp, poll_table *wait);
int proc_sys_revalidate(struct dentry *dentry, unsigned int flags);
int proc_sys_delete(const struct dentry *dentry);
int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str,
		     const struct qstr *name);

constexpr struct file_operations proc_sys_file_operations = [] {
	struct file_operations o = {};
	o.open = proc_sys_open;
	o.poll = proc_sys_poll;
	o.read_iter = proc_sys_read;
	o.write_iter = proc_sys_write;
	o.llseek = default_llseek;
	o.splice_write = iter_file_splice_write;
	o.splice_read = copy_splice_read;
	return o;
}();

constexpr struct file_operations proc_sys_dir_file_operations = [] {
	struct file_operations o = {};
	o.read = generic_read_dir;
	o.iterate_shared = proc_sys_readdir;
	o.llseek = generic_file_llseek;
	return o;
}();

// The permission bits shown are the entry's own, whatever the inode was made with.
int proc_sys_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
		     u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	if (table)
		stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);
	sysctl_head_finish(head);
	return 0;
}

constexpr struct inode_operations proc_sys_inode_operations = [] {
	struct inode_operations o = {};
	o.permission = proc_sys_permission;
	o.setattr = proc_sys_setattr;
	o.getattr = proc_sys_getattr;
	return o;
}();

constexpr struct inode_operations proc_sys_dir_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_sys_lookup;
	o.permission = proc_sys_permission;
	o.setattr = proc_sys_setattr;
	o.getattr = proc_sys_getattr;
	return o;
}();

constexpr struct dentry_operations proc_sys_dentry_operations = [] {
	struct dentry_operations o = {};
	o.d_revalidate = proc_sys_revalidate;
	o.d_compare = proc_sys_compare;
	o.d_delete = proc_sys_delete;
	return o;
}();

struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
				  const struct ctl_table *table)
{
	struct ctl_table_root *root = head->root;
	struct inode *inode;
	struct proc_inode *ei;

	inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	ei = PROC_I(inode);

	spin_lock(&sysctl_lock);
	if (unlikely(head->unregistering)) {
		spin_unlock(&sysctl_lock);
		iput(inode);
		return (struct inode *)ERR_PTR(-ENOENT);
	}
	ei->sysctl = head;
	ei->sysctl_entry = table;
	hlist_add_head_rcu(&ei->sibling_inodes, &head->inodes);
	head->count++;
	spin_unlock(&sysctl_lock);

	simple_inode_init_ts(inode);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
		if (is_empty_dir(head))
			make_empty_dir_inode(inode);
	}
	inode->i_uid = KUIDT_INIT(0);
	inode->i_gid = KGIDT_INIT(0);
	if (root->set_ownership)
		root->set_ownership(head, &inode->i_uid, &inode->i_gid);
	return inode;
}

struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct ctl_table_header *head = grab_header(dir);
	struct ctl_table_header *h = nullptr;
	const struct qstr *name = &dentry->d_name;
	const struct ctl_table *p;
	struct inode *inode;
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
	struct ctl_dir *ctl_dir;
	int ret;

	if (IS_ERR(head))
		return (struct dentry *)head;

	ctl_dir = container_of(head, struct ctl_dir, header);
	p = lookup_entry(&h, ctl_dir, (const char *)name->name, name->len);
	if (!p)
		goto out;

	if (S_ISLNK(p->mode)) {
		ret = sysctl_follow_link(&h, &p);
		err = (struct dentry *)ERR_PTR(ret);
		if (ret)
			goto out;
	}

	d_set_d_op(dentry, &proc_sys_dentry_operations);
	inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
	err = d_splice_alias(inode, dentry);
out:
	if (h)
		sysctl_head_finish(h);
	sysctl_head_finish(head);
	return err;
}

ssize_t proc_sys_call_handler(struct kiocb *iocb, struct iov_iter *iter, int write)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	size_t count = iov_iter_count(iter);
	char *kbuf;
	ssize_t error;

	if (IS_ERR(head))
		return PTR_ERR(head);

	// The caller's rights are checked again on every call, not only at open.
	error = -EPERM;
	if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
		goto out;

	error = -EINVAL;
	if (!table->proc_handler)
		goto out;

	error = -ENOMEM;
	if (count >= 0x400000)
		goto out;
	kbuf = (char *)kvzalloc(count + 1, GFP_KERNEL);
	if (!kbuf)
		goto out;

	if (write) {
		error = -EFAULT;
		if (_copy_from_iter(kbuf, count, iter) != count) {
			goto out_free_buf;
		}
		kbuf[count] = '\0';
	}

	error = __cgroup_bpf_run_filter_sysctl(head, table, write, &kbuf, &count, &iocb->ki_pos, 0);
	if (error)
		goto out_free_buf;

	error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
	if (error)
		goto out_free_buf;

	if (!write) {
		error = -EFAULT;
		if (_copy_to_iter(kbuf, count, iter) < count)
			goto out_free_buf;
	}
	error = (ssize_t)count;
out_free_buf:
	kvfree(kbuf);
out:
	sysctl_head_finish(head);
	return error;
}

ssize_t proc_sys_read(struct kiocb *iocb, struct iov_iter *iter)
{
	return proc_sys_call_handler(iocb, iter, 0);
}

ssize_t proc_sys_write(struct kiocb *iocb, struct iov_iter *iter)
{
	return proc_sys_call_handler(iocb, iter, 1);
}

int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	if (table->poll)
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
	sysctl_head_finish(head);
	return 0;
}

__poll_t proc_sys_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	__poll_t ret = EVT_IN | EVT_OUT | EVT_RDNORM | EVT_WRNORM;
	unsigned long event;

	if (IS_ERR(head))
		return EVT_ERR | EVT_HUP;
	if (!table->proc_handler || !table->poll)
		goto out;

	event = (unsigned long)filp->private_data;
	poll_wait(filp, &table->poll->wait, wait);
	if (event != (unsigned long)atomic_read(&table->poll->event)) {
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
		ret = EVT_IN | EVT_RDNORM | EVT_ERR | EVT_PRI;
	}
out:
	sysctl_head_finish(head);
	return ret;
}

bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx,
			 struct ctl_table_header *head, const struct ctl_table *table)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct inode *inode;
	struct qstr qname;
	unsigned long ino = 0;
	unsigned int type = DT_UNKNOWN;

	qname.name = (const unsigned char *)table->procname;
	qname.len = (u32)strlen(table->procname);
	qname.hash = full_name_hash(dir, table->procname, qname.len);

	child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (!child)
			return false;
		d_set_d_op(child, &proc_sys_dentry_operations);
		inode = proc_sys_make_inode(dir->d_sb, head, table);
		struct dentry *res = d_splice_alias(inode, child);
		if (res) {
			dput(child);
			if (IS_ERR(res))
				return false;
			child = res;
		}
	}
	inode = d_inode(child);
	if (inode) {
		ino = inode->i_ino;
		type = inode->i_mode >> 12;
	}
	dput(child);
	return dir_emit(ctx, qname.name ? (const char *)qname.name : "", (int)qname.len, ino, type);
}

bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx,
			      struct ctl_table_header *head, const struct ctl_table *table)
{
	bool ret = true;

	head = sysctl_head_grab(head);
	if (IS_ERR(head))
		return false;
	// A link that cannot be followed is skipped.
	if (sysctl_follow_link(&head, &table) == 0)
		ret = proc_sys_fill_cache(file, ctx, head, table);
	sysctl_head_finish(head);
	return ret;
}

bool scan(struct ctl_table_header *head, const struct ctl_table *table, unsigned long *pos,
	  struct file *file, struct dir_context *ctx)
{
	bool res;

	if ((*pos)++ < (unsigned long)ctx->pos)
		return true;
	if (unlikely(S_ISLNK(table->mode)))
		res = proc_sys_link_fill_cache(file, ctx, head, table);
	else
		res = proc_sys_fill_cache(file, ctx, head, table);
	if (res)
		ctx->pos = (loff_t)*pos;
	return res;
}

int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = grab_header(file_inode(file));
	struct ctl_table_header *h = nullptr;
	const struct ctl_table *entry;
	struct ctl_dir *ctl_dir;
	unsigned long pos;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	ctl_dir = container_of(head, struct ctl_dir, header);
	if (!dir_emit_dots(file, ctx))
		goto out;
	pos = 2;
	for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
		if (!scan(h, entry, &pos, file, ctx)) {
			sysctl_head_finish(h);
			break;
		}
	}
out:
	sysctl_head_finish(head);
	return 0;
}

int proc_sys_permission(struct mnt_idmap *, struct inode *inode, int mask)
{
	struct ctl_table_header *head;
	const struct ctl_table *table;
	int error;

	// Executable bits are refused on regular files.
	if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	table = PROC_I(inode)->sysctl_entry;
	if (!table)
		error = mask & MAY_WRITE ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~MAY_NONBLOCKING);
	sysctl_head_finish(head);
	return error;
}

int proc_sys_setattr(struct mnt_idmap *, struct dentry *dentry, struct iattr *attr)
{
	// Mode, owner and group of /proc/sys files are fixed by their entries; the rest (the
	// times, and the size a truncating open sets) is taken as for any inode.
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	int error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, d_inode(dentry), attr);
	return 0;
}

int sysctl_is_seen(struct ctl_table_header *p)
{
	struct ctl_table_set *set = p->set;
	int res;

	spin_guard guard(&sysctl_lock);
	if (p->unregistering)
		res = 0;
	else if (!set->is_seen)
		res = 1;
	else
		res = set->is_seen(set);
	return res;
}

int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU_WALK)
		return -ECHILD;
	return !PROC_I(d_inode(dentry))->sysctl->unregistering;
}

int proc_sys_delete(const struct dentry *dentry)
{
	return !!PROC_I(d_inode(dentry))->sysctl->unregistering;
}

int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str,
		     const struct qstr *name)
{
	struct ctl_table_header *head;
	struct inode *inode;

	if (name->len != len)
		return 1;
	if (memcmp(name->name, str, len))
		return 1;
	if (d_in_lookup(dentry))
		return 0;
	inode = READ_ONCE(dentry->d_inode);
	if (!inode)
		return 1;
	head = READ_ONCE(PROC_I(inode)->sysctl);
	return !head || !sysctl_is_seen(head);
}

// ---- Boot parameters ----

struct sysctl_alias {
	const char *kernel_param;
	const char *sysctl_param;
};

// Plain boot parameters that name a sysctl.
constexpr struct sysctl_alias sysctl_aliases[] = {
	{ "hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace" },
	{ "hung_task_panic", "kernel.hung_task_panic" },
	{ "numa_zonelist_order", "vm.numa_zonelist_order" },
	{ "softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace" },
};

const char *sysctl_find_alias(char *param)
{
	for (const auto &alias : sysctl_aliases)
		if (strcmp(alias.kernel_param, param) == 0)
			return alias.sysctl_param;
	return nullptr;
}

int process_sysctl_arg(char *param, char *val, const char *, void *arg)
{
	size_t len;
	char *path;
	struct vfsmount **proc_mnt = (struct vfsmount **)arg;
	struct file_system_type *proc_fs_type_found;
	struct file *file;
	int err;
	loff_t pos = 0;
	ssize_t wret;

	if (strncmp(param, "sysctl", sizeof("sysctl") - 1) == 0) {
		param += sizeof("sysctl") - 1;
		if (param[0] != '/' && param[0] != '.')
			return 0;
		param++;
	} else {
		param = (char *)sysctl_find_alias(param);
		if (!param)
			return 0;
	}

	if (!val)
		return -EINVAL;
	len = strlen(val);
	if (len == 0)
		return -EINVAL;

	// A private internal mount, made at the first parameter that needs it.
	if (!*proc_mnt) {
		proc_fs_type_found = get_fs_type("proc");
		if (!proc_fs_type_found) {
			pr_err("Failed to find procfs to set sysctl from command line\n");
			return 0;
		}
		struct fs_context *fc = fs_context_for_mount(proc_fs_type_found, SB_KERNMOUNT);
		put_filesystem(proc_fs_type_found);
		struct vfsmount *mnt;
		if (IS_ERR(fc)) {
			mnt = (struct vfsmount *)fc;
		} else {
			mnt = fc_mount(fc);
			put_fs_context(fc);
		}
		if (IS_ERR(mnt)) {
			pr_err("Failed to mount procfs to set sysctl from command line\n");
			return 0;
		}
		*proc_mnt = mnt;
	}

	path = kasprintf(GFP_KERNEL, "sys/%s", param);
	if (!path)
		panic("%s: Failed to allocate path for %s\n", __func__, param);
	strreplace(path, '.', '/');

	struct path root = { *proc_mnt, (*proc_mnt)->mnt_root };
	file = file_open_root(&root, path, O_WRONLY, 0);
	if (IS_ERR(file)) {
		err = (int)PTR_ERR(file);
		if (err == -ENOENT)
			pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param,
			       val);
		else if (err == -EACCES)
			pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n",
			       param, val);
		else
			pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file,
			       param, val);
		goto out;
	}
	wret = kernel_write(file, val, len, &pos);
	if (wret < 0) {
		err = (int)wret;
		if (err == -EINVAL)
			pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
		else
			pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n",
			       ERR_PTR(err), param, val);
	} else if ((size_t)wret != len) {
		pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n",
		       wret, (int)len, path, param, val);
	}
	err = filp_close(file, nullptr);
	if (err)
		pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(err),
		       param, val);
out:
	kfree(path);
	return 0;
}

} // namespace

extern "C" {

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 const struct ctl_table *table, size_t table_size)
	__no_lock_analysis
{
	struct ctl_table_root *root = set->dir.header.root;
	struct ctl_table_header *header;
	struct ctl_dir *dir;
	struct ctl_node *node;

	header = (struct ctl_table_header *)kzalloc(sizeof(struct ctl_table_header) +
							    sizeof(struct ctl_node) * table_size,
						    GFP_KERNEL_ACCOUNT);
	if (!header)
		return nullptr;
	node = (struct ctl_node *)(header + 1);
	init_header(header, root, set, node, table, table_size);
	if (sysctl_check_table(path, header))
		goto fail;

	spin_lock(&sysctl_lock);
	dir = &set->dir;
	// The walker's registration on the directories it passes.
	dir->header.nreg++;
	spin_unlock(&sysctl_lock);

	dir = sysctl_mkdir_p(dir, path);
	if (IS_ERR(dir))
		goto fail;
	spin_lock(&sysctl_lock);
	if (insert_header(dir, header))
		goto fail_put_dir_locked;
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
	return header;

fail_put_dir_locked:
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
fail:
	kfree(header);
	return nullptr;
}

struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table,
					    size_t table_size)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table, table_size);
}

void __register_sysctl_init(const char *path, const struct ctl_table *table,
			    const char *table_name, size_t table_size)
{
	struct ctl_table_header *hdr = register_sysctl_sz(path, table, table_size);

	if (unlikely(!hdr))
		pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

struct ctl_table_header *register_sysctl_mount_point(const char *path)
{
	return register_sysctl_sz(path, sysctl_mount_point, 0);
}

void unregister_sysctl_table(struct ctl_table_header *header) __no_lock_analysis
{
	if (header == nullptr)
		return;
	spin_lock(&sysctl_lock);
	drop_sysctl_table(header);
	spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	init_header(&set->dir.header, root, set, nullptr, root_table, 1);
}

void retire_sysctl_set(struct ctl_table_set *set)
{
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head) __no_lock_analysis
{
	spin_lock(&sysctl_lock);
	hlist_del_init_rcu(&PROC_I(inode)->sibling_inodes);
	if (!--head->count)
		call_rcu(&head->rcu, free_head);
	spin_unlock(&sysctl_lock);
}

int proc_sys_init(void)
{
	struct proc_dir_entry *proc_sys_root;

	proc_sys_root = proc_mkdir("sys", nullptr);
	proc_sys_root->proc_iops = &proc_sys_dir_operations;
	proc_sys_root->proc_dir_ops = &proc_sys_dir_file_operations;
	proc_sys_root->nlink = 0;
	sysctl_init_bases();
	return 0;
}

bool sysctl_is_alias(char *param) { return sysctl_find_alias(param) != nullptr; }

void do_sysctl_args(void)
{
	char *command_line;
	struct vfsmount *proc_mnt = nullptr;

	command_line = kstrdup(saved_command_line, GFP_KERNEL);
	if (!command_line)
		panic("%s: Failed to allocate copy of command line\n", __func__);
	parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt,
		   process_sysctl_arg);
	if (proc_mnt)
		mntput(proc_mnt);
	kfree(command_line);
}

} // extern "C"
