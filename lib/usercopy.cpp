// The checked copies between kernel and user memory, user-memory clearing, the all-zero
// test of a user area and the user string routines.
//
// Reads mask the user address (asm/uaccess_64.h): an address above USER_PTR_MAX becomes one
// that faults, so no speculative or real read reaches kernel memory. Writes check the whole
// range first. The string routines work a word at a time.
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

constexpr u64 ONES = 0x0101010101010101ULL;
constexpr u64 HIGHS = 0x8080808080808080ULL;

// Non-zero when some byte of v is 0; its lowest set bit marks the first zero byte.
constexpr u64 zero_bytes(u64 v) { return (v - ONES) & ~v & HIGHS; }

// The index of the first zero byte from zero_bytes() != 0.
unsigned int first_zero_byte(u64 mask) { return (unsigned int)__builtin_ctzll(mask) / 8; }

} // namespace

extern "C" {

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!n)
		return 0;
	unsigned long left = raw_copy_from_user(to, (const void *)mask_user_address((unsigned long)from), n);
	if (left)
		memset((char *)to + (n - left), 0, left);
	return left;
}

unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!valid_user_range((unsigned long)to, n))
		return n;
	return raw_copy_to_user(to, from, n);
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	return _copy_from_user(to, from, n);
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	return _copy_to_user(to, from, n);
}

unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n)
{
	return raw_copy_from_user(to, from, n);
}

unsigned long __copy_to_user_inatomic(void *to, const void *from, unsigned long n)
{
	return raw_copy_to_user(to, from, n);
}

unsigned long __copy_from_user_inatomic_nocache(void *to, const void *from, unsigned long n)
{
	stac();
	long left = __copy_user_nocache(to, from, (unsigned int)n);
	clac();
	return (unsigned long)left;
}

unsigned long clear_user(void *to, unsigned long n)
{
	if (!valid_user_range((unsigned long)to, n))
		return n;
	return __clear_user(to, n);
}

int check_zeroed_user(const void *from, size_t size)
{
	if (!size)
		return 1;
	unsigned long addr = (unsigned long)from;
	unsigned long align = addr & 7;
	addr -= align;
	size += align;
	if (!valid_user_range(addr, size))
		return -EFAULT;

	u64 val;
	stac();
	if (!unsafe_load_u64(&val, addr))
		goto fault;
	// The bytes before the area are not part of it.
	if (align)
		val &= ~0ULL << (align * 8);
	while (size > 8) {
		if (val)
			break;
		addr += 8;
		size -= 8;
		if (!unsafe_load_u64(&val, addr))
			goto fault;
	}
	clac();
	if (size < 8)
		val &= ~(~0ULL << (size * 8));
	return val == 0;
fault:
	clac();
	return -EFAULT;
}

long strncpy_from_user(char *dst, const char *src, long count)
{
	if (count <= 0)
		return 0;
	unsigned long s = mask_user_address((unsigned long)src);
	long res = 0;

	stac();
	while (count - res >= 8) {
		u64 w;
		if (!unsafe_load_u64(&w, s + (unsigned long)res))
			break;
		u64 z = zero_bytes(w);
		if (z) {
			unsigned int k = first_zero_byte(z);
			// Keep the bytes up to the NUL; clear what followed it.
			u64 keep = k == 7 ? ~0ULL >> 8 : (1ULL << (k * 8)) - 1;
			w &= keep;
			__builtin_memcpy(dst + res, &w, 8);
			clac();
			return res + k;
		}
		__builtin_memcpy(dst + res, &w, 8);
		res += 8;
	}
	// The rest, or from a word that ran into a fault, byte by byte.
	while (res < count) {
		u8 c;
		if (!unsafe_load_u8(&c, s + (unsigned long)res)) {
			clac();
			return -EFAULT;
		}
		dst[res] = (char)c;
		if (!c) {
			clac();
			return res;
		}
		res++;
	}
	clac();
	return count;
}

long strnlen_user(const char *str, long count)
{
	if (count <= 0)
		return 0;
	unsigned long s = mask_user_address((unsigned long)str);
	unsigned long align = s & 7;
	unsigned long base = s - align;
	// Offset of the last aligned word that can hold a byte of the first count.
	unsigned long last = ((unsigned long)count - 1 + align) & ~7UL;

	u64 w;
	stac();
	if (!unsafe_load_u64(&w, base))
		goto fault;
	// The bytes before the string must not read as its end.
	if (align)
		w |= ~(~0ULL << (align * 8));
	for (unsigned long off = 0;; off += 8) {
		u64 z = zero_bytes(w);
		if (z) {
			clac();
			return (long)(off - align + first_zero_byte(z) + 1);
		}
		if (off == last)
			break;
		if (!unsafe_load_u64(&w, base + off + 8))
			goto fault;
	}
	clac();
	return count + 1;
fault:
	clac();
	return 0;
}

} // extern "C"
