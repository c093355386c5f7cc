// The forms a block copy between kernel and user memory can take, each callable like a
// copy routine (destination, source, count; the bytes not copied) with the SMAP window
// opened around it: as boot patched it, the single REP MOVSB, and rep_movs_alternative as
// patched and with each of its large forms forced.
#pragma once
#include <asm/smap.h>
#include <asm/uaccess_64.h>

namespace {

// A copy form under test: destination, source, count; bytes not copied.
typedef unsigned long (*copy_fn)(void *to, const void *from, unsigned long n);

unsigned long call_copy_routine(void (*fn)(void), void *to, const void *from, unsigned long n)
{
	stac();
	asm volatile("call *%[fn]"
		     : "+c"(n), "+D"(to), "+S"(from)
		     : [fn] "r"(fn)
		     : "rax", "memory", "cc");
	clac();
	return n;
}

unsigned long copy_generic(void *to, const void *from, unsigned long n)
{
	return raw_copy_user(to, from, n);
}

unsigned long copy_movsb(void *to, const void *from, unsigned long n)
{
	stac();
	n = copy_user_movsb(to, from, n);
	clac();
	return n;
}

unsigned long copy_alt(void *to, const void *from, unsigned long n)
{
	return call_copy_routine(rep_movs_alternative, to, from, n);
}

unsigned long copy_alt_erms(void *to, const void *from, unsigned long n)
{
	return call_copy_routine(rep_movs_alternative_erms, to, from, n);
}

unsigned long copy_alt_words(void *to, const void *from, unsigned long n)
{
	return call_copy_routine(rep_movs_alternative_words, to, from, n);
}

const struct {
	const char *name;
	copy_fn fn;
} copy_forms[] = {
	{ "as patched", copy_generic },
	{ "rep movsb", copy_movsb },
	{ "rep_movs_alternative", copy_alt },
	{ "rep_movs_alternative erms", copy_alt_erms },
	{ "rep_movs_alternative words", copy_alt_words },
};

} // namespace
