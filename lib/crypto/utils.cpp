// Constant-time comparison, XOR and counter increment for cryptographic code.
#include <orvex/crypto/utils.h>
#include <orvex/unaligned.h>

namespace {

// Keeps the optimiser from reasoning about the accumulator between steps, so that no early
// exit can be derived from it.
template <typename T> __always_inline void hide_var(T &v)
{
	__asm__("" : "+r"(v));
}

} // namespace

extern "C" {

noinline unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	const u8 *p = (const u8 *)a, *q = (const u8 *)b;
	unsigned long neq = 0;

	if (size == 16) {
		// The usual tag size: two word differences.
		neq |= get_unaligned<u64>(p) ^ get_unaligned<u64>(q);
		hide_var(neq);
		neq |= get_unaligned<u64>(p + 8) ^ get_unaligned<u64>(q + 8);
		hide_var(neq);
		return neq;
	}
	while (size >= sizeof(u64)) {
		neq |= get_unaligned<u64>(p) ^ get_unaligned<u64>(q);
		hide_var(neq);
		p += sizeof(u64);
		q += sizeof(u64);
		size -= sizeof(u64);
	}
	while (size > 0) {
		neq |= (unsigned long)(*p ^ *q);
		hide_var(neq);
		p++;
		q++;
		size--;
	}
	return neq;
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
	while (len >= 8) {
		put_unaligned<u64>(get_unaligned<u64>(src1) ^ get_unaligned<u64>(src2), dst);
		dst += 8;
		src1 += 8;
		src2 += 8;
		len -= 8;
	}
	if (len >= 4) {
		put_unaligned<u32>(get_unaligned<u32>(src1) ^ get_unaligned<u32>(src2), dst);
		dst += 4;
		src1 += 4;
		src2 += 4;
		len -= 4;
	}
	if (len >= 2) {
		put_unaligned<u16>(get_unaligned<u16>(src1) ^ get_unaligned<u16>(src2), dst);
		dst += 2;
		src1 += 2;
		src2 += 2;
		len -= 2;
	}
	if (len)
		*dst = *src1 ^ *src2;
}

void crypto_inc(u8 *a, unsigned int size)
{
	u8 *b = a + size;

	for (; size >= 4; size -= 4) {
		b -= 4;
		u32 c = get_unaligned_be32(b) + 1;

		put_unaligned_be32(c, b);
		if (c)
			return;
	}
	while (size--) {
		u8 c = (u8)(*--b + 1);

		*b = c;
		if (c)
			break;
	}
}

} // extern "C"
