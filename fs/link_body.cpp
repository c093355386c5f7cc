// Symbolic-link bodies: bodies kept in page 0 of the link inode's page cache, the generic
// readlink into user memory and the body for kernel users.
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/page-flags.h>
#include <orvex/pagemap.h>
#include <orvex/security.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include "namei.h"

namespace {

// The longest body: one page less its terminating NUL.
constexpr loff_t LINK_MAX_BODY = PAGE_SIZE - 1;

void page_put_link_cb(void *arg) { folio_put(page_folio((struct page *)arg)); }

const char *__page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;

	if (!dentry) {
		// RCU mode: only an up-to-date page already in the cache will do.
		struct folio *folio = filemap_get_folio(mapping, 0);
		if (IS_ERR(folio))
			return (const char *)ERR_PTR(-ECHILD);
		if (!folio_test_uptodate(folio)) {
			folio_put(folio);
			return (const char *)ERR_PTR(-ECHILD);
		}
		page = folio_page(folio, 0);
	} else {
		page = read_cache_page_gfp(mapping, 0, mapping_gfp_mask(mapping));
		if (IS_ERR(page))
			return (const char *)page;
	}
	set_delayed_call(callback, page_put_link_cb, page);
	return (const char *)page_address(page);
}

} // namespace

extern "C" {

const char *page_get_link_raw(struct dentry *dentry, struct inode *inode,
			      struct delayed_call *callback)
{
	return __page_get_link(dentry, inode, callback);
}

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	const char *link = __page_get_link(dentry, inode, callback);

	if (!IS_ERR(link)) {
		loff_t at = inode->i_size > LINK_MAX_BODY ? LINK_MAX_BODY : inode->i_size;
		((char *)link)[at] = '\0';
	}
	return link;
}

void page_put_link(void *arg) { page_put_link_cb(arg); }

int readlink_copy(char *buffer, int buflen, const char *link)
{
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	int len = (int)strlen(link);
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, link, (unsigned long)len))
		return -EFAULT;
	return len;
}

int page_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct delayed_call done = {};
	int res = readlink_copy(buffer, buflen, page_get_link(dentry, d_inode(dentry), &done));

	do_delayed_call(&done);
	return res;
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
	struct address_space *mapping = inode->i_mapping;
	const struct address_space_operations *aops = mapping->a_ops;
	struct folio *folio;
	void *fsdata = nullptr;
	int err;

	if (len < 1 || len - 1 > LINK_MAX_BODY)
		return -ENAMETOOLONG;
retry:
	err = aops->write_begin(nullptr, mapping, 0, (unsigned int)(len - 1), &folio, &fsdata);
	if (err)
		return err;
	memcpy(folio_address(folio), symname, (size_t)(len - 1));
	err = aops->write_end(nullptr, mapping, 0, (unsigned int)(len - 1), (unsigned int)(len - 1),
			      folio, fsdata);
	if (err < 0)
		return err;
	if (err < len - 1)
		goto retry;
	return 0;
}

int vfs_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	struct delayed_call done = {};
	const char *link;
	int res;

	if (unlikely(!(inode->i_opflags & IOP_DEFAULT_READLINK))) {
		if (unlikely(inode->i_op->readlink))
			return inode->i_op->readlink(dentry, buffer, buflen);
		if (__d_entry_type(dentry) != DCACHE_SYMLINK_TYPE)
			return -EINVAL;
		spin_lock(&inode->i_lock);
		inode->i_opflags |= IOP_DEFAULT_READLINK;
		spin_unlock(&inode->i_lock);
	}
	link = inode->i_link;
	if (!link) {
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
	}
	res = readlink_copy(buffer, buflen, link);
	do_delayed_call(&done);
	return res;
}

const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done)
{
	const char *res = (const char *)ERR_PTR(-EINVAL);
	struct inode *inode = d_inode(dentry);

	if (__d_entry_type(dentry) == DCACHE_SYMLINK_TYPE) {
		res = (const char *)ERR_PTR(security_inode_readlink(dentry));
		if (!res)
			res = inode->i_op->get_link(dentry, inode, done);
	}
	return res;
}

const struct inode_operations page_symlink_inode_operations = [] {
	struct inode_operations o = {};
	o.get_link = page_get_link;
	return o;
}();

} // extern "C"
