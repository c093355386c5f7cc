// The root-mount boot parameters through the start-up dispatcher: the value forms, the bare
// words that decline a longer word, the early initrd location, and the first root's type.
#include <testing/ktest/ktest.h>
#include <orvex/init.h>
#include <orvex/string.h>

extern "C" {
extern char saved_root_name[64];
extern char *root_fs_names;
extern int root_delay;
extern int root_wait;
extern int root_mountflags;
extern int mount_initrd;
extern bool is_tmpfs;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
void init_rootfs(void);
}

KTEST_SUITE(do_mounts, KTEST_LATE);

namespace {

struct saved_state {
	char root_name[64];
	char *fs_names;
	int delay, wait, flags, initrd;
	bool tmpfs;
	phys_addr_t start;
	unsigned long size;

	saved_state()
	{
		memcpy(root_name, saved_root_name, sizeof(root_name));
		fs_names = root_fs_names;
		delay = root_delay;
		wait = root_wait;
		flags = root_mountflags;
		initrd = mount_initrd;
		tmpfs = is_tmpfs;
		start = phys_initrd_start;
		size = phys_initrd_size;
	}
	~saved_state()
	{
		memcpy(saved_root_name, root_name, sizeof(root_name));
		root_fs_names = fs_names;
		root_delay = delay;
		root_wait = wait;
		root_mountflags = flags;
		mount_initrd = initrd;
		is_tmpfs = tmpfs;
		phys_initrd_start = start;
		phys_initrd_size = size;
	}
};

// Offers one word to the normal dispatch, as the command line's parser does.
bool offer(const char *word)
{
	char line[128];
	strscpy(line, word, sizeof(line));
	return obsolete_checksetup(line);
}

} // namespace

KTEST(do_mounts, wait_and_delay_values)
{
	static const struct {
		const char *word;
		bool handled;
		int root_wait;
		int root_delay;
	} cases[] = {
		{ "rootwait", true, -1, 0 },
		{ "rootwait=2", true, 2000, 0 },
		{ "rootwait=0x10", true, 16000, 0 },
		{ "rootwait=-1", true, -1, 0 },
		{ "rootwait=soon", true, -1, 0 },
		// 3000000 s does not fit in milliseconds in an int.
		{ "rootwait=3000000", true, -1, 0 },
		// Not the bare word, not "rootwait=": declined.
		{ "rootwaitx", false, 0, 0 },
		{ "rootdelay=010", true, 0, 8 },
		{ "rootdelay=0x20", true, 0, 32 },
	};
	saved_state saved;
	for (const auto &c : cases) {
		root_wait = 0;
		root_delay = 0;
		bool handled = offer(c.word);
		if (handled != c.handled || root_wait != c.root_wait || root_delay != c.root_delay)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: handled %d, root_wait %d, root_delay %d; expected %d, %d, %d",
				   c.word, handled, root_wait, root_delay, c.handled, c.root_wait,
				   c.root_delay);
	}
}

KTEST(do_mounts, read_only_words_and_root_name)
{
	saved_state saved;
	root_mountflags = 0x8001;
	KTEST_EXPECT_TRUE(t, offer("rw"));
	KTEST_EXPECT_EQ(t, root_mountflags, 0x8000);
	KTEST_EXPECT_TRUE(t, offer("ro"));
	KTEST_EXPECT_EQ(t, root_mountflags, 0x8001);
	root_mountflags = 0x8000;
	// "ro" with more after it is not the read-only switch.
	KTEST_EXPECT_FALSE(t, offer("ro=1"));
	KTEST_EXPECT_FALSE(t, offer("rwx"));
	KTEST_EXPECT_EQ(t, root_mountflags, 0x8000);

	char word[128] = "root=";
	for (int i = 0; i < 100; i++)
		word[5 + i] = (char)('a' + i % 26);
	word[105] = '\0';
	KTEST_EXPECT_TRUE(t, offer(word));
	KTEST_EXPECT_EQ(t, strlen(saved_root_name), 63UL);
	KTEST_EXPECT_EQ(t, memcmp(saved_root_name, word + 5, 63), 0);

	mount_initrd = 1;
	KTEST_EXPECT_TRUE(t, offer("noinitrd"));
	KTEST_EXPECT_EQ(t, mount_initrd, 0);
	KTEST_EXPECT_TRUE(t, offer("load_ramdisk=1"));
}

KTEST(do_mounts, early_initrd_location)
{
	static const struct {
		const char *param;
		const char *value;
		phys_addr_t start;
		unsigned long size;
	} cases[] = {
		{ "initrd", "0x2000000,4M", 0x2000000, 4UL << 20 },
		{ "initrdmem", "64M,0x1000", 64UL << 20, 0x1000 },
		// A start without a size stores nothing.
		{ "initrd", "0x3000000", 1, 1 },
	};
	saved_state saved;
	for (const auto &c : cases) {
		char param[16], value[32];
		strscpy(param, c.param, sizeof(param));
		strscpy(value, c.value, sizeof(value));
		phys_initrd_start = 1;
		phys_initrd_size = 1;
		do_early_param(param, value, nullptr, nullptr);
		if (phys_initrd_start != c.start || phys_initrd_size != c.size)
			ktest_fail(t, __FILE__, __LINE__, "%s=%s: start %#llx size %#lx", c.param,
				   c.value, (unsigned long long)phys_initrd_start, phys_initrd_size);
	}
}

// The first root is a tmpfs unless a real root is named without tmpfs among its types.
KTEST(do_mounts, first_root_type)
{
	static const struct {
		const char *root;
		const char *types;
		bool tmpfs;
	} cases[] = {
		{ "", nullptr, true },
		{ "/dev/sda1", nullptr, false },
		{ "/dev/sda1", "ext4,tmpfs", true },
		{ "", "ext4", false },
		{ "/dev/vda", "xtmpfsy", true },
	};
	saved_state saved;
	for (const auto &c : cases) {
		char types[32];
		strscpy(saved_root_name, c.root, sizeof(saved_root_name));
		if (c.types)
			strscpy(types, c.types, sizeof(types));
		root_fs_names = c.types ? types : nullptr;
		is_tmpfs = false;
		init_rootfs();
		if (is_tmpfs != c.tmpfs)
			ktest_fail(t, __FILE__, __LINE__, "root \"%s\" types %s: is_tmpfs %d", c.root,
				   c.types ? c.types : "(none)", is_tmpfs);
	}
}
