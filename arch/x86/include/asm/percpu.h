// Per-CPU data on x86-64.
//
// The kernel's static per-CPU variables are linked into a section that starts at address 0,
// so a variable's symbol value is its offset inside a per-CPU area. Each processor's GS base
// holds its own area's offset (__per_cpu_offset[cpu], also kept in the area itself as
// this_cpu_off), so "%gs:var" reaches the running processor's copy in one instruction, and
// var + __per_cpu_offset[cpu] is any processor's copy. Areas from the per-CPU allocator are
// named by pointers that follow the same rule: a per-CPU pointer plus a processor's offset is
// that processor's copy.
//
// The this_cpu operations are single instructions on the running processor's copy, so an
// interrupt on that processor sees them either done or not done; they take no lock and are
// not atomic against other processors (which never write another processor's copy on the
// fast paths). The kernel is not preemptible, so the raw_, __this_cpu_ and this_cpu_ forms
// are the same.
#pragma once
#include <orvex/config.h>
#include <orvex/types.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>

// Marks a pointer whose value is a per-CPU pointer rather than an address.
#define __percpu

__BEGIN_DECLS
// Offset of each possible processor's area; the load-time image's address until the areas
// are set up.
extern unsigned long __per_cpu_offset[NR_CPUS];
// This processor's own entry of __per_cpu_offset, read through GS (a per-CPU variable).
extern unsigned long this_cpu_off;
__END_DECLS

#define per_cpu_offset(cpu) (__per_cpu_offset[cpu])

#ifdef __cplusplus
namespace orvex_pcpu {

template <unsigned N> struct uint_of_size;
template <> struct uint_of_size<1> { using type = u8; };
template <> struct uint_of_size<2> { using type = u16; };
template <> struct uint_of_size<4> { using type = u32; };
template <> struct uint_of_size<8> { using type = u64; };
template <> struct uint_of_size<16> { using type = u128; };
template <typename T> using word_t = typename uint_of_size<sizeof(T)>::type;

template <typename T> static __always_inline word_t<T> to_word(T v)
{
	return __builtin_bit_cast(word_t<T>, v);
}
template <typename T> static __always_inline T from_word(word_t<T> w)
{
	return __builtin_bit_cast(T, w);
}

// The operand is the variable itself (a symbol for a static per-CPU variable, a register
// plus displacement for a field reached through a per-CPU pointer); the GS prefix turns it
// into the running processor's copy.
template <typename T> static __always_inline T read(const T &var)
{
	word_t<T> v;
	if constexpr (sizeof(T) == 1)
		asm volatile("movb %%gs:%1, %b0" : "=q"(v) : "m"(var));
	else if constexpr (sizeof(T) == 2)
		asm volatile("movw %%gs:%1, %w0" : "=r"(v) : "m"(var));
	else if constexpr (sizeof(T) == 4)
		asm volatile("movl %%gs:%1, %k0" : "=r"(v) : "m"(var));
	else {
		static_assert(sizeof(T) == 8, "per-CPU scalars are 1, 2, 4 or 8 bytes");
		asm volatile("movq %%gs:%1, %q0" : "=r"(v) : "m"(var));
	}
	return from_word<T>(v);
}

template <typename T> static __always_inline void write(T &var, T val)
{
	word_t<T> v = to_word(val);
	if constexpr (sizeof(T) == 1)
		asm volatile("movb %b1, %%gs:%0" : "=m"(var) : "qi"(v) : "memory");
	else if constexpr (sizeof(T) == 2)
		asm volatile("movw %w1, %%gs:%0" : "=m"(var) : "ri"(v) : "memory");
	else if constexpr (sizeof(T) == 4)
		asm volatile("movl %k1, %%gs:%0" : "=m"(var) : "ri"(v) : "memory");
	else {
		static_assert(sizeof(T) == 8, "per-CPU scalars are 1, 2, 4 or 8 bytes");
		asm volatile("movq %q1, %%gs:%0" : "=m"(var) : "re"(v) : "memory");
	}
}

template <typename T> static __always_inline void add(T &var, T val)
{
	word_t<T> v = to_word(val);
	if constexpr (sizeof(T) == 1)
		asm volatile("addb %b1, %%gs:%0" : "+m"(var) : "qi"(v) : "memory", "cc");
	else if constexpr (sizeof(T) == 2)
		asm volatile("addw %w1, %%gs:%0" : "+m"(var) : "ri"(v) : "memory", "cc");
	else if constexpr (sizeof(T) == 4)
		asm volatile("addl %k1, %%gs:%0" : "+m"(var) : "ri"(v) : "memory", "cc");
	else {
		static_assert(sizeof(T) == 8, "per-CPU scalars are 1, 2, 4 or 8 bytes");
		asm volatile("addq %q1, %%gs:%0" : "+m"(var) : "re"(v) : "memory", "cc");
	}
}

// Replaces var by nval if it holds *old; otherwise stores the value found in *old.
template <typename T> static __always_inline bool try_cmpxchg(T &var, T *old, T nval)
{
	word_t<T> o = to_word(*old), n = to_word(nval);
	bool ok;
	if constexpr (sizeof(T) == 1)
		asm volatile("cmpxchgb %b3, %%gs:%1"
			     : "=@ccz"(ok), "+m"(var), "+a"(o)
			     : "q"(n)
			     : "memory");
	else if constexpr (sizeof(T) == 2)
		asm volatile("cmpxchgw %w3, %%gs:%1"
			     : "=@ccz"(ok), "+m"(var), "+a"(o)
			     : "r"(n)
			     : "memory");
	else if constexpr (sizeof(T) == 4)
		asm volatile("cmpxchgl %k3, %%gs:%1"
			     : "=@ccz"(ok), "+m"(var), "+a"(o)
			     : "r"(n)
			     : "memory");
	else {
		static_assert(sizeof(T) == 8, "per-CPU scalars are 1, 2, 4 or 8 bytes");
		asm volatile("cmpxchgq %q3, %%gs:%1"
			     : "=@ccz"(ok), "+m"(var), "+a"(o)
			     : "r"(n)
			     : "memory");
	}
	if (!ok)
		*old = from_word<T>(o);
	return ok;
}

// The paired form for a 16-byte aligned 16-byte object. Without the processor's 16-byte
// compare-and-exchange the comparison and the store run with local interrupts disabled,
// which makes them just as indivisible for the only other writer of this processor's copy,
// an interrupt on this processor.
template <typename T> static __always_inline bool try_cmpxchg128(T &var, T *old, T nval)
{
	static_assert(sizeof(T) == 16, "the paired form takes 16-byte objects");
	u128 o = to_word(*old), n = to_word(nval);
	bool ok;

	if (likely(boot_cpu_has(X86_FEATURE_CX16))) {
		u64 lo = (u64)o, hi = (u64)(o >> 64);
		asm volatile("cmpxchg16b %%gs:%1"
			     : "=@ccz"(ok), "+m"(var), "+a"(lo), "+d"(hi)
			     : "b"((u64)n), "c"((u64)(n >> 64))
			     : "memory");
		o = ((u128)hi << 64) | lo;
	} else {
		unsigned long flags = arch_local_irq_save();
		u64 lo = read(*reinterpret_cast<const u64 *>(&var));
		u64 hi = read(*(reinterpret_cast<const u64 *>(&var) + 1));
		u128 cur = ((u128)hi << 64) | lo;
		ok = cur == o;
		if (ok) {
			write(*reinterpret_cast<u64 *>(&var), (u64)n);
			write(*(reinterpret_cast<u64 *>(&var) + 1), (u64)(n >> 64));
		} else {
			o = cur;
		}
		arch_local_irq_restore(flags);
	}
	if (!ok)
		*old = from_word<T>(o);
	return ok;
}

} // namespace orvex_pcpu

// Operations on the running processor's copy of a per-CPU variable (or of a field reached
// through a per-CPU pointer).
template <typename T> static __always_inline T this_cpu_read(const T &var)
{
	return orvex_pcpu::read(var);
}
template <typename T, typename V> static __always_inline void this_cpu_write(T &var, V val)
{
	orvex_pcpu::write(var, (T)val);
}
template <typename T, typename V> static __always_inline void this_cpu_add(T &var, V val)
{
	orvex_pcpu::add(var, (T)val);
}
template <typename T, typename V> static __always_inline void this_cpu_sub(T &var, V val)
{
	orvex_pcpu::add(var, (T)-(T)val);
}
template <typename T> static __always_inline void this_cpu_inc(T &var)
{
	orvex_pcpu::add(var, (T)1);
}
template <typename T> static __always_inline void this_cpu_dec(T &var)
{
	orvex_pcpu::add(var, (T)-1);
}
template <typename T, typename V> static __always_inline T this_cpu_add_return(T &var, V val)
{
	T old = orvex_pcpu::read(var);
	while (!orvex_pcpu::try_cmpxchg(var, &old, (T)(old + (T)val)))
		;
	return (T)(old + (T)val);
}
template <typename T, typename V> static __always_inline T this_cpu_xchg(T &var, V nval)
{
	T old = orvex_pcpu::read(var);
	while (!orvex_pcpu::try_cmpxchg(var, &old, (T)nval))
		;
	return old;
}
// The value found; the exchange happened when it equals old.
template <typename T, typename O, typename N>
static __always_inline T this_cpu_cmpxchg(T &var, O old, N nval)
{
	T o = (T)old;
	orvex_pcpu::try_cmpxchg(var, &o, (T)nval);
	return o;
}
template <typename T, typename N>
static __always_inline bool this_cpu_try_cmpxchg(T &var, T *old, N nval)
{
	return orvex_pcpu::try_cmpxchg(var, old, (T)nval);
}
template <typename T> static __always_inline bool this_cpu_try_cmpxchg128(T &var, T *old, T nval)
{
	return orvex_pcpu::try_cmpxchg128(var, old, nval);
}

#define raw_cpu_read(var) this_cpu_read(var)
#define raw_cpu_write(var, val) this_cpu_write(var, val)
#define raw_cpu_add(var, val) this_cpu_add(var, val)
#define raw_cpu_inc(var) this_cpu_inc(var)
#define raw_cpu_dec(var) this_cpu_dec(var)
#define __this_cpu_read(var) this_cpu_read(var)
#define __this_cpu_write(var, val) this_cpu_write(var, val)
#define __this_cpu_add(var, val) this_cpu_add(var, val)
#define __this_cpu_sub(var, val) this_cpu_sub(var, val)
#define __this_cpu_inc(var) this_cpu_inc(var)
#define __this_cpu_dec(var) this_cpu_dec(var)

// Any processor's copy, and the running processor's copy, as an address.
template <typename T> static __always_inline T *per_cpu_ptr(T *ptr, unsigned int cpu)
{
	return (T *)((unsigned long)ptr + __per_cpu_offset[cpu]);
}
template <typename T> static __always_inline T *this_cpu_ptr(T *ptr)
{
	return (T *)((unsigned long)ptr + this_cpu_read(this_cpu_off));
}
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)
#define get_cpu_ptr(ptr) this_cpu_ptr(ptr)
#define put_cpu_ptr(ptr) ((void)(ptr))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#endif // __cplusplus
