// Stand-ins until the path names of dentries are built: a name is made from the dentry chain
// inside one filesystem, from the dentry up to the root of its superblock; mounts are not
// crossed, so a path reads as seen from the root of its own filesystem. The name is built at
// the end of the buffer, as the real functions do.
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/path.h>
#include <orvex/string.h>

namespace {

// The chain from dentry up to (not including) stop, or up to the superblock root when stop is
// NULL; NULL when stop is given and not met.
char *chain_name(const struct dentry *dentry, const struct dentry *stop, char *buf, int buflen)
{
	char *end = buf + buflen;
	char *p = end;

	if (buflen < 1)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	*--p = '\0';
	for (const struct dentry *d = dentry; d != stop && !IS_ROOT(d); d = d->d_parent) {
		int len = (int)d->d_name.len;
		if (p - buf < len + 1)
			return (char *)ERR_PTR(-ENAMETOOLONG);
		p -= len;
		memcpy(p, d->d_name.name, (size_t)len);
		*--p = '/';
	}
	if (stop && dentry != stop) {
		const struct dentry *d = dentry;
		while (d != stop && !IS_ROOT(d))
			d = d->d_parent;
		if (d != stop)
			return nullptr;
	}
	if (*p != '/') {
		if (p == buf)
			return (char *)ERR_PTR(-ENAMETOOLONG);
		*--p = '/';
	}
	return p;
}

} // namespace

extern "C" {

char *d_path(const struct path *path, char *buf, int buflen)
{
	return chain_name(path->dentry, nullptr, buf, buflen);
}

char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
	return chain_name(dentry, nullptr, buf, buflen);
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	return chain_name(path->dentry, root->dentry, buf, buflen);
}

} // extern "C"
