// Defining a system call: SYSCALL_DEFINEn(name, type1, arg1, ...) defines the body
// __do_sys_<name>(type1 arg1, ...) and the entry wrapper __x64_sys_<name>(regs), which
// reads the arguments from the frame's di, si, dx, r10, r8 and r9 in that order, narrows
// each to its declared type, and returns the body's result as a long. The dispatcher
// calls the wrapper; kernel code and tests may call the body directly.
#pragma once
#include <asm/ptrace.h>

#define __SC_MAP1(m, i, t, a) m(i, t, a)
#define __SC_MAP2(m, i, t, a, ...) m(i, t, a), __SC_MAP1(m, i + 1, __VA_ARGS__)
#define __SC_MAP3(m, i, t, a, ...) m(i, t, a), __SC_MAP2(m, i + 1, __VA_ARGS__)
#define __SC_MAP4(m, i, t, a, ...) m(i, t, a), __SC_MAP3(m, i + 1, __VA_ARGS__)
#define __SC_MAP5(m, i, t, a, ...) m(i, t, a), __SC_MAP4(m, i + 1, __VA_ARGS__)
#define __SC_MAP6(m, i, t, a, ...) m(i, t, a), __SC_MAP5(m, i + 1, __VA_ARGS__)
#define __SC_MAP(n, ...) __SC_MAP##n(__VA_ARGS__)

#define __SC_DECL(i, t, a) t a
#define __SC_ARG(i, t, a) (t)__sc_args[i]

#define __SYSCALL_DEFINEx(n, name, ...)                                                   \
	extern "C" long __do_sys_##name(__SC_MAP(n, __SC_DECL, 0, __VA_ARGS__));          \
	extern "C" long __x64_sys_##name(const struct pt_regs *regs)                      \
	{                                                                                 \
		const unsigned long __sc_args[6] = { regs->di,	regs->si, regs->dx,       \
						     regs->r10, regs->r8, regs->r9 };     \
		return __do_sys_##name(__SC_MAP(n, __SC_ARG, 0, __VA_ARGS__));             \
	}                                                                                 \
	extern "C" long __do_sys_##name(__SC_MAP(n, __SC_DECL, 0, __VA_ARGS__))

#define SYSCALL_DEFINE0(name)                                                             \
	extern "C" long __do_sys_##name(void);                                            \
	extern "C" long __x64_sys_##name(const struct pt_regs *) { return __do_sys_##name(); } \
	extern "C" long __ia32_sys_##name(const struct pt_regs *)                         \
		__attribute__((alias("__x64_sys_" #name)));                               \
	extern "C" long __do_sys_##name(void)
#define SYSCALL_DEFINE1(name, ...) __SYSCALL_DEFINEx(1, name, __VA_ARGS__)
#define SYSCALL_DEFINE2(name, ...) __SYSCALL_DEFINEx(2, name, __VA_ARGS__)
#define SYSCALL_DEFINE3(name, ...) __SYSCALL_DEFINEx(3, name, __VA_ARGS__)
#define SYSCALL_DEFINE4(name, ...) __SYSCALL_DEFINEx(4, name, __VA_ARGS__)
#define SYSCALL_DEFINE5(name, ...) __SYSCALL_DEFINEx(5, name, __VA_ARGS__)
#define SYSCALL_DEFINE6(name, ...) __SYSCALL_DEFINEx(6, name, __VA_ARGS__)
