// Stand-ins until the sysctl tree and its value handlers are built: the integer handlers
// read and write one decimal int of a kernel buffer, which is all the handlers that call them
// use so far.
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

namespace {

int do_int(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
	   bool minmax)
{
	int *value = (int *)table->data;

	if (!write) {
		if (*ppos) {
			*lenp = 0;
			return 0;
		}
		char text[16];
		int n = snprintf(text, sizeof(text), "%d\n", *value);
		size_t len = (size_t)n < *lenp ? (size_t)n : *lenp;
		memcpy(buffer, text, len);
		*lenp = len;
		*ppos += (loff_t)len;
		return 0;
	}
	char text[24];
	if (*lenp == 0 || *lenp >= sizeof(text))
		return -EINVAL;
	memcpy(text, buffer, *lenp);
	text[*lenp] = '\0';
	int v;
	if (kstrtoint(text, 10, &v))
		return -EINVAL;
	if (minmax && ((table->extra1 && v < *(const int *)table->extra1) ||
		       (table->extra2 && v > *(const int *)table->extra2)))
		return -EINVAL;
	*value = v;
	*ppos += (loff_t)*lenp;
	return 0;
}

} // namespace

extern "C" {

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos)
{
	return do_int(table, write, buffer, lenp, ppos, false);
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	return do_int(table, write, buffer, lenp, ppos, true);
}

} // extern "C"
