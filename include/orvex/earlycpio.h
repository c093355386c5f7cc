// Finding files in an uncompressed cpio archive in memory, before any filesystem exists.
#pragma once
#include <orvex/types.h>

constexpr int MAX_CPIO_FILE_NAME = 18;

struct cpio_data {
	void *data; // the file's bytes; NULL when not found
	size_t size;
	char name[MAX_CPIO_FILE_NAME]; // the file name after the searched prefix
};

__BEGIN_DECLS
// The first regular file of the "newc" archive at data (len bytes) whose name begins with
// path. When found and nextoff is given, *nextoff is the offset just past the file, where a
// further search can continue. Not found, or a malformed archive: data NULL, size 0.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
__END_DECLS
