// The sysctl value handlers: every tunable's text is parsed and printed here. Numbers are
// read with an automatic base and separated by blanks, vectors print with tabs and a final
// newline, and a write at a non-zero position obeys the "sysctl_writes_strict" mode.
#include <orvex/sysctl.h>
#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/fs.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

extern "C" {

constinit const int sysctl_vals[] = { 0, 1, 2, 3, 4, 100, 200, 1000, 3000, 2147483647, 65535, -1 };
constinit const long sysctl_long_vals[] = { 0, 1, 9223372036854775807L };
constinit int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

} // extern "C"

namespace {

constexpr char proc_wspace_sep[] = { ' ', '\t', '\n' };
constexpr size_t TMPBUFLEN = 22;
// Every numeric handler looks at no more than this much of one write.
constexpr size_t PAGE_LIMIT = 4096 - 1;

struct do_proc_dointvec_minmax_conv_param {
	const int *min;
	const int *max;
};

struct do_proc_douintvec_minmax_conv_param {
	const unsigned int *min;
	const unsigned int *max;
};

// Whether a write at *ppos goes on; false means it is ignored and reported as consumed.
bool proc_first_pos_non_zero_ignore(loff_t *ppos, const struct ctl_table *table)
{
	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return true;
	case SYSCTL_WRITES_WARN:
		pr_warn_once("%s wrote to %s when file position was not 0!\n"
			     "This will not be supported in the future. To silence this\n"
			     "warning, set kernel.sysctl_writes_strict = -1\n",
			     get_current()->comm, table->procname);
		return false;
	default:
		return false;
	}
}

void proc_skip_spaces(char **buf, size_t *size)
{
	while (*size && isspace(**buf)) {
		(*size)--;
		(*buf)++;
	}
}

void proc_skip_char(char **buf, size_t *size, const char v)
{
	while (*size && **buf == v) {
		(*size)--;
		(*buf)++;
	}
}

// An unsigned 64-bit number with automatic base; -EINVAL when it overflows.
int strtoul_lenient(const char *cp, char **endp, unsigned int base, unsigned long *res)
{
	unsigned long long result;
	unsigned int rv;

	cp = _parse_integer_fixup_radix(cp, &base);
	rv = _parse_integer(cp, base, &result);
	if ((rv & KSTRTOX_OVERFLOW) || (result != (unsigned long)result))
		return -EINVAL;
	cp += rv;
	if (endp)
		*endp = (char *)cp;
	*res = (unsigned long)result;
	return 0;
}

int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
		  unsigned int perm_tr_len, char *tr)
{
	char *p, tmp[TMPBUFLEN];
	ssize_t len = (ssize_t)*size;

	if (len <= 0)
		return -EINVAL;
	if ((size_t)len > TMPBUFLEN - 1)
		len = TMPBUFLEN - 1;
	memcpy(tmp, *buf, (size_t)len);
	tmp[len] = 0;
	p = tmp;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	} else {
		*neg = false;
	}
	if (!isdigit(*p))
		return -EINVAL;
	if (strtoul_lenient(p, &p, 0, val))
		return -EINVAL;
	len = p - tmp;
	// Numbers as long as the whole copied window are refused.
	if ((size_t)len >= TMPBUFLEN - 1)
		return -EINVAL;
	if ((size_t)len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	if (tr && (size_t)len < *size)
		*tr = *p;
	*buf += len;
	*size -= (size_t)len;
	return 0;
}

void proc_put_long(void **buf, size_t *size, unsigned long val, bool neg)
{
	char tmp[TMPBUFLEN];
	int n = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	size_t len = (size_t)n;

	if (len > *size)
		len = *size;
	memcpy(*buf, tmp, len);
	*size -= len;
	*buf = (char *)*buf + len;
}

void proc_put_char(void **buf, size_t *size, char c)
{
	if (*size) {
		char **buffer = (char **)buf;
		**buffer = c;
		(*size)--;
		(*buffer)++;
		*buf = *buffer;
	}
}

// ---- Conversions ----

// The magnitude of a stored value, its sign in *negp.
unsigned long split_sign(int val, bool *negp)
{
	*negp = val < 0;
	return val < 0 ? -(unsigned long)val : (unsigned long)val;
}

int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		if (*negp) {
			if (*lvalp > (unsigned long)INT_MAX + 1)
				return -EINVAL;
			WRITE_ONCE(*valp, (int)-*lvalp);
		} else {
			if (*lvalp > (unsigned long)INT_MAX)
				return -EINVAL;
			WRITE_ONCE(*valp, (int)*lvalp);
		}
	} else {
		*lvalp = split_sign(READ_ONCE(*valp), negp);
	}
	return 0;
}

int do_proc_douintvec_conv(unsigned long *lvalp, unsigned int *valp, int write, void *)
{
	if (write) {
		if (*lvalp > UINT_MAX)
			return -EINVAL;
		WRITE_ONCE(*valp, (unsigned int)*lvalp);
	} else {
		*lvalp = READ_ONCE(*valp);
	}
	return 0;
}

typedef int int_conv_t(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

// conv into a temporary first, checked against the bounds of data, so that nothing out of
// range is ever stored.
int bounded_conv(int_conv_t *conv, bool *negp, unsigned long *lvalp, int *valp, int write,
		 void *data)
{
	auto *param = (struct do_proc_dointvec_minmax_conv_param *)data;
	int tmp, ret;

	ret = conv(negp, lvalp, write ? &tmp : valp, write, nullptr);
	if (ret)
		return ret;
	if (write) {
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -EINVAL;
		WRITE_ONCE(*valp, tmp);
	}
	return 0;
}

int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	return bounded_conv(do_proc_dointvec_conv, negp, lvalp, valp, write, data);
}

int do_proc_douintvec_minmax_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	auto *param = (struct do_proc_douintvec_minmax_conv_param *)data;
	unsigned int tmp;
	int ret;

	ret = do_proc_douintvec_conv(lvalp, write ? &tmp : valp, write, nullptr);
	if (ret)
		return ret;
	if (write) {
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -ERANGE;
		WRITE_ONCE(*valp, tmp);
	}
	return 0;
}

int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		if (*lvalp > (unsigned long)INT_MAX / HZ)
			return 1;
		long v = *negp ? -(long)(*lvalp * HZ) : (long)(*lvalp * HZ);
		WRITE_ONCE(*valp, (int)v);
	} else {
		unsigned long lval = split_sign(READ_ONCE(*valp), negp);
		*lvalp = lval / HZ;
	}
	return 0;
}

int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
					 void *)
{
	if (write) {
		if (USER_HZ < HZ && *lvalp > (unsigned long)(LONG_MAX / HZ) * USER_HZ)
			return 1;
		long v = *negp ? -(long)*lvalp : (long)*lvalp;
		*valp = (int)clock_t_to_jiffies((unsigned long)v);
	} else {
		unsigned long lval = split_sign(*valp, negp);
		*lvalp = (unsigned long)jiffies_to_clock_t(lval);
	}
	return 0;
}

int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		long v = *negp ? -(long)*lvalp : (long)*lvalp;
		unsigned long jif = msecs_to_jiffies((unsigned int)v);
		if (jif > (unsigned long)INT_MAX)
			return 1;
		WRITE_ONCE(*valp, (int)jif);
	} else {
		unsigned long lval = split_sign(READ_ONCE(*valp), negp);
		*lvalp = jiffies_to_msecs(lval);
	}
	return 0;
}

int do_proc_dointvec_ms_jiffies_minmax_conv(bool *negp, unsigned long *lvalp, int *valp,
					    int write, void *data)
{
	return bounded_conv(do_proc_dointvec_ms_jiffies_conv, negp, lvalp, valp, write, data);
}

// ---- Vectors ----

typedef int uint_conv_t(unsigned long *lvalp, unsigned int *valp, int write, void *data);

int __do_proc_dointvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer,
		       size_t *lenp, loff_t *ppos, int_conv_t *conv, void *data)
{
	int *i, vleft, first = 1, err = 0;
	size_t left;
	char *p;

	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = (int *)tbl_data;
	vleft = table->maxlen / (int)sizeof(*i);
	left = *lenp;
	if (!conv)
		conv = do_proc_dointvec_conv;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > PAGE_LIMIT)
			left = PAGE_LIMIT;
		p = (char *)buffer;
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long lval;
		bool neg;

		if (write) {
			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				proc_put_char(&buffer, &left, '\t');
			proc_put_long(&buffer, &left, lval, neg);
		}
	}

	if (!write && !first && left && !err)
		proc_put_char(&buffer, &left, '\n');
	if (write && !err && left)
		proc_skip_spaces(&p, &left);
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= left;
out:
	*ppos += (loff_t)*lenp;
	return err;
}

int do_proc_douintvec_w(unsigned int *tbl_data, const struct ctl_table *table, void *buffer,
			size_t *lenp, loff_t *ppos, uint_conv_t *conv, void *data)
{
	unsigned long lval;
	int err = 0;
	size_t left;
	bool neg;
	char *p = (char *)buffer;

	left = *lenp;
	if (proc_first_pos_non_zero_ignore(ppos, table))
		goto bail_early;
	if (left > PAGE_LIMIT)
		left = PAGE_LIMIT;

	proc_skip_spaces(&p, &left);
	if (!left) {
		err = -EINVAL;
		goto out_free;
	}
	err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
	if (err || neg) {
		err = -EINVAL;
		goto out_free;
	}
	if (conv(&lval, tbl_data, 1, data)) {
		err = -EINVAL;
		goto out_free;
	}
	if (!err && left)
		proc_skip_spaces(&p, &left);
out_free:
	if (err)
		return -EINVAL;
	return 0;

	// The whole write counts as consumed.
bail_early:
	*ppos += (loff_t)*lenp;
	return err;
}

int do_proc_douintvec_r(unsigned int *tbl_data, void *buffer, size_t *lenp, loff_t *ppos,
			uint_conv_t *conv, void *data)
{
	unsigned long lval;
	size_t left = *lenp;

	if (conv(&lval, tbl_data, 0, data))
		return -EINVAL;
	proc_put_long(&buffer, &left, lval, false);
	if (left)
		proc_put_char(&buffer, &left, '\n');
	*lenp -= left;
	*ppos += (loff_t)*lenp;
	return 0;
}

int __do_proc_douintvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer,
			size_t *lenp, loff_t *ppos, uint_conv_t *conv, void *data)
{
	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	// Only one value: the unsigned handlers take no vectors.
	if (table->maxlen / (int)sizeof(unsigned int) != 1) {
		*lenp = 0;
		return -EINVAL;
	}
	if (!conv)
		conv = do_proc_douintvec_conv;
	if (write)
		return do_proc_douintvec_w((unsigned int *)tbl_data, table, buffer, lenp, ppos, conv,
					   data);
	return do_proc_douintvec_r((unsigned int *)tbl_data, buffer, lenp, ppos, conv, data);
}

int __do_proc_doulongvec_minmax(void *data, const struct ctl_table *table, int write,
				void *buffer, size_t *lenp, loff_t *ppos, unsigned long convmul,
				unsigned long convdiv)
{
	unsigned long *i, *min, *max;
	int vleft, first = 1, err = 0;
	size_t left;
	char *p;

	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = (unsigned long *)data;
	min = (unsigned long *)table->extra1;
	max = (unsigned long *)table->extra2;
	vleft = table->maxlen / (int)sizeof(unsigned long);
	left = *lenp;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > PAGE_LIMIT)
			left = PAGE_LIMIT;
		p = (char *)buffer;
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long val;

		if (write) {
			bool neg;

			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err || neg) {
				err = -EINVAL;
				break;
			}
			val = convmul * val / convdiv;
			if ((min && val < *min) || (max && val > *max)) {
				err = -EINVAL;
				break;
			}
			WRITE_ONCE(*i, val);
		} else {
			val = convdiv * READ_ONCE(*i) / convmul;
			if (!first)
				proc_put_char(&buffer, &left, '\t');
			proc_put_long(&buffer, &left, val, false);
		}
	}

	if (!write && !first && left && !err)
		proc_put_char(&buffer, &left, '\n');
	if (write && !err)
		proc_skip_spaces(&p, &left);
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= left;
out:
	*ppos += (loff_t)*lenp;
	return err;
}

int _proc_do_string(char *data, int maxlen, int write, char *buffer, size_t *lenp, loff_t *ppos)
{
	size_t len;
	char c, *p;

	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			// Continue the string where the last write on this file left it.
			len = strnlen(data, (size_t)maxlen - 1);
			if ((size_t)*ppos > len)
				return 0;
			len = (size_t)*ppos;
		} else {
			len = 0;
		}
		*ppos += (loff_t)*lenp;
		p = buffer;
		while ((size_t)(p - buffer) < *lenp && len < (size_t)maxlen - 1) {
			c = *(p++);
			if (c == 0 || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = 0;
	} else {
		len = strnlen(data, (size_t)maxlen);
		if ((size_t)*ppos > len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= (size_t)*ppos;
		if (len > *lenp)
			len = *lenp;
		if (len)
			memcpy(buffer, data, len);
		if (len < *lenp) {
			buffer[len] = '\n';
			len++;
		}
		*lenp = len;
		*ppos += (loff_t)len;
	}
	return 0;
}

} // namespace

extern "C" {

int do_proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		     loff_t *ppos, int_conv_t *conv, void *data)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int do_proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		      loff_t *ppos, uint_conv_t *conv, void *data)
{
	return __do_proc_douintvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos)
{
	if (write)
		proc_first_pos_non_zero_ignore(ppos, table);
	return _proc_do_string((char *)table->data, table->maxlen, write, (char *)buffer, lenp, ppos);
}

int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		loff_t *ppos)
{
	struct ctl_table tmp;
	bool *data = (bool *)table->data;
	int res, val;

	if (table->maxlen != sizeof(bool))
		return -EINVAL;
	tmp = *table;
	tmp.maxlen = sizeof(val);
	tmp.data = &val;
	val = READ_ONCE(*data);
	res = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (res)
		return res;
	if (write)
		WRITE_ONCE(*data, val != 0);
	return 0;
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		   loff_t *ppos)
{
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {
		.min = (const int *)table->extra1,
		.max = (const int *)table->extra2,
	};
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv,
				&param);
}

int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	struct do_proc_douintvec_minmax_conv_param param = {
		.min = (const unsigned int *)table->extra1,
		.max = (const unsigned int *)table->extra2,
	};
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv,
				 &param);
}

int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			loff_t *ppos)
{
	struct ctl_table tmp;
	unsigned int min = 0, max = 255U, val;
	u8 *data = (u8 *)table->data;
	struct do_proc_douintvec_minmax_conv_param param = { .min = &min, .max = &max };
	int res;

	if (table->maxlen != sizeof(u8))
		return -EINVAL;
	if (table->extra1)
		min = *(const unsigned int *)table->extra1;
	if (table->extra2)
		max = *(const unsigned int *)table->extra2;
	tmp = *table;
	tmp.maxlen = sizeof(val);
	tmp.data = &val;
	val = READ_ONCE(*data);
	res = do_proc_douintvec(&tmp, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv,
				&param);
	if (res)
		return res;
	if (write)
		WRITE_ONCE(*data, (u8)val);
	return 0;
}

int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv,
				nullptr);
}

int proc_dointvec_userhz_jiffies(const struct ctl_table *table, int write, void *buffer,
				 size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos,
				do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer,
			     size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv,
				nullptr);
}

int proc_dointvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer,
				    size_t *lenp, loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {
		.min = (const int *)table->extra1,
		.max = (const int *)table->extra2,
	};
	return do_proc_dointvec(table, write, buffer, lenp, ppos,
				do_proc_dointvec_ms_jiffies_minmax_conv, &param);
}

int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1l, 1l);
}

int proc_doulongvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000l);
}

// Writing needs the system-administration capability; reading is open.
int proc_dointvec_minmax_sysadmin(const struct ctl_table *table, int write, void *buffer,
				  size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_do_large_bitmap(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int err = 0;
	size_t left = *lenp;
	unsigned long bitmap_len = (unsigned long)table->maxlen;
	unsigned long *bitmap = *(unsigned long **)table->data;
	unsigned long *tmp_bitmap = nullptr;
	char tr_a[] = { '-', ',', '\n' }, tr_b[] = { ',', '\n', 0 }, c;

	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		char *p = (char *)buffer;
		size_t skipped = 0;

		if (left > PAGE_LIMIT) {
			left = PAGE_LIMIT;
			// The tail beyond the limit is left for the next call.
			skipped = *lenp - left;
		}
		tmp_bitmap = bitmap_zalloc((unsigned int)bitmap_len, GFP_KERNEL);
		if (!tmp_bitmap)
			return -ENOMEM;
		proc_skip_char(&p, &left, '\n');
		while (!err && left) {
			unsigned long val_a, val_b;
			bool neg;
			size_t saved_left;

			// The number may be cut at the limit: leave it for the next call.
			saved_left = left;
			err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
			if ((left <= 1) && skipped) {
				left = saved_left;
				break;
			}
			if (err)
				break;
			if (val_a >= bitmap_len || neg) {
				err = -EINVAL;
				break;
			}
			val_b = val_a;
			if (left) {
				p++;
				left--;
			}
			if (c == '-') {
				err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
				if (!left && skipped) {
					left = saved_left;
					break;
				}
				if (err)
					break;
				if (val_b >= bitmap_len || neg || val_a > val_b) {
					err = -EINVAL;
					break;
				}
				if (left) {
					p++;
					left--;
				}
			}
			bitmap_set(tmp_bitmap, (unsigned int)val_a, (unsigned int)(val_b - val_a + 1));
			proc_skip_char(&p, &left, '\n');
		}
		left += skipped;
	} else {
		unsigned long bit_a, bit_b = 0;
		bool first = true;

		while (left) {
			bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first)
				proc_put_char(&buffer, &left, ',');
			proc_put_long(&buffer, &left, bit_a, false);
			if (bit_a != bit_b) {
				proc_put_char(&buffer, &left, '-');
				proc_put_long(&buffer, &left, bit_b, false);
			}
			first = false;
			bit_b++;
		}
		proc_put_char(&buffer, &left, '\n');
	}

	if (!err) {
		if (write) {
			if (*ppos)
				bitmap_or(bitmap, bitmap, tmp_bitmap, (unsigned int)bitmap_len);
			else
				bitmap_copy(bitmap, tmp_bitmap, (unsigned int)bitmap_len);
		}
		*lenp -= left;
		*ppos += (loff_t)*lenp;
	}
	bitmap_free(tmp_bitmap);
	return err;
}

// "tainted": taints are only ever added here, never cleared.
int proc_taint(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t;
	unsigned long tmptaint = get_taint();
	int err;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	t = *table;
	t.data = &tmptaint;
	err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		if (panic_on_taint_nousertaint && (tmptaint & panic_on_taint))
			return -EINVAL;
		for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
			if ((1UL << i) & tmptaint)
				add_taint(i, LOCKDEP_STILL_OK);
	}
	return err;
}

// "cad_pid": the process that receives Ctrl-Alt-Del; a number without a process is refused.
int proc_do_cad_pid(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		    loff_t *ppos)
{
	int *cad = (int *)table->data;
	int tmp = __atomic_load_n(cad, __ATOMIC_RELAXED);
	struct ctl_table t = *table;
	int r;

	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	r = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (r || !write)
		return r;
	rcu_read_lock();
	bool found = find_vpid(tmp) != nullptr;
	rcu_read_unlock();
	if (!found)
		return -ESRCH;
	__atomic_exchange_n(cad, tmp, __ATOMIC_SEQ_CST);
	return 0;
}

} // extern "C"

// ---- The base "kernel" and "vm" tables ----

extern "C" {
extern int modules_disabled;
extern char modprobe_path[256];
extern int cad_pid;
extern unsigned int bootloader_type;
extern unsigned int bootloader_version;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern int unknown_nmi_panic;
extern int unprivileged_userns_clone;
extern int pid_max, pid_max_min, pid_max_max;
extern int page_cluster;
extern int vm_swappiness;
extern int sysctl_page_lock_unfairness;
extern int sysctl_vfs_cache_pressure;
extern int sysctl_stat_interval;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int print_fatal_signals;
extern int randomize_va_space;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos);
int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
extern int io_delay_type;
extern int max_lock_depth;
extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_mlock;
extern int sysctl_perf_event_sample_rate;
extern int sysctl_perf_cpu_time_max_percent;
extern int sysctl_perf_event_max_stack;
extern int sysctl_perf_event_max_contexts_per_stack;
int perf_event_max_sample_rate_handler(const struct ctl_table *table, int write, void *buffer,
				       size_t *lenp, loff_t *ppos);
int perf_cpu_time_max_percent_handler(const struct ctl_table *table, int write, void *buffer,
				      size_t *lenp, loff_t *ppos);
int perf_event_max_stack_handler(const struct ctl_table *table, int write, void *buffer,
				 size_t *lenp, loff_t *ppos);
extern int sysctl_panic_on_rcu_stall;
extern int sysctl_max_rcu_stall_to_panic;
extern int dirtytime_expire_interval;
int dirtytime_interval_handler(const struct ctl_table *table, int write, void *buffer,
			       size_t *lenp, loff_t *ppos);
int vmstat_refresh(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		   loff_t *ppos);
int sysrq_mask(void);
int sysrq_toggle_support(int enable_mask);
}

namespace {

constexpr int page_cluster_max = 31;
constexpr int six_hundred_forty_kb = 640 * 1024;
// Shown, never set: the largest supplementary group list and the highest capability number.
constinit int ngroups_max = 65536;
constinit int cap_last_cap = CAP_LAST_CAP;

// "threads-max": the task code owns the limit and checks a new value itself.
int proc_threads_max(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		     loff_t *ppos)
{
	struct ctl_table t = *table;
	int value, ret;

	sysctl_max_threads(&value, false);
	t.data = &value;
	t.maxlen = sizeof(value);
	ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return sysctl_max_threads(&value, true);
}

// "drop_caches": a value from 1 to 4 written drops what it names; the filesystem core does it.
int proc_drop_caches(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		     loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (ret || !write)
		return ret;
	return drop_caches_sysctl_handler(sysctl_drop_caches, true);
}

// "sysrq": the SysRq enable mask, applied through the SysRq code's own toggle.
int sysrq_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	struct ctl_table t = *table;
	int tmp = sysrq_mask();

	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	sysrq_toggle_support(tmp);
	return 0;
}

#define ENTRY(name, var, size, mode, handler, lo, hi) \
	{ name, var, size, mode, handler, nullptr, lo, hi }

constinit const struct ctl_table kern_table[] = {
	ENTRY("panic", &panic_timeout, sizeof(int), 0644, proc_dointvec, nullptr, nullptr),
	ENTRY("tainted", nullptr, sizeof(long), 0644, proc_taint, nullptr, nullptr),
	ENTRY("sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644,
	      proc_dointvec_minmax, SYSCTL_NEG_ONE, SYSCTL_ONE),
	ENTRY("print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, proc_dointvec,
	      nullptr, nullptr),
	ENTRY("modprobe", modprobe_path, 256, 0644, proc_dostring, nullptr, nullptr),
	// Can only be set, never cleared.
	ENTRY("modules_disabled", &modules_disabled, sizeof(int), 0644, proc_dointvec_minmax,
	      SYSCTL_ONE, SYSCTL_ONE),
	ENTRY("sysrq", nullptr, sizeof(int), 0644, sysrq_sysctl_handler, nullptr, nullptr),
	ENTRY("unprivileged_userns_clone", &unprivileged_userns_clone, sizeof(int), 0644,
	      proc_dointvec, nullptr, nullptr),
	ENTRY("cad_pid", &cad_pid, sizeof(int), 0600, proc_do_cad_pid, nullptr, nullptr),
	ENTRY("threads-max", nullptr, sizeof(int), 0644, proc_threads_max, nullptr, nullptr),
	ENTRY("overflowuid", &overflowuid, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
	      SYSCTL_MAXOLDUID),
	ENTRY("overflowgid", &overflowgid, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
	      SYSCTL_MAXOLDUID),
	ENTRY("pid_max", &pid_max, sizeof(int), 0644, proc_dointvec_minmax, &pid_max_min,
	      &pid_max_max),
	ENTRY("panic_on_oops", &panic_on_oops, sizeof(int), 0644, proc_dointvec, nullptr, nullptr),
	ENTRY("panic_print", &panic_print, sizeof(unsigned long), 0644, proc_doulongvec_minmax,
	      nullptr, nullptr),
	ENTRY("ngroups_max", &ngroups_max, sizeof(int), 0444, proc_dointvec, nullptr, nullptr),
	ENTRY("cap_last_cap", &cap_last_cap, sizeof(int), 0444, proc_dointvec, nullptr, nullptr),
	ENTRY("unknown_nmi_panic", &unknown_nmi_panic, sizeof(int), 0644, proc_dointvec, nullptr,
	      nullptr),
	ENTRY("panic_on_unrecovered_nmi", &panic_on_unrecovered_nmi, sizeof(int), 0644,
	      proc_dointvec, nullptr, nullptr),
	ENTRY("panic_on_io_nmi", &panic_on_io_nmi, sizeof(int), 0644, proc_dointvec, nullptr,
	      nullptr),
	ENTRY("bootloader_type", &bootloader_type, sizeof(int), 0444, proc_dointvec, nullptr,
	      nullptr),
	ENTRY("bootloader_version", &bootloader_version, sizeof(int), 0444, proc_dointvec, nullptr,
	      nullptr),
	ENTRY("io_delay_type", &io_delay_type, sizeof(int), 0644, proc_dointvec, nullptr, nullptr),
	ENTRY("randomize_va_space", &randomize_va_space, sizeof(int), 0644, proc_dointvec, nullptr,
	      nullptr),
	ENTRY("max_lock_depth", &max_lock_depth, sizeof(int), 0644, proc_dointvec, nullptr,
	      nullptr),
	ENTRY("perf_event_paranoid", &sysctl_perf_event_paranoid, sizeof(int), 0644, proc_dointvec,
	      nullptr, nullptr),
	ENTRY("perf_event_mlock_kb", &sysctl_perf_event_mlock, sizeof(int), 0644, proc_dointvec,
	      nullptr, nullptr),
	ENTRY("perf_event_max_sample_rate", &sysctl_perf_event_sample_rate, sizeof(int), 0644,
	      perf_event_max_sample_rate_handler, SYSCTL_ONE, nullptr),
	ENTRY("perf_cpu_time_max_percent", &sysctl_perf_cpu_time_max_percent, sizeof(int), 0644,
	      perf_cpu_time_max_percent_handler, SYSCTL_ZERO, SYSCTL_ONE_HUNDRED),
	ENTRY("perf_event_max_stack", &sysctl_perf_event_max_stack, sizeof(int), 0644,
	      perf_event_max_stack_handler, SYSCTL_ZERO, (void *)&six_hundred_forty_kb),
	ENTRY("perf_event_max_contexts_per_stack", &sysctl_perf_event_max_contexts_per_stack,
	      sizeof(int), 0644, perf_event_max_stack_handler, SYSCTL_ZERO, SYSCTL_ONE_THOUSAND),
	ENTRY("panic_on_warn", &panic_on_warn, sizeof(int), 0644, proc_dointvec_minmax,
	      SYSCTL_ZERO, SYSCTL_ONE),
	ENTRY("panic_on_rcu_stall", &sysctl_panic_on_rcu_stall, sizeof(int), 0644,
	      proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
	ENTRY("max_rcu_stall_to_panic", &sysctl_max_rcu_stall_to_panic, sizeof(int), 0644,
	      proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_INT_MAX),
};

constinit const struct ctl_table vm_table[] = {
	ENTRY("overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644,
	      overcommit_policy_handler, SYSCTL_ZERO, SYSCTL_TWO),
	ENTRY("overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644,
	      overcommit_ratio_handler, nullptr, nullptr),
	ENTRY("overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644,
	      overcommit_kbytes_handler, nullptr, nullptr),
	ENTRY("page-cluster", &page_cluster, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
	      (void *)&page_cluster_max),
	ENTRY("dirtytime_expire_seconds", &dirtytime_expire_interval, sizeof(int), 0644,
	      dirtytime_interval_handler, SYSCTL_ZERO, nullptr),
	ENTRY("swappiness", &vm_swappiness, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
	      SYSCTL_TWO_HUNDRED),
	// Written only: a value drops caches, it is not a setting.
	ENTRY("drop_caches", &sysctl_drop_caches, sizeof(int), 0200, proc_drop_caches, SYSCTL_ONE,
	      SYSCTL_FOUR),
	ENTRY("page_lock_unfairness", &sysctl_page_lock_unfairness, sizeof(int), 0644,
	      proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
	ENTRY("vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644,
	      proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
	ENTRY("stat_interval", &sysctl_stat_interval, sizeof(int), 0644, proc_dointvec_jiffies,
	      nullptr, nullptr),
	// Written only for its effect: every CPU's deltas are folded at once.
	ENTRY("stat_refresh", nullptr, 0, 0600, vmstat_refresh, nullptr, nullptr),
	ENTRY("user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644,
	      proc_doulongvec_minmax, nullptr, nullptr),
	ENTRY("admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644,
	      proc_doulongvec_minmax, nullptr, nullptr),
};

#undef ENTRY

} // namespace

extern "C" void sysctl_init_bases(void)
{
	register_sysctl_init("kernel", kern_table);
	register_sysctl_init("vm", vm_table);
}
