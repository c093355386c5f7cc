// Processor lists in their text form ("0-3,8"): the parse of the isolation options and the
// print of domain spans.
#pragma once
#include <orvex/cpumask.h>

__BEGIN_DECLS
// Parses a comma-separated list of processors and ranges into mask: 0, -EINVAL on a
// malformed list, -ERANGE for a processor at or past nr_cpu_ids.
int sched_cpulist_parse(const char *s, struct cpumask *mask);
// Writes the mask as a list into buf (always terminated); returns buf.
char *sched_cpulist_print(char *buf, size_t size, const struct cpumask *mask);
__END_DECLS
