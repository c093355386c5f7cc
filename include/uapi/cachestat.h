// Records of the cachestat system call: the byte range asked about, and the page counts of
// the page cache over it.
#pragma once

struct cachestat_range {
	unsigned long long off;
	unsigned long long len; // 0: up to the end of the file
};
static_assert(sizeof(struct cachestat_range) == 16);

struct cachestat {
	unsigned long long nr_cache;
	unsigned long long nr_dirty;
	unsigned long long nr_writeback;
	unsigned long long nr_evicted;
	unsigned long long nr_recently_evicted;
};
static_assert(sizeof(struct cachestat) == 40);
static_assert(__builtin_offsetof(struct cachestat, nr_evicted) == 24);
