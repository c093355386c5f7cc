// Processor lists in text form.
#include "kernel/sched/cpulist.h"
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/sprintf.h>

namespace {

// One decimal number; false when none starts at *s.
bool take_number(const char **s, unsigned long *val)
{
	const char *p = *s;
	unsigned long v = 0;

	if (!isdigit(*p))
		return false;
	while (isdigit(*p)) {
		v = v * 10 + (unsigned long)(*p - '0');
		if (v > 0xffffffffUL)
			return false;
		p++;
	}
	*s = p;
	*val = v;
	return true;
}

} // namespace

extern "C" {

int sched_cpulist_parse(const char *s, struct cpumask *mask)
{
	struct cpumask out = {};

	while (*s) {
		unsigned long a, b;

		if (!take_number(&s, &a))
			return -EINVAL;
		b = a;
		if (*s == '-') {
			s++;
			if (!take_number(&s, &b))
				return -EINVAL;
		}
		if (*s && *s != ',')
			return -EINVAL;
		if (*s == ',' && !s[1])
			return -EINVAL;
		if (*s)
			s++;
		if (b < a)
			return -EINVAL;
		if (b >= nr_cpu_ids)
			return -ERANGE;
		for (unsigned long c = a; c <= b; c++)
			cpumask_set_cpu((unsigned int)c, &out);
	}
	cpumask_copy(mask, &out);
	return 0;
}

char *sched_cpulist_print(char *buf, size_t size, const struct cpumask *mask)
{
	size_t len = 0;
	unsigned int cpu = cpumask_first(mask);

	buf[0] = '\0';
	while (cpu < nr_cpu_ids) {
		unsigned int last = cpu;
		while (last + 1 < nr_cpu_ids && cpumask_test_cpu(last + 1, mask))
			last++;
		int n;
		if (last == cpu)
			n = snprintf(buf + len, size - len, "%s%u", len ? "," : "", cpu);
		else
			n = snprintf(buf + len, size - len, "%s%u-%u", len ? "," : "", cpu, last);
		if (n < 0 || (size_t)n >= size - len)
			break;
		len += (size_t)n;
		cpu = cpumask_next((int)last, mask);
	}
	return buf;
}

} // extern "C"
