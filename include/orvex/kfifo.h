// A first-in first-out ring of fixed-size elements whose capacity is a power of two, so the
// running read and write positions wrap by masking; one writer and one reader need no lock.
// Record mode puts a 1- or 2-byte length header before every record.
#pragma once
#include <orvex/types.h>

struct __kfifo {
	unsigned int in;    // elements ever written
	unsigned int out;   // elements ever read
	unsigned int mask;  // capacity - 1
	unsigned int esize; // element size in bytes
	void *data;
};
static_assert(sizeof(struct __kfifo) == 24);
static_assert(__builtin_offsetof(struct __kfifo, data) == 16);

__BEGIN_DECLS
// Set-up: 0, -EINVAL for a capacity below 2, -ENOMEM.
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);
void __kfifo_free(struct __kfifo *fifo);

// Element mode: lengths and results in elements.
unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n);
// User forms: len in bytes; 0 or -EFAULT, with *copied the bytes moved.
int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len,
		      unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied);

// Record mode (recsize 1 or 2).
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
			  size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
				size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n,
				  size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len,
			unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied,
		      size_t recsize);
__END_DECLS
