// Decompressor selection: the decoder and the format name that the first bytes of a
// compressed stream show.
#pragma once
#include <orvex/types.h>

// The common decoder form: input (or fill), output (or flush), the input consumed, and an
// error callback; 0 on success, negative on failure.
typedef int (*decompress_fn)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long), unsigned char *outbuf,
			     long *posp, void (*error)(const char *x));

__BEGIN_DECLS
// The decoder for the stream's first two bytes, or null; *name is the format's name, null
// when no format matches.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);
__END_DECLS
