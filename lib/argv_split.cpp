// Splitting a string at white space into an argument vector.
#include <orvex/cmdline.h>
#include <orvex/ctype.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// The longest string that is copied.
constexpr size_t ARGV_MAX_LEN = (1UL << 22) - 1;

int count_argc(const char *str)
{
	int count = 0;
	bool was_space = true;

	for (; *str; str++) {
		if (isspace(*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

} // namespace

// The vector is one allocation of argc + 2 pointers: a hidden first slot with the copy of the
// string, then argv[0] .. argv[argc - 1] pointing into the copy, then NULL.
void argv_free(char **argv)
{
	if (!argv)
		return;
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	size_t len = strnlen(str, ARGV_MAX_LEN);
	char *argv_str = (char *)kmalloc(len + 1, gfp);

	if (!argv_str)
		return nullptr;
	memcpy(argv_str, str, len);
	argv_str[len] = '\0';

	int argc = count_argc(argv_str);
	char **argv = (char **)kmalloc(((size_t)argc + 2) * sizeof(*argv), gfp);
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	*argv = argv_str;
	char **argv_ret = ++argv;
	bool was_space = true;
	for (char *p = argv_str; *p; p++) {
		if (isspace(*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = p;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}
