// Stubs standing in until the user-memory access routines are built: there is no user
// memory, so every copy fails.
#include <orvex/errno.h>
#include <orvex/types.h>

extern "C" {

// The number of bytes not copied: all of them.
unsigned long copy_from_user_nmi(void *, const void *, unsigned long n) { return n; }

long strncpy_from_user(char *, const char *, long) { return -EFAULT; }
unsigned long copy_from_user(void *, const void *, unsigned long n) { return n; }
unsigned long copy_to_user(void *, const void *, unsigned long n) { return n; }

unsigned long __copy_to_user_inatomic(void *, const void *, unsigned long n) { return n; }

// A fault on the first byte: 0.
long strnlen_user(const char *, long) { return 0; }

} // extern "C"
