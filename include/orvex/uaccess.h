// Access to user memory: sections in which page faults must not be handled (a fault there
// goes straight to the exception-table fix-up, whatever the address), the checked block
// copies, clears and string reads, and the helpers that copy user buffers into new kernel
// memory.
#pragma once
#include <orvex/sched.h>
#include <asm/stacktrace.h>
#include <asm/uaccess_64.h>

// A user-space address: carried and offset, never dereferenced. The overloads at the end
// take it where the C entry points take a plain pointer, so that code holding one cannot
// touch user memory but through a copy.
template <typename T> class user_ptr {
public:
	constexpr explicit user_ptr(unsigned long addr) : addr_(addr) {}
	constexpr unsigned long addr() const { return addr_; }
	template <typename U> constexpr user_ptr<U> cast() const { return user_ptr<U>(addr_); }
	constexpr user_ptr operator+(unsigned long off) const { return user_ptr(addr_ + off); }

private:
	unsigned long addr_; // no *, ->, [] and no conversion to T *
};
static_assert(sizeof(user_ptr<char>) == sizeof(char *));

static inline void pagefault_disable(void)
{
	get_current()->pagefault_disabled++;
	asm volatile("" ::: "memory");
}

static inline void pagefault_enable(void)
{
	asm volatile("" ::: "memory");
	get_current()->pagefault_disabled--;
}

static inline bool pagefault_disabled(void) { return get_current()->pagefault_disabled != 0; }

__BEGIN_DECLS
// Block copies: the number of bytes not copied (0 on success). A failed read from user
// memory zeroes the rest of the kernel destination; a write to a range that is not wholly
// user space copies nothing.
__must_check unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
__must_check unsigned long _copy_to_user(void *to, const void *from, unsigned long n);
__must_check unsigned long copy_from_user(void *to, const void *from, unsigned long n);
__must_check unsigned long copy_to_user(void *to, const void *from, unsigned long n);
// The same without sleeping on a fault (the caller has disabled page faults) and, for the
// user range, trusting the caller's check; nothing is zeroed.
__must_check unsigned long __copy_from_user_inatomic(void *to, const void *from,
						     unsigned long n);
__must_check unsigned long __copy_to_user_inatomic(void *to, const void *from,
						   unsigned long n);
__must_check unsigned long __copy_from_user_inatomic_nocache(void *to, const void *from,
							     unsigned long n);
__must_check unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n);
// Zeroes n bytes of user memory: the bytes not cleared.
__must_check unsigned long clear_user(void *to, unsigned long n);
// 1 when all size bytes at from are zero, 0 when not, -EFAULT on a bad range or a fault.
__must_check int check_zeroed_user(const void *from, size_t size);
// The length copied without the NUL; count when no NUL lies within count bytes (dst then
// has no terminator); -EFAULT on a fault; 0 when count <= 0.
__must_check long strncpy_from_user(char *dst, const char *src, long count);
// The size with the NUL; more than count when the string is longer; 0 on a fault.
__must_check long strnlen_user(const char *str, long count);

// New kernel copies of user memory, or an error pointer (-ENOMEM, -EFAULT, -EINVAL).
void *memdup_user(const void *src, size_t len);
void *memdup_user_nul(const void *src, size_t len);
void *vmemdup_user(const void *src, size_t len);
char *strndup_user(const char *s, long n);
__END_DECLS

__must_check static inline unsigned long copy_from_user(void *to, user_ptr<const void> from,
							unsigned long n)
{
	return copy_from_user(to, (const void *)from.addr(), n);
}

__must_check static inline unsigned long copy_to_user(user_ptr<void> to, const void *from,
						      unsigned long n)
{
	return copy_to_user((void *)to.addr(), from, n);
}

__must_check static inline unsigned long clear_user(user_ptr<void> to, unsigned long n)
{
	return clear_user((void *)to.addr(), n);
}

__must_check static inline long strncpy_from_user(char *dst, user_ptr<const char> src, long count)
{
	return strncpy_from_user(dst, (const char *)src.addr(), count);
}

__must_check static inline long strnlen_user(user_ptr<const char> str, long count)
{
	return strnlen_user((const char *)str.addr(), count);
}
