// The /proc/cpuinfo text producer and the names it prints.
#pragma once
#include <orvex/types.h>

constexpr unsigned int NVMXINTS = 5;

struct seq_file;
struct seq_operations;

__BEGIN_DECLS
extern const char *const x86_vmx_flags[NVMXINTS * 32];
extern const char *const x86_power_flags[32];
extern const struct seq_operations cpuinfo_op;
int show_cpuinfo(struct seq_file *m, void *v);
__END_DECLS
