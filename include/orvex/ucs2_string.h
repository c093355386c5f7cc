// NUL-terminated strings of 16-bit UCS-2 code units, as firmware variables store them.
#pragma once
#include <orvex/types.h>

typedef u16 ucs2_char_t;

__BEGIN_DECLS
// Units before the terminator (at most maxlength).
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t *s);
// Size in bytes without the terminator, counting at most maxlength / 2 units.
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
// -1, 0 or 1 by the first differing unit within len units.
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);
// Bounded copy of at most count units, terminator included: the units copied, or -E2BIG
// when the source was cut (dst is then terminated) or count is 0 or too large.
ssize_t ucs2_strscpy(ucs2_char_t *dst, const ucs2_char_t *src, size_t count);
// Bytes of the UTF-8 form, without terminator.
unsigned long ucs2_utf8size(const ucs2_char_t *src);
// UTF-8 form in at most maxlength bytes, NUL-terminated when room is left; returns the
// bytes written without the NUL. A unit that does not fit ends the conversion.
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength);
__END_DECLS
