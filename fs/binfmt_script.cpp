// The script loader: a file that starts with "#!" names its interpreter and at most one
// argument on its first line; the interpreter runs in its place with the script's path as an
// argument, and the exec loop looks for a format for the interpreter.
#include <orvex/binfmts.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/init.h>
#include <orvex/string.h>

namespace {

bool spacetab(char c) { return c == ' ' || c == '\t'; }

// The first byte in [first, last] that is not a blank, or NULL.
char *next_non_spacetab(char *first, const char *last)
{
	for (; first <= last; first++)
		if (!spacetab(*first))
			return first;
	return nullptr;
}

// The first blank or zero byte in [first, last], or NULL.
char *next_terminator(char *first, const char *last)
{
	for (; first <= last; first++)
		if (spacetab(*first) || !*first)
			return first;
	return nullptr;
}

int load_script(struct orvex_binprm *bprm)
{
	char *i_name, *i_sep, *i_arg, *i_end, *buf_end;
	int retval;

	if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
		return -ENOEXEC;

	buf_end = bprm->buf + sizeof(bprm->buf) - 1;
	i_end = (char *)memchr(bprm->buf, '\n', sizeof(bprm->buf));
	if (!i_end) {
		// Without a newline the path could be cut off: only a path followed by a
		// blank or a zero byte within the buffer is whole.
		i_end = next_non_spacetab(bprm->buf + 2, buf_end);
		if (!i_end)
			return -ENOEXEC;
		if (!next_terminator(i_end, buf_end))
			return -ENOEXEC;
		i_end = buf_end;
	}
	while (spacetab(i_end[-1]))
		i_end--;

	i_name = next_non_spacetab(bprm->buf + 2, i_end);
	if (!i_name || i_name == i_end)
		return -ENOEXEC;

	i_arg = nullptr;
	i_sep = next_terminator(i_name, i_end);
	if (i_sep && *i_sep)
		i_arg = next_non_spacetab(i_sep, i_end);

	// The script can not be reached by its name once its close-on-exec descriptor is
	// gone: the interpreter would find nothing to read.
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_string_kernel(bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	*i_end = '\0';
	if (i_arg) {
		*i_sep = '\0';
		retval = copy_string_kernel(i_arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	retval = copy_string_kernel(i_name, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(i_name, bprm);
	if (retval < 0)
		return retval;

	struct file *file = open_exec(i_name);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->interpreter = file;
	return 0;
}

constinit struct orvex_binfmt script_format = {
	{ nullptr, nullptr }, nullptr, load_script, nullptr, nullptr, 0,
};

} // namespace

extern "C" int __init init_script_binfmt(void)
{
	register_binfmt(&script_format);
	return 0;
}
core_initcall_order(init_script_binfmt, 500);
