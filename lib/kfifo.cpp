// The ring buffer: element and record modes, copies to and from kernel and user memory.
// Positions run freely and are reduced by the mask only to index the buffer; the data is
// stored before the position that publishes it.
#include <orvex/uaccess.h>
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kfifo.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

unsigned int kfifo_unused(const struct __kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}

// The byte offset and lengths of the two pieces of len elements from running position off:
// up to the end of the buffer, then from its start.
struct pieces {
	unsigned int off, first, second;
};

pieces split(const struct __kfifo *fifo, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min(len, size - off);
	return { off, l, len - l };
}

void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	pieces p = split(fifo, len, off);
	memcpy((char *)fifo->data + p.off, src, p.first);
	memcpy(fifo->data, (const char *)src + p.first, p.second);
	// The data before the position update that makes it visible.
	smp_wmb();
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	pieces p = split(fifo, len, off);
	memcpy(dst, (const char *)fifo->data + p.off, p.first);
	memcpy((char *)dst + p.first, fifo->data, p.second);
	smp_wmb();
}

// One piece of a user copy: the bytes not copied. A piece too long for one transfer is
// refused whole.
template <unsigned long (*Copy)(void *, const void *, unsigned long)>
unsigned long user_piece(void *to, const void *from, unsigned int n)
{
	if (WARN_ON_ONCE(n > (unsigned int)INT_MAX))
		return n;
	return Copy(to, from, n);
}

// The elements of len not copied; *copied gets the bytes that were.
unsigned int kfifo_copy_from_user(struct __kfifo *fifo, const void *from, unsigned int len,
				  unsigned int off, unsigned int *copied)
{
	pieces p = split(fifo, len, off);
	unsigned int esize = fifo->esize;
	unsigned long ret = user_piece<copy_from_user>((char *)fifo->data + p.off, from, p.first);

	if (unlikely(ret)) {
		ret = DIV_ROUND_UP(ret + p.second, esize);
	} else {
		ret = user_piece<copy_from_user>(fifo->data, (const char *)from + p.first, p.second);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = (p.first + p.second) - (unsigned int)ret * esize;
	return (unsigned int)ret;
}

unsigned int kfifo_copy_to_user(struct __kfifo *fifo, void *to, unsigned int len,
				unsigned int off, unsigned int *copied)
{
	pieces p = split(fifo, len, off);
	unsigned int esize = fifo->esize;
	unsigned long ret =
		user_piece<copy_to_user>(to, (const char *)fifo->data + p.off, p.first);

	if (unlikely(ret)) {
		ret = DIV_ROUND_UP(ret + p.second, esize);
	} else {
		ret = user_piece<copy_to_user>((char *)to + p.first, fifo->data, p.second);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = (p.first + p.second) - (unsigned int)ret * esize;
	return (unsigned int)ret;
}

// The record length in the header at out.
unsigned int __kfifo_peek_n(const struct __kfifo *fifo, size_t recsize)
{
	const unsigned char *data = (const unsigned char *)fifo->data;
	unsigned int mask = fifo->mask;
	unsigned int l = data[fifo->out & mask];

	if (recsize > 1)
		l |= (unsigned int)data[(fifo->out + 1) & mask] << 8;
	return l;
}

// Writes the header of a record of n at in.
void __kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	unsigned char *data = (unsigned char *)fifo->data;
	unsigned int mask = fifo->mask;

	data[fifo->in & mask] = (unsigned char)n;
	if (recsize > 1)
		data[(fifo->in + 1) & mask] = (unsigned char)(n >> 8);
}

unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize,
			      unsigned int *n)
{
	*n = __kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	return len;
}

// 2^32 and more round to 0, 0 and 1 to 1.
unsigned int roundup_pow_of_two_32(unsigned int n)
{
	if (n <= 1)
		return 1;
	if (n > 1U << 31)
		return 0;
	return 1U << (32 - __builtin_clz(n - 1));
}

} // namespace

extern "C" {

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	size = roundup_pow_of_two_32(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;

	if (size < 2) {
		fifo->data = nullptr;
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->data = kmalloc_array(esize, size, gfp_mask);
	if (!fifo->data) {
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	size /= (unsigned int)esize;
	if (size)
		size = 1U << (31 - __builtin_clz(size));
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = buffer;

	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	len = min(len, kfifo_unused(fifo));
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = min(len, fifo->in - fifo->out);
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n)
{
	unsigned int size = fifo->mask + 1;
	unsigned int off = fifo->out & fifo->mask;

	if (tail)
		*tail = off;
	return min(min(n, fifo->in - fifo->out), size - off);
}

int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len,
		      unsigned int *copied)
{
	unsigned int n = (unsigned int)min(len / fifo->esize, (unsigned long)kfifo_unused(fifo));
	unsigned int left = kfifo_copy_from_user(fifo, from, n, fifo->in, copied);
	// What was copied before a fault is kept.
	fifo->in += n - left;
	return left ? -EFAULT : 0;
}

int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied)
{
	unsigned int n = (unsigned int)min(len / fifo->esize, (unsigned long)(fifo->in - fifo->out));
	unsigned int left = kfifo_copy_to_user(fifo, to, n, fifo->out, copied);
	fifo->out += n - left;
	return left ? -EFAULT : 0;
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1U << (recsize << 3)) - 1;
	return min(len, max);
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return __kfifo_peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
			  size_t recsize)
{
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	__kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
	fifo->in += len + (unsigned int)recsize;
	return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
				size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	// The whole record goes, even when the caller's buffer took only part of it.
	fifo->out += n + (unsigned int)recsize;
	return len;
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = __kfifo_peek_n(fifo, recsize);
	fifo->out += n + (unsigned int)recsize;
}

unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n,
				  size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	if (tail)
		*tail = fifo->out + (unsigned int)recsize;
	return min(n, __kfifo_peek_n(fifo, recsize));
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len,
			unsigned int *copied, size_t recsize)
{
	unsigned int n = __kfifo_max_r((unsigned int)min(len, (unsigned long)UINT_MAX), recsize);

	if (n + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	__kfifo_poke_n(fifo, n, recsize);
	if (unlikely(kfifo_copy_from_user(fifo, from, n, fifo->in + (unsigned int)recsize,
					  copied))) {
		// Nothing of a record that faulted is committed.
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += n + (unsigned int)recsize;
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied,
		      size_t recsize)
{
	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	unsigned int n = __kfifo_peek_n(fifo, recsize);
	unsigned int l = (unsigned int)min(len, (unsigned long)n);
	if (unlikely(kfifo_copy_to_user(fifo, to, l, fifo->out + (unsigned int)recsize, copied))) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += n + (unsigned int)recsize;
	return 0;
}

} // extern "C"
