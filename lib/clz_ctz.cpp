// Compiler support routines for counting leading and trailing zero bits, for code generated
// to call them instead of using the processor's bit-scan instructions.
#include <orvex/types.h>

extern "C" {

int __clzsi2(unsigned int val);
int __clzdi2(unsigned long val);
int __ctzsi2(unsigned int val);
int __ctzdi2(unsigned long val);

// Leading zeros; the full width for 0.
int __clzsi2(unsigned int val)
{
	return val ? __builtin_clz(val) : 32;
}

int __clzdi2(unsigned long val)
{
	return val ? __builtin_clzl(val) : 64;
}

// Trailing zeros; undefined for 0 (this gives the full width).
int __ctzsi2(unsigned int val)
{
	return val ? __builtin_ctz(val) : 32;
}

int __ctzdi2(unsigned long val)
{
	return val ? __builtin_ctzl(val) : 64;
}

} // extern "C"
