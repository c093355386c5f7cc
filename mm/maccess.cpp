// Reads and writes of memory that may not be mapped: every access is an instruction with an
// exception-table fix-up, so that a fault on it turns into -EFAULT instead of an oops. They
// never sleep and never take a lock, so debugging and tracing code may use them anywhere.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/types.h>
#include <asm/extable.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64_types.h>
#include <asm/tlbflush.h>

extern "C" {
unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n);
unsigned long __copy_to_user_inatomic(void *to, const void *from, unsigned long n);
long strncpy_from_user(char *dst, const char *src, long count);
long strnlen_user(const char *str, long count);
}

namespace {

// One fault-protected load of N bytes; false when it faulted.
template <typename T> bool nofault_load(T *val, const void *src)
{
	int err = 0;
	T v = 0;
	asm volatile("1: mov %[src], %[val]\n"
		     "   jmp 3f\n"
		     "2: movl %[efault], %[err]\n"
		     "3:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_DEFAULT)
		     : [val] "+r"(v), [err] "+r"(err)
		     : [src] "m"(*(const T *)src), [efault] "i"(-EFAULT));
	*val = v;
	return !err;
}

template <typename T> bool nofault_store(void *dst, T val)
{
	int err = 0;
	asm volatile("1: mov %[val], %[dst]\n"
		     "   jmp 3f\n"
		     "2: movl %[efault], %[err]\n"
		     "3:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_DEFAULT)
		     : [dst] "=m"(*(T *)dst), [err] "+r"(err)
		     : [val] "r"(val), [efault] "i"(-EFAULT)
		     : "memory");
	return !err;
}

template <typename T> bool nofault_copy_one(char *&dst, const char *&src)
{
	T v;
	if (!nofault_load(&v, src) || !nofault_store(dst, v))
		return false;
	dst += sizeof(T);
	src += sizeof(T);
	return true;
}

// Words while at least eight bytes remain, then at most one of each smaller width.
long copy_nofault(void *dst_, const void *src_, size_t size)
{
	char *dst = (char *)dst_;
	const char *src = (const char *)src_;

	for (; size >= 8; size -= 8)
		if (!nofault_copy_one<u64>(dst, src))
			return -EFAULT;
	if (size >= 4) {
		if (!nofault_copy_one<u32>(dst, src))
			return -EFAULT;
		size -= 4;
	}
	if (size >= 2) {
		if (!nofault_copy_one<u16>(dst, src))
			return -EFAULT;
		size -= 2;
	}
	if (size && !nofault_copy_one<u8>(dst, src))
		return -EFAULT;
	return 0;
}

// A user range lies below the highest user address and does not wrap.
bool user_range_ok(const void *p, size_t size)
{
	unsigned long addr = (unsigned long)p;
	return addr + size >= addr && addr + size <= TASK_SIZE_MAX;
}

} // namespace

extern "C" {

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	if (!copy_from_kernel_nofault_allowed(src, size))
		return -ERANGE;
	return copy_nofault(dst, src, size);
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
	return copy_nofault(dst, src, size);
}

long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count)
{
	const char *src = (const char *)unsafe_addr;

	if (unlikely(count <= 0))
		return 0;
	if (!copy_from_kernel_nofault_allowed(unsafe_addr, (size_t)count))
		return -ERANGE;

	char *d = dst;
	do {
		u8 c;
		if (!nofault_load(&c, src)) {
			*d = '\0';
			return -EFAULT;
		}
		*d++ = (char)c;
		src++;
		if (!c)
			break;
	} while (d - dst < count);
	d[-1] = '\0';
	return d - dst;
}

long copy_from_user_nofault(void *dst, const void *src, size_t size)
{
	if (!user_range_ok(src, size))
		return -EFAULT;
	// An interrupt may have come while another address space was being switched in.
	if (!nmi_uaccess_okay())
		return -EFAULT;
	if (copy_from_user_nmi(dst, src, size))
		return -EFAULT;
	return 0;
}

long copy_to_user_nofault(void *dst, const void *src, size_t size)
{
	if (!user_range_ok(dst, size))
		return -EFAULT;
	if (__copy_to_user_inatomic(dst, src, size))
		return -EFAULT;
	return 0;
}

long strncpy_from_user_nofault(char *dst, const void *unsafe_addr, long count)
{
	if (unlikely(count <= 0))
		return 0;
	long ret = strncpy_from_user(dst, (const char *)unsafe_addr, count);
	if (ret >= count) {
		ret = count;
		dst[ret - 1] = '\0';
	} else if (ret > 0) {
		ret++;
	}
	return ret;
}

long strnlen_user_nofault(const void *unsafe_addr, long count)
{
	return (int)strnlen_user((const char *)unsafe_addr, count);
}

void __copy_overflow(int size, unsigned long count)
{
	WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}

} // extern "C"
