// Bounded formatted output and formatted input.
//
// vsnprintf() and snprintf() never store more than size bytes (NUL included), terminate the
// buffer when size is not 0, and return the length the complete output has. The scn forms
// return what was actually stored instead (at most size - 1).
#pragma once
#include <orvex/types.h>

// A format and its arguments, printed in place by "%pV".
struct va_format {
	const char *fmt;
	va_list *va;
};

__BEGIN_DECLS

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
// Unbounded forms: the caller guarantees that the output fits.
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);

// Two-phase printing: vbin_printf stores the arguments of fmt in a record of size 32-bit
// words (rendering dereferencing "%p" extensions at once) and returns the words a complete
// record needs; bstr_printf later formats the record exactly as vsnprintf would.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...) __printf(3, 4);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

// Strings allocated to fit: NULL when the allocation fails; freed with kfree (kfree_const
// for kvasprintf_const, which may return the constant format or argument itself).
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) __printf(2, 0);
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap) __printf(2, 0);
// n names "prefix-0" ... "prefix-(n-1)" and a NULL slot, or NULL with nothing left allocated.
char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);

// Return the number of conversions stored before the first mismatch.
int vsscanf(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);

// Decimal digits of num, right-aligned in width, no NUL; the count written, or 0 when the
// text does not fit in size bytes.
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

__END_DECLS
