// A page segment: a run of bytes in consecutive page descriptors, as block I/O and the
// I/O iterator's page-vector kind describe them.
#pragma once
#include <orvex/types.h>

struct page;

struct bio_vec {
	struct page *bv_page;	// the first page descriptor
	unsigned int bv_len;	// bytes in the segment
	unsigned int bv_offset; // from the start of bv_page; may exceed a page
};
static_assert(sizeof(struct bio_vec) == 16);
static_assert(__builtin_offsetof(struct bio_vec, bv_len) == 8);
static_assert(__builtin_offsetof(struct bio_vec, bv_offset) == 12);
